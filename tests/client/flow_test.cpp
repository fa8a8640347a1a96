// Flow control and per-message control: the client's rate, each
// connection's window, "try later" answers, priority, a message's own
// validity, idempotency keys and the ROOM event. Against the in-process
// gateway, scripted where the test must decide each answer.
#include "harness.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kqtest {
namespace {

using testing::ElementsAre;

class ClientFlow : public ClientTest {
protected:
    // A client whose one connection wrote `first` (returned) and waits for
    // its answer, with a window of one, so nothing else is written; then
    // `count` messages queued behind it, the outbox taking them in by parts.
    std::string backlogBehindAClosedWindow(int messageTtlMs, std::size_t count, std::shared_ptr<Session>& session) {
        startGateway(true);
        kqc_options options = testOptions();
        // With one place in the window, the unanswered first message blocks everything submitted
        // after it.
        options.max_in_flight = 1;
        options.message_ttl_ms = messageTtlMs;
        // Long enough that the client does not give up on the first answer while a test is
        // running.
        options.accept_timeout_ms = 60000;
        openClient(options);
        const std::string first = submit();
        session = loggedInSession(0, true);
        if (!session || !receivedExactly(*session, 1)) {
            // ASSERT macros need a function that returns void. This one returns a string, so it
            // records the failure and leaves, and callers check `session`.
            ADD_FAILURE() << "the first message was not written";
            return first;
        }
        const std::vector<kqc_sms> bulk(count, kqc_sms{"0022222", "bulk", nullptr, nullptr, nullptr});
        std::size_t queued = 0;
        // No ids are asked for: the tests tell the bulk messages by recipient or by not being the
        // first.
        EXPECT_EQ(kqc_submit_many(client, bulk.data(), bulk.size(), nullptr, &queued), KQC_OK);
        EXPECT_EQ(queued, bulk.size());
        return first;
    }

    std::string submitWith(const kqc_submit_options& options, const char* recipient = "0011111") {
        kqc_sms sms{recipient, "Hello", nullptr, nullptr, nullptr};
        // Room for eight characters and the closing zero. Zeroed, so a failed submit returns an
        // empty string.
        char id[9] = {};
        EXPECT_EQ(kqc_submit_ex(client, &sms, &options, id), KQC_OK);
        return id;
    }

    static kqc_submit_options submitOptions(int priority = KQC_PRIORITY_NORMAL, int ttlMs = 0,
                                            const char* key = nullptr) {
        kqc_submit_options options;
        // Has to come before the fields are set. It also fills in struct_size, without which the
        // submit would be refused.
        kqc_submit_options_init(&options);
        options.priority = priority;
        options.ttl_ms = ttlMs;
        // Only the pointer is stored: the key's text must live until the submit call.
        options.key = key;
        return options;
    }

    // A scripted gateway and a client with `tweak` on its options, `count`
    // messages submitted: their ids.
    std::vector<std::string> scriptedClient(const std::function<void(kqc_options&)>& tweak, int count) {
        startGateway(true);
        kqc_options options = testOptions();
        tweak(options);
        openClient(options);
        std::vector<std::string> ids;
        // Submitted without waiting for a login, so the messages may be queued before there is a
        // session. The ids are in submission order, which the tests compare the writes with.
        for (int i = 0; i < count; ++i) ids.push_back(submit());
        return ids;
    }

    // 20 SMS/s, "88" a try-later, and short back-offs.
    static void deferringAt20(kqc_options& o) {
        o.max_rate = 20;
        o.retry_codes = "88";
        o.retry_min_ms = 100;
        o.retry_max_ms = 200;
    }

    // The gateway answers the session's `index`th SMS with `code`.
    static void answer(Session& session, std::size_t index, const std::string& code = "0") {
        // at() throws if that SMS has not arrived yet, so wait with received() or
        // receivedExactly() first. A message written again has a new index and is answered under
        // the transaction id of that write.
        const auto pdu = submissions(session).at(index);
        session.sendRaw(acceptance(fieldOf(pdu, "transactionid"), fieldOf(pdu, "messageid"), code));
    }

    // Waits until `count` messages are DELIVERED.
    bool delivered(int count, std::chrono::milliseconds deadline = Deadline) {
        // Counts DELIVERED events, not distinct messages, so a message reported twice would count
        // twice.
        return events.waitFor(
            [&](const std::vector<Seen>& list) {
                return std::count_if(list.begin(), list.end(), [](const Seen& s) {
                           return s.type == KQC_EVENT_OUTCOME && s.outcome == KQC_DELIVERED;
                       }) == count;
            },
            deadline);
    }

