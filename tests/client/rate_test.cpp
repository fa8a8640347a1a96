// The client's rate after "try later" answers, driven through the rate
// gate's own interface with a clock of the test's: when it halves, from
// what, how it climbs back, and what one message deferred again and again
// costs the others. Last, the gate against the simulator's own account
// limit, write by write, in simulated time.
#include "rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kq::client::Clock;
using kq::client::RateGate;

// What two connections write at most, with an acknowledgement after each SMS.
constexpr double Ceiling = 200;

// A gate and the clock it is told of: writes go as soon as it allows.
class Driven {
public:
    explicit Driven(double maxRate = 0) : gate(maxRate, Ceiling) {}

    // Writes one SMS as soon as the gate lets it go (time moves on to then);
    // returns its write's number.
    std::uint64_t write() {
        Clock::time_point next;
        if (!gate.allows(now, next)) now = next;
        gate.sent(now, ++seq);
        return seq;
    }
    void accept() { gate.accepted(now); }
    // `again`: the message was deferred before.
    void defer(std::uint64_t writeSeq, bool again = false) { gate.deferred(now, writeSeq, again); }
    void wait(Clock::duration d) { now += d; }
    // What the gate allows at `now` (0: no limit), read through a write.
    double rateNow() {
        gate.sent(now, ++seq);
        return gate.current();
    }

    RateGate gate;
    Clock::time_point now = Clock::time_point() + 1h;
    std::uint64_t seq = 0;
};

// `count` written and accepted `spacing` apart; the clock stays at the last.
void acceptSome(Driven& d, int count, Clock::duration spacing) {
    for (int i = 0; i < count; ++i) {
        if (i > 0) d.wait(spacing);
        d.write();
        d.accept();
    }
}

// A client that knew no limit wrote 50 a second; the gateway took 20 and
// deferred the 30 written before its first deferral came back. The rate
// halves once, from the 20 accepted: not from the writes of that fraction
// of a second, and not again for each of the 30.
TEST(ClientRateGate, AThrottledBurstHalvesOnceFromWhatTheGatewayAccepted) {
    Driven d;
    acceptSome(d, 20, 20ms);
    std::vector<std::uint64_t> burst;
    for (int i = 0; i < 30; ++i) {
        d.wait(20ms);
        burst.push_back(d.write());
    }
    EXPECT_FALSE(d.gate.limiting());
    d.defer(burst[0]);
    EXPECT_FALSE(d.gate.limiting()) << "one deferral is one message's, not the account's";
    d.wait(1ms);
    d.defer(burst[1]);
    ASSERT_TRUE(d.gate.limiting());
    const Clock::time_point halvedAt = d.gate.lastHalving();
    for (std::size_t i = 2; i < burst.size(); ++i) {
        d.wait(1ms);
        d.defer(burst[i]);
    }
    EXPECT_EQ(d.gate.lastHalving(), halvedAt);
    EXPECT_DOUBLE_EQ(d.gate.onsetRate(), 20);
    EXPECT_NEAR(d.gate.current(), 10, 0.1);
}

// max_rate 20, and the gateway defers message after message written at
// that rate: the rate halves once in a window, however many are deferred,
// and again only a window later.
TEST(ClientRateGate, SeveralMessagesWrittenAt20PerSecondDeferredHalveOnceAWindow) {
    Driven d(20);
    acceptSome(d, 10, 50ms);
    d.defer(d.write());
    d.defer(d.write());
    const Clock::time_point halvedAt = d.gate.lastHalving();
    ASSERT_DOUBLE_EQ(d.gate.onsetRate(), 10);
    ASSERT_DOUBLE_EQ(d.gate.current(), 5);
    int deferred = 0;
    while (d.now - halvedAt < 900ms) {
        d.defer(d.write());
        EXPECT_EQ(d.gate.lastHalving(), halvedAt);
        ++deferred;
    }
    EXPECT_GE(deferred, 4);
    // Climbing at a tenth of the onset a second, from the one halving.
    EXPECT_NEAR(d.rateNow(), 5 + 1 * std::chrono::duration<double>(d.now - halvedAt).count(), 0.01);

    // A window on, two more deferred halve it again; nothing was accepted
    // meanwhile, so from the rate in effect, not down to the floor.
    d.wait(200ms);
    const double before = d.rateNow();
    d.defer(d.write());
    d.defer(d.write());
    EXPECT_GT(d.gate.lastHalving(), halvedAt);
    EXPECT_NEAR(d.gate.current(), before / 2, 0.5);
    EXPECT_GT(d.gate.current(), 2.5);
}

