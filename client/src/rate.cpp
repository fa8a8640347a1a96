#include "rate.h"

#include <algorithm>
#include <cmath>

namespace kq::client {
namespace {

constexpr auto Second = std::chrono::seconds(1);
// After a halving the rate grows by this factor each second.
constexpr double ClimbPerSecond = 1.1;
// However often it halves, it keeps trying at this rate (or its limit, if lower).
constexpr double FloorRate = 1.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

RateGate::RateGate(double maxRate, double ceiling)
    : target(maxRate > 0 ? maxRate : ceiling), limited(maxRate > 0) {
    shown.store(limited ? target : 0.0);
}

double RateGate::rateAt(Clock::time_point now) const {
    if (!climbing) return target;
    return std::min(target, cutTo * std::pow(ClimbPerSecond, seconds(now - cutAt)));
}

bool RateGate::allows(Clock::time_point now, Clock::time_point& next) const {
    if (!limiting() || !anySent) return true;
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rateAt(now)));
    next = lastSent + gap;
    return now >= next;
}

void RateGate::sent(Clock::time_point now, std::uint64_t writeSeq) {
    anySent = true;
    lastSent = now;
    lastSeq = writeSeq;
    if (now - bucketStart >= Second) {
        inPrevious = now - bucketStart >= 2 * Second ? 0 : inBucket;
        inBucket = 0;
        bucketStart = now;
    }
    ++inBucket;
    if (climbing && rateAt(now) >= target) climbing = false;
    show(now);
}

double RateGate::recentRate(Clock::time_point now) const {
    if (now - bucketStart >= 2 * Second) return 0;
    if (now - bucketStart >= Second) return static_cast<double>(inBucket);
    return static_cast<double>(std::max(inBucket, inPrevious));
}

void RateGate::deferred(Clock::time_point now, std::uint64_t writeSeq) {
    // Writes made before the last halving were made at the rate it already
    // cut: their deferrals say nothing new.
    if (climbing && writeSeq <= cutAfterSeq) return;
    double from = limiting() ? rateAt(now) : std::min(target, recentRate(now));
    if (from <= 0) from = FloorRate;
    cutTo = std::max(std::min(FloorRate, target), from / 2);
    cutAt = now;
    cutAfterSeq = lastSeq;
    climbing = true;
    show(now);
}

}  // namespace kq::client