    // The message ids of the SMS a session received, in order.
    static std::vector<std::string> writtenIds(const Session& session) {
        // A message written twice is listed twice, which is what the tests on repeated writes look
        // for.
        std::vector<std::string> ids;
        for (const auto& pdu : submissions(session)) ids.push_back(fieldOf(pdu, "messageid"));
        return ids;
    }

    // Waits until the session received at least `count` SMS.
    static bool received(const Session& session, std::size_t count) {
        return session.waitFor(
            [&](const std::vector<kq::sim::Pdu>& pdus) {
                // A sendmessage PDU with an acceptreport.statuscode field is not counted as an
                // SMS.
                return static_cast<std::size_t>(std::count_if(pdus.begin(), pdus.end(), [](const kq::sim::Pdu& pdu) {
                           return fieldOf(pdu, "action") == "sendmessage" &&
                                  pdu.fields.count("acceptreport.statuscode") == 0;
                       })) >= count;
            },
            Deadline);
    }

    // Waits until the session received `count` SMS, then a little longer,
    // so one written too many would show.
    static bool receivedExactly(const Session& session, std::size_t count) {
        // False can mean two things: too few by the deadline, or one too many during the pause.
        if (!received(session, count)) return false;
        std::this_thread::sleep_for(300ms);
        return submissions(session).size() == count;
    }
};

// ---- Rate ---------------------------------------------------------------------------

struct RateCase {
    double rate;
    int connections;
    int messages;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.rate << " per second over " << c.connections << " connections";
}

class ClientRateLimit : public ClientFlow, public testing::WithParamInterface<RateCase> {};

TEST_P(ClientRateLimit, NoSecondOfTheGatewaysClockSeesMoreThanTheRatePlusOne) {
    const RateCase& c = GetParam();
    startGateway(false);
    kqc_options options = testOptions();
    options.connections = c.connections;
    options.max_rate = c.rate;
    openClient(options);
    ASSERT_TRUE(events.waitState(KQC_UP, static_cast<std::size_t>(c.connections)));
    std::vector<std::string> ids;
    for (int i = 0; i < c.messages; ++i) ids.push_back(submit());
    const auto allowed = std::chrono::milliseconds(static_cast<int>(1000 * c.messages / c.rate)) + Deadline;
    ASSERT_TRUE(delivered(c.messages, std::chrono::duration_cast<std::chrono::milliseconds>(allowed)));

    std::vector<Clock::time_point> times;
    for (const auto& session : engine->sessions())
        for (const auto& pdu : submissions(*session)) times.push_back(pdu.time);
    ASSERT_EQ(times.size(), static_cast<std::size_t>(c.messages));
    std::sort(times.begin(), times.end());
    std::size_t most = 0;
    for (std::size_t first = 0, last = 0; first < times.size(); ++first) {
        while (last < times.size() && times[last] - times[first] < 1s) ++last;
        most = std::max(most, last - first);
    }
    EXPECT_LE(most, static_cast<std::size_t>(std::floor(c.rate)) + 1);
    EXPECT_DOUBLE_EQ(stats().rate, c.rate);
}

INSTANTIATE_TEST_SUITE_P(, ClientRateLimit,
                         testing::Values(RateCase{1, 2, 4}, RateCase{7, 10, 21}, RateCase{40, 2, 100},
                                         RateCase{40, 10, 100}));

// ---- Window ---------------------------------------------------------------------------

TEST_F(ClientFlow, AConnectionAtItsWindowWritesNoMoreSmsUntilOneIsAnswered) {
    const auto ids = scriptedClient([](kqc_options& o) { o.max_in_flight = 3; }, 8);
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    ASSERT_TRUE(receivedExactly(*session, 3));
    EXPECT_EQ(stats().in_flight, 3u);

    // The gateway's own PDUs are acknowledged while the window is full.
    const std::string inbound = session->sendMessageReceived("0042", "hi");
    ASSERT_TRUE(session->waitForAcknowledgements(1, Deadline));

    // A rejection answers a write as much as an acceptance does.
    answer(*session, 0);
    answer(*session, 1, "5");
    ASSERT_TRUE(receivedExactly(*session, 5));
    EXPECT_THAT(writtenIds(*session), ElementsAre(ids[0], ids[1], ids[2], ids[3], ids[4]));
}

TEST_F(ClientFlow, AfterADropOnlyTheWindowIsWrittenAgain) {
    const auto ids = scriptedClient([](kqc_options& o) { o.max_in_flight = 2; }, 6);
    auto first = loggedInSession(0, true);
    ASSERT_TRUE(first);
    ASSERT_TRUE(receivedExactly(*first, 2));
    // A gateway gone quiet: nothing more went into the session, so only the
    // two are written again.
    first->close();
    auto second = loggedInSession(1, true);
    ASSERT_TRUE(second);
    ASSERT_TRUE(receivedExactly(*second, 2));
    EXPECT_THAT(writtenIds(*second), ElementsAre(ids[0], ids[1]));
}

TEST_F(ClientFlow, ASlowGatewayNeverSeesMoreThanTheWindowUnanswered) {
    startGateway(false, [](kq::sim::Options& o) {
        o.acceptDelayMs = 300;
        o.muteAfter = 6;
    });
    kqc_options options = testOptions();
    options.connections = 2;
    options.max_in_flight = 3;
    options.keepalive_ms = 200;
    options.reply_timeout_ms = 300;
    openClient(options);
    ASSERT_TRUE(events.waitState(KQC_UP, 2));
    constexpr int Messages = 24;
    for (int i = 0; i < Messages; ++i) submit();
    ASSERT_TRUE(delivered(Messages, 30s));
    std::size_t muted = 0;
    for (const auto& session : engine->sessions()) {
        EXPECT_LE(session->mostUnanswered(), 3u) << "session " << session->id();
        // Muted after its sixth acceptance: what went in unanswered is at
        // most the window, and only that is written again.
        if (session->wasMuted()) {
            ++muted;
            EXPECT_LE(submissions(*session).size(), 6u + 3u) << "session " << session->id();
        }
    }
    EXPECT_GT(muted, 0u);
}

// ---- Try later -------------------------------------------------------------------------

struct TryLaterCase {
    const char* name;
    // Null means the option is not set, which makes each of these codes a rejection.
    const char* retryCodes;
    const char* answer;
    std::vector<int> outcomes;
    // How often the message is written in all. Each write but the last ended in a deferral, so the
    // test expects `writes - 1` as the deferred count.
    std::size_t writes;
};

void PrintTo(const TryLaterCase& c, std::ostream* os) { *os << c.name; }

class ClientTryLater : public ClientFlow, public testing::WithParamInterface<TryLaterCase> {};

TEST_P(ClientTryLater, ARetryCodeDefersTheMessageAndWritesItAgainWithItsId) {
    const TryLaterCase& c = GetParam();
    startGateway(true);
    kqc_options options = testOptions();
    options.retry_codes = c.retryCodes;
    options.retry_min_ms = 200;
    options.retry_max_ms = 400;
    openClient(options);
    const std::string id = submit();
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session && session->waitForAction("sendmessage", 1, Deadline));
    const auto firstWrite = submissions(*session)[0];
    session->sendRaw(acceptance(fieldOf(firstWrite, "transactionid"), id, c.answer));
    ASSERT_TRUE(events.waitOutcomes(id, 1));
    if (c.writes == 2) {
        ASSERT_TRUE(received(*session, 2));
        const auto again = submissions(*session)[1];
        EXPECT_EQ(fieldOf(again, "messageid"), id);
        EXPECT_GE(again.time - firstWrite.time, 200ms) << "written again before its back-off";
        session->sendRaw(acceptance(fieldOf(again, "transactionid"), id));
        ASSERT_TRUE(events.waitOutcomes(id, 2));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(submissions(*session).size(), c.writes);
    EXPECT_EQ(events.outcomesOf(id), c.outcomes);
    const auto outcomes = events.ofType(KQC_EVENT_OUTCOME);
    EXPECT_EQ(outcomes.front().statusCode, c.answer);
    EXPECT_EQ(outcomes.back().attempts, static_cast<int>(c.writes));
    EXPECT_EQ(stats().deferred, c.writes - 1);
}

INSTANTIATE_TEST_SUITE_P(, ClientTryLater,
    testing::Values(TryLaterCase{"ListedCodeIsDeferred", "88", "88", {KQC_DEFERRED, KQC_ACCEPTED}, 2},
                    TryLaterCase{"AnyOfTheList", "7,88,90", "88", {KQC_DEFERRED, KQC_ACCEPTED}, 2},
                    TryLaterCase{"OtherCodeIsRejected", "88", "89", {KQC_REJECTED}, 1},
                    TryLaterCase{"WithoutRetryCodesItIsRejected", nullptr, "88", {KQC_REJECTED}, 1}),
    [](const testing::TestParamInfo<TryLaterCase>& info) { return std::string(info.param.name); });

TEST_F(ClientFlow, DeferredMessagesAreWrittenAgainInTheirOrder) {
    const auto ids = scriptedClient(
        [](kqc_options& o) {
            o.retry_codes = "88";
            o.retry_min_ms = 100;
            o.retry_max_ms = 800;
            o.max_in_flight = 3;
        },
        5);
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    ASSERT_TRUE(receivedExactly(*session, 3));
    // The later one first: its back-off may end sooner, and it still waits
    // for the one submitted before it.
    answer(*session, 1, "88");
    answer(*session, 0, "88");
    answer(*session, 2);
    // Each SMS is answered as it comes; a deferred one is accepted now.
    for (std::size_t answered = 3; answered < 7; ++answered) {
        ASSERT_TRUE(received(*session, answered + 1));
        answer(*session, answered);
    }
    for (const std::string& id : ids)
        ASSERT_TRUE(events.waitFor([&](const std::vector<Seen>& list) {
            return std::any_of(list.begin(), list.end(), [&](const Seen& s) {
                return s.type == KQC_EVENT_OUTCOME && s.id == id && s.outcome == KQC_ACCEPTED;
            });
        })) << id;
    const auto all = writtenIds(*session);
    ASSERT_EQ(all.size(), 7u);
    const auto againAt = [&](const std::string& id) {
        return std::find(all.begin() + 3, all.end(), id) - all.begin();
    };
    EXPECT_LT(againAt(ids[0]), againAt(ids[1]));
    EXPECT_LT(againAt(ids[3]), againAt(ids[4]));
    EXPECT_THAT(events.outcomesOf(ids[0]), ElementsAre(KQC_DEFERRED, KQC_ACCEPTED));
    EXPECT_THAT(events.outcomesOf(ids[1]), ElementsAre(KQC_DEFERRED, KQC_ACCEPTED));
}

struct ThrottledCase {
    const char* name;
    const char* retryCodes;
    int finalOutcome;  // of the throttled ones
};

void PrintTo(const ThrottledCase& c, std::ostream* os) { *os << c.name; }

class ClientThrottlingGateway : public ClientFlow, public testing::WithParamInterface<ThrottledCase> {};

// A gateway that takes 5 SMS a second and throttles the rest, against a
// client that knows no limit.
TEST_P(ClientThrottlingGateway, TryLaterCodesDeliverEveryMessageOnce) {
    const ThrottledCase& c = GetParam();
    startGateway(false, [](kq::sim::Options& o) {
        o.maxRate = 5;
        o.throttleCode = "88";
    });
    kqc_options options = testOptions();
    options.connections = 2;
    options.retry_codes = c.retryCodes;
    options.retry_min_ms = 200;
    options.retry_max_ms = 1000;
    openClient(options);
    ASSERT_TRUE(events.waitState(KQC_UP, 2));
    constexpr int Messages = 20;
    std::vector<std::string> ids;
    for (int i = 0; i < Messages; ++i) ids.push_back(submit());
    const auto ended = [&](const std::vector<Seen>& list) {
        return std::count_if(list.begin(), list.end(), [](const Seen& s) {
                   return s.type == KQC_EVENT_OUTCOME && (s.outcome == KQC_DELIVERED || s.outcome == KQC_REJECTED);
               }) == Messages;
    };
    ASSERT_TRUE(events.waitFor(ended, 30s));

    std::map<std::string, int> acceptedByGateway;
    std::vector<std::string> firstWrites;
    std::set<std::string> seen;
    for (const auto& session : engine->sessions()) {
        for (const auto& pdu : session->sent())
            if (fieldOf(pdu, "action") == "sendmessage" && fieldOf(pdu, "statuscode") == "0")
                ++acceptedByGateway[fieldOf(pdu, "messageid")];
    }
    std::vector<std::pair<Clock::time_point, std::string>> writes;
    for (const auto& session : engine->sessions())
        for (const auto& pdu : submissions(*session)) writes.emplace_back(pdu.time, fieldOf(pdu, "messageid"));
    std::sort(writes.begin(), writes.end());
    for (const auto& [time, id] : writes)
        if (seen.insert(id).second) firstWrites.push_back(id);
    EXPECT_EQ(firstWrites, ids) << "first writes out of submission order";

    std::size_t throttled = 0;
    for (const std::string& id : ids) {
        const auto outcomes = events.outcomesOf(id);
        ASSERT_FALSE(outcomes.empty());
        if (outcomes.back() == KQC_DELIVERED) {
            EXPECT_EQ(acceptedByGateway[id], 1) << id << " accepted more than once";
            EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), KQC_ACCEPTED), 1);
        }
        if (outcomes.front() == KQC_DEFERRED || outcomes.front() == KQC_REJECTED) ++throttled;
        if (c.finalOutcome == KQC_DELIVERED) {
            EXPECT_EQ(outcomes.back(), KQC_DELIVERED) << id;
        }
    }
    EXPECT_GT(throttled, 0u) << "the gateway never throttled: the case shows nothing";
    if (c.finalOutcome == KQC_REJECTED) {
        EXPECT_EQ(stats().rejected, throttled);
    }
}

