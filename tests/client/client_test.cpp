// kqClient end to end through the shared library against the gateway engine
// on loopback: outcomes, reconnect, keep-alive silence, refused logins,
// inbound SMS, bad input, close and pacing.
#include "harness.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

namespace kqtest {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// ---- Outcomes ---------------------------------------------------------------------

struct OutcomeCase {
    // Becomes the last part of the test's name through the generator at the end of the
    // instantiation, so it has to be unique in the list and made of letters, digits and
    // underscores only.
    const char* name;
    // What the gateway does once the SMS has arrived: `tx` is the
    // submission's transaction id.
    std::function<void(Session& session, const std::string& tx, const std::string& id)> gateway;
    // The exact sequence, not a subset. Its length is also the number of outcomes the test waits
    // for, so an empty list says that nothing is expected until the client closes.
    std::vector<int> outcomes;  // before kqc_close
    // Appended to `outcomes` for the second comparison. An empty list therefore still checks
    // something: close must add no further outcome to a message that is already settled.
    std::vector<int> atClose;   // what kqc_close adds
    // Runs after the test has set its own options, so a case can override any of them, the drain
    // time included.
    std::function<void(kqc_options&)> tweak = {};
    // When false, the gateway leaves the login unanswered and `gateway` is not run, because no SMS
    // reaches it and there is no transaction id to hand over.
    bool logIn = true;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the raw bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// One base brings the gateway, the client and the event record, the other brings GetParam(). The
// suite needs a class of its own because plain TEST_F tests on ClientTest have no parameter.
class ClientOutcomes : public ClientTest, public testing::WithParamInterface<OutcomeCase> {};

// Runs one message through a scripted gateway and compares its outcomes twice, before and after
// close. The first comparison shows what the gateway's answers caused, the second what close
// itself added. For WrittenNeverAcceptedTimesOutAtClose that is an empty list first and a single
// TIMEOUT afterwards.
TEST_P(ClientOutcomes, EachMessageGetsItsOutcomes) {
    const OutcomeCase& c = GetParam();
    startGateway(true);
    kqc_options options = testOptions();
    // Cases whose message is never accepted make close wait for the drain to run out, so it is
    // kept short here.
    options.close_drain_ms = 300;
    if (c.tweak) c.tweak(options);
    openClient(options);
    const std::string id = submit();
    // Eight letters is why the id buffers passed to the C interface in other tests are char[9]:
    // the ninth byte is the terminator.
    ASSERT_EQ(id.size(), 8u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) << id;

    // Both branches yield the first session. Only the login branch gets the client to the point of
    // writing; the other stops at a connection that is open but not logged in.
    auto session = c.logIn ? loggedInSession(0, true) : engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    if (c.logIn) {
        ASSERT_TRUE(session->waitForAction("sendmessage", 1, Deadline));
        const auto sent = submissions(*session);
        // The id given out at submit has to be the one on the wire, since acceptances and reports
        // refer to it.
        EXPECT_EQ(fieldOf(sent[0], "messageid"), id);
        if (c.gateway) c.gateway(*session, fieldOf(sent[0], "transactionid"), id);
    }
    ASSERT_TRUE(events.waitOutcomes(id, c.outcomes.size())) << c.name;
    EXPECT_THAT(events.outcomesOf(id), ElementsAreArray(c.outcomes));

    // Every gateway PDU the test wrote was acknowledged.
    const auto awaited = session->awaitedAcks();
    // The number is taken after the script has run, so it covers each PDU the script wrote,
    // including a duplicate report that causes no outcome.
    EXPECT_TRUE(session->waitForAcknowledgements(awaited.size(), Deadline));

    closeClient();
    // Starts from what was already seen, so close may only append. An outcome that was repeated or
    // reordered at close fails the comparison.
    std::vector<int> all = c.outcomes;
    all.insert(all.end(), c.atClose.begin(), c.atClose.end());
    EXPECT_THAT(events.outcomesOf(id), ElementsAreArray(all));
    // Never written twice on one connection.
    EXPECT_LE(submissions(*session).size(), 1u);
}

// Builds a gateway script for a given status code. The code is captured by value because the
// script is stored in the test parameter and runs long after this call has returned.
const auto acceptWith = [](const std::string& code) {
    return [code](Session& s, const std::string& tx, const std::string& id) { s.sendRaw(acceptance(tx, id, code)); };
};
// Sends the acceptance first and the report second. The code goes into the report only, while the
// acceptance keeps its default. With "0" the report means delivered, with "2" failed, and the
// message counts as accepted in both cases.
const auto acceptAndReport = [](const std::string& code) {
    return [code](Session& s, const std::string& tx, const std::string& id) {
        s.sendRaw(acceptance(tx, id));
        s.sendRaw(report("10", id, code));
    };
};

INSTANTIATE_TEST_SUITE_P(, ClientOutcomes,
    testing::Values(
        OutcomeCase{"AcceptedThenDelivered", acceptAndReport("0"), {KQC_ACCEPTED, KQC_DELIVERED}, {}},
        OutcomeCase{"AcceptedThenFailed", acceptAndReport("2"), {KQC_ACCEPTED, KQC_FAILED}, {}},
        OutcomeCase{"Rejected", acceptWith("1"), {KQC_REJECTED}, {}},
        OutcomeCase{"AcceptedWithoutReportAtClose", acceptWith("0"), {KQC_ACCEPTED}, {}},
        OutcomeCase{"ReportBeforeAcceptanceCountsAsIt",
                    [](Session& s, const std::string&, const std::string& id) { s.sendRaw(report("10", id)); },
                    {KQC_ACCEPTED, KQC_DELIVERED}, {}},
        OutcomeCase{"DuplicateReportPassedOnOnce",
                    [](Session& s, const std::string& tx, const std::string& id) {
                        // The two reports carry different transaction ids, 10 and 12, but the same
                        // message id. The client therefore has to recognise the repeat by message
                        // id, and a comparison of transaction ids would pass on DELIVERED twice.
                        s.sendRaw(acceptance(tx, id));
                        s.sendRaw(report("10", id));
                        s.sendRaw(report("12", id));
                    },
                    {KQC_ACCEPTED, KQC_DELIVERED}, {}},
        OutcomeCase{"TimeoutThenLateAcceptance",
                    [](Session& s, const std::string& tx, const std::string& id) {
                        // The pause outlasts the accept time-out of 150 ms set below, so TIMEOUT
                        // comes first, after about 150 ms, and the acceptance arrives after about
                        // 400 ms. It still counts, which shows that TIMEOUT does not end a
                        // message.
                        std::this_thread::sleep_for(400ms);
                        s.sendRaw(acceptance(tx, id));
                    },
                    {KQC_TIMEOUT, KQC_ACCEPTED}, {},
                    [](kqc_options& o) { o.accept_timeout_ms = 150; }},
        OutcomeCase{"WrittenNeverAcceptedTimesOutAtClose", nullptr, {}, {KQC_TIMEOUT}},
        OutcomeCase{"ExpiredBeforeAcceptance", nullptr, {KQC_EXPIRED}, {},
                    [](kqc_options& o) { o.message_ttl_ms = 200; }},
        OutcomeCase{"NeverWrittenIsUnsentAtClose", nullptr, {}, {KQC_UNSENT}, {}, false},
        // A reply or report without a statuscode is a success.
        OutcomeCase{"AcceptanceWithoutStatusCodeAccepts",
                    [](Session& s, const std::string& tx, const std::string& id) {
                        s.sendRaw(kq::sim::gatewayPdu({{"transactionid", tx}, {"action", "sendmessage"}, {"messageid", id}}));
                    },
                    {KQC_ACCEPTED}, {}},
        OutcomeCase{"ReportWithoutStatusCodeDelivers",
                    [](Session& s, const std::string& tx, const std::string& id) {
                        s.sendRaw(acceptance(tx, id));
                        s.sendRaw(kq::sim::gatewayPdu({{"transactionid", "10"}, {"action", "deliveryreport"}, {"messageid", id}}));
                    },
                    {KQC_ACCEPTED, KQC_DELIVERED}, {}},
        // Without a messageid the echoed transaction id tells which write
        // is answered, and only that one.
        OutcomeCase{"AcceptanceWithoutMessageIdMatchesItsTransaction",
                    [](Session& s, const std::string& tx, const std::string&) {
                        s.sendRaw(kq::sim::gatewayPdu({{"transactionid", tx}, {"action", "sendmessage"}, {"statuscode", "0"}}));
                    },
                    {KQC_ACCEPTED}, {}},
        OutcomeCase{"AcceptanceWithoutMessageIdForAnotherTransactionMatchesNothing",
                    [](Session& s, const std::string& tx, const std::string&) {
                        // Any id other than the one written will do. If the SMS went out as
                        // transaction 5, the reply names 7. It matches no write, so the message
                        // stays unaccepted and gets its TIMEOUT at close.
                        const std::string other = std::to_string(std::stoi(tx) + 2);
                        s.sendRaw(kq::sim::gatewayPdu({{"transactionid", other}, {"action", "sendmessage"}, {"statuscode", "0"}}));
                    },
                    {}, {KQC_TIMEOUT}}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// Checks one rejection field by field. The transaction id is read from what the client wrote,
// because the client chooses it, and the reply has to echo it to be matched.
TEST_F(ClientTest, OutcomeEventsCarryTheGatewayFields) {
    startGateway(true);
    openClient();
    const std::string id = submit();
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session && session->waitForAction("sendmessage", 1, Deadline));
    const std::string tx = fieldOf(submissions(*session)[0], "transactionid");
    session->sendRaw(acceptance(tx, id, "7"));
    ASSERT_TRUE(events.waitOutcomes(id, 1));
    const Seen rejected = events.ofType(KQC_EVENT_OUTCOME).at(0);
    EXPECT_EQ(rejected.outcome, KQC_REJECTED);
    EXPECT_EQ(rejected.statusCode, "7");
    EXPECT_EQ(rejected.statusMessage, "rejected by test");  // "+" decoded
    EXPECT_EQ(rejected.attempts, 1);
    EXPECT_EQ(rejected.connection, 0);
    EXPECT_EQ(rejected.field("transactionid"), tx);
    EXPECT_EQ(rejected.field("messageid"), id);
}

// A report can name a message this client never wrote. It still reaches the application, and zero
// attempts is how the application can tell it from a report on a message the client knows.
TEST_F(ClientTest, ReportForAnUnknownIdIsPassedOnWithNoAttempts) {
    startGateway(true);
    openClient();
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    ASSERT_TRUE(events.waitState(KQC_UP, 1));
    session->sendRaw(report("20", "ZZZZZZZZ", "5"));
    // A different transaction id for the same message id makes this a repeat, which is
    // acknowledged but not passed on.
    session->sendRaw(report("22", "ZZZZZZZZ", "5"));
    ASSERT_TRUE(events.waitOutcomes("ZZZZZZZZ", 1));
    // Waiting for both acknowledgements makes sure that the second report has reached the client.
    // Counting the outcomes earlier could give one simply because the repeat was still on its way.
    ASSERT_TRUE(session->waitForAcknowledgements(2, Deadline));
    const auto outcomes = events.ofType(KQC_EVENT_OUTCOME);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].outcome, KQC_FAILED);
    EXPECT_EQ(outcomes[0].attempts, 0);
    EXPECT_EQ(outcomes[0].statusCode, "5");
}

TEST_F(ClientTest, AcceptedMessagesAndReportedIdsAreForgottenInTime) {
    startGateway(true);
    kqc_options options = testOptions();
    // With the accept time-out, also the memory of reported ids.
    options.message_ttl_ms = 200;
    // The memory of a reported id lasts for the sum of both times, here 200 + 300 = 500 ms. The
    // sleep of 900 ms further down has to stay longer than that sum, so change the three numbers
    // together.
    options.accept_timeout_ms = 300;
    openClient(options);
    const std::string id = submit();
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session && session->waitForAction("sendmessage", 1, Deadline));
    session->sendRaw(acceptance(fieldOf(submissions(*session)[0], "transactionid"), id));
    ASSERT_TRUE(events.waitOutcomes(id, 1));
    // Accepted but not yet reported, so the message is held while the client waits for its report.
    // The check after the sleep shows that this entry does not stay for ever.
    EXPECT_EQ(stats().awaiting_report, 1u);
    session->sendRaw(report("10", "KNOWNTWC"));
    ASSERT_TRUE(events.waitOutcomes("KNOWNTWC", 1));

