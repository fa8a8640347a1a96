// What a hostile or unlucky gateway cannot do to a message: give it a second
// final outcome, stall the queue with it, or have it written again after a
// drop when the application asked for at most once. Against a scripted
// gateway, through the shared library.
#include "harness.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <string>

namespace kqtest {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// The LOG events whose line holds `part`.
std::size_t logsWith(const std::vector<Seen>& list, const std::string& part) {
    // Adds the truth value of each test, so a LOG event counts once however often its line holds
    // `part`. Reasons of other event types are not searched, and an empty `part` would match each
    // LOG event.
    std::size_t n = 0;
    for (const Seen& seen : list) n += seen.type == KQC_EVENT_LOG && seen.reason.find(part) != std::string::npos;
    return n;
}

// ---- One final outcome --------------------------------------------------------------

struct AfterFinalCase {
    // Becomes the last part of the test's name, so it has to be unique within the suite and made
    // of letters and digits.
    const char* name;
    // Gives the message its final outcome, then says something more of it.
    std::function<void(Session& session, const std::string& tx, const std::string& id)> gateway;
    // The whole list in order, not a subset: a second final outcome would make the observed list
    // longer and fail the comparison.
    std::vector<int> outcomes;
    // Equal to the number of sendRaw calls in `gateway`. The test waits for this many before it
    // looks at outcomes, so a late PDU the client left unacknowledged fails the case too.
    std::size_t acknowledgements;  // of the PDUs the gateway wrote
    // Counted by the log text. It is 2 in the expiry cases, where the client's own clock ends the
    // message before the gateway has said anything, which makes both PDUs late.
    std::size_t late;              // of them after the final outcome
    // May be left out of a case. The test checks for an empty function before the call, since
    // calling one throws.
    std::function<void(kqc_options&)> tweak = {};
};

// GoogleTest finds this by argument-dependent lookup and names the case in its output, where it
// would otherwise print the struct's raw bytes.
void PrintTo(const AfterFinalCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter beside ClientTest rather than inside it, so the plain TEST_F tests below can
// go on using the same fixture.
class ClientAfterFinalOutcome : public ClientTest, public testing::WithParamInterface<AfterFinalCase> {};

// Submits one message, lets the case's script play the gateway, then waits for two separate
// effects, the acknowledgements on the wire and the log in the application, before it compares
// outcomes. Comparing earlier could pass simply because the late PDU had not been handled yet.
TEST_P(ClientAfterFinalOutcome, WhatTheGatewaySaysLaterIsAcknowledgedAndOnlyLogged) {
    const AfterFinalCase& c = GetParam();
    startGateway(true);
    kqc_options options = testOptions();
    if (c.tweak) c.tweak(options);
    openClient(options);
    const std::string id = submit();
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session && session->waitForAction("sendmessage", 1, Deadline));
    // The transaction id is read from the PDU the client wrote, because the acceptance has to
    // answer that very write; the test cannot know it beforehand.
    c.gateway(*session, fieldOf(submissions(*session)[0], "transactionid"), id);
    ASSERT_TRUE(session->waitForAcknowledgements(c.acknowledgements, Deadline));
    ASSERT_TRUE(events.waitFor([&](const std::vector<Seen>& list) { return logsWith(list, id) != 0; }))
        << "nothing logged of what came after the final outcome";
    EXPECT_THAT(events.outcomesOf(id), ElementsAreArray(c.outcomes));
    EXPECT_EQ(logsWith(events.all(), "which has its final outcome already"), c.late);
}

INSTANTIATE_TEST_SUITE_P(, ClientAfterFinalOutcome,
    testing::Values(
        AfterFinalCase{"ReportAfterRejection",
                       [](Session& s, const std::string& tx, const std::string& id) {
                           // Status "5" is final at once: the list holds REJECTED with no ACCEPTED
                           // before it, and the report that follows is the one late PDU.
                           s.sendRaw(acceptance(tx, id, "5"));
                           s.sendRaw(report("10", id));
                       },
                       {KQC_REJECTED}, 2, 1},
        AfterFinalCase{"AcceptanceAfterRejection",
                       [](Session& s, const std::string& tx, const std::string& id) {
                           s.sendRaw(acceptance(tx, id, "5"));
                           s.sendRaw(acceptance(tx, id));
                       },
                       {KQC_REJECTED}, 2, 1},
        AfterFinalCase{"AcceptanceAfterDelivery",
                       [](Session& s, const std::string& tx, const std::string& id) {
                           // ACCEPTED is not final, so the report after it still counts. The
                           // message ends with DELIVERED, which leaves just the third of the three
                           // PDUs late.
                           s.sendRaw(acceptance(tx, id));
                           s.sendRaw(report("10", id));
                           s.sendRaw(acceptance(tx, id));
                       },
                       {KQC_ACCEPTED, KQC_DELIVERED}, 3, 1},
        AfterFinalCase{"SecondReportOfAnotherStatus",
                       [](Session& s, const std::string& tx, const std::string& id) {
                           // The first report ends the message as FAILED. The second carries
                           // another status, so if the client let the latest report win, a further
                           // outcome would show up in the list.
                           s.sendRaw(acceptance(tx, id));
                           s.sendRaw(report("10", id, "3"));
                           s.sendRaw(report("12", id, "0"));
                       },
                       {KQC_ACCEPTED, KQC_FAILED}, 3, 1},
        // Its validity ends while it is in flight; no answer within the
        // accept time-out ends it, and the answer that comes later is late.
        AfterFinalCase{"AcceptanceAfterExpiryInFlight",
                       [](Session& s, const std::string& tx, const std::string& id) {
                           // The wait starts once the write has been seen. The accept time-out of
                           // 1200 ms has run out by then, with about 400 ms to spare for a slow
                           // machine.
                           std::this_thread::sleep_for(1600ms);
                           s.sendRaw(acceptance(tx, id));
                           s.sendRaw(report("10", id));
                       },
                       {KQC_EXPIRED}, 2, 2,
                       [](kqc_options& o) {
                           // The validity is the shorter of the two, so it ends while the write is
                           // still unanswered. The message then stays undecided for the remaining
                           // 200 ms or so, until the accept time-out ends it as EXPIRED.
                           o.message_ttl_ms = 1000;
                           o.accept_timeout_ms = 1200;
                       }},
        // Later than a validity after that end: its id is remembered for an
        // accept time-out and a report wait after it.
        AfterFinalCase{"AcceptanceLongAfterExpiryInFlight",
                       [](Session& s, const std::string& tx, const std::string& id) {
                           // The message ends at about 2000 ms, when its accept time-out runs out.
                           // One more validity would reach 3000 ms, so at 3500 ms an id remembered
                           // for that long alone would be forgotten and the PDUs would not be
                           // logged as late.
                           std::this_thread::sleep_for(3500ms);
                           s.sendRaw(acceptance(tx, id));
                           s.sendRaw(report("10", id));
                       },
                       {KQC_EXPIRED}, 2, 2,
                       [](kqc_options& o) {
                           o.message_ttl_ms = 1000;
                           o.accept_timeout_ms = 2000;
                       }}),
    [](const testing::TestParamInfo<AfterFinalCase>& info) { return info.param.name; });

// The counterpart of the expiry cases above: the answer comes after the validity of 100 ms but
// well inside the accept time-out of 3000 ms, so the gateway's word decides and no EXPIRED is
// given.
TEST_F(ClientTest, AnAnswerWithinTheAcceptTimeOutDecidesAMessageWhoseValidityEndedInFlight) {
    startGateway(true);
    kqc_options options = testOptions();
    options.message_ttl_ms = 100;
    options.accept_timeout_ms = 3000;
    openClient(options);
    const std::string id = submit();
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session && session->waitForAction("sendmessage", 1, Deadline));
    std::this_thread::sleep_for(400ms);  // well past its validity
    session->sendRaw(acceptance(fieldOf(submissions(*session)[0], "transactionid"), id));
    session->sendRaw(report("10", id));
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_ACCEPTED, KQC_DELIVERED));
    // One attempt: the end of the validity caused no second write while the first was waiting for
    // its answer.
    EXPECT_EQ(events.ofType(KQC_EVENT_OUTCOME).at(0).attempts, 1);
}

