// The outbound side: transaction ids, SMS submission and the keep-alive
// worker. Everything built here goes through the send queue.
#include "kqConnection.h"

#include "diagnostics.h"

#include <chrono>
#include <exception>

namespace protocol = kq::protocol;

std::int32_t kqConnection::nextTransactionId() {
    // Add-and-fetch: two threads drawing at once get two different ids.
    return transactionId.fetch_add(2) + 2;
}

std::string kqConnection::sendMessage(std::string recipient, std::string messageData,
                                      std::string originator, std::string messageType,
                                      std::string serviceProvider) {
    // The message type goes out unencoded; these bytes would forge fields or
    // end the PDU early.
    if (protocol::holdsReservedByte(messageType)) {
        kq::report("Invalid message type: reserved character.");
        return {};
    }
    try {
        std::string messageId = generateMessageId();
        const std::int32_t id = nextTransactionId();
        // Refused once close has begun or the I/O worker has gone: an id is
        // returned only for a PDU that is written or counted as left.
        if (!sendQueue.push(protocol::sendMessageRequest(
                id, {originator, recipient, messageType, messageData, messageId, serviceProvider}))) {
            kq::report("Connection closed: message not queued.");
            return {};
        }
        return messageId;
    } catch (const std::exception& failure) {
        kq::report(std::string("Exception@sendMessage(): ") + failure.what());
        return {};
    }
}

int kqConnection::sendKeepAlive() {
    sendQueue.push(protocol::keepAliveRequest(nextTransactionId()));
    return 0;
}

void kqConnection::wakeKeepAlive() {
    // Taken and released, so a pause that has just tested the flags is
    // already waiting when the notification comes.
    { std::lock_guard lock(stateLock); }
    stateChanged.notify_all();
}

bool kqConnection::pauseWhileRunning(int milliseconds) {
    std::unique_lock lock(stateLock);
    return !stateChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [this] { return closing || !workersRun; });
}

int kqConnection::keepAliveThread() {
    // The pause ends early when close begins or the I/O worker ends, and then
    // nothing more is queued: no library code runs once close has returned.
    while (workersRun) {
        if (!pauseWhileRunning(settings.keepAliveIntervalMs)) break;
        sendKeepAlive();
    }
    return 0;
}

std::uint32_t kqConnection::keepAliveThreadProc(void* connection) {
    return static_cast<std::uint32_t>(static_cast<kqConnection*>(connection)->keepAliveThread());
}
