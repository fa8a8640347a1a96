// An account's rate limit: a sliding window of one second over the times its
// SMS were accepted. Pure: times in, a yes or no out; the tests feed it times.
#pragma once

#include "clock.h"

#include <cstddef>
#include <deque>

namespace kq::sim {

class RateLimit {
public:
    explicit RateLimit(int perSecond);

    // Whether an SMS taken in at `now` may be accepted: yes while fewer than
    // perSecond were accepted after now - 1 s, and then it counts as accepted
    // at `now`. A refused one counts for nothing. Times must not go back.
    bool take(Clock::time_point now);

private:
    const std::size_t perSecond;
    std::deque<Clock::time_point> accepted;  // the last second's, oldest first
};

}  // namespace kq::sim