    // Past the wait, the accepted message is gone without an event, and
    // the reported id is no longer remembered.
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(stats().awaiting_report, 0u);
    EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_ACCEPTED));
    // Both ids get a second report after they should have been forgotten. Were KNOWNTWC still
    // remembered, its report would be dropped as a repeat and the wait for two outcomes would
    // fail.
    session->sendRaw(report("12", id));
    session->sendRaw(report("14", "KNOWNTWC"));
    ASSERT_TRUE(events.waitOutcomes("KNOWNTWC", 2));
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    for (const Seen& seen : events.ofType(KQC_EVENT_OUTCOME))
        if (seen.id == id && seen.outcome == KQC_DELIVERED) {
            // The accepted message was written once, so a client that still held it would report
            // one attempt. Zero shows that the report was treated like one for an unknown id.
            EXPECT_EQ(seen.attempts, 0) << "still known";
        }
    // One acceptance and three reports make four. Forgetting a message must not stop the client
    // from acknowledging what arrives for it.
    EXPECT_TRUE(session->waitForAcknowledgements(4, Deadline));
}

// Fills the outbox, sends a report while it is being written out, and counts how many SMS the
// gateway received between sending the report and getting its acknowledgement.
TEST_F(ClientTest, AcknowledgementsGoAheadOfQueuedMessages) {
    startGateway(true);
    kqc_options options = testOptions();
    options.close_drain_ms = 50;  // the queue is not worth waiting for
    openClient(options);
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    ASSERT_TRUE(events.waitState(KQC_UP, 1));
    std::vector<kqc_sms> many(100, kqc_sms{"0011111", "queued", nullptr, nullptr, nullptr});
    std::size_t queued = 0;
    ASSERT_EQ(kqc_submit_many(client, many.data(), many.size(), nullptr, &queued), KQC_OK);
    // Three SMS on the wire show that the queue is being worked off, so the report arrives in the
    // middle of it and not before the first write.
    ASSERT_TRUE(session->waitForAction("sendmessage", 3, Deadline));
    session->sendRaw(report("30", "QQQQQQQQ"));
    ASSERT_TRUE(session->waitForAcknowledgements(1, Deadline));
    // At 10 ms a write, the rest of the queue needs most of a second; the
    // acknowledgement leaves at the next write.
    const auto received = session->received();
    // An acknowledgement is recognised by its acceptreport.statuscode field. The search runs over
    // a local copy, so the iterators stay valid while the gateway goes on receiving.
    const auto ack = std::find_if(received.begin(), received.end(),
                                  [](const kq::sim::Pdu& p) { return p.fields.count("acceptreport.statuscode"); });
    ASSERT_NE(ack, received.end());
    const auto sentAt = session->awaitedAcks().at(0).sentAt;
    // SMS received before the report was sent do not count, since the acknowledgement could not
    // have overtaken them.
    const auto smsBetween = std::count_if(received.begin(), ack, [&](const kq::sim::Pdu& p) {
        return p.time > sentAt && fieldOf(p, "action") == "sendmessage";
    });
    // Two are allowed and not zero, because an SMS may already be on its way when the report is
    // sent.
    EXPECT_LE(smsBetween, 2) << "the acknowledgement waited behind queued SMS";
    // Guards the test itself. If all 100 SMS had been written by now, there would have been no
    // queue for the acknowledgement to pass.
    EXPECT_LT(submissions(*session).size(), many.size());
}

