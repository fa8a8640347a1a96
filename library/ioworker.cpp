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

void kqConnection::wakeWorker() { platform::signalWake(wake); }

std::uint32_t kqConnection::receiveThreadProc(void* connection) {
    return static_cast<std::uint32_t>(static_cast<kqConnection*>(connection)->receiveThread());
}

int kqConnection::receiveThread() {
    struct Running {
        kqConnection& connection;
        ~Running() {
            {
                std::lock_guard lock(connection.sendQueueLock);
                connection.workerRunning = false;
            }
            connection.queueDrained.notify_all();
        }
    } running{*this};

    try {
        protocol::Reassembler reassembler(settings.maxInboundPduBytes);
        char chunk[ReceiveChunkSize];
        handleInbound(reassembler, handshakeLeftover);
        handshakeLeftover.clear();

        while (loggedIn) {
            // An idle socket is always writable, so writability is asked for
            // only while a PDU waits; otherwise the wait ends when the
            // gateway sends, the queue gains a PDU or a second passes.
            const bool canWake = wake.readEnd != platform::InvalidSocket;
            const bool wantWrite = !canWake || queueHoldsPdus();
            platform::Readiness ready;
            const int waited = platform::waitReady(socketHandle, wantWrite, wake.readEnd,
                                                   SelectTimeoutSeconds * 1000, ready);
            if (waited < 0) {
                if (closing) break;
                kq::endProcess("Connection error: " + std::to_string(waited), waited);
            }
            // A quiet second is not an error: a gateway may stop reading for
            // a while and the connection is still good.
            if (waited == 0) continue;

            if (ready.woken) platform::drainWake(wake);
            if (ready.writable) writeStep();
            if (ready.readable) readStep(reassembler, chunk);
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
        if (!takeFront(pdu)) {
            // Only without a wake channel does the loop come here idle.
            if (wake.readEnd == platform::InvalidSocket) pauseFor(IdleSleepMs);
            return;
        }
        sendPdu(std::move(pdu));
        {
            std::lock_guard lock(sendQueueLock);
            sending = false;
        }
        queueDrained.notify_all();
        // The gateway may rely on this pacing between PDUs.
        pauseFor(SendPauseMs);
    } catch (const std::exception& failure) {
        kq::endProcess(std::string("Exception@receiveThread(Write): ") + failure.what(), -1);
    }
}

void kqConnection::readStep(protocol::Reassembler& reassembler, char* chunk) {
    const long received = platform::receiveBytes(socketHandle, chunk, ReceiveChunkSize);
    if (received <= 0) {
        if (closing) {
            loggedIn = false;
            return;
        }
        kq::endProcess("Connection lost.", 1);
    }
    handleInbound(reassembler, std::string_view(chunk, static_cast<std::size_t>(received)));
}

void kqConnection::handleInbound(protocol::Reassembler& reassembler, std::string_view bytes) {
    if (bytes.empty()) return;
    std::vector<std::string> bodies;
    protocol::Reassembler::FeedResult fed;
    try {
        fed = reassembler.feed(bytes, bodies);
    } catch (const std::exception& failure) {
        kq::endProcess(std::string("Exception@SplitPdu(): ") + failure.what(), -1);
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
            kq::endProcess(std::string("Exception@SplitString(): ") + failure.what(), -1);
        }
        if (ack) enqueue(protocol::acknowledgement(ack->transactionId, ack->action));
    }
}

void kqConnection::waitForDrain() {
    std::unique_lock lock(sendQueueLock);
    const bool drained = queueDrained.wait_for(
        lock, std::chrono::milliseconds(settings.closeDrainTimeoutMs),
        [this] { return !workerRunning || (sendQueue.empty() && !sending); });
    (void)drained;
}