// With the validity over at 150 ms and the drop at about 400 ms, the drop itself has to end the
// message.
TEST_F(ClientTest, AMessageWhoseValidityEndedInFlightIsNotWrittenAgainAfterADrop) {
    startGateway(true);
    kqc_options options = testOptions();
    options.message_ttl_ms = 150;
    // Far longer than the test needs up to the drop, so the EXPIRED seen below cannot come from
    // this time-out.
    options.accept_timeout_ms = 5000;
    options.close_drain_ms = 50;
    openClient(options);
    const std::string id = submit();
    auto first = loggedInSession(0, true);
    ASSERT_TRUE(first && first->waitForAction("sendmessage", 1, Deadline));
    std::this_thread::sleep_for(400ms);
    first->close();
    ASSERT_TRUE(events.waitOutcomes(id, 1));
    EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_EXPIRED));
    auto second = loggedInSession(1, true);
    ASSERT_TRUE(second);
    ASSERT_TRUE(events.waitState(KQC_UP, 2));
    // Serves as a marker: once this message has been read on the second session, finding it alone
    // there shows that the expired one was not written ahead of it.
    const std::string next = submit("0022222", "next");
    ASSERT_TRUE(second->waitForAction("sendmessage", 1, Deadline));
    const auto sent = submissions(*second);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(fieldOf(sent[0], "messageid"), next);
}