TEST_F(ClientTest, PduLargerThanTheSocketTakesAtOnceArrivesWholeAndTheNextFollowsIt) {
    // Close to the largest PDU a gateway takes, sent while the gateway reads
    // nothing: the socket's buffers hold a fraction of it, so most of it is
    // written after the first send returns.
    constexpr std::size_t LargeTextBytes = 1000 * 1000;
    startGateway(false, [](kq::sim::Options& options) { options.stallMs = 300; });
    kqc_options options = testOptions();
    // The gateway's reading of it must not pass for a lost acceptance.
    options.accept_timeout_ms = 60000;
    openClient(options);
    auto session = loggedInSession(0, false);
    ASSERT_TRUE(session);
    ASSERT_TRUE(events.waitState(KQC_UP, 1));
    const std::string large(LargeTextBytes, 'x');
    const std::string first = submit("0011111", large.c_str());
    // Queued right behind the large message. If the unwritten rest of the first PDU were lost or
    // mixed with this one, at least one of the two would arrive damaged.
    const std::string second = submit("0022222", "next");
    ASSERT_TRUE(session->waitForAction("sendmessage", 2, Deadline));
    const auto sent = submissions(*session);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(fieldOf(sent[0], "messageid"), first);
    // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both strings on failure, a
    // million characters each.
    EXPECT_TRUE(fieldOf(sent[0], "messagedata") == large) << "the large PDU arrived altered";
    // Its bytes once: a rest written from the start again would still parse.
    const std::string& raw = sent[0].raw;
    // The second search starts one character after the first match, so it finds only another
    // occurrence. The text consists of the letter x alone and cannot contain "action=" itself.
    EXPECT_EQ(raw.find("action=", raw.find("action=") + 1), std::string::npos) << "the large PDU arrived twice over";
    EXPECT_EQ(fieldOf(sent[1], "messageid"), second);
    EXPECT_EQ(fieldOf(sent[1], "messagedata"), "next");
    EXPECT_TRUE(events.ofType(KQC_EVENT_LOG).empty());
    // The two states are CONNECTING and UP. A third would mean a DOWN, and the message could then
    // have arrived through a reconnect instead of one unbroken write.
    EXPECT_EQ(events.ofType(KQC_EVENT_STATE).size(), 2u) << "the connection went down";
}

// ---- Reconnect ----------------------------------------------------------------------

TEST_F(ClientTest, DropWithMessagesInFlightLosesNoneAndAcceptsNoneTwice) {
    startGateway(true);
    openClient();
    // The elements of a braced list are evaluated from left to right, so the ids stand in
    // submission order. The checks on ids[1] and ids[2] below rely on that.
    const std::vector<std::string> ids = {submit(), submit(), submit()};
    auto first = loggedInSession(0, true);
    ASSERT_TRUE(first && first->waitForAction("sendmessage", 3, Deadline));
    const auto sent = submissions(*first);
    first->sendRaw(acceptance(fieldOf(sent[0], "transactionid"), ids[0]));
    // The acceptance must have been processed before the drop. Otherwise the first message would
    // still be in flight and would rightly be written again, and the count of two would not hold.
    ASSERT_TRUE(events.waitOutcomes(ids[0], 1));
    first->close();

    // The two in flight come again first, with their ids, on the next login.
    auto second = loggedInSession(1, true);
    ASSERT_TRUE(second && second->waitForAction("sendmessage", 2, Deadline));
    const auto again = submissions(*second);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(fieldOf(again[0], "messageid"), ids[1]);
    EXPECT_EQ(fieldOf(again[1], "messageid"), ids[2]);
    // The transaction ids come from the writes on this session and not from those on the first,
    // because an acceptance answers a particular write.
    for (const auto& pdu : again) second->sendRaw(acceptance(fieldOf(pdu, "transactionid"), fieldOf(pdu, "messageid")));
    ASSERT_TRUE(events.waitOutcomes(ids[2], 1));
    // Leaves time for a surplus write to show up, since the absence of one cannot be waited for.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(submissions(*second).size(), 2u) << "an accepted message was written again";

    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto outcomes = events.ofType(KQC_EVENT_OUTCOME);
        const auto found = std::find_if(outcomes.begin(), outcomes.end(), [&](const Seen& s) { return s.id == ids[i]; });
        ASSERT_NE(found, outcomes.end());
        EXPECT_EQ(found->outcome, KQC_ACCEPTED);
        // The attempts count the writes over all connections: one for the message accepted before
        // the drop, two for each of the others.
        EXPECT_EQ(found->attempts, i == 0 ? 1 : 2) << ids[i];
        EXPECT_EQ(events.outcomesOf(ids[i]).size(), 1u);
    }
    std::vector<int> states;
    for (const Seen& s : events.ofType(KQC_EVENT_STATE)) states.push_back(s.state);
    EXPECT_THAT(states, ElementsAre(KQC_CONNECTING, KQC_UP, KQC_DOWN, KQC_CONNECTING, KQC_UP));
    const Seen down = events.ofType(KQC_EVENT_STATE).at(2);
    EXPECT_EQ(down.reason, "closed by gateway");
    // The wait before the next attempt may be anything from zero up to the ceiling, so the test
    // checks a range and not a value.
    EXPECT_GE(down.retryInMs, 0);
    EXPECT_LE(down.retryInMs, 100);
    EXPECT_EQ(stats().reconnects, 1u);
}

