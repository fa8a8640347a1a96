#include "rate.h"

#include <algorithm>
#include <cmath>

namespace kq::client {
namespace {

// After a halving the rate climbs back by this share of the onset a second.
constexpr double ClimbShare = 0.1;
// Beyond the onset, after the hold, it grows by this factor a second.
constexpr double ProbePerSecond = 1.1;
// However often it halves, it keeps trying at this rate (or its limit, if lower).
constexpr double FloorRate = 1.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

RateGate::RateGate(double maxRate, double ceiling)
    : target(maxRate > 0 ? maxRate : ceiling), limited(maxRate > 0) {
    shown.store(limited ? target : 0.0);
}

double RateGate::rateAt(Clock::time_point now) const {
    if (!backedOff) return target;
    const double since = seconds(now - cutAt);
    const double climbFor = (onset - cutTo) / (ClimbShare * onset);
    if (since < climbFor) return std::min(target, cutTo + ClimbShare * onset * since);
    const double probeFor = since - climbFor - seconds(Hold);
    if (probeFor <= 0) return std::min(target, onset);
    return std::min(target, onset * std::pow(ProbePerSecond, probeFor));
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
    if (backedOff && rateAt(now) >= target) backedOff = false;
    show(now);
}

void RateGate::accepted(Clock::time_point now) {
    acceptedAt.push_back(now);
    forgetBefore(now);
}

void RateGate::forgetBefore(Clock::time_point now) {
    for (auto* times : {&acceptedAt, &deferrals})
        while (!times->empty() && now - times->front() >= Window) times->pop_front();
}

void RateGate::deferred(Clock::time_point now, std::uint64_t writeSeq, bool again) {
    if (again) return;
    // A write made before the last halving went at the rate it cut, and a
    // halving needs a window to show what it did.
    if (backedOff && (writeSeq <= cutAfterSeq || now - cutAt < Window)) return;
    forgetBefore(now);
    // One message deferred is its recipient's affair as much as the rate's.
    if (deferrals.empty()) return deferrals.push_back(now);
    halve(now);
}

void RateGate::halve(Clock::time_point now) {
    // What the gateway took in the last window, not what was written: the
    // writes of a burst before its first answer say nothing of its limit.
    // With nothing accepted in it the window tells nothing of the limit (a
    // gateway that deferred the first writes of a run): the rate in effect
    // halves, and more deferrals bring it down from there.
    const double took = acceptedAt.empty() ? rateAt(now) : static_cast<double>(acceptedAt.size());
    onset = std::clamp(took, std::min(FloorRate, target), target);
    cutTo = std::max(std::min(FloorRate, target), onset / 2);
    cutAt = now;
    cutAfterSeq = lastSeq;
    backedOff = true;
    deferrals.clear();
    show(now);
}

}  // namespace kq::client