TEST(ClientRateGate, DeferralsOfWritesMadeBeforeTheHalvingNeverHalveAgain) {
    Driven d;
    acceptSome(d, 20, 25ms);
    std::vector<std::uint64_t> early;
    for (int i = 0; i < 6; ++i) early.push_back(d.write());
    d.defer(early[0]);
    d.defer(early[1]);
    const Clock::time_point halvedAt = d.gate.lastHalving();
    // Their answers come late, after the window.
    d.wait(1500ms);
    for (std::size_t i = 2; i < early.size(); ++i) d.defer(early[i]);
    EXPECT_EQ(d.gate.lastHalving(), halvedAt);
}

// One recipient the gateway always defers: its message is written again and
// again, and each deferral is its own, so the others keep their rate.
TEST(ClientRateGate, OneMessageDeferredOverAndOverNeverHalves) {
    for (const double maxRate : {0.0, 20.0}) {
        SCOPED_TRACE(maxRate);
        Driven d(maxRate);
        acceptSome(d, 20, 25ms);
        for (int retry = 0; retry < 10; ++retry) {
            d.defer(d.write(), retry > 0);
            // Its retries come close together, among accepted others.
            for (int i = 0; i < 5; ++i) {
                d.write();
                d.accept();
            }
            d.wait(300ms);
        }
        EXPECT_EQ(d.gate.lastHalving(), Clock::time_point());
        EXPECT_DOUBLE_EQ(d.rateNow(), maxRate);
    }
}

TEST(ClientRateGate, ClimbsBackToTheOnsetInTenStepsHoldsThenProbesOnToItsLimit) {
    struct Case {
        const char* name;
        double maxRate;
        double atTheEnd;  // current() once the probe is over: 0 for no limit
    };
    for (const Case& c : {Case{"no limit", 0, 0}, Case{"max_rate 40", 40, 40}}) {
        SCOPED_TRACE(c.name);
        Driven d(c.maxRate);
        acceptSome(d, 20, 25ms);
        d.defer(d.write());
        d.defer(d.write());
        const Clock::time_point halvedAt = d.gate.lastHalving();
        const auto rateAfter = [&](Clock::duration since) {
            d.now = halvedAt + since;
            return d.rateNow();
        };
        EXPECT_NEAR(rateAfter(2500ms), 15, 0.01);
        EXPECT_NEAR(rateAfter(5s), 20, 0.01);
        EXPECT_NEAR(rateAfter(5s + RateGate::Hold - 1s), 20, 0.01);
        EXPECT_NEAR(rateAfter(5s + RateGate::Hold + 1s), 22, 0.01);
        rateAfter(5s + RateGate::Hold + 60s);
        EXPECT_DOUBLE_EQ(d.gate.current(), c.atTheEnd);
        EXPECT_EQ(d.gate.limiting(), c.maxRate > 0);
    }
}

TEST(ClientRateGate, NeverBelowOneASecondOrItsLimitIfLower) {
    for (const double maxRate : {0.0, 0.5}) {
        SCOPED_TRACE(maxRate);
        Driven d(maxRate);
        // Nothing accepted at all, window after window: each pair of
        // deferrals halves again, down to the floor and no further.
        for (int window = 0; window < 20; ++window) {
            d.defer(d.write());
            d.defer(d.write());
            d.wait(1100ms);
        }
        EXPECT_DOUBLE_EQ(d.gate.current(), maxRate > 0 ? maxRate : 1.0);
    }
}

// A gateway that defers the first two writes of a run, before it accepted
// anything: no measure of the account yet, so the rate in effect halves,
// not down to the floor to hold there for a minute.
TEST(ClientRateGate, DeferralsBeforeAnyAcceptanceHalveTheRateInEffect) {
    Driven d;
    d.defer(d.write());
    d.defer(d.write());
    EXPECT_TRUE(d.gate.limiting());
    EXPECT_DOUBLE_EQ(d.gate.current(), Ceiling / 2);
    EXPECT_DOUBLE_EQ(d.gate.onsetRate(), Ceiling);
}