// ---- A message a gateway drops its session over ---------------------------------------

TEST_F(ClientTest, AMessageWhoseWriteLosesTheConnectionEachTimeEndsRejectedAndTheQueueMovesOn) {
    startGateway(true);
    kqc_options options = testOptions();
    // Matches the three sessions of the loop below, each of which uses up one attempt of the first
    // message.
    options.max_attempts = 3;
    openClient(options);
    const std::string poison = submit("0011111", "poison");
    const std::string next = submit("0022222", "next");
    // Each pass is a new connection, found by its index. The session is closed without an answer,
    // and the same message has to come first again on the next one, ahead of the message submitted
    // after it.
    for (std::size_t i = 0; i < 3; ++i) {
        auto session = loggedInSession(i, true);
        ASSERT_TRUE(session && session->waitForAction("sendmessage", 1, Deadline)) << "session " << i;
        EXPECT_EQ(fieldOf(submissions(*session)[0], "messageid"), poison);
        session->close();
    }
    ASSERT_TRUE(events.waitOutcomes(poison, 1));
    const Seen rejected = events.ofType(KQC_EVENT_OUTCOME).at(0);
    EXPECT_EQ(rejected.id, poison);
    EXPECT_EQ(rejected.outcome, KQC_REJECTED);
    // Empty because no gateway answered: the rejection is the client's own, and its status message
    // gives the reason instead.
    EXPECT_EQ(rejected.statusCode, "");
    EXPECT_THAT(rejected.statusMessage, HasSubstr("connection was lost"));
    EXPECT_EQ(rejected.attempts, 3);

    auto last = loggedInSession(3, true);
    // The fourth session shows both halves of the claim: its first write is the second message,
    // and accepting it gives an outcome, so the queue really moves on.
    ASSERT_TRUE(last && last->waitForAction("sendmessage", 1, Deadline));
    const auto sent = submissions(*last);
    EXPECT_EQ(fieldOf(sent[0], "messageid"), next) << "the rejected message was written again";
    last->sendRaw(acceptance(fieldOf(sent[0], "transactionid"), next));
    ASSERT_TRUE(events.waitOutcomes(next, 1));
    // Looked at again after the later traffic, to see that the rejection stayed the one outcome of
    // this message.
    EXPECT_THAT(events.outcomesOf(poison), ElementsAre(KQC_REJECTED));
}