// Drops the connection while part of a batch is written and the rest still queued. With 5 of 30 in
// flight, the second session has to see messages 1 to 5 again and then 6 to 30, which is simply
// the submission order.
TEST_F(ClientTest, DropPutsMessagesInFlightAheadOfTheQueue) {
    startGateway(true);
    kqc_options options = testOptions();
    options.close_drain_ms = 50;  // nothing is accepted
    openClient(options);
    constexpr std::size_t Count = 30;
    std::vector<kqc_sms> many(Count, kqc_sms{"0011111", "in order", nullptr, nullptr, nullptr});
    char ids[Count][9];
    std::size_t queued = 0;
    ASSERT_EQ(kqc_submit_many(client, many.data(), many.size(), ids, &queued), KQC_OK);
    auto first = loggedInSession(0, true);
    ASSERT_TRUE(first && first->waitForAction("sendmessage", 3, Deadline));
    first->close();

    // At 10 ms a write most are still queued at the drop; those written
    // come again first, so the next session sees the submission order.
    auto second = loggedInSession(1, true);
    // The first session accepted nothing, so all 30 have to arrive here, whether they were written
    // before or not.
    ASSERT_TRUE(second && second->waitForAction("sendmessage", Count, Deadline));
    // Read only now, when the first session is long closed and its number of submissions can no
    // longer grow.
    const std::size_t inFlight = submissions(*first).size();
    EXPECT_GE(inFlight, 3u);
    // If everything had been written before the drop, the order would hold without the messages in
    // flight being put in front, and the test would prove nothing.
    ASSERT_LT(inFlight, Count) << "nothing was left queued behind the messages in flight";
    std::vector<std::string> written;
    for (const auto& pdu : submissions(*second)) written.push_back(fieldOf(pdu, "messageid"));
    EXPECT_THAT(written, ElementsAreArray(std::vector<std::string>(ids, ids + Count)))
        << inFlight << " were in flight at the drop";
}

TEST_F(ClientTest, ReportsResentOnTheNextSessionMatchOnceEach) {
    startGateway(true);
    openClient();
    const std::string reported = submit(), waiting = submit();
    auto first = loggedInSession(0, true);
    ASSERT_TRUE(first && first->waitForAction("sendmessage", 2, Deadline));
    for (const auto& pdu : submissions(*first))
        first->sendRaw(acceptance(fieldOf(pdu, "transactionid"), fieldOf(pdu, "messageid")));
    first->sendRaw(report("10", reported));
    ASSERT_TRUE(events.waitOutcomes(reported, 2) && events.waitOutcomes(waiting, 1));
    // Two acceptances and one report. The drop comes only after all three are acknowledged, so the
    // repeat on the next session is the gateway's doing and not the result of a lost
    // acknowledgement.
    ASSERT_TRUE(first->waitForAcknowledgements(3, Deadline));
    first->close();

    // The gateway sends both reports again; only the new one is passed on,
    // and accepted messages are not written again.
    auto second = loggedInSession(1, true);
    ASSERT_TRUE(second && events.waitState(KQC_UP, 2));
    second->sendRaw(report("20", reported));
    second->sendRaw(report("22", waiting, "3"));
    // The repeated report needs its acknowledgement as well, although the application does not
    // hear of it again.
    ASSERT_TRUE(second->waitForAcknowledgements(2, Deadline));
    ASSERT_TRUE(events.waitOutcomes(waiting, 2));
    EXPECT_THAT(events.outcomesOf(reported), ElementsAre(KQC_ACCEPTED, KQC_DELIVERED));
    EXPECT_THAT(events.outcomesOf(waiting), ElementsAre(KQC_ACCEPTED, KQC_FAILED));
    // One attempt and not zero: the accepted message was remembered across the reconnect, so its
    // report was matched to it.
    EXPECT_EQ(events.ofType(KQC_EVENT_OUTCOME).back().attempts, 1);
    EXPECT_TRUE(submissions(*second).empty());
    EXPECT_EQ(stats().awaiting_report, 0u);
}

TEST_F(ClientTest, TimedOutMessageIsWrittenAgainOnlyAfterAReconnect) {
    startGateway(true);
    kqc_options options = testOptions();
    options.accept_timeout_ms = 100;
    options.reply_timeout_ms = 300;
    openClient(options);
    const std::string id = submit();
    auto first = loggedInSession(0, true);
    ASSERT_TRUE(first && first->waitForAction("sendmessage", 1, Deadline));
    // The time-out asks the quiet gateway with a keep-alive; its silence
    // ends the connection, and only then is the message written again.
    ASSERT_TRUE(events.waitOutcomes(id, 1));
    ASSERT_TRUE(first->waitForAction("keepalive", 1, Deadline));
    auto second = loggedInSession(1, true);
    ASSERT_TRUE(second && second->waitForAction("sendmessage", 1, Deadline));
    // A time-out alone leads to no second write on the same connection. The gateway may have the
    // message and merely be slow, and writing it again could send it twice.
    EXPECT_EQ(submissions(*first).size(), 1u);
    const auto again = submissions(*second).at(0);
    EXPECT_EQ(fieldOf(again, "messageid"), id);
    second->sendRaw(acceptance(fieldOf(again, "transactionid"), id));
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_TIMEOUT, KQC_ACCEPTED));
    // The last outcome belongs to the write on the second session, the first to the one before it,
    // so attempts tells how often the message had been written when each event was raised.
    EXPECT_EQ(events.ofType(KQC_EVENT_OUTCOME).back().attempts, 2);
    EXPECT_EQ(events.ofType(KQC_EVENT_OUTCOME).front().attempts, 1);
    EXPECT_EQ(stats().timeouts, 1u);
}

TEST_F(ClientTest, AcceptTimeOutsOfManyMessagesShareOneKeepAlive) {
    startGateway(true);
    kqc_options options = testOptions();
    options.accept_timeout_ms = 50;
    // Has to be much longer than the writing takes. At 10 ms a write, 20 messages need about 200
    // ms, and the last one times out some 50 ms later, well before the open keep-alive is given up
    // after 1500 ms.
    options.reply_timeout_ms = 1500;
    openClient(options);
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(submit());
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session && session->waitForAction("sendmessage", 20, Deadline));
    for (const std::string& id : ids) ASSERT_TRUE(events.waitOutcomes(id, 1)) << id;
    // The gateway answers nothing, so the first keep-alive is still open
    // when the other time-outs come, until its silence ends the connection.
    ASSERT_TRUE(events.waitState(KQC_DOWN, 1));
    EXPECT_EQ(session->countAction("keepalive"), 1u);
    // Each message is counted once, however few keep-alives were sent for them.
    EXPECT_EQ(stats().timeouts, ids.size());
}

// A gateway that answers keep-alives at once and acceptances only much later.
TEST_F(ClientTest, AnAnsweredKeepAliveAnswersForTheTimeOutsOfEveryWriteBeforeIt) {
    startGateway(false, [](kq::sim::Options& o) { o.acceptDelayMs = 60000; });
    kqc_options options = testOptions();
    // Long enough for all 20 writes, about 200 ms at 10 ms each, to be done before the first one
    // times out. The single keep-alive then follows every write, and its answer covers them all.
    options.accept_timeout_ms = 1500;
    // No message will be accepted within the life of the test, so close would only wait in vain.
    options.close_drain_ms = 0;
    openClient(options);
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(submit());
    auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session && session->waitForAction("sendmessage", 20, Deadline));
    for (const std::string& id : ids) ASSERT_TRUE(events.waitOutcomes(id, 1)) << id;
    // Counts the keep-alives received before the last of the 20 SMS. The comparisons add 0 or 1,
    // and the loop returns at the twentieth SMS, so keep-alives after it are left out.
    const auto keepAlivesBeforeTheLast = [&] {
        std::size_t sms = 0, keepAlives = 0;
        for (const auto& pdu : session->received()) {
            sms += fieldOf(pdu, "action") == "sendmessage";
            keepAlives += fieldOf(pdu, "action") == "keepalive";
            if (sms == ids.size()) return keepAlives;
        }
        return keepAlives;
    };
    // A keep-alive between the writes could not answer for those after it, and a second one would
    // then be correct. On a slow machine the test stops here instead of blaming the client.
    ASSERT_EQ(keepAlivesBeforeTheLast(), 0u) << "a keep-alive came between the writes: not the case under test";
    ASSERT_TRUE(session->waitForAction("keepalive", 1, Deadline));
    std::this_thread::sleep_for(300ms);  // room for a keep-alive too many to arrive
    EXPECT_EQ(session->countAction("keepalive"), 1u);

    // A write after the answered keep-alive asks again when it times out.
    const std::string later = submit();
    ASSERT_TRUE(events.waitOutcomes(later, 1));
    EXPECT_TRUE(session->waitForAction("keepalive", 2, Deadline));
    EXPECT_EQ(session->countAction("keepalive"), 2u);
    EXPECT_EQ(events.ofType(KQC_EVENT_STATE).size(), 2u) << "the connection went down";
}

