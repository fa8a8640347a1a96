// The outbound side: transaction ids, SMS submission, the send queue and the
// keep-alive worker.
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
    if (closing) {
        kq::report("Connection closed: message not queued.");
        return {};
    }
    // The message type goes out unencoded; these bytes would forge fields or
    // end the PDU early.
    if (protocol::holdsReservedByte(messageType)) {
        kq::report("Invalid message type: reserved character.");
        return {};
    }
    try {
        std::string messageId = generateMessageId();
        const std::int32_t id = nextTransactionId();
        enqueue(protocol::sendMessageRequest(
            id, {originator, recipient, messageType, messageData, messageId, serviceProvider}));
        return messageId;
    } catch (const std::exception& failure) {
        kq::report(std::string("Exception@sendMessage(): ") + failure.what());
        return {};
    }
}

int kqConnection::sendKeepAlive() {
    enqueue(protocol::keepAliveRequest(nextTransactionId()));
    return 0;
}

bool kqConnection::sleepUnlessClosing(int milliseconds) {
    std::unique_lock lock(stateLock);
    return !stateChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [this] { return closing.load(); });
}

int kqConnection::keepAliveThread() {
    // The pause ends early when close begins, and then nothing more is
    // queued: no library code runs once close has returned.
    while (loggedIn) {
        if (!sleepUnlessClosing(settings.keepAliveIntervalMs)) break;
        sendKeepAlive();
    }
    return 0;
}

std::uint32_t kqConnection::keepAliveThreadProc(void* connection) {
    return static_cast<std::uint32_t>(static_cast<kqConnection*>(connection)->keepAliveThread());
}

void kqConnection::enqueue(std::string pdu) {
    bool wasEmpty;
    {
        std::lock_guard lock(sendQueueLock);
        wasEmpty = sendQueue.empty();
        sendQueue.push_back(std::move(pdu));
    }
    // A worker that saw the queue empty is waiting for this; one that did
    // not will write anyway.
    if (wasEmpty) wakeWorker();
}

bool kqConnection::queueHoldsPdus() {
    std::lock_guard lock(sendQueueLock);
    return !sendQueue.empty();
}

bool kqConnection::takeFront(std::string& pdu) {
    std::lock_guard lock(sendQueueLock);
    if (sendQueue.empty()) return false;
    pdu = std::move(sendQueue.front());
    sendQueue.pop_front();
    sending = true;
    return true;
}

std::size_t kqConnection::queuedCount() {
    std::lock_guard lock(sendQueueLock);
    return sendQueue.size();
}