// Positions in `answers` and `counted` are places in the order of writing, counted from 0. A
// position that is neither answered nor counted has to appear on the second session.
struct DropCountCase {
    const char* name;
    // The status code each of the five writes of the first session is
    // answered with, in the order written; nullptr: no answer.
    std::array<const char*, 5> answers;
    // The writes the drop counts against: with max_attempts 1 they end
    // REJECTED by it. The others unanswered are written again.
    std::set<std::size_t> counted;
};

void PrintTo(const DropCountCase& c, std::ostream* os) { *os << c.name; }

class ClientDropCount : public ClientTest, public testing::WithParamInterface<DropCountCase> {};

// The gateway has read every write before one it answered, and may be reading
// the first unanswered one after it; the writes behind that one only waited.
TEST_P(ClientDropCount, CountsAgainstTheWritesTheGatewayMayHaveReadOnly) {
    const DropCountCase& c = GetParam();
    startGateway(true);
    kqc_options options = testOptions();
    // The strictest limit: a single counted write ends a message, so whether the drop counted
    // against it shows directly as REJECTED or as a second write.
    options.max_attempts = 1;
    openClient(options);
    for (std::size_t i = 0; i < c.answers.size(); ++i) submit();
    auto first = loggedInSession(0, true);
    // All five writes have to be read before any answer or the drop, or some messages would still
    // be queued and the drop would have nothing to count for them.
    ASSERT_TRUE(first && first->waitForAction("sendmessage", c.answers.size(), Deadline));
    std::vector<std::string> written;
    for (const auto& pdu : submissions(*first)) written.push_back(fieldOf(pdu, "messageid"));
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (!c.answers[i]) continue;
        first->sendRaw(acceptance(fieldOf(submissions(*first)[i], "transactionid"), written[i], c.answers[i]));
        // Waits until the client has acted on this answer. Closing sooner could let the drop
        // overtake it, and the client would then judge the writes as if it were missing.
        ASSERT_TRUE(events.waitOutcomes(written[i], 1)) << i;
    }
    first->close();

    // What is left over, in the order first written. For ThirdAccepted, 2 is answered and 0, 1 and
    // 3 are counted, so just 4 remains; for NothingAnswered it is 1 to 4.
    std::vector<std::string> again;
    for (std::size_t i = 0; i < written.size(); ++i)
        if (!c.answers[i] && c.counted.count(i) == 0) again.push_back(written[i]);
    auto second = loggedInSession(1, true);
    ASSERT_TRUE(second && second->waitForAction("sendmessage", again.size(), Deadline));
    std::vector<std::string> rewritten;
    for (const auto& pdu : submissions(*second)) {
        rewritten.push_back(fieldOf(pdu, "messageid"));
        second->sendRaw(acceptance(fieldOf(pdu, "transactionid"), rewritten.back()));
    }
    // Compares order as well as content: the messages have to come back in the order they were
    // first written, with no counted or answered one among them.
    EXPECT_EQ(rewritten, again);
    for (const std::string& id : again) {
        ASSERT_TRUE(events.waitOutcomes(id, 1)) << id;
        EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_ACCEPTED)) << id;
    }
    for (const std::size_t i : c.counted) {
        ASSERT_TRUE(events.waitOutcomes(written[i], 1)) << i;
        EXPECT_THAT(events.outcomesOf(written[i]), ElementsAre(KQC_REJECTED)) << i;
    }
    // Checks the attempts each outcome reports. Messages answered on the first session match
    // neither branch and are passed over here.
    for (const Seen& seen : events.ofType(KQC_EVENT_OUTCOME)) {
        const auto place = std::find(written.begin(), written.end(), seen.id) - written.begin();
        if (c.counted.count(static_cast<std::size_t>(place)) != 0) {
            EXPECT_EQ(seen.statusCode, "") << place;
            EXPECT_EQ(seen.attempts, 1) << place;
        } else if (!c.answers[static_cast<std::size_t>(place)]) {
            // Two although max_attempts is 1: the number reported includes the write lost with the
            // first session, while that write was not held against the limit.
            EXPECT_EQ(seen.attempts, 2) << place;
        }
    }
}

