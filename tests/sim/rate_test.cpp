// The account's rate limit fed times: how many go at once, when one counts no
// more, and that a refused one uses up nothing.
#include "rate.h"

#include <gtest/gtest.h>

#include <vector>

using kq::sim::Clock;
using kq::sim::Millis;
using kq::sim::RateLimit;

namespace {

struct RateCase {
    const char* name;
    int perSecond;
    std::vector<int> atMs;  // when each SMS is taken in
    std::vector<bool> accepted;
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class SimRateLimit : public testing::TestWithParam<RateCase> {};

TEST_P(SimRateLimit, AcceptsAtMostItsRateInAnySecond) {
    const RateCase& c = GetParam();
    RateLimit limit(c.perSecond);
    const auto start = Clock::now();
    std::vector<bool> accepted;
    for (const int at : c.atMs) accepted.push_back(limit.take(start + Millis(at)));
    EXPECT_EQ(accepted, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(, SimRateLimit,
    testing::Values(RateCase{"AtOnceUpToTheRate", 3, {0, 0, 0, 0, 10}, {true, true, true, false, false}},
                    RateCase{"OneAcceptedASecondAgoCountsNoMore",
                             2,
                             {0, 500, 999, 1000, 1499, 1500},
                             {true, true, false, true, false, true}},
                    // A client that never stops sending still gets one in each second.
                    RateCase{"RefusedOnesUseUpNothing",
                             1,
                             {0, 300, 600, 900, 1000, 1300, 1999, 2000},
                             {true, false, false, false, true, false, false, true}},
                    RateCase{"SpacedAtTheRateNeverRefused", 4, {0, 250, 500, 750, 1000, 1250, 1500}, std::vector<bool>(7, true)}),
    [](const testing::TestParamInfo<RateCase>& info) { return info.param.name; });

}  // namespace
