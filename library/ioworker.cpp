// The I/O worker: the one thread that uses the socket after login. It writes
// queued PDUs one per pass, reads what the gateway sends and acknowledges the
// PDUs that need it.
#include "kqConnection.h"

#include "diagnostics.h"

#include <chrono>
#include <exception>

namespace platform = kq::platform;
namespace protocol = kq::protocol;

namespace {

void pauseFor(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

std::uint32_t kqConnection::receiveThreadProc(void* connection) {
    return static_cast<std::uint32_t>(static_cast<kqConnection*>(connection)->receiveThread());
}

void kqConnection::workerEnded() {
    // Nobody writes the queue any more: it takes nothing new, close does not
    // wait for a drain, and the keep-alive worker stops.
    sendQueue.writerGone();
    loggedIn = false;
    workersRun = false;
    wakeKeepAlive();
}

int kqConnection::receiveThread() {
    struct Leaving {
        kqConnection& connection;
        ~Leaving() { connection.workerEnded(); }
    } leaving{*this};

    try {
        char chunk[ReceiveChunkSize];
        handleInbound(handshakeLeftover);
        handshakeLeftover.clear();

        while (workersRun) {
            // An idle socket is always writable, so writability is asked for
            // only while a PDU waits; otherwise the wait ends when the
            // gateway sends, the queue gains a PDU or a second passes.
            const bool wantWrite = !sendQueue.canWake() || sendQueue.holdsPdus();
            platform::Readiness ready;
            const int waited = platform::waitReady(socketHandle, wantWrite, sendQueue.wakeHandle(),
                                                   SelectTimeoutSeconds * 1000, ready);
            if (waited < 0) {
                if (closing) break;
                kq::endProcess(kq::Fatal::ConnectionError, std::to_string(waited));
            }
            // A quiet second is not an error: a gateway may stop reading for
            // a while and the connection is still good.
            if (waited == 0) continue;

            if (ready.woken) sendQueue.drainWake();
            if (ready.writable) writeStep();
            if (ready.readable) readStep(chunk);
            if (ready.exceptional) {
                // Ends this worker only; it never waits on the console.
                kq::report("ERROR.");
                return 1;
            }
        }
    } catch (const std::exception& failure) {
        kq::report(std::string("Exception@receiveThread(): ") + failure.what());
    }
    return 0;
}

void kqConnection::writeStep() {
    try {
        std::string pdu;
        if (!sendQueue.takeFront(pdu)) {
            // Only without a wake channel does the loop come here idle.
            if (!sendQueue.canWake()) pauseFor(IdleSleepMs);
            return;
        }
        sendQueue.markWritten(sendPdu(std::move(pdu)) == 0);
        // The gateway may rely on this pacing between PDUs.
        pauseFor(SendPauseMs);
    } catch (const std::exception& failure) {
        kq::endProcess(kq::Fatal::WriteStepFailed, failure.what());
    }
}

void kqConnection::readStep(char* chunk) {
    const long received = platform::receiveBytes(socketHandle, chunk, ReceiveChunkSize);
    if (received <= 0) {
        if (closing) {
            workersRun = false;
            return;
        }
        kq::endProcess(kq::Fatal::ConnectionLost);
    }
    handleInbound(std::string_view(chunk, static_cast<std::size_t>(received)));
}

void kqConnection::handleInbound(std::string_view bytes) {
    if (bytes.empty()) return;
    std::vector<std::string> bodies;
    protocol::Reassembler::FeedResult fed;
    try {
        fed = inbound.feed(bytes, bodies);
    } catch (const std::exception& failure) {
        kq::endProcess(kq::Fatal::SplitPduFailed, failure.what());
    }
    for (std::size_t i = 0; i < fed.oversizedDropped; ++i)
        kq::report("Inbound PDU larger than " + std::to_string(settings.maxInboundPduBytes) +
                   " bytes without an end: discarded.");

    for (const std::string& body : bodies) {
        // The decision of the field map (action and transactionid, the later
        // field winning) read straight off the body, without building the map.
        std::optional<protocol::AckFields> ack;
        try {
            ack = protocol::acknowledgementForBody(body);
        } catch (const std::exception& failure) {
            kq::endProcess(kq::Fatal::SplitStringFailed, failure.what());
        }
        if (ack) sendQueue.pushReply(protocol::acknowledgement(ack->transactionId, ack->action));
    }
}
