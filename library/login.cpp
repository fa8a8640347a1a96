// The login handshake and the start of the two workers.
#include "kqConnection.h"

#include "diagnostics.h"

#include <chrono>

namespace platform = kq::platform;
namespace protocol = kq::protocol;

namespace {


}  // namespace

bool kqConnection::readReply(std::string& pending, std::string& body) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(settings.handshakeTimeoutMs);
    char chunk[ReceiveChunkSize];
    protocol::Reassembler::Frame frame;
    for (;;) {
        // A reply may come in any number of pieces: it ends at its ETX, and
        // what follows it stays pending.
        protocol::Reassembler::FeedResult fed;
        pending.erase(0, inbound.feedFrame(pending, frame, fed));
        if (fed.oversizedDropped > 0) return false;
        if (frame.ended) {
            body = std::move(frame.body);
            return true;
        }

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        platform::Readiness ready;
        const int waited = platform::waitReady(socketHandle, false, platform::InvalidSocket,
                                               static_cast<int>(left.count()), ready);
        if (waited < 0) return false;
        if (waited == 0) continue;
        const long received = platform::receiveBytes(socketHandle, chunk, sizeof chunk);
        if (received <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(received));
    }
}

bool kqConnection::login(std::string userName, std::string password) {
    std::lock_guard operations(operationsLock);
    if (loggedIn) {
        kq::report("Already logged in.");
        return false;
    }
    // The I/O worker ended on its own; close joins it before anything new.
    if (workersStarted()) {
        kq::report("Connection ended: close it before logging in again.");
        return false;
    }
    // Both go out unencoded: these bytes would add fields (a password
    // "x&username=root") or end the PDU early.
    if (protocol::holdsReservedByte(userName) || protocol::holdsReservedByte(password)) {
        kq::report("Invalid login: user name or password holds a reserved character.");
        return false;
    }

    inbound = protocol::Reassembler(settings.maxInboundPduBytes);
    std::string pending;
    std::string reply;
    sendPdu(protocol::versionRequest(nextTransactionId()));
    if (!readReply(pending, reply)) {
        kq::report("Connection error: no response.");
        return false;
    }

    // Bytes behind the version reply are the start of the login reply.
    sendPdu(protocol::loginRequest(nextTransactionId(), userName, password));
    if (!readReply(pending, reply)) {
        kq::report("Connection error: no response.");
        return false;
    }
    // The body is the framed reply from its second byte up to its ETX: the
    // marker counts only behind the first byte.
    if (reply.find(protocol::LoginAcceptedMarker) == std::string::npos) return false;

    // Whatever came behind the login reply (a delivery report, say) is the
    // I/O worker's first input.
    handshakeLeftover = std::move(pending);
    loggedIn = true;
    startThreads();
    return true;
}

int kqConnection::startThreads() {
    // Without a wake channel the worker falls back to polling the queue.
    sendQueue.openWake();
    sendQueue.writerStarted();
    workersRun = true;
    // The I/O worker first: the keep-alive worker only feeds its queue.
    receiveThreadHandle = std::thread(&kqConnection::receiveThreadProc, this);
    keepAliveThreadHandle = std::thread(&kqConnection::keepAliveThreadProc, this);
    return 0;
}
