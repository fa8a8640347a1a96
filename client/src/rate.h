// The client's sending rate: a token bucket whose burst is one message, so
// that no second holds more than its rate + 1 SMS writes, and the back-off
// after a gateway's "try later": the rate halves, then climbs back by a tenth
// a second to its limit. Loop thread only, but for current().
#pragma once

#include "message.h"

#include <atomic>
#include <cstdint>

namespace kq::client {

class RateGate {
public:
    // `maxRate`: SMS per second, 0 for none; `ceiling`: what the
    // connections can write at most, where a back-off without a limit
    // climbs back to.
    RateGate(double maxRate, double ceiling);

    // Whether an SMS may be written at `now`; if not, `next` is when.
    bool allows(Clock::time_point now, Clock::time_point& next) const;
    // An SMS was written; `writeSeq` numbers the writes in order.
    void sent(Clock::time_point now, std::uint64_t writeSeq);
    // The gateway deferred the message of this write: the rate halves, once
    // for all the writes made before the last halving.
    void deferred(Clock::time_point now, std::uint64_t writeSeq);
    // SMS per second allowed now, 0 for no limit; any thread.
    double current() const { return shown.load(std::memory_order_relaxed); }
    // Whether any limit applies: without one, allows() is always true.
    bool limiting() const { return limited || climbing; }

private:
    double rateAt(Clock::time_point now) const;
    // The SMS per second written lately, for a halving without a limit.
    double recentRate(Clock::time_point now) const;
    void show(Clock::time_point now) { shown.store(limiting() ? rateAt(now) : 0.0, std::memory_order_relaxed); }

    const double target;
    const bool limited;
    bool climbing = false;  // halved, and not back at target yet
    double cutTo = 0;
    Clock::time_point cutAt{};
    std::uint64_t cutAfterSeq = 0;  // writes up to it were made before the halving
    bool anySent = false;
    Clock::time_point lastSent{};
    std::uint64_t lastSeq = 0;
    // Writes in the current and the previous second.
    Clock::time_point bucketStart{};
    std::uint64_t inBucket = 0, inPrevious = 0;
    std::atomic<double> shown{0.0};
};

}  // namespace kq::client
