// kqClient against the gateway's own scenarios: drops after acceptances,
// a gateway gone mute, refused logins, rejections and failures by
// recipient, duplicated reports and inbound SMS, each with the automatic
// gateway doing the talking.
#include "harness.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <set>

namespace kqtest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class ClientScenario : public ClientTest {
protected:
    // Submits `count` SMS to `recipient` and returns their ids.
    std::vector<std::string> submitMany(int count, const char* recipient = "0011111") {
        // Kept in the order of submission, so a test can tell by index which message went first.
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) ids.push_back(submit(recipient, "scenario"));
        return ids;
    }

    // Waits until each id has an outcome other than KQC_ACCEPTED and KQC_TIMEOUT, after which more
    // may follow. KQC_UNCONFIRMED would count as an end here, so this suits tests without
    // KQC_HOLD. An empty list of ids is satisfied at once.
    bool waitFinal(const std::vector<std::string>& ids) {
        return events.waitFor([&](const std::vector<Seen>& list) {
            std::set<std::string> done;
            for (const Seen& s : list)
                if (s.type == KQC_EVENT_OUTCOME && s.outcome != KQC_ACCEPTED && s.outcome != KQC_TIMEOUT)
                    done.insert(s.id);
            return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return done.count(id) != 0; });
        });
    }

    // Every SMS write over every session, by message id.
    std::map<std::string, int> writes() {
        // A new key starts at 0, so a message written on one session and again on the next ends at
        // 2. One that was never written has no entry, and at() on it throws.
        std::map<std::string, int> count;
        for (const auto& session : engine->sessions())
            for (const auto& pdu : submissions(*session)) ++count[fieldOf(pdu, "messageid")];
        return count;
    }
};

// Looks at the drops from both ends: the outcomes show that each message was accepted and
// delivered exactly once, and the gateway's record of writes shows that the client's attempt
// counts are true.
TEST_F(ClientScenario, GatewayDroppingAfterEachSecondAcceptanceLosesAndDoublesNothing) {
    startGateway(false, [](kq::sim::Options& o) {
        o.dropAfter = 2;
        o.reportDelayMs = 30;  // most reports come only on a later session
    });
    openClient();
    const auto ids = submitMany(9);
    ASSERT_TRUE(waitFinal(ids));
    // At two acceptances a session, nine messages would take five sessions (2+2+2+2+1). The bound
    // leaves some room, and the three reconnects asked for below are what four sessions need.
    EXPECT_GE(engine->sessions().size(), 4u);
    for (const auto& id : ids) {
        EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_ACCEPTED, KQC_DELIVERED)) << id;
    }
    // A message is written again only when its acceptance never came: its
    // writes over all sessions are the attempts its acceptance counted.
    const auto written = writes();
    for (const auto& id : ids) {
        const auto outcomes = events.ofType(KQC_EVENT_OUTCOME);
        // Takes the attempts from the acceptance event of this very id, since the list holds the
        // outcomes of all nine messages.
        const auto acceptance = std::find_if(outcomes.begin(), outcomes.end(), [&](const Seen& s) {
            return s.id == id && s.outcome == KQC_ACCEPTED;
        });
        ASSERT_NE(acceptance, outcomes.end());
        EXPECT_EQ(acceptance->attempts, written.at(id)) << id;
    }
    EXPECT_EQ(stats().delivered, ids.size());
    EXPECT_GE(stats().reconnects, 3u);
}

TEST_F(ClientScenario, MuteGatewayIsLeftAndTheRestIsSentOnTheNextSession) {
    startGateway(false, [](kq::sim::Options& o) { o.muteAfter = 1; });
    kqc_options options = testOptions();
    // Together with the reply time-out this bounds how long a mute gateway goes unnoticed: about
    // 100 ms until a keep-alive is due and 200 ms without an answer to it.
    options.keepalive_ms = 100;
    options.reply_timeout_ms = 200;
    openClient(options);
    const auto ids = submitMany(3);
    ASSERT_TRUE(waitFinal(ids));
    const auto states = events.ofType(KQC_EVENT_STATE);
    // Only the first drop is judged, as that is the one the silence caused for certain; later
    // KQC_DOWN events do not matter here.
    const auto down = std::find_if(states.begin(), states.end(), [](const Seen& s) { return s.state == KQC_DOWN; });
    ASSERT_NE(down, states.end());
    EXPECT_THAT(down->reason, HasSubstr("keep-alive"));
    for (const auto& id : ids) EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_ACCEPTED, KQC_DELIVERED)) << id;
}