TEST_F(ClientTest, SilenceAfterAKeepAliveMeansADeadConnection) {
    startGateway(true);
    kqc_options options = testOptions();
    options.keepalive_ms = 100;
    // With these numbers a quiet connection is asked after about 100 ms and given up about 200 ms
    // later, without the TCP connection itself reporting anything.
    options.reply_timeout_ms = 200;
    openClient(options);
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    // The scripted gateway answers no keep-alive; the TCP connection stays.
    ASSERT_TRUE(session->waitForAction("keepalive", 1, Deadline));
    ASSERT_TRUE(events.waitState(KQC_DOWN, 1));
    // CONNECTING may already follow the DOWN, so the DOWN itself is read.
    std::string reason;
    for (const Seen& seen : events.ofType(KQC_EVENT_STATE))
        if (seen.state == KQC_DOWN && reason.empty()) reason = seen.reason;
    EXPECT_THAT(reason, HasSubstr("keep-alive"));
    EXPECT_TRUE(engine->waitForSession(1, Deadline)) << "no new attempt after the silence";
}

TEST_F(ClientTest, AnsweredKeepAlivesKeepTheConnection) {
    startGateway(false);
    kqc_options options = testOptions();
    options.keepalive_ms = 50;
    options.reply_timeout_ms = 200;
    openClient(options);
    auto session = engine->waitForSession(0, Deadline);
    // Eight keep-alives at 50 ms intervals take about 400 ms, twice the reply time-out. If the
    // answers were not taken into account, the connection would have gone down before the eighth.
    ASSERT_TRUE(session && session->waitForAction("keepalive", 8, Deadline));
    EXPECT_TRUE(events.ofType(KQC_EVENT_STATE).size() == 2u) << "went down though the gateway answered";
    EXPECT_EQ(engine->sessions().size(), 1u);
}

TEST_F(ClientTest, RefusedLoginsStopTheConnection) {
    startGateway(false, [](kq::sim::Options& o) { o.refuseLogin = true; });
    kqc_options options = testOptions();
    // The third refusal in a row is the last. The first two bring DOWN and a new attempt, and the
    // third goes straight to CLOSED without a DOWN of its own.
    options.login_refusals_to_stop = 3;
    openClient(options);
    ASSERT_TRUE(events.waitState(KQC_CLOSED, 1));
    std::vector<std::pair<int, std::string>> states;
    for (const Seen& s : events.ofType(KQC_EVENT_STATE)) {
        if (s.state != KQC_CONNECTING) states.emplace_back(s.state, s.reason);
        if (s.state == KQC_DOWN) {
            EXPECT_LE(s.retryInMs, 100);
        }
        // The gateway's own words go with each refusal.
        if (s.state == KQC_DOWN || s.state == KQC_CLOSED) {
            EXPECT_EQ(s.statusCode, "1");
            EXPECT_EQ(s.statusMessage, "invalid login");
        }
    }
    EXPECT_THAT(states, ElementsAre(std::pair(KQC_DOWN, "login refused"), std::pair(KQC_DOWN, "login refused"),
                                    std::pair(KQC_CLOSED, "login refused")));
    std::this_thread::sleep_for(300ms);
    // The retry wait was at most 100 ms, so a fourth attempt would have appeared during the 300 ms
    // sleep.
    EXPECT_EQ(engine->sessions().size(), 3u);
    // Nothing can be sent any more, so close does not wait for the drain.
    const std::string id = submit();
    const auto before = Clock::now();
    closeClient();
    EXPECT_LT(Clock::now() - before, 1500ms);
    // The outbox still takes a message although its only connection has stopped. It was never
    // written, so it ends as UNSENT and not as TIMEOUT.
    EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_UNSENT));
    EXPECT_EQ(events.ofType(KQC_EVENT_STATE).back().state, KQC_CLOSED);
    // Three CONNECTING, two DOWN and one CLOSED make six. Closing the client must not add a second
    // CLOSED for a connection that has already stopped.
    EXPECT_EQ(events.ofType(KQC_EVENT_STATE).size(), 6u) << "CLOSED once per connection";
}

TEST_F(ClientTest, BackOffStaysUnderItsDoublingCeiling) {
    startGateway(false);
    // Read while the engine is running, so that the client is pointed at a port that was free to
    // listen on a moment ago and now refuses connections.
    const std::uint16_t port = engine->port();
    engine->stop();  // nothing listens there any more
    kqc_options options = testOptions();
    options.port = port;
    options.reconnect_min_ms = 5;
    options.reconnect_max_ms = 40;
    openClient(options);
    ASSERT_TRUE(events.waitState(KQC_DOWN, 6));
    closeClient();
    int ceiling = 5;
    int step = 0;
    for (const Seen& s : events.ofType(KQC_EVENT_STATE)) {
        if (s.state != KQC_DOWN) continue;
        EXPECT_THAT(s.reason, HasSubstr("connect failed")) << step;
        EXPECT_GE(s.retryInMs, 0);
        EXPECT_LE(s.retryInMs, ceiling) << "attempt " << step;
        // From 5 ms the ceiling goes 10, 20, 40 and then stays at 40, so the first six DOWN events
        // may announce at most 5, 10, 20, 40, 40 and 40 ms.
        ceiling = std::min(ceiling * 2, 40);
        ++step;
    }
    // More than six are possible, because the client keeps trying between the wait above and the
    // close.
    EXPECT_GE(step, 6);
}

TEST_F(ClientTest, FreeWithoutCloseClosesFirst) {
    startGateway(false);
    openClient();
    const std::string id = submit();
    ASSERT_TRUE(events.waitOutcomes(id, 1));
    kqc_free(client);
    // kqc_free has ended the client's life, so the fixture's pointer is cleared and nothing can
    // use the old handle afterwards.
    client = nullptr;
    EXPECT_EQ(events.ofType(KQC_EVENT_STATE).back().state, KQC_CLOSED);
    const std::size_t seen = events.all().size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.all().size(), seen);
}

// ---- Inbound ------------------------------------------------------------------------

