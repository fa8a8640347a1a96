// Which of a client's connections writes the queue's next SMS, and when: a
// connection may write while its window and the client's rate allow; one
// that found nothing it may write is remembered, and the queue is offered to
// those, least loaded first, when SMS come in, a connection comes up or the
// rate lets the next go. Each write offered is posted to its connection's
// thread.
//
// Guarded by the client's lock (Serial), on whichever of the client's threads
// holds it: a connection's, asking of its host, or the home shard's, whose
// handlers and the rate's timer offer the queue. Only the hint of a queued
// SMS is read without the lock, from any connection's thread.
#pragma once

#include "asio.h"
#include "connection.h"
#include "loop.h"
#include "message.h"
#include "outbox.h"
#include "rate.h"
#include "settings.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kq::client {

class Dispatch {
public:
    // `connections`: the client's, filled in after; `home`: where the rate's
    // timer runs.
    Dispatch(Shard& home, Serial& serial, const Outbox& outbox,
             const std::vector<std::unique_ptr<Connection>>& connections, const Settings& settings);

    // Whether an SMS waits that `connection` may write now; when the rate
    // holds it back, the queue is offered again once it lets the next go.
    bool mayWrite(int connection);
    // False when no SMS was queued as of the last look; any thread.
    bool mayHaveQueued() const { return queuedHint.load(std::memory_order_relaxed); }
    // The connection found no SMS it may write: it is offered the queue's next.
    void asked(int connection);
    // The connection is down: an SMS offered to it would wait there.
    void forget(int connection);
    // Offers the queue to the connections that asked for it, least loaded
    // first.
    void offer();
    // An SMS left the queue, written at `now`.
    void written(Clock::time_point now, std::uint64_t writeSeq);
    // The gateway accepted a written SMS.
    void accepted() { rate.accepted(Clock::now()); }
    // The gateway deferred the message of this write; `again`: not for the
    // first time.
    void deferred(std::uint64_t writeSeq, bool again) { rate.deferred(Clock::now(), writeSeq, again); }
    // SMS per second allowed now, 0 for no limit; any thread.
    double currentRate() const { return rate.current(); }
    // The end of close: nothing more is offered.
    void stop();

private:
    // The rate lets the next SMS go at `when`: the queue is offered then.
    void armRate(Clock::time_point when);

    Serial& serial;
    const Outbox& outbox;
    const std::vector<std::unique_ptr<Connection>>& connections;
    const std::size_t maxInFlight;
    // The connections that asked for an SMS and found none, each once.
    std::vector<char> asking;
    std::vector<int> askingList;
    // Whether the outbox had SMS queued when last looked at under the lock.
    std::atomic<bool> queuedHint{false};
    bool stopped = false;

    RateGate rate;
    asio::steady_timer rateTimer;
    bool rateArmed = false;
};

}  // namespace kq::client