INSTANTIATE_TEST_SUITE_P(, ClientThrottlingGateway,
    testing::Values(ThrottledCase{"WithRetryCodes", "88", KQC_DELIVERED},
                    ThrottledCase{"WithoutRetryCodes", nullptr, KQC_REJECTED}),
    [](const testing::TestParamInfo<ThrottledCase>& info) { return std::string(info.param.name); });

TEST_F(ClientFlow, ADeferredMessageWhoseValidityEndsExpiresAndIsNotWrittenAgain) {
    startGateway(true);
    kqc_options options = testOptions();
    options.retry_codes = "88";
    options.retry_min_ms = 2000;
    options.retry_max_ms = 4000;
    openClient(options);
    const std::string id = submitWith(submitOptions(KQC_PRIORITY_NORMAL, 500));
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session && session->waitForAction("sendmessage", 1, Deadline));
    answer(*session, 0, "88");
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_DEFERRED, KQC_EXPIRED));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(submissions(*session).size(), 1u);
}

// Ten accepted, then two messages deferred: the rate halves from the ten
// the gateway took in that second, and climbs back from there.
TEST_F(ClientFlow, DeferralsHalveTheRateAndItClimbsBack) {
    const auto ids = scriptedClient(deferringAt20, 12);
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    for (std::size_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(received(*session, i + 1));
        answer(*session, i);
    }
    ASSERT_TRUE(events.waitOutcomes(ids[9], 1));
    EXPECT_DOUBLE_EQ(stats().rate, 20);
    ASSERT_TRUE(received(*session, 11));
    answer(*session, 10, "88");
    ASSERT_TRUE(events.waitOutcomes(ids[10], 1));
    EXPECT_DOUBLE_EQ(stats().rate, 20) << "one message deferred halved the rate";
    ASSERT_TRUE(received(*session, 12));
    answer(*session, 11, "88");
    ASSERT_TRUE(events.waitOutcomes(ids[11], 1));
    const double halved = stats().rate;
    EXPECT_LE(halved, 5.0 + 1e-9);
    EXPECT_GE(halved, 1.0);
    // The two written again, each showing the rate of its moment: higher
    // with every second.
    ASSERT_TRUE(received(*session, 14));
    std::this_thread::sleep_for(1500ms);
    submit();
    ASSERT_TRUE(received(*session, 15));
    EXPECT_GT(stats().rate, halved);
    EXPECT_LT(stats().rate, 20);
}