TEST_F(ClientTest, InboundSmsIsDecodedAndAcknowledgedAfterTheCallback) {
    startGateway(true);
    // Set before the client opens, since callbacks may run from then on. The sleep makes the
    // inbound callback slow enough that an acknowledgement sent too early would carry a time
    // before its return.
    events.also = [](const kqc_event& e) {
        if (e.type == KQC_EVENT_INBOUND) std::this_thread::sleep_for(50ms);
    };
    openClient();
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session && events.waitState(KQC_UP, 1));
    // The literal is split before the "e" because a hex escape takes every hex digit that follows,
    // and "\x9Fe" would be read as one number. The text also holds "&" and "%", which have a
    // meaning of their own in the encoding.
    session->sendMessageReceived("+49 170", "Gr\xC3\xBC\xC3\x9F" "e & 100%");
    // Written raw to fix the encoding by hand: "+" has to become a blank and "%21" an exclamation
    // mark.
    session->sendRaw(kq::sim::gatewayPdu(
        {{"transactionid", "40"}, {"action", "messagereceived"}, {"messagedata", "plus+means+blank%21"}}));
    ASSERT_TRUE(session->waitForAcknowledgements(2, Deadline));
    const auto inbound = events.ofType(KQC_EVENT_INBOUND);
    ASSERT_EQ(inbound.size(), 2u);
    EXPECT_EQ(inbound[0].field("originator"), "+49 170");
    EXPECT_EQ(inbound[0].field("messagedata"), "Gr\xC3\xBC\xC3\x9F" "e & 100%");
    EXPECT_EQ(inbound[0].field("messagetype"), "SMS:TEXT");
    EXPECT_EQ(inbound[0].field("action"), "messagereceived");
    EXPECT_EQ(inbound[1].field("messagedata"), "plus means blank!");
    const auto acks = session->awaitedAcks();
    // Acknowledging only after the callback has returned means that the gateway does not regard an
    // SMS as taken over before the application has had it.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_GE(acks[i].acknowledgedAt, inbound[i].returned) << i;
}

TEST_F(ClientTest, OversizedInboundPduIsDroppedAndTheConnectionGoesOn) {
    startGateway(true);
    openClient();
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session && events.waitState(KQC_UP, 1));
    std::string huge = "\x02" "transactionid=50&action=messagereceived&messagedata=";
    // The text alone is 10 bytes over the limit, so the PDU is too long however its other fields
    // are counted.
    huge.append(kq::protocol::MaxInboundPduBytes + 10, 'x');
    // The end mark is sent as well, so the client can tell where the dropped PDU stops and the
    // next one starts.
    huge += "\x03";
    session->sendRaw(huge);
    session->sendMessageReceived("1", "after");
    ASSERT_TRUE(events.waitFor([](const std::vector<Seen>& l) {
        return std::any_of(l.begin(), l.end(), [](const Seen& s) { return s.type == KQC_EVENT_INBOUND; });
    }));
    const auto inbound = events.ofType(KQC_EVENT_INBOUND);
    ASSERT_EQ(inbound.size(), 1u);
    EXPECT_EQ(inbound[0].field("messagedata"), "after");
    const auto logs = events.ofType(KQC_EVENT_LOG);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].logLevel, KQC_LOG_WARNING);
    EXPECT_THAT(logs[0].reason, HasSubstr("longer than"));
    // Still only CONNECTING and UP: one oversized PDU costs a warning, not the connection.
    EXPECT_EQ(events.ofType(KQC_EVENT_STATE).size(), 2u);
}

// ---- Bad input ----------------------------------------------------------------------

struct SmsCase {
    const char* name;
    // Holds plain pointers, which is fine here because the cases use string literals, and those
    // live as long as the program.
    kqc_sms sms;
};

void PrintTo(const SmsCase& c, std::ostream* os) { *os << c.name; }

class ClientBadSms : public ClientTest, public testing::WithParamInterface<SmsCase> {};

TEST_P(ClientBadSms, IsRefusedAndNothingQueued) {
    startGateway(false);
    openClient();
    // A known text in the buffer shows whether a refused submit touches it. It must not, so a
    // caller never finds an id that belongs to no message.
    char id[9] = "unset";
    EXPECT_EQ(kqc_submit(client, &GetParam().sms, id), KQC_ERR_INVALID);
    EXPECT_STREQ(id, "unset");
    const auto s = stats();
    EXPECT_EQ(s.queued + s.in_flight, 0u);
    auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    closeClient();
    EXPECT_EQ(submissions(*session).size(), 0u);
    // The return code is the only sign of the refusal. An outcome event would have no id that the
    // caller knows.
    EXPECT_TRUE(events.ofType(KQC_EVENT_OUTCOME).empty());
}

// "&" separates the fields of a PDU, and the bytes 2 and 3 mark its start and end. In a message
// type they would change the structure of what is written, so the submit refuses them.
INSTANTIATE_TEST_SUITE_P(, ClientBadSms,
    testing::Values(SmsCase{"NullRecipient", {nullptr, "x", nullptr, nullptr, nullptr}},
                    SmsCase{"EmptyRecipient", {"", "x", nullptr, nullptr, nullptr}},
                    SmsCase{"AmpersandInType", {"1", "x", nullptr, "SMS:TEXT&x=y", nullptr}},
                    SmsCase{"StxInType", {"1", "x", nullptr, "SMS\x02", nullptr}},
                    SmsCase{"EtxInType", {"1", "x", nullptr, "SMS\x03", nullptr}}),
    [](const testing::TestParamInfo<SmsCase>& info) { return info.param.name; });

