// The send queue: complete PDUs waiting for the I/O worker, with the lock
// that guards them, the PDU the worker holds in flight, the wait for the
// drain, and the wake channel that rouses the idle worker.
#pragma once

#include "net.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

class SendQueue {
public:
    SendQueue() = default;
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Appends a PDU of the application or the keep-alive; false, and nothing
    // queued, once the queue is shut. The test and the append are one step,
    // so every PDU accepted is either written or counted by close.
    bool push(std::string pdu);
    // Appends an acknowledgement: the worker answers what it reads while it
    // drains the queue for close.
    void pushReply(std::string pdu);
    // From now on push refuses (close began, or the worker has gone).
    void shut();
    // Takes PDUs again after a new connect.
    void reopen();

    // The worker's side: takes the front PDU, which is then in flight until
    // markWritten. False when the queue is empty.
    bool takeFront(std::string& pdu);
    // A PDU in flight that was not written counts as one not sent.
    void markWritten(bool written);
    bool holdsPdus();

    // The worker starts, or has left its loop; with no worker, nothing drains.
    void writerStarted();
    void writerGone();
    // Waits until nothing is queued or in flight, or the worker has gone, at
    // most `bound`.
    void waitDrained(std::chrono::milliseconds bound);
    // PDUs queued, plus any taken and not written.
    std::size_t count();

    // The wake channel: signalled when the queue gains a PDU, so the worker
    // waiting on its socket sees it at once.
    bool openWake();
    void closeWake();
    void wake();
    // The worker's side, read only while it runs: the channel is opened
    // before it starts and closed after it has been joined.
    bool canWake() const { return channel.readEnd != kq::platform::InvalidSocket; }
    kq::platform::SocketHandle wakeHandle() const { return channel.readEnd; }
    void drainWake() { kq::platform::drainWake(channel); }

private:
    void append(std::string pdu);

    std::deque<std::string> pdus;
    std::mutex sendQueueLock;
    bool accepting = true;
    bool inFlight = false;
    bool writerRunning = false;
    std::size_t unwritten = 0;
    std::condition_variable drained;
    kq::platform::WakeChannel channel;
};