class ClientTryLaterRate : public ClientFlow {};

// A recipient the gateway always defers: its message is written again and
// again, and each of its deferrals is its own, so the rate stays.
TEST_F(ClientTryLaterRate, OneMessageDeferredAgainAndAgainLeavesTheRate) {
    const std::string id = scriptedClient(deferringAt20, 1).front();
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    for (std::size_t write = 0; write < 4; ++write) {
        ASSERT_TRUE(received(*session, write + 1));
        answer(*session, write, "88");
        ASSERT_TRUE(events.waitOutcomes(id, write + 1));
        EXPECT_DOUBLE_EQ(stats().rate, 20) << "after deferral " << write + 1;
    }
    EXPECT_THAT(writtenIds(*session), ElementsAre(id, id, id, id));
}

// ---- Priority and validity ----------------------------------------------------------------

TEST_F(ClientFlow, AHighPriorityMessageIsWrittenBeforeEveryQueuedNormalOne) {
    const std::string first = scriptedClient([](kqc_options& o) { o.max_in_flight = 1; }, 1)[0];
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    ASSERT_TRUE(receivedExactly(*session, 1));
    std::vector<kqc_sms> bulk(999, kqc_sms{"0022222", "bulk", nullptr, nullptr, nullptr});
    std::size_t queued = 0;
    ASSERT_EQ(kqc_submit_many(client, bulk.data(), bulk.size(), nullptr, &queued), KQC_OK);
    const std::string urgent = submitWith(submitOptions(KQC_PRIORITY_HIGH), "0033333");
    const std::string urgentToo = submitWith(submitOptions(KQC_PRIORITY_HIGH), "0033334");
    for (std::size_t i = 0; i < 3; ++i) {
        answer(*session, i);
        ASSERT_TRUE(receivedExactly(*session, i + 2));
    }
    const auto ids = writtenIds(*session);
    EXPECT_EQ(ids[1], urgent);
    EXPECT_EQ(ids[2], urgentToo);
    EXPECT_EQ(fieldOf(submissions(*session)[3], "recipient"), "0022222");
}