// Answers not listed are null pointers, as the rest of an array is value-initialized: {"0"}
// answers the first write and leaves the other four unanswered.
INSTANTIATE_TEST_SUITE_P(, ClientDropCount,
    testing::Values(DropCountCase{"NothingAnswered", {}, {0}},
                    DropCountCase{"FirstAccepted", {"0"}, {1}},
                    // Answers out of order: the two before the answered one
                    // were read, and the one after it may have been.
                    DropCountCase{"ThirdAccepted", {nullptr, nullptr, "0"}, {0, 1, 3}},
                    DropCountCase{"SecondRejected", {nullptr, "5"}, {0, 2}}),
    [](const testing::TestParamInfo<DropCountCase>& info) { return info.param.name; });

// The parameter is the value for after_drop, so the same stuck write is tried with resending and
// with holding.
class ClientUnfinishedWrite : public ClientTest, public testing::WithParamInterface<int> {};

// A gateway that reads nothing lets the client's socket take only the first
// few of these; the write under way when the client gives up never left
// whole. What the gateway reads once it reads again is what was written.
TEST_P(ClientUnfinishedWrite, AtADropIsNoAttemptAndIsWrittenAgain) {
    // Eight texts of 1,000,000 bytes make about 8 MB, meant to be more than the sockets buffer
    // between the two sides. The check on `readFirst` below stops the test where that does not
    // hold.
    constexpr std::size_t Count = 8;
    const bool hold = GetParam() == KQC_HOLD;
    startGateway(true);
    kqc_options options = testOptions();
    options.after_drop = GetParam();
    // The times depend on each other: the client has to give up (1000 ms) while the gateway is
    // still not reading (4000 ms), and the second connection's handshake has to outlast that
    // pause, hence 10000 ms.
    options.keepalive_ms = 300;
    options.reply_timeout_ms = 1000;  // a write stuck this long ends the connection
    options.handshake_timeout_ms = 10000;
    openClient(options);
    auto first = loggedInSession(0, true);
    ASSERT_TRUE(first && events.waitState(KQC_UP, 1));
    first->pauseReading(4000ms);
    const std::string text(1000 * 1000, 'x');
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < Count; ++i) ids.push_back(submit("0011111", text.c_str()));
    ASSERT_TRUE(events.waitState(KQC_DOWN, 1));
    // The next session waits for its handshake until the first has read
    // all it will.
    ASSERT_TRUE(first->waitClosed(Deadline));
    auto second = loggedInSession(1, true);
    ASSERT_TRUE(second);
    std::set<std::string> readFirst;
    // Taken after the first session has closed, so the set can no longer grow. These are the
    // messages that reached the gateway, and the expectations for both modes follow from them.
    for (const auto& pdu : submissions(*first)) readFirst.insert(fieldOf(pdu, "messageid"));
    ASSERT_LT(readFirst.size(), Count) << "the socket took every message: not the case under test";

    // Each answered as it comes, which answers the keep-alives too.
    const std::size_t expected = hold ? Count - readFirst.size() : Count;
    // A set, so a message written twice would leave it smaller than the number of PDUs read, which
    // the size check after the loop would notice.
    std::set<std::string> readSecond;
    for (std::size_t i = 0; i < expected; ++i) {
        ASSERT_TRUE(second->waitForAction("sendmessage", i + 1, Deadline)) << i;
        const auto pdu = submissions(*second).at(i);
        readSecond.insert(fieldOf(pdu, "messageid"));
        second->sendRaw(acceptance(fieldOf(pdu, "transactionid"), fieldOf(pdu, "messageid")));
    }
    EXPECT_EQ(readSecond.size(), expected);
    for (const std::string& id : ids) {
        const bool readBefore = readFirst.count(id) != 0;
        if (hold && readBefore) {
            // A held message that was read stays at UNCONFIRMED: the gateway may have acted on it,
            // so writing it again could send it twice.
            EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_UNCONFIRMED)) << id;
            EXPECT_EQ(readSecond.count(id), 0u) << id << ": held, written again";
            continue;
        }
        EXPECT_EQ(readSecond.count(id), 1u) << id << ": not written again";
        ASSERT_TRUE(events.waitOutcomes(id, 1)) << id;
        for (const Seen& seen : events.ofType(KQC_EVENT_OUTCOME))
            if (seen.id == id) {
                EXPECT_EQ(seen.outcome, KQC_ACCEPTED) << id;
                // The write cut short is not counted, so a message that never arrived whole
                // reports 1 after its rewrite, and one that was read on the first session reports
                // 2. With holding, messages read before have left the loop above, so 1 is expected
                // here.
                EXPECT_EQ(seen.attempts, readBefore ? 2 : 1) << id;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(, ClientUnfinishedWrite, testing::Values(KQC_RESEND, KQC_HOLD),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == KQC_HOLD ? "Held" : "WrittenAgain");
                         });

