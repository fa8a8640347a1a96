/*
 * Passes PDUs from the sending threads to the single I/O worker, first in, first out. takeFront
 * moves a PDU from the deque into flight and markWritten settles it, keeping a tally of failed
 * writes. One mutex guards all of this state, and `drained` tells a waiting close that it changed.
 * Call shut before waitDrained, or new pushes can keep the queue from emptying.
 */
#include "sendqueue.h"

bool SendQueue::push(std::string pdu) {
    std::lock_guard lock(sendQueueLock);
    if (!accepting) return false;
    append(std::move(pdu));
    return true;
}

void SendQueue::pushReply(std::string pdu) {
    std::lock_guard lock(sendQueueLock);
    append(std::move(pdu));
}

void SendQueue::append(std::string pdu) {
    // A worker that saw the queue empty is waiting for this; one that did not
    // will write anyway. Signalled under the lock, so close never closes the
    // channel under a signal.
    if (pdus.empty()) kq::platform::signalWake(channel);
    pdus.push_back(std::move(pdu));
}

void SendQueue::shut() {
    std::lock_guard lock(sendQueueLock);
    accepting = false;
}

void SendQueue::reopen() {
    std::lock_guard lock(sendQueueLock);
    accepting = true;
    unwritten = 0;  // close has reported them
}

bool SendQueue::takeFront(std::string& pdu) {
    std::lock_guard lock(sendQueueLock);
    if (pdus.empty()) return false;
    pdu = std::move(pdus.front());
    pdus.pop_front();
    // Set under the same lock as the pop, so waitDrained and count never miss a PDU between queue
    // and socket.
    inFlight = true;
    return true;
}

void SendQueue::markWritten(bool written) {
    {
        std::lock_guard lock(sendQueueLock);
        inFlight = false;
        if (!written) ++unwritten;
    }
    drained.notify_all();
}

bool SendQueue::holdsPdus() {
    std::lock_guard lock(sendQueueLock);
    return !pdus.empty();
}

void SendQueue::writerStarted() {
    std::lock_guard lock(sendQueueLock);
    writerRunning = true;
}

// Ends a drain wait even with PDUs left; those stay queued and counted.
void SendQueue::writerGone() {
    {
        std::lock_guard lock(sendQueueLock);
        writerRunning = false;
        accepting = false;
    }
    drained.notify_all();
}

void SendQueue::waitDrained(std::chrono::milliseconds bound) {
    std::unique_lock lock(sendQueueLock);
    // A time-out and a full drain look alike to the caller; count tells them apart.
    drained.wait_for(lock, bound, [this] { return !writerRunning || (pdus.empty() && !inFlight); });
}

std::size_t SendQueue::count() {
    std::lock_guard lock(sendQueueLock);
    // With two queued and one in flight this is 3; a failed write keeps it at 3, a good one makes
    // it 2.
    return pdus.size() + unwritten + (inFlight ? 1 : 0);
}

bool SendQueue::openWake() {
    std::lock_guard lock(sendQueueLock);
    // A channel that is already open is kept and counts as success.
    return channel.readEnd != kq::platform::InvalidSocket || kq::platform::openWakeChannel(channel);
}

void SendQueue::closeWake() {
    std::lock_guard lock(sendQueueLock);
    kq::platform::closeWakeChannel(channel);
}

void SendQueue::wake() {
    std::lock_guard lock(sendQueueLock);
    kq::platform::signalWake(channel);
}