TEST_F(ClientFlow, AMessageWithItsOwnValidityExpiresBehindASlowWindowAndIsNeverWritten) {
    const std::string first = scriptedClient([](kqc_options& o) { o.max_in_flight = 1; }, 1)[0];
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    ASSERT_TRUE(receivedExactly(*session, 1));
    const std::string shortLived = submitWith(submitOptions(KQC_PRIORITY_NORMAL, 200));
    const std::string next = submit();
    ASSERT_TRUE(events.waitOutcomes(shortLived, 1));
    EXPECT_THAT(events.outcomesOf(shortLived), ElementsAre(KQC_EXPIRED));
    answer(*session, 0);
    ASSERT_TRUE(receivedExactly(*session, 2));
    EXPECT_THAT(writtenIds(*session), ElementsAre(first, next));
}

// The outbox takes a large batch in by parts: those it has not taken yet
// still expire on time while nothing drains the queue.
TEST_F(ClientFlow, EveryMessageOfALargeBatchExpiresBehindAWindowThatNeverOpens) {
    constexpr std::size_t count = 3000;
    std::shared_ptr<Session> session;
    const std::string first = backlogBehindAClosedWindow(300, count, session);
    ASSERT_TRUE(session);
    const auto expired = [&](const std::vector<Seen>& list) {
        std::size_t n = 0;
        for (const Seen& seen : list) n += seen.type == KQC_EVENT_OUTCOME && seen.outcome == KQC_EXPIRED && seen.id != first;
        return n;
    };
    EXPECT_TRUE(events.waitFor([&](const std::vector<Seen>& list) { return expired(list) >= count; }));
    EXPECT_EQ(expired(events.all()), count);
    EXPECT_EQ(submissions(*session).size(), 1u);
}