// Sizes are in bytes before encoding, while the limit applies to the encoded PDU. That is why the
// byte that fills the text is part of the case.
struct OversizedCase {
    const char* name;
    std::size_t recipientBytes;
    std::size_t textBytes;
    char textByte;
    int status;
};

void PrintTo(const OversizedCase& c, std::ostream* os) { *os << c.name; }

class ClientOversizedSubmit : public ClientTest, public testing::WithParamInterface<OversizedCase> {};

// Larger than a gateway's frame once encoded: the gateway would drop the
// session over it after every reconnect.
TEST_P(ClientOversizedSubmit, IsRefusedWhenItsPduWouldNotFitAFrame) {
    const OversizedCase& c = GetParam();
    startGateway(true);
    openClient();
    const std::string recipient(c.recipientBytes, '1');
    const std::string text(c.textBytes, c.textByte);
    kqc_sms sms{recipient.c_str(), text.c_str(), nullptr, nullptr, nullptr};
    char id[9] = {};
    EXPECT_EQ(kqc_submit(client, &sms, id), c.status);
    // A refused message must leave nothing behind in the queue. An accepted one still counts as
    // queued, as this test logs no session in that could take it.
    EXPECT_EQ(stats().queued, c.status == KQC_OK ? 1u : 0u);
}

// The cases close in on the limit from both sides: 300,000 ampersands become 900,000 bytes and
// fit, 600,000 become 1,800,000 and do not, though the raw text is shorter than the 1,000,000
// plain bytes that pass. The huge recipient shows that the text is not the only field measured.
INSTANTIATE_TEST_SUITE_P(, ClientOversizedSubmit,
    testing::Values(OversizedCase{"TwoMegabyteText", 7, 2 * 1024 * 1024, 'x', KQC_ERR_INVALID},
                    OversizedCase{"TenMegabyteRecipient", 10 * 1024 * 1024, 5, 'x', KQC_ERR_INVALID},
                    // Each "&" is written as three bytes.
                    OversizedCase{"AmpersandsThatGrowPastTheFrame", 7, 600 * 1000, '&', KQC_ERR_INVALID},
                    OversizedCase{"AmpersandsThatStillFit", 7, 300 * 1000, '&', KQC_OK},
                    OversizedCase{"LargeTextThatStillFits", 7, 1000 * 1000, 'x', KQC_OK}),
    [](const testing::TestParamInfo<OversizedCase>& info) { return info.param.name; });

