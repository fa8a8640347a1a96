// The client's sending rate: a token bucket whose burst is one message, so
// that no second holds more than its rate + 1 SMS writes, and the back-off
// after a gateway's "try later". Two messages deferred within a second say
// the client is too fast: the rate halves from what the gateway accepted in
// the last second (the onset), at most once a second, climbs back by a
// tenth of the onset a second, holds there, and after a while without
// another halving probes on towards its limit. Times come from the caller,
// so tests drive it with a clock of their own. Under the client's lock, but
// for current().
#pragma once

#include "message.h"

#include <atomic>
#include <cstdint>
#include <deque>

namespace kq::client {

class RateGate {
public:
    // How long deferrals and acceptances are looked at together, and the
    // least time between two halvings.
    static constexpr Clock::duration Window = std::chrono::seconds(1);
    // How long the rate holds at the onset before it probes beyond it.
    static constexpr Clock::duration Hold = std::chrono::seconds(60);

    // `maxRate`: SMS per second, 0 for none; `ceiling`: what the
    // connections can write at most, where a back-off without a limit
    // climbs back to.
    RateGate(double maxRate, double ceiling);

    // Whether an SMS may be written at `now`; if not, `next` is when.
    bool allows(Clock::time_point now, Clock::time_point& next) const;
    // An SMS was written; `writeSeq` numbers the writes in order.
    void sent(Clock::time_point now, std::uint64_t writeSeq);
    // The gateway accepted a written SMS.
    void accepted(Clock::time_point now);
    // The gateway deferred the message of this write; `again`: it was
    // deferred before. The second message deferred within a window halves
    // the rate, if both were written after the last halving and a window
    // has passed since. A message's own retries count for nothing, so one
    // deferred again and again costs the others only its writes.
    void deferred(Clock::time_point now, std::uint64_t writeSeq, bool again);
    // SMS per second allowed now, 0 for no limit; any thread.
    double current() const { return shown.load(std::memory_order_relaxed); }
    // Whether any limit applies: without one, allows() is always true.
    bool limiting() const { return limited || backedOff; }
    // Of the last halving: the rate it started from, and when.
    double onsetRate() const { return onset; }
    Clock::time_point lastHalving() const { return cutAt; }

private:
    double rateAt(Clock::time_point now) const;
    void halve(Clock::time_point now);
    void forgetBefore(Clock::time_point now);
    void show(Clock::time_point now) { shown.store(limiting() ? rateAt(now) : 0.0, std::memory_order_relaxed); }

    const double target;
    const bool limited;
    bool backedOff = false;  // halved, and not back at target yet
    double onset = 0;        // accepted in the window before the last halving
    double cutTo = 0;
    Clock::time_point cutAt{};
    std::uint64_t cutAfterSeq = 0;  // writes up to it were made before the halving
    bool anySent = false;
    Clock::time_point lastSent{};
    std::uint64_t lastSeq = 0;
    // Within the last window: acceptances, and deferrals that may halve.
    std::deque<Clock::time_point> acceptedAt;
    std::deque<Clock::time_point> deferrals;
    std::atomic<double> shown{0.0};
};

}  // namespace kq::client