// A short validity submitted behind a large backlog still ends on time,
// though its messages wait behind the backlog's to be taken into the outbox.
TEST_F(ClientFlow, AShortValidityBehindALargeBacklogEndsOnTime) {
    std::shared_ptr<Session> session;
    backlogBehindAClosedWindow(600000, 3000, session);
    ASSERT_TRUE(session);
    const std::vector<kqc_sms> brief(5, kqc_sms{"0033333", "brief", nullptr, nullptr, nullptr});
    std::vector<kqc_submit_options> choices(brief.size());
    for (kqc_submit_options& choice : choices) {
        kqc_submit_options_init(&choice);
        choice.ttl_ms = 300;
    }
    char ids[5][9];
    ASSERT_EQ(kqc_submit_many_ex(client, brief.data(), choices.data(), brief.size(), ids, nullptr), KQC_OK);
    const std::set<std::string> briefIds(std::begin(ids), std::end(ids));
    const auto expired = [&](const std::vector<Seen>& list, bool ofBrief) {
        std::size_t n = 0;
        for (const Seen& seen : list)
            n += seen.type == KQC_EVENT_OUTCOME && seen.outcome == KQC_EXPIRED && briefIds.count(seen.id) == ofBrief;
        return n;
    };
    EXPECT_TRUE(events.waitFor([&](const std::vector<Seen>& list) { return expired(list, true) == brief.size(); }));
    EXPECT_EQ(expired(events.all(), false), 0u);
    EXPECT_EQ(submissions(*session).size(), 1u);
}

