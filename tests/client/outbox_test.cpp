// The outbox's order of deferred messages, on a clock of the test's: a
// deferred message is written again in submission order among those
// deferred as often, whenever the outbox looks at its deadlines, ahead of
// what is queued of its priority when its back-off ends, and never held
// back by one deferred more often.
#include "outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kq::client::Capacity;
using kq::client::Clock;
using kq::client::Message;
using kq::client::Outbox;

constexpr auto AcceptTimeout = 2s;

class ClientOutboxDeferred : public testing::Test {
protected:
    ClientOutboxDeferred() : outbox({AcceptTimeout, 1h, 1000}, 1, capacity) {}

    // Submitted at t0, in the order of the calls.
    void add(const std::string& id, bool high = false) {
        Message message;
        message.id = id;
        message.order = ++order;
        message.submitted = t0;
        message.high = high;
        ASSERT_TRUE(capacity.reserve());
        outbox.add(std::move(message));
    }

    // Writes the outbox's next message at `now`: its id, or "" for none.
    std::string writeNext(Clock::time_point now) {
        Message* next = outbox.nextToWrite();
        if (!next) return {};
        outbox.markWritten(*next, 0, ++transactionId, now);
        return next->id;
    }

    // Writes everything that may go at `now`, in order.
    std::vector<std::string> writeAll(Clock::time_point now) {
        std::vector<std::string> written;
        for (std::string id = writeNext(now); !id.empty(); id = writeNext(now)) written.push_back(id);
        return written;
    }

    void defer(const std::string& id, Clock::duration backOff) { outbox.defer(*outbox.find(id), t0 + backOff); }

    // The kinds takeDue hands out at `now`, each with its message's id.
    std::vector<std::string> due(Clock::time_point now) {
        std::vector<std::string> seen;
        for (const Outbox::Due& item : outbox.takeDue(now))
            seen.push_back((item.kind == Outbox::Due::Kind::Retry            ? "retry "
                            : item.kind == Outbox::Due::Kind::AcceptTimeout ? "timeout "
                                                                              : "other ") +
                           item.id);
        return seen;
    }

    const Clock::time_point t0 = Clock::now();
    Capacity capacity{100};
    Outbox outbox;
    std::uint64_t order = 0;
    std::int32_t transactionId = 0;
};

// A and B deferred, B's back-off (1 s) ending before A's (3 s); C's accept
// time-out at 2 s makes the outbox look at its deadlines in between, while a
// backlog waits. B still waits for A, and both go ahead of the backlog.
TEST_F(ClientOutboxDeferred, ALaterDeferralWaitsForAnEarlierOneWhateverDeadlineComesBetween) {
    for (const char* id : {"A", "B", "C"}) add(id);
    ASSERT_EQ(writeAll(t0), (std::vector<std::string>{"A", "B", "C"}));
    defer("B", 1s);
    defer("A", 3s);
    for (const char* id : {"D", "E"}) add(id);

    ASSERT_EQ(outbox.nextDue(), t0 + AcceptTimeout);
    EXPECT_EQ(due(t0 + AcceptTimeout), (std::vector<std::string>{"timeout C"}));
    EXPECT_EQ(writeNext(t0 + AcceptTimeout), "D") << "B was written again ahead of A";

    ASSERT_EQ(outbox.nextDue(), t0 + 3s);
    EXPECT_EQ(due(t0 + 3s), (std::vector<std::string>{"retry A", "retry B"}));
    EXPECT_EQ(writeAll(t0 + 3s), (std::vector<std::string>{"A", "B", "E"}));
    EXPECT_EQ(outbox.deferred(), 0u);
}

// The back-off of A ends while a backlog is queued: A is written before the
// backlog of its priority, and after what is queued of a higher one.
TEST_F(ClientOutboxDeferred, AReleasedDeferralGoesAheadOfTheBacklogOfItsPriority) {
    add("A");
    ASSERT_EQ(writeNext(t0), "A");
    defer("A", 1s);
    for (const char* id : {"D", "E", "F"}) add(id);
    ASSERT_EQ(writeNext(t0 + 500ms), "D");
    add("H", true);

    ASSERT_EQ(outbox.nextDue(), t0 + 1s);
    EXPECT_EQ(due(t0 + 1s), (std::vector<std::string>{"retry A"}));
    EXPECT_EQ(outbox.queued(), 4u);
    EXPECT_EQ(writeAll(t0 + 1s), (std::vector<std::string>{"H", "A", "E", "F"}));
}

// A recipient the gateway always defers: its message, deferred again and
// again, waits out an ever longer back-off of its own, and a message
// submitted after it and deferred once goes when its own back-off ends.
TEST_F(ClientOutboxDeferred, AMessageDeferredMoreOftenHoldsNoLaterOneBack) {
    for (const char* id : {"A", "B", "C"}) add(id);
    ASSERT_EQ(writeNext(t0), "A");
    for (int deferral = 1; deferral < 3; ++deferral) {
        defer("A", 0s);
        ASSERT_EQ(due(t0), (std::vector<std::string>{"retry A"}));
        ASSERT_EQ(writeNext(t0), "A");
    }
    defer("A", 10s);
    ASSERT_EQ(writeAll(t0), (std::vector<std::string>{"B", "C"}));
    defer("B", 1s);
    defer("C", 2s);

    ASSERT_EQ(outbox.nextDue(), t0 + 1s);
    EXPECT_EQ(due(t0 + 1s), (std::vector<std::string>{"retry B"}));
    EXPECT_EQ(writeAll(t0 + 1s), (std::vector<std::string>{"B"}));
    // C was deferred as often as B, and B is written again: C waits for
    // nothing but its own back-off.
    ASSERT_EQ(outbox.nextDue(), t0 + 2s);
    EXPECT_EQ(due(t0 + 2s), (std::vector<std::string>{"retry C"}));
    EXPECT_EQ(outbox.deferred(), 1u);
}

}  // namespace