// Each session goes mute with SMS written behind its last answer, which it
// never reads: those are written again, and none ends REJECTED for drops it
// had no part in, however often it waited behind another.
TEST_F(ClientScenario, GatewayMutingEverySessionRejectsNothing) {
    startGateway(false, [](kq::sim::Options& o) { o.muteAfter = 5; });
    kqc_options options = testOptions();
    options.accept_timeout_ms = 300;
    options.reply_timeout_ms = 200;
    options.keepalive_ms = 300;  // the last session's reports come after its mute
    openClient(options);
    const auto ids = submitMany(30);
    ASSERT_TRUE(waitFinal(ids));
    EXPECT_GE(engine->sessions().size(), 6u);
    for (const auto& id : ids) EXPECT_THAT(events.outcomesOf(id), testing::Contains(KQC_DELIVERED)) << id;
    EXPECT_EQ(stats().rejected, 0u);
}

TEST_F(ClientScenario, LoginsRefusedFewerTimesThanTheLimitEndUp) {
    startGateway(false, [](kq::sim::Options& o) { o.refuseLogins = 2; });
    kqc_options options = testOptions();
    // One more than the refusals the gateway gives, so the third login is still tried and
    // succeeds. With a limit of 2 the client would have stopped before it.
    options.login_refusals_to_stop = 3;
    openClient(options);
    const auto ids = submitMany(1);
    ASSERT_TRUE(waitFinal(ids));
    std::vector<std::string> reasons;
    for (const Seen& s : events.ofType(KQC_EVENT_STATE))
        if (s.state == KQC_DOWN) reasons.push_back(s.reason);
    // The exact list also rules out a third drop, so the message went out on the first session
    // that was let in.
    EXPECT_THAT(reasons, ElementsAre("login refused", "login refused"));
    EXPECT_THAT(events.outcomesOf(ids[0]), ElementsAre(KQC_ACCEPTED, KQC_DELIVERED));
}

TEST_F(ClientScenario, RejectedAndFailedByRecipientWithDuplicateReportsPassedOnOnce) {
    startGateway(false, [](kq::sim::Options& o) {
        // The two prefixes match the recipients used below: "9911111" is refused outright,
        // "8811111" is accepted and then reported as failed, and "0011111" matches neither.
        o.rejectPrefix = "99";
        o.failPrefix = "88";
        o.duplicateReports = true;
    });
    openClient();
    const auto good = submitMany(2, "0011111");
    const auto rejected = submitMany(2, "9911111");
    const auto failed = submitMany(2, "8811111");
    std::vector<std::string> all = good;
    all.insert(all.end(), rejected.begin(), rejected.end());
    all.insert(all.end(), failed.begin(), failed.end());
    ASSERT_TRUE(waitFinal(all));
    auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    // Two reports each for the four accepted ones, all acknowledged.
    ASSERT_TRUE(session->waitForAcknowledgements(4 + 2 + 8, Deadline));
    for (const auto& id : good) EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_ACCEPTED, KQC_DELIVERED));
    for (const auto& id : rejected) EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_REJECTED));
    for (const auto& id : failed) EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_ACCEPTED, KQC_FAILED));
    const auto s = stats();
    // The counters go by message, not by report: the two failed messages brought four reports and
    // still count as 2.
    EXPECT_EQ(s.rejected, 2u);
    EXPECT_EQ(s.failed, 2u);
    EXPECT_EQ(s.delivered, 2u);
}

TEST_F(ClientScenario, InboundSmsEveryFewMillisecondsAreAllPassedOnAndAcknowledged) {
    startGateway(false, [](kq::sim::Options& o) { o.inboundEveryMs = 20; });
    openClient();
    ASSERT_TRUE(events.waitFor([](const std::vector<Seen>& list) {
        return std::count_if(list.begin(), list.end(), [](const Seen& s) { return s.type == KQC_EVENT_INBOUND; }) >= 5;
    }));
    // Closing first stops the flow of inbound SMS, so the counts compared below no longer move.
    closeClient();
    auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    // The last acknowledgements are read once the gateway has read to the end.
    ASSERT_TRUE(session->waitClosed(Deadline));
    std::size_t inboundAcked = 0, inboundSent = 0;
    for (const auto& awaited : session->awaitedAcks()) {
        if (awaited.action != "messagereceived") continue;
        ++inboundSent;
        // Adds 1 for an acknowledged PDU and 0 for one still open.
        inboundAcked += awaited.acknowledged;
    }
    // Equality works both ways: an SMS acknowledged but not passed on would be lost to the
    // application, and one passed on without an acknowledgement would break the count too.
    EXPECT_EQ(events.ofType(KQC_EVENT_INBOUND).size(), inboundAcked);
    // Not an equality, because an SMS sent just as the client closes may remain without its
    // acknowledgement.
    EXPECT_GE(inboundSent, inboundAcked);
    for (const Seen& s : events.ofType(KQC_EVENT_INBOUND)) EXPECT_EQ(s.field("action"), "messagereceived");
}

}  // namespace
}  // namespace kqtest