struct OptionsCase {
    const char* name;
    // Changes one setting of options that are otherwise good, so that setting alone can be the
    // reason for the refusal.
    std::function<void(kqc_options&)> spoil;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class ClientBadOptions : public ClientTest, public testing::WithParamInterface<OptionsCase> {};

TEST_P(ClientBadOptions, AreRefusedAndNoClientMade) {
    kqc_options options = testOptions();
    // A valid number, so that the port is not what gets refused. No gateway runs in this test and
    // none is needed, as no client is made.
    options.port = 9;
    GetParam().spoil(options);
    // Starts as a pointer that is not null and is never followed. Only then does the null check
    // below show that kqc_open itself clears the result on failure.
    kqc_client* made = reinterpret_cast<kqc_client*>(&options);
    EXPECT_EQ(kqc_open(&options, &made), KQC_ERR_INVALID);
    EXPECT_EQ(made, nullptr);
    // These refusals raise no event at all, unlike those for retry_codes and store_path in the
    // next suite, which come with a LOG.
    EXPECT_TRUE(events.all().empty());
}

INSTANTIATE_TEST_SUITE_P(, ClientBadOptions,
    // Half a field short of the struct: no release had that size.
    testing::Values(OptionsCase{"UnknownSize", [](kqc_options& o) { o.struct_size -= 4; }},
                    OptionsCase{"LargerSize", [](kqc_options& o) { o.struct_size += 8; }},
                    OptionsCase{"PortZero", [](kqc_options& o) { o.port = 0; }},
                    OptionsCase{"NoConnections", [](kqc_options& o) { o.connections = 0; }},
                    OptionsCase{"EmptyHost", [](kqc_options& o) { o.host = ""; }},
                    OptionsCase{"SpaceInHost", [](kqc_options& o) { o.host = "gw .example"; }},
                    OptionsCase{"AmpersandInHost", [](kqc_options& o) { o.host = "gw&.example"; }},
                    OptionsCase{"BadIpv6Host", [](kqc_options& o) { o.host = "::1::2"; }},
                    OptionsCase{"FivePartIpv4Host", [](kqc_options& o) { o.host = "127.0.0.0.1"; }},
                    OptionsCase{"LeadingZerosInHost", [](kqc_options& o) { o.host = "127.000.000.001"; }},
                    OptionsCase{"NoHost", [](kqc_options& o) { o.host = nullptr; }},
                    OptionsCase{"AmpersandInUser", [](kqc_options& o) { o.user = "ad&min"; }},
                    OptionsCase{"EtxInPassword", [](kqc_options& o) { o.password = "pass\x03"; }},
                    OptionsCase{"ZeroKeepAlive", [](kqc_options& o) { o.keepalive_ms = 0; }},
                    OptionsCase{"NoRoomInOutbox", [](kqc_options& o) { o.max_queued = 0; }},
                    OptionsCase{"BackOffCapBelowStart", [](kqc_options& o) { o.reconnect_max_ms = 1; }}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return info.param.name; });

struct ReasonedCase {
    const char* name;
    std::function<void(kqc_options&)> set;
    const char* says;  // what the LOG holds; nullptr: the options are good, no LOG
};

void PrintTo(const ReasonedCase& c, std::ostream* os) { *os << c.name; }

class ClientOptionsChecked : public ClientTest, public testing::WithParamInterface<ReasonedCase> {};

// An option refused at open is named in one LOG, on the thread that opened.
TEST_P(ClientOptionsChecked, ARefusalSaysWhyOnTheCallingThread) {
    const ReasonedCase& c = GetParam();
    kqc_options options = testOptions();
    c.set(options);
    kqc_client* made = nullptr;
    const int status = kqc_open(&options, &made);
    // Good options really do open a client. It is held in a local variable and not in the
    // fixture's, so it has to be closed and freed here.
    if (!c.says) {
        EXPECT_EQ(status, KQC_OK);
        EXPECT_TRUE(events.ofType(KQC_EVENT_LOG).empty());
        kqc_close(made);
        kqc_free(made);
        return;
    }
    EXPECT_EQ(status, KQC_ERR_INVALID);
    EXPECT_EQ(made, nullptr);
    const auto logs = events.ofType(KQC_EVENT_LOG);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_THAT(logs[0].reason, HasSubstr(c.says));
    EXPECT_EQ(logs[0].logLevel, KQC_LOG_ERROR);
    // The caller has the reason by the time kqc_open returns, without waiting for a callback
    // thread that a refused client never gets.
    EXPECT_EQ(logs[0].thread, std::this_thread::get_id());
    EXPECT_EQ(events.all().size(), 1u);
}

// Signs and leading zeros are allowed, as "88,-1,089" shows, but a sign needs a digit after it,
// and a blank after the comma or an empty string is refused. For the path, 0xFF never occurs in
// UTF-8, and C0 AF is an overlong form of "/", which UTF-8 forbids.
INSTANTIATE_TEST_SUITE_P(, ClientOptionsChecked,
    testing::Values(
        ReasonedCase{"RetryCodeAWord", [](kqc_options& o) { o.retry_codes = "abc"; },
                     "retry_codes \"abc\" is not a comma-separated list of integers"},
        ReasonedCase{"RetryCodeWithALetter", [](kqc_options& o) { o.retry_codes = "88,8x"; }, "retry_codes \"88,8x\""},
        ReasonedCase{"RetryCodeASign", [](kqc_options& o) { o.retry_codes = "88,-"; }, "retry_codes \"88,-\""},
        ReasonedCase{"RetryCodeWithASpace", [](kqc_options& o) { o.retry_codes = "88, 89"; }, "retry_codes"},
        ReasonedCase{"RetryCodesEmpty", [](kqc_options& o) { o.retry_codes = ""; }, "retry_codes"},
        ReasonedCase{"RetryCodesIntegers", [](kqc_options& o) { o.retry_codes = "88,-1,089"; }, nullptr},
        // Windows would open another file than the one named.
        ReasonedCase{"StorePathNotUtf8", [](kqc_options& o) { o.store_path = "kq-store-\xff.db"; },
                     "store_path is not UTF-8"},
        ReasonedCase{"StorePathOverlong", [](kqc_options& o) { o.store_path = "kq-\xC0\xAF.db"; },
                     "store_path is not UTF-8"}),
    [](const testing::TestParamInfo<ReasonedCase>& info) { return info.param.name; });

TEST_F(ClientTest, NullArgumentsAreInvalid) {
    kqc_client* made = nullptr;
    EXPECT_EQ(kqc_open(nullptr, &made), KQC_ERR_INVALID);
    kqc_options options = testOptions();
    options.port = 9;
    EXPECT_EQ(kqc_open(&options, nullptr), KQC_ERR_INVALID);
    kqc_sms sms{"1", "x", nullptr, nullptr, nullptr};
    EXPECT_EQ(kqc_submit(nullptr, &sms, nullptr), KQC_ERR_INVALID);
    EXPECT_EQ(kqc_close(nullptr), KQC_ERR_INVALID);
    kqc_free(nullptr);
    // Opens although nothing answers for this client: connecting happens after the open, so
    // argument checks can be tested without a gateway.
    ASSERT_EQ(kqc_open(&options, &client), KQC_OK);
    EXPECT_EQ(kqc_submit(client, nullptr, nullptr), KQC_ERR_INVALID);
    EXPECT_EQ(kqc_stats_get(client, nullptr), KQC_ERR_INVALID);
}

// The library answers with the version the project and its packages carry.
TEST(ClientVersion, IsTheProjectVersion) { EXPECT_STREQ(kqc_version(), KQ_PROJECT_VERSION); }

TEST_F(ClientTest, FullOutboxAndClosedClientRefuseSubmits) {
    startGateway(true);  // never logs in: nothing is accepted
    kqc_options options = testOptions();
    options.max_queued = 2;
    options.close_drain_ms = 100;
    openClient(options);
    kqc_sms sms{"1", "x", nullptr, nullptr, nullptr};
    char id[9];
    EXPECT_EQ(kqc_submit(client, &sms, id), KQC_OK);
    EXPECT_EQ(kqc_submit(client, &sms, id), KQC_OK);
    EXPECT_EQ(kqc_submit(client, &sms, id), KQC_ERR_FULL);
    EXPECT_EQ(stats().queued, 2u);
    EXPECT_EQ(kqc_close(client), KQC_OK);
    EXPECT_EQ(kqc_submit(client, &sms, id), KQC_ERR_CLOSED);
    // Only the two queued messages get an outcome. The submits refused with FULL and CLOSED never
    // became messages.
    EXPECT_EQ(events.ofType(KQC_EVENT_OUTCOME).size(), 2u);
}

// The fourth entry has an empty recipient. The three before it stay queued and are sent, the fifth
// is not tried although it is good, and the number queued, 3, is also the index of the entry that
// failed.
TEST_F(ClientTest, SubmitManyQueuesInOrderAndStopsAtTheFirstFailure) {
    startGateway(false);
    openClient();
    const std::vector<kqc_sms> batch = {{"1", "one", nullptr, nullptr, nullptr},
                                        {"2", "two", nullptr, nullptr, nullptr},
                                        {"3", "three", nullptr, nullptr, nullptr},
                                        {"", "bad", nullptr, nullptr, nullptr},
                                        {"5", "five", nullptr, nullptr, nullptr}};
    char ids[5][9] = {};
    // Starts at a number the call cannot produce for five entries, so the check shows that the
    // count is written on failure too.
    std::size_t queued = 99;
    EXPECT_EQ(kqc_submit_many(client, batch.data(), batch.size(), ids, &queued), KQC_ERR_INVALID);
    EXPECT_EQ(queued, 3u);
    // The buffers start zeroed, so an empty string here means that no id was written for the
    // failed entry.
    EXPECT_STREQ(ids[3], "");
    auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session && session->waitForAction("sendmessage", 3, Deadline));
    // Gives the fifth message time to arrive, in case it was queued after all.
    std::this_thread::sleep_for(100ms);
    const auto sent = submissions(*session);
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fieldOf(sent[i], "messageid"), ids[i]);
        EXPECT_EQ(fieldOf(sent[i], "recipient"), batch[i].recipient);
    }
    EXPECT_EQ(std::set<std::string>(ids, ids + 3).size(), 3u);
}