// ---- Keys ---------------------------------------------------------------------------------

TEST_F(ClientFlow, TheSameKeyGivesTheFirstIdAndOneSms) {
    startGateway(false);
    openClient();
    const std::string id = submitWith(submitOptions(KQC_PRIORITY_NORMAL, 0, "order-1"));
    // Again while it waits, within one batch, and after its final outcome.
    EXPECT_EQ(submitWith(submitOptions(KQC_PRIORITY_NORMAL, 0, "order-1")), id);
    kqc_sms sms[3] = {{"001", "a", nullptr, nullptr, nullptr},
                      {"002", "b", nullptr, nullptr, nullptr},
                      {"003", "c", nullptr, nullptr, nullptr}};
    kqc_submit_options each[3] = {submitOptions(KQC_PRIORITY_NORMAL, 0, "order-2"),
                                  submitOptions(KQC_PRIORITY_NORMAL, 0, "order-1"),
                                  submitOptions(KQC_PRIORITY_NORMAL, 0, "order-2")};
    char ids[3][9] = {};
    std::size_t queued = 0;
    ASSERT_EQ(kqc_submit_many_ex(client, sms, each, 3, ids, &queued), KQC_OK);
    EXPECT_EQ(queued, 3u);
    EXPECT_EQ(std::string(ids[1]), id);
    EXPECT_EQ(std::string(ids[2]), std::string(ids[0]));
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    ASSERT_TRUE(events.waitOutcomes(ids[0], 2));
    EXPECT_EQ(submitWith(submitOptions(KQC_PRIORITY_NORMAL, 0, "order-1")), id);
    std::this_thread::sleep_for(300ms);
    auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    EXPECT_EQ(submissions(*session).size(), 2u);
    EXPECT_EQ(events.outcomesOf(id), (std::vector<int>{KQC_ACCEPTED, KQC_DELIVERED}));
}

TEST_F(ClientFlow, AKeyIsForgottenMessageTtlAfterItsMessageEnded) {
    startGateway(false);
    kqc_options options = testOptions();
    options.message_ttl_ms = 400;
    openClient(options);
    const std::string id = submitWith(submitOptions(KQC_PRIORITY_NORMAL, 0, "k"));
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    std::this_thread::sleep_for(600ms);
    EXPECT_NE(submitWith(submitOptions(KQC_PRIORITY_NORMAL, 0, "k")), id);
}

// The keys of ended messages memory holds at most (docs/kqclient.md).
constexpr std::size_t SpentKeysInMemory = 100000;

std::vector<std::string> numberedKeys(const char* prefix, std::size_t count) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) keys.push_back(prefix + std::to_string(i));
    return keys;
}

// Without a store, a steady stream of keyed messages costs no more memory
// past the bound: the oldest key goes, the later ones are still known.
TEST_F(ClientFlow, WithoutAStoreTheOldestSpentKeyIsForgottenPastTheBound) {
    kqc_options options = testOptions();  // no gateway: every message expires unwritten
    options.max_queued = SpentKeysInMemory + 1;
    openClient(options);
    const std::vector<std::string> keys = numberedKeys("spent-", SpentKeysInMemory + 1);
    const std::vector<std::string> ids = spendKeys(keys);
    ASSERT_EQ(ids.size(), keys.size());
    EXPECT_EQ(submitWith(submitOptions(KQC_PRIORITY_NORMAL, 0, keys[1].c_str())), ids[1]);
    EXPECT_EQ(submitWith(submitOptions(KQC_PRIORITY_NORMAL, 0, keys.back().c_str())), ids.back());
    EXPECT_EQ(stats().queued, 0u);
    const std::string again = submitWith(submitOptions(KQC_PRIORITY_NORMAL, 0, keys[0].c_str()));
    EXPECT_NE(again, ids[0]);
    EXPECT_EQ(stats().queued, 1u);
}

