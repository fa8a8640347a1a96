#include "rate.h"

namespace kq::sim {
namespace {

constexpr auto Window = std::chrono::seconds(1);

}  // namespace

RateLimit::RateLimit(int perSecond) : perSecond(static_cast<std::size_t>(perSecond)) {}

bool RateLimit::take(Clock::time_point now) {
    // One accepted exactly a second ago no longer counts: SMS taken in 1/N s
    // apart are all accepted.
    while (!accepted.empty() && accepted.front() <= now - Window) accepted.pop_front();
    if (accepted.size() >= perSecond) return false;
    accepted.push_back(now);
    return true;
}

}  // namespace kq::sim