// ---- At most once -----------------------------------------------------------------------

TEST_F(ClientTest, HeldMessagesAreNeverWrittenAgainAndEndByTheirReportOrTheirValidity) {
    // Two messages are written and lost with the same drop, then part ways: one gets a report on
    // the next session, the other hears nothing and runs into its validity of 1500 ms.
    startGateway(true);
    kqc_options options = testOptions();
    options.after_drop = KQC_HOLD;
    options.message_ttl_ms = 1500;
    openClient(options);
    const std::string reported = submit("0011111", "reported later");
    const std::string silent = submit("0022222", "never heard of again");
    auto first = loggedInSession(0, true);
    ASSERT_TRUE(first && first->waitForAction("sendmessage", 2, Deadline));
    first->close();
    ASSERT_TRUE(events.waitOutcomes(reported, 1) && events.waitOutcomes(silent, 1));
    EXPECT_THAT(events.outcomesOf(reported), ElementsAre(KQC_UNCONFIRMED));
    EXPECT_THAT(events.outcomesOf(silent), ElementsAre(KQC_UNCONFIRMED));
    // Held messages go on counting as in flight: UNCONFIRMED is not a final outcome.
    EXPECT_EQ(stats().in_flight, 2u);

    auto second = loggedInSession(1, true);
    ASSERT_TRUE(second);
    ASSERT_TRUE(events.waitState(KQC_UP, 2));
    second->sendRaw(report("10", reported));
    // Three outcomes from a single report: the gateway never sent an acceptance, so the client
    // gives the missing ACCEPTED itself before DELIVERED.
    ASSERT_TRUE(events.waitOutcomes(reported, 3));
    EXPECT_THAT(events.outcomesOf(reported), ElementsAre(KQC_UNCONFIRMED, KQC_ACCEPTED, KQC_DELIVERED));
    ASSERT_TRUE(events.waitOutcomes(silent, 2));
    EXPECT_THAT(events.outcomesOf(silent), ElementsAre(KQC_UNCONFIRMED, KQC_EXPIRED));
    // Checked last, when both messages have ended, so that a rewrite at any time up to then would
    // be seen.
    EXPECT_TRUE(submissions(*second).empty()) << "a held message was written again";
}

TEST_F(ClientTest, WithoutHoldAMessageInFlightAtADropIsWrittenAgainFirst) {
    startGateway(true);
    kqc_options options = testOptions();
    options.close_drain_ms = 50;
    openClient(options);
    const std::string id = submit();
    auto first = loggedInSession(0, true);
    ASSERT_TRUE(first && first->waitForAction("sendmessage", 1, Deadline));
    first->close();
    auto second = loggedInSession(1, true);
    ASSERT_TRUE(second && second->waitForAction("sendmessage", 1, Deadline));
    EXPECT_EQ(fieldOf(submissions(*second)[0], "messageid"), id);
    // Resending is silent: the application hears neither UNCONFIRMED nor anything else about the
    // drop, and the message simply waits for the answer to its second write.
    EXPECT_TRUE(events.outcomesOf(id).empty());
}

// ---- Bounded waits -------------------------------------------------------------------------