TEST_F(ClientFlow, BadSubmitOptionsAreInvalidAndQueueNothing) {
    startGateway(true);
    openClient();
    const std::string longest(64, 'k');
    const std::string tooLong(65, 'k');
    struct Case {
        const char* name;
        kqc_submit_options options;
        int status;
    };
    kqc_submit_options wrongSize = submitOptions();
    wrongSize.struct_size = sizeof wrongSize + 8;
    const Case cases[] = {
        {"longest key", submitOptions(0, 0, longest.c_str()), KQC_OK},
        {"printable key", submitOptions(0, 0, "a b~!"), KQC_OK},
        {"empty key", submitOptions(0, 0, ""), KQC_ERR_INVALID},
        {"key too long", submitOptions(0, 0, tooLong.c_str()), KQC_ERR_INVALID},
        {"control byte in key", submitOptions(0, 0, "a\tb"), KQC_ERR_INVALID},
        {"byte beyond ASCII in key", submitOptions(0, 0, "caf\xc3\xa9"), KQC_ERR_INVALID},
        {"unknown priority", submitOptions(2, 0, nullptr), KQC_ERR_INVALID},
        {"negative validity", submitOptions(0, -1, nullptr), KQC_ERR_INVALID},
        {"unknown struct size", wrongSize, KQC_ERR_INVALID},
    };
    std::size_t ok = 0;
    for (const Case& c : cases) {
        kqc_sms sms{"001", "x", nullptr, nullptr, nullptr};
        EXPECT_EQ(kqc_submit_ex(client, &sms, &c.options, nullptr), c.status) << c.name;
        ok += c.status == KQC_OK;
    }
    EXPECT_EQ(stats().queued, ok);
}

TEST_F(ClientFlow, BadFlowOptionsAreInvalid) {
    struct Case {
        const char* name;
        std::function<void(kqc_options&)> set;
    };
    const Case cases[] = {
        {"negative rate", [](kqc_options& o) { o.max_rate = -1; }},
        {"rate not a number", [](kqc_options& o) { o.max_rate = std::nan(""); }},
        {"negative window", [](kqc_options& o) { o.max_in_flight = -1; }},
        {"empty retry code", [](kqc_options& o) { o.retry_codes = "88,,89"; }},
        {"blank retry codes", [](kqc_options& o) { o.retry_codes = ""; }},
        {"space in a retry code", [](kqc_options& o) { o.retry_codes = "88, 89"; }},
        {"retry floor of 0", [](kqc_options& o) { o.retry_min_ms = 0; }},
        {"retry ceiling below its floor", [](kqc_options& o) { o.retry_max_ms = 10; }},
    };
    for (const Case& c : cases) {
        kqc_options options = testOptions();
        c.set(options);
        kqc_client* opened = nullptr;
        EXPECT_EQ(kqc_open(&options, &opened), KQC_ERR_INVALID) << c.name;
        kqc_free(opened);
    }
}

// ---- Room -----------------------------------------------------------------------------------

TEST_F(ClientFlow, AFullOutboxTellsOnceWhenItIsDownToHalf) {
    startGateway(true);
    kqc_options options = testOptions();
    options.max_queued = 6;
    openClient(options);
    std::vector<std::string> ids;
    kqc_sms sms{"001", "x", nullptr, nullptr, nullptr};
    char id[9];
    while (kqc_submit(client, &sms, id) == KQC_OK) ids.push_back(id);
    ASSERT_EQ(ids.size(), 6u);
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session && received(*session, 6));
    // Two accepted: four left, more than half; the third makes room.
    for (std::size_t i = 0; i < 2; ++i) answer(*session, i);
    ASSERT_TRUE(events.waitOutcomes(ids[1], 1));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(events.ofType(KQC_EVENT_ROOM).empty());
    for (std::size_t i = 2; i < 6; ++i) answer(*session, i);
    ASSERT_TRUE(events.waitOutcomes(ids[5], 1));
    std::this_thread::sleep_for(200ms);
    const auto room = events.ofType(KQC_EVENT_ROOM);
    ASSERT_EQ(room.size(), 1u);
    EXPECT_EQ(room[0].connection, -1);
}

TEST_F(ClientFlow, NoRoomEventWithoutAFullSubmit) {
    startGateway(false);
    kqc_options options = testOptions();
    options.max_queued = 4;
    openClient(options);
    for (int i = 0; i < 3; ++i) submit();
    ASSERT_TRUE(delivered(3));
    EXPECT_TRUE(events.ofType(KQC_EVENT_ROOM).empty());
}

}  // namespace
}  // namespace kqtest