// ---- Close ----------------------------------------------------------------------------

TEST_F(ClientTest, CloseAndSubmitFromInsideACallback) {
    startGateway(false);
    // Written on the callback thread and read by the test, hence atomic.
    std::atomic<int> closeStatus{-1};
    std::string second;
    std::mutex secondLock;
    // Captures local variables by reference, so callbacks must have ended before the test returns.
    // The kqc_close near the end sees to that.
    events.also = [&](const kqc_event& e) {
        if (e.type != KQC_EVENT_OUTCOME || e.outcome != KQC_DELIVERED) return;
        std::lock_guard lock(secondLock);
        if (second.empty()) {
            // The first delivery queues a follow-up, the second closes.
            kqc_sms sms{"2", "follow-up", nullptr, nullptr, nullptr};
            char id[9];
            if (kqc_submit(client, &sms, id) == KQC_OK) second = id;
        } else if (second == e.message_id) {
            // Called on the thread that runs the callbacks, so it cannot wait for them to finish.
            // It has to return KQC_OK all the same, and the test then waits for the CLOSED event.
            closeStatus = kqc_close(client);
        }
    };
    openClient();
    const std::string first = submit();
    ASSERT_TRUE(events.waitState(KQC_CLOSED, 1));
    EXPECT_EQ(closeStatus.load(), KQC_OK);
    EXPECT_THAT(events.outcomesOf(first), ElementsAre(KQC_ACCEPTED, KQC_DELIVERED));
    {
        std::lock_guard lock(secondLock);
        ASSERT_FALSE(second.empty());
        EXPECT_THAT(events.outcomesOf(second), ElementsAre(KQC_ACCEPTED, KQC_DELIVERED));
    }
    // A second close is no error. Called from outside the callbacks, it also marks the point after
    // which none may run.
    EXPECT_EQ(kqc_close(client), KQC_OK);
    const std::size_t seen = events.all().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.all().size(), seen) << "a callback ran after kqc_close returned";
    EXPECT_EQ(events.ofType(KQC_EVENT_STATE).back().state, KQC_CLOSED);
}

TEST_F(ClientTest, CloseDrainsQueuedMessagesFirst) {
    // Reports are switched off, so ACCEPTED is the whole expected sequence and a drain that waited
    // for reports would not go unnoticed as extra outcomes.
    startGateway(false, [](kq::sim::Options& o) { o.reportDelayMs = -1; });
    openClient();
    std::vector<kqc_sms> many(20, kqc_sms{"0011111", "drain me", nullptr, nullptr, nullptr});
    char ids[20][9];
    std::size_t queued = 0;
    ASSERT_EQ(kqc_submit_many(client, many.data(), many.size(), ids, &queued), KQC_OK);
    auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    closeClient();
    for (const auto& id : ids) EXPECT_THAT(events.outcomesOf(id), ElementsAre(KQC_ACCEPTED)) << id;
    // Every acceptance was acknowledged before the connection closed: once
    // the gateway has read to the end, it holds them all.
    ASSERT_TRUE(session->waitClosed(Deadline));
    const auto acks = session->awaitedAcks();
    EXPECT_EQ(acks.size(), 20u);
    EXPECT_TRUE(std::all_of(acks.begin(), acks.end(), [](const kq::sim::AwaitedAck& a) { return a.acknowledged; }));
    const auto threads = events.all();
    EXPECT_TRUE(std::all_of(threads.begin(), threads.end(),
                            [&](const Seen& s) { return s.thread == threads.front().thread; }))
        << "callbacks ran on more than one thread";
    // The callbacks share one thread, and it is not the one that submitted and closed, so an
    // application has to guard whatever both sides use.
    EXPECT_NE(threads.front().thread, std::this_thread::get_id());
}

TEST_F(ClientTest, SubmitsFromManyThreadsAllArriveOnceWithDistinctIds) {
    startGateway(false);
    kqc_options options = testOptions();
    options.connections = 4;
    openClient(options);
    constexpr int Threads = 4, PerThread = 25;
    // Each thread appends only to its own list, so no lock is needed. The lists are read together
    // only after all threads have been joined.
    std::vector<std::vector<std::string>> ids(Threads);
    std::vector<std::thread> submitters;
    for (int t = 0; t < Threads; ++t)
        submitters.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                kqc_sms sms{"0011111", "from a thread", nullptr, nullptr, nullptr};
                char id[9];
                if (kqc_submit(client, &sms, id) == KQC_OK) ids[t].push_back(id);
            }
        });
    for (auto& submitter : submitters) submitter.join();
    std::set<std::string> distinct;
    for (const auto& list : ids) distinct.insert(list.begin(), list.end());
    // 4 threads with 25 messages each give 100. A repeated id or a refused submit would make the
    // set smaller.
    ASSERT_EQ(distinct.size(), std::size_t{Threads * PerThread});
    ASSERT_TRUE(events.waitFor([&](const std::vector<Seen>& l) {
        return std::count_if(l.begin(), l.end(), [](const Seen& s) { return s.outcome == KQC_DELIVERED; }) ==
               Threads * PerThread;
    }));
    // A multiset keeps repeats: a message written twice would give 101 entries against 100
    // distinct ids, which a set would hide.
    std::multiset<std::string> written;
    for (const auto& session : engine->sessions())
        for (const auto& pdu : submissions(*session)) written.insert(fieldOf(pdu, "messageid"));
    EXPECT_EQ(written.size(), distinct.size());
    EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), distinct);
}

// ---- Connections and pacing --------------------------------------------------------------

TEST_F(ClientTest, MessagesSpreadOverConnectionsAndEachIsAcceptedOnce) {
    startGateway(false);
    kqc_options options = testOptions();
    options.connections = 3;
    openClient(options);
    // All three have to be up before the batch is queued. Otherwise the first one ready could take
    // most of it, and the check that each session got something would depend on luck.
    ASSERT_TRUE(events.waitState(KQC_UP, 3));
    std::vector<kqc_sms> many(60, kqc_sms{"0011111", "spread", nullptr, nullptr, nullptr});
    char ids[60][9];
    std::size_t queued = 0;
    ASSERT_EQ(kqc_submit_many(client, many.data(), many.size(), ids, &queued), KQC_OK);
    for (const auto& id : ids) ASSERT_TRUE(events.waitOutcomes(id, 2)) << id;
    std::size_t total = 0;
    for (const auto& session : engine->sessions()) {
        const std::size_t n = submissions(*session).size();
        // Only an empty share is wrong. How evenly the 60 are divided is left open.
        EXPECT_GT(n, 0u) << "session " << session->id() << " got nothing";
        total += n;
    }
    // Each message is known to have been accepted, so a total of exactly 60 means that none was
    // written on two connections.
    EXPECT_EQ(total, many.size());
    EXPECT_EQ(stats().delivered, many.size());
}

}  // namespace
}  // namespace kqtest