// ---- Against the simulator's account limit ---------------------------------------

// kqSim's rule for --max-rate: an SMS is accepted only if fewer than the
// rate were accepted in the second before it.
class AccountLimit {
public:
    explicit AccountLimit(int perSecond) : perSecond(static_cast<std::size_t>(perSecond)) {}
    bool take(Clock::time_point now) {
        while (!accepted.empty() && now - accepted.front() >= 1s) accepted.pop_front();
        if (accepted.size() >= perSecond) return false;
        accepted.push_back(now);
        return true;
    }

private:
    std::size_t perSecond;
    std::deque<Clock::time_point> accepted;
};

// The gate drives the writes of two connections (a slot every 20 ms at
// best) against kqSim's own sliding-window limit, in simulated time: each
// answer comes a millisecond after its write, and a deferred message is
// written again ahead of the rest after its back-off, which doubles with
// each of its deferrals from a second up to a minute.
struct BatchRun {
    double seconds = 0;           // until the last of the rest was accepted
    double restPerSecond = 0;     // the rest: all but the always-deferred one
    int halvingsWithinAWindow = 0;
    int halvings = 0;
};

BatchRun runAgainstTheAccount(int accountRate, int messages, bool firstAlwaysDeferred) {
    Driven d;
    AccountLimit account(accountRate);
    const auto start = d.now;
    std::deque<std::uint64_t> queue;
    for (int i = 1; i <= messages; ++i) queue.push_back(static_cast<std::uint64_t>(i));
    std::multimap<Clock::time_point, std::uint64_t> backingOff;
    std::map<std::uint64_t, int> deferralsOf;
    int accepted = 0;
    Clock::time_point lastAccepted = start, lastHalving{};
    BatchRun run;
    while (accepted < messages - (firstAlwaysDeferred ? 1 : 0)) {
        while (!backingOff.empty() && backingOff.begin()->first <= d.now) {
            queue.push_front(backingOff.begin()->second);
            backingOff.erase(backingOff.begin());
        }
        if (queue.empty()) {
            d.now = backingOff.begin()->first;
            continue;
        }
        const std::uint64_t order = queue.front();
        queue.pop_front();
        const std::uint64_t seq = d.write();
        d.wait(1ms);
        const bool deferredAlways = firstAlwaysDeferred && order == 1;
        if (!deferredAlways && account.take(d.now)) {
            d.accept();
            ++accepted;
            lastAccepted = d.now;
        } else {
            const int times = ++deferralsOf[order];
            d.defer(seq, times > 1);
            backingOff.emplace(d.now + std::min<Clock::duration>(60s, 1s * (1 << std::min(times - 1, 6))), order);
        }
        if (d.gate.lastHalving() != lastHalving) {
            if (lastHalving != Clock::time_point() && d.gate.lastHalving() - lastHalving < RateGate::Window)
                ++run.halvingsWithinAWindow;
            lastHalving = d.gate.lastHalving();
            ++run.halvings;
        }
        d.wait(19ms);
    }
    run.seconds = std::chrono::duration<double>(lastAccepted - start).count();
    run.restPerSecond = accepted / run.seconds;
    return run;
}

TEST(ClientRateGate, AgainstAnAccountOf20ASecondABatchTakesLittleMoreThanItsFloor) {
    const BatchRun run = runAgainstTheAccount(20, 1000, false);
    EXPECT_EQ(run.halvingsWithinAWindow, 0);
    // 50 s at the account's rate: a few halvings and their climbs on top.
    EXPECT_LE(run.seconds, 55) << run.halvings << " halvings";
}

TEST(ClientRateGate, AgainstAnAccountOf20ASecondAnAlwaysDeferredMessageLeavesTheRestTheirRate) {
    const BatchRun run = runAgainstTheAccount(20, 1000, true);
    EXPECT_EQ(run.halvingsWithinAWindow, 0);
    EXPECT_GE(run.restPerSecond, 0.9 * 20) << run.halvings << " halvings";
}

}  // namespace