TEST_F(ClientTest, BeyondMaxAwaitingTheOldestReportWaitIsGivenUpWithALog) {
    startGateway(true);
    kqc_options options = testOptions();
    // One less than the number of messages, so accepting the third pushes out exactly one report
    // wait, that of the first.
    options.max_awaiting = 2;
    openClient(options);
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(submit());
    ASSERT_TRUE(session->waitForAction("sendmessage", 3, Deadline));
    const auto sent = submissions(*session);
    // Accepted in the order written, which makes ids[0] the wait that has lasted longest and so
    // the one to be given up.
    for (const auto& pdu : sent) session->sendRaw(acceptance(fieldOf(pdu, "transactionid"), fieldOf(pdu, "messageid")));
    ASSERT_TRUE(events.waitOutcomes(ids[2], 1));
    ASSERT_TRUE(events.waitFor([&](const std::vector<Seen>& list) { return logsWith(list, ids[0]) == 1; }));
    EXPECT_EQ(stats().awaiting_report, 2u);
    // Its report comes after all: passed on as for an id this client forgot.
    session->sendRaw(report("10", ids[0]));
    ASSERT_TRUE(events.waitOutcomes(ids[0], 2));
    // Zero attempts, since the count went with the forgotten message; the report still reaches the
    // application under its id.
    EXPECT_EQ(events.ofType(KQC_EVENT_OUTCOME).back().attempts, 0);
}

// ---- Options -------------------------------------------------------------------------------

struct HostileOptionsCase {
    const char* name;
    // Changes options that are otherwise those of testOptions, so a refusal can be put down to
    // what this function set.
    std::function<void(kqc_options&)> set;
    int status;
};

void PrintTo(const HostileOptionsCase& c, std::ostream* os) { *os << c.name; }

class ClientNewOptions : public ClientTest, public testing::WithParamInterface<HostileOptionsCase> {};

TEST_P(ClientNewOptions, AreCheckedAtOpen) {
    const HostileOptionsCase& c = GetParam();
    startGateway(true);
    kqc_options options = testOptions();
    c.set(options);
    // Starts out null, so the check after the call also shows that a refused open hands out no
    // client.
    kqc_client* made = nullptr;
    EXPECT_EQ(kqc_open(&options, &made), c.status);
    EXPECT_EQ(made != nullptr, c.status == KQC_OK);
    if (made) {
        kqc_close(made);
        kqc_free(made);
    }
}

INSTANTIATE_TEST_SUITE_P(, ClientNewOptions,
    testing::Values(
        HostileOptionsCase{"KeepAliveEveryFewSlots", [](kqc_options& o) { o.keepalive_ms = 10; }, KQC_ERR_INVALID},
        HostileOptionsCase{"ReplyTimeoutOfOneMs", [](kqc_options& o) { o.reply_timeout_ms = 1; }, KQC_ERR_INVALID},
        HostileOptionsCase{"AcceptTimeoutOfOneMs", [](kqc_options& o) { o.accept_timeout_ms = 1; }, KQC_ERR_INVALID},
        HostileOptionsCase{"NoAttempts", [](kqc_options& o) { o.max_attempts = 0; }, KQC_ERR_INVALID},
        HostileOptionsCase{"NoAwaiting", [](kqc_options& o) { o.max_awaiting = 0; }, KQC_ERR_INVALID},
        HostileOptionsCase{"UnknownAfterDrop", [](kqc_options& o) { o.after_drop = 2; }, KQC_ERR_INVALID},
        HostileOptionsCase{"EmptyStorePath", [](kqc_options& o) { o.store_path = ""; }, KQC_ERR_INVALID},
        HostileOptionsCase{"StoreInMemory", [](kqc_options& o) { o.store_path = ":memory:"; }, KQC_ERR_INVALID},
        HostileOptionsCase{"Hold", [](kqc_options& o) { o.after_drop = KQC_HOLD; }, KQC_OK},
        // A caller built before the fields above were added.
        HostileOptionsCase{"StructOfTheFirstRelease",
                           [](kqc_options& o) {
                               o.max_attempts = 0;  // beyond the caller's struct: never read
                               // Ends the struct just before max_attempts. A zero there is refused
                               // in the NoAttempts case, so KQC_OK here shows that the field was
                               // not read and that the client used a value of its own.
                               o.struct_size = offsetof(kqc_options, max_attempts);
                           },
                           KQC_OK}),
    [](const testing::TestParamInfo<HostileOptionsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kqtest
