// The simulator's ledger fed bytes: framing across feeds, garbage, fields,
// acknowledgements matched to what the gateway wrote, counts, and the
// bounded record kept for long runs.
#include "ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kq::sim::Clock;
using kq::sim::FieldList;
using kq::sim::Ledger;
using kq::sim::ReceivedFrame;
using Kind = kq::sim::ReceivedFrame::Kind;

namespace {

// Wraps a body in the start and end bytes of a PDU. The hex escapes stand in literals of their
// own, so a body that begins with a hex digit cannot be drawn into them.
std::string framed(const std::string& body) { return "\x02" + body + "\x03"; }

// Builds what a client writes back to a gateway PDU: the same transaction id and the same action,
// told from a request only by its acceptreport fields. No message id is in it, so the ledger has
// to find that in what was sent earlier.
std::string ack(const std::string& transactionId, const std::string& action) {
    return framed("transactionid=" + transactionId + "&action=" + action +
                  "&acceptreport.statuscode=0&acceptreport.statusmessage=acknowledged");
}

// Report2 and Acceptance5 carry the same message id on purpose: an acknowledgement that matched by
// message id instead of transaction id and action would mix them up.
const std::string Report2 = framed("transactionid=2&action=deliveryreport&messageid=AAAAAAAA&statuscode=0&statusmessage=delivered");
const std::string Report4 = framed("transactionid=4&action=deliveryreport&messageid=BBBBBBBB&statuscode=0&statusmessage=delivered");
const std::string Acceptance5 =
    framed("transactionid=5&action=sendmessage&statuscode=0&statusmessage=message+accepted&messageid=AAAAAAAA");
// Plays both parts below: a request received from the client in the feed cases, and one more PDU
// written by the gateway in the count test.
const std::string KeepAlive = framed("transactionid=7&action=keepalive&responseformat=urlencoded");

// ---- Frames and their kinds, fed in pieces ---------------------------------------

struct FeedCase {
    const char* name;
    // Each string is one call of sent(), made before any feed, since an acknowledgement can only
    // match something already recorded.
    std::vector<std::string> gatewayWrote;  // recorded before the feeds
    std::vector<std::string> feeds;
    // Whole frames with their start and end bytes, and with whatever stray bytes came before the
    // start byte.
    std::vector<std::string> frames;  // as they come out, over all feeds
    std::vector<Kind> kinds;
    std::vector<std::string> ackNotes;  // of the acknowledgements, in order
    // The bytes after the last end byte, still held for the next feed. Empty when the feeds stop
    // exactly at the end of a frame.
    std::string unframed;
    // Counts sent PDUs that were acknowledged, not acknowledgements that came in: a repeated or an
    // unknown one leaves it as it was.
    std::size_t acknowledged;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of the type.
// Without it a failure would print the bytes of the struct instead of the case's name.
void PrintTo(const FeedCase& c, std::ostream* out) { *out << c.name; }

class SimLedgerFeed : public testing::TestWithParam<FeedCase> {};

TEST_P(SimLedgerFeed, CutsClassifiesAndMatches) {
    const FeedCase& c = GetParam();
    Ledger ledger;
    // One time serves for all calls, so that nothing in these cases can depend on how long they
    // take.
    const auto now = Clock::now();
    for (const auto& bytes : c.gatewayWrote) ledger.sent(bytes, now);

    // Each call of received() gives only the frames that its own bytes completed, so the results
    // are gathered over all feeds before they are compared.
    std::vector<ReceivedFrame> frames;
    for (const auto& feed : c.feeds)
        for (auto& frame : ledger.received(feed, now)) frames.push_back(std::move(frame));

    std::vector<std::string> raw;
    std::vector<Kind> kinds;
    std::vector<std::string> notes;
    for (const auto& frame : frames) {
        raw.push_back(frame.raw);
        kinds.push_back(frame.kind);
        // Notes are taken from acknowledgements alone, which lets a case without them expect an
        // empty list whatever its other frames are.
        if (frame.kind == Kind::Acknowledgement) notes.push_back(frame.ackNote);
    }
    EXPECT_EQ(raw, c.frames);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(notes, c.ackNotes);
    EXPECT_EQ(ledger.unframed(), c.unframed);
    EXPECT_EQ(ledger.acknowledgements(), c.acknowledged);
    // Unparsable frames count as well: LoneEtx expects two, the stray end byte and the keep-alive
    // behind it. A frame still waiting for its end byte does not count.
    EXPECT_EQ(ledger.receivedCount(), c.frames.size());
    EXPECT_EQ(ledger.receivedPdus().size(), c.frames.size());
}

// Frames are cut at the end byte alone, which is why junk before a start byte spoils the frame it
// leads into. TwoFramesAndAHalfInOneFeed gives two frames and leaves nine bytes waiting. In the
// last case three acknowledgements carry id 2: the first takes AAAAAAAA, the second CCCCCCCC, and
// the third finds nothing open and repeats the latest match, so the count is 2. The empty prefix
// leaves the suite name bare, and the lambda makes each case's name its test name, so names must
// be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(, SimLedgerFeed,
    testing::Values(
        FeedCase{"OneWholeFrame", {}, {KeepAlive}, {KeepAlive}, {Kind::Request}, {}, "", 0},
        FeedCase{"SplitAcrossThreeFeeds",
                 {},
                 {KeepAlive.substr(0, 1), KeepAlive.substr(1, 20), KeepAlive.substr(21)},
                 {KeepAlive},
                 {Kind::Request},
                 {},
                 "",
                 0},
        FeedCase{"TwoFramesAndAHalfInOneFeed",
                 {},
                 {KeepAlive + KeepAlive + KeepAlive.substr(0, 9)},
                 {KeepAlive, KeepAlive},
                 {Kind::Request, Kind::Request},
                 {},
                 KeepAlive.substr(0, 9),
                 0},
        FeedCase{"NoFieldsAtAll", {}, {framed("nothing here")}, {framed("nothing here")}, {Kind::Unparsable}, {}, "", 0},
        FeedCase{"BytesBeforeTheStx",
                 {},
                 {"junk" + KeepAlive},
                 {"junk" + KeepAlive},
                 {Kind::Unparsable},
                 {},
                 "",
                 0},
        FeedCase{"LoneEtx", {}, {"\x03" + KeepAlive}, {"\x03", KeepAlive}, {Kind::Unparsable, Kind::Request}, {}, "", 0},
        FeedCase{"AckMatchesTheReport",
                 {Report2},
                 {ack("2", "deliveryreport")},
                 {ack("2", "deliveryreport")},
                 {Kind::Acknowledgement},
                 {"ack of deliveryreport AAAAAAAA"},
                 "",
                 1},
        FeedCase{"AckSplitFromItsReportByAFeed",
                 {Report2},
                 {ack("2", "deliveryreport").substr(0, 15), ack("2", "deliveryreport").substr(15)},
                 {ack("2", "deliveryreport")},
                 {Kind::Acknowledgement},
                 {"ack of deliveryreport AAAAAAAA"},
                 "",
                 1},
        FeedCase{"SecondAckIsARepeat",
                 {Report2},
                 {ack("2", "deliveryreport") + ack("2", "deliveryreport")},
                 {ack("2", "deliveryreport"), ack("2", "deliveryreport")},
                 {Kind::Acknowledgement, Kind::Acknowledgement},
                 {"ack of deliveryreport AAAAAAAA", "repeated ack of deliveryreport AAAAAAAA"},
                 "",
                 1},
        FeedCase{"AckOfAnotherActionMatchesNothing",
                 {Report2},
                 {ack("2", "sendmessage")},
                 {ack("2", "sendmessage")},
                 {Kind::Acknowledgement},
                 {"ack of unknown sendmessage transactionid=2"},
                 "",
                 0},
        FeedCase{"AcksInAnyOrder",
                 {Report2, Report4, Acceptance5},
                 {ack("5", "sendmessage") + ack("4", "deliveryreport") + ack("2", "deliveryreport")},
                 {ack("5", "sendmessage"), ack("4", "deliveryreport"), ack("2", "deliveryreport")},
                 {Kind::Acknowledgement, Kind::Acknowledgement, Kind::Acknowledgement},
                 {"ack of sendmessage AAAAAAAA", "ack of deliveryreport BBBBBBBB", "ack of deliveryreport AAAAAAAA"},
                 "",
                 3},
        FeedCase{"TwoAwaitedWithOneIdAreMatchedOldestFirst",
                 {Report2, framed("transactionid=2&action=deliveryreport&messageid=CCCCCCCC")},
                 {ack("2", "deliveryreport"), ack("2", "deliveryreport"), ack("2", "deliveryreport")},
                 {ack("2", "deliveryreport"), ack("2", "deliveryreport"), ack("2", "deliveryreport")},
                 {Kind::Acknowledgement, Kind::Acknowledgement, Kind::Acknowledgement},
                 {"ack of deliveryreport AAAAAAAA", "ack of deliveryreport CCCCCCCC",
                  "repeated ack of deliveryreport CCCCCCCC"},
                 "",
                 2}),
    [](const testing::TestParamInfo<FeedCase>& info) { return info.param.name; });

// ---- Fields ------------------------------------------------------------------------

struct FieldCase {
    const char* name;
    // The text between the start and end bytes, without them.
    std::string body;
    // The expected fields in the order in which the body has them.
    FieldList fields;
};

void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

class SimLedgerFields : public testing::TestWithParam<FieldCase> {};

// Works on the body alone; no ledger takes part.
TEST_P(SimLedgerFields, SplitAsTheWireHasThem) { EXPECT_EQ(kq::sim::fieldsOf(GetParam().body), GetParam().fields); }

// A piece is split at its first equals sign: password=x=y keeps x=y as its value. An equals sign
// with nothing after it still makes a field with an empty value, while junk and the empty piece
// between two ampersands make none. Percent and plus escapes pass through untouched, so whoever
// needs plain text has to decode the value.
INSTANTIATE_TEST_SUITE_P(, SimLedgerFields,
    testing::Values(FieldCase{"Plain", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
                    FieldCase{"EqualsInAValueStays", "password=x=y&z=", {{"password", "x=y"}, {"z", ""}}},
                    FieldCase{"PieceWithoutEqualsIsNoField", "a=1&junk&&b=2", {{"a", "1"}, {"b", "2"}}},
                    FieldCase{"EmptyBody", "", {}},
                    FieldCase{"EscapesStayEncoded", "t=%20+x", {{"t", "%20+x"}}}),
    [](const testing::TestParamInfo<FieldCase>& info) { return info.param.name; });

// Both ways of looking up must agree on a repeated key. A missing key gives an empty string, so
// valueOf() cannot tell it from a key with an empty value.
TEST(SimLedgerFieldsLookup, TheLaterKeyWins) {
    const auto fields = kq::sim::fieldsOf("action=a&action=b");
    EXPECT_EQ(kq::sim::valueOf(fields, "action"), "b");
    EXPECT_EQ(kq::sim::toMap(fields).at("action"), "b");
    EXPECT_EQ(kq::sim::valueOf(fields, "missing"), "");
}

// ---- Counts and the summary ------------------------------------------------------------

TEST(SimLedgerCounts, OutcomesComeFromWhatTheGatewayWrote) {
    // The gateway writes one acceptance, one rejection, a good report, a failed report, and an
    // inbound SMS together with a keep-alive. The client then acknowledges the inbound SMS and the
    // failed report only, which leaves Report2 open for the summary to list.
    Ledger ledger;
    const auto now = Clock::now();
    ledger.sent(Acceptance5, now);
    ledger.sent(framed("transactionid=7&action=sendmessage&statuscode=1&statusmessage=rejected&messageid=XXXXXXXX"),
                now);
    ledger.sent(Report2, now);
    ledger.sent(framed("transactionid=6&action=deliveryreport&messageid=BBBBBBBB&statuscode=2&statusmessage=failed"),
                now);
    // Two PDUs in one write count as two.
    ledger.sent(framed("transactionid=8&action=messagereceived&originator=1") + KeepAlive, now);
    // Four frames in one feed: a request, two acknowledgements and a frame without fields. The
    // request with id 9 is never answered, so it shows under what was received and changes none of
    // the outcomes.
    ledger.received(framed("transactionid=9&action=sendmessage&recipient=1") + ack("8", "messagereceived") +
                        ack("6", "deliveryreport") + framed("garbage"),
                    now);

    kq::sim::Summary summary;
    // The 3 is the session's number. It only labels the open report in the text expected below.
    ledger.addTo(summary, 3);
    EXPECT_EQ(summary.accepted, 1u);
    EXPECT_EQ(summary.rejected, 1u);
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(summary.reportsSent, 2u);
    EXPECT_EQ(summary.reportsAcknowledged, 1u);
    EXPECT_EQ(summary.inboundSent, 1u);
    EXPECT_EQ(summary.inboundAcknowledged, 1u);
    // Acceptance and rejection both answer a sendmessage, so both count under that action,
    // whatever their status.
    EXPECT_EQ(summary.sentByAction.at("sendmessage"), 2u);
    EXPECT_EQ(summary.sentByAction.at("keepalive"), 1u);
    EXPECT_EQ(summary.receivedByAction.at("sendmessage"), 1u);
    // Acknowledgements have keys of their own with a leading "ack", so they do not swell the count
    // of requests with the same action.
    EXPECT_EQ(summary.receivedByAction.at("ack deliveryreport"), 1u);
    EXPECT_EQ(summary.receivedByAction.at("(unparsable)"), 1u);
    EXPECT_EQ(summary.unacknowledgedReports, std::vector<std::string>{"session 3 message AAAAAAAA"});
    EXPECT_EQ(ledger.countAction("sendmessage"), 1u);
    EXPECT_EQ(ledger.countAction("deliveryreport"), 0u);  // acks are not requests
    // The record holds one entry per write, not per PDU: five writes carried six PDUs. The fifth
    // entry has no fields, as they could belong to either of its frames, yet both frames were
    // counted above.
    EXPECT_EQ(ledger.sentPdus().size(), 5u);
    EXPECT_TRUE(ledger.sentPdus()[4].fields.empty());  // two frames in one write
}

// From the wire alone: an SMS is unanswered from its read to the gateway's
// sendmessage answer, whatever that answer says; a throttled one is neither
// accepted nor rejected.
TEST(SimLedgerCounts, UnansweredSmsAreCountedAtTheirMostAndThrottledOnesApart) {
    Ledger ledger;
    const auto now = Clock::now();
    // Makes a client's SMS; its transaction id is what ties the gateway's answer to it.
    const auto sms = [](int transactionId) {
        return framed("transactionid=" + std::to_string(transactionId) + "&action=sendmessage&recipient=1");
    };
    const auto answer = [](int transactionId, const std::string& status) {
        return framed("transactionid=" + std::to_string(transactionId) + "&action=sendmessage&" + status +
                      "&messageid=XXXXXXXX");
    };
    // Three SMS are open after this feed, as the keep-alive between them does not count. Two
    // answers bring that to one, the SMS with id 9 to two, and the double answer to none, so the
    // peak stays at three.
    ledger.received(sms(1) + sms(3) + KeepAlive + sms(5), now);
    ledger.sent(answer(1, "statuscode=0&statusmessage=message+accepted"), now);
    ledger.sent(answer(3, "statuscode=88&statusmessage=throttled"), now);
    ledger.received(sms(9), now);
    ledger.sent(answer(5, "statuscode=1&statusmessage=rejected") + answer(9, "statuscode=89&statusmessage=throttled"),
                now);
    // Answers to nothing (a script's) leave nothing owed behind them.
    ledger.sent(answer(11, "statuscode=0&statusmessage=message+accepted"), now);
    EXPECT_EQ(ledger.mostUnanswered(), 3u);
    // Four new SMS must give exactly four. Had the answer to the unknown id 11 pushed the number
    // below zero, the peak would still read three here.
    ledger.received(sms(13) + sms(15) + sms(17) + sms(19), now);
    EXPECT_EQ(ledger.mostUnanswered(), 4u);

    kq::sim::Summary summary;
    // The same ledger is added twice, as if two sessions had done the same. Ids 1 and 11 were
    // accepted, 3 and 9 throttled, 5 rejected, so the sums are twice 2, 2 and 1.
    ledger.addTo(summary, 1);
    ledger.addTo(summary, 2);
    EXPECT_EQ(summary.accepted, 4u);
    EXPECT_EQ(summary.throttled, 4u);
    EXPECT_EQ(summary.rejected, 2u);
    EXPECT_EQ(summary.mostUnanswered, 4u);  // the most of one session, not a sum
}

TEST(SimLedgerCounts, WithoutKeepingPdusOnlyOpenAcknowledgementsStay) {
    // Both ledgers get the same input; they differ only in whether they keep the PDUs they have
    // seen.
    Ledger kept(true), counted(false);
    const auto now = Clock::now();
    for (Ledger* ledger : {&kept, &counted}) {
        ledger->sent(Report2, now);
        ledger->sent(Report4, now);
        ledger->received(KeepAlive + ack("2", "deliveryreport"), now);
    }
    EXPECT_EQ(kept.receivedPdus().size(), 2u);
    // The keeping ledger still holds the acknowledged Report2 next to the open Report4. The other
    // one lets an entry go once it is matched, so its memory follows what is open and not the
    // length of the run.
    EXPECT_EQ(kept.awaitedAcks().size(), 2u);
    EXPECT_TRUE(counted.receivedPdus().empty());
    EXPECT_TRUE(counted.sentPdus().empty());
    ASSERT_EQ(counted.awaitedAcks().size(), 1u);
    EXPECT_EQ(counted.awaitedAcks()[0].messageId, "BBBBBBBB");
    // The counters must not depend on the kept PDUs, or long runs without them would report wrong
    // totals.
    for (const Ledger* ledger : {&kept, &counted}) {
        EXPECT_EQ(ledger->receivedCount(), 2u);
        EXPECT_EQ(ledger->countAction("keepalive"), 1u);
        EXPECT_EQ(ledger->acknowledgedReports(), 1u);
        EXPECT_EQ(ledger->unacknowledgedReports(), 1u);
    }
}

TEST(SimLedgerCounts, OpenReportsHandedOnAreNoLongerAwaited) {
    // One report is acknowledged and one is still open, so only the second, BBBBBBBB, may be
    // handed on. After that this ledger no longer owes it.
    Ledger ledger;
    const auto now = Clock::now();
    ledger.sent(Report2, now);
    ledger.sent(framed("transactionid=4&action=deliveryreport&messageid=BBBBBBBB&statuscode=2&statusmessage=failed+now"),
                now);
    ledger.received(ack("2", "deliveryreport"), now);

    const auto open = ledger.handOnOpenReports();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].messageId, "BBBBBBBB");
    EXPECT_EQ(open[0].statusCode, "2");
    // The message was written as failed+now and comes back decoded, unlike the fields from
    // fieldsOf(), which stay as they were on the wire.
    EXPECT_EQ(open[0].statusMessage, "failed now");
    EXPECT_EQ(ledger.unacknowledgedReports(), 0u);
    // Taking the open reports also removes them, so a second call cannot hand the same report on
    // twice.
    EXPECT_TRUE(ledger.handOnOpenReports().empty());
    // A late acknowledgement no longer matches it.
    EXPECT_EQ(ledger.received(ack("4", "deliveryreport"), now)[0].ackNote,
              "ack of unknown deliveryreport transactionid=4");

    kq::sim::Summary summary;
    // A report that was handed on is counted as such and is no longer listed as unacknowledged,
    // since another session has to deliver it now.
    ledger.addTo(summary, 1);
    EXPECT_TRUE(summary.unacknowledgedReports.empty());
    EXPECT_EQ(summary.reportsHandedOn, 1u);
}

TEST(SimLedgerWaits, AWaitEndsWhenTheFeedArrives) {
    // No second thread is needed: a wait whose condition already holds returns true, and one whose
    // condition does not hold runs out after its ten milliseconds.
    Ledger ledger;
    EXPECT_FALSE(ledger.waitForAction("keepalive", 1, std::chrono::milliseconds(10)));
    // Five bytes are no frame yet, so they must not satisfy a wait for a PDU.
    ledger.received(KeepAlive.substr(0, 5), Clock::now());
    EXPECT_FALSE(ledger.waitForPdus(1, std::chrono::milliseconds(10)));
    ledger.received(KeepAlive.substr(5), Clock::now());
    EXPECT_TRUE(ledger.waitForPdus(1, std::chrono::milliseconds(10)));
    EXPECT_TRUE(ledger.waitForAction("keepalive", 1, std::chrono::milliseconds(10)));
    // The keep-alive is a request, so a PDU has arrived but no acknowledgement has.
    EXPECT_FALSE(ledger.waitForAcknowledgements(1, std::chrono::milliseconds(10)));
}

}  // namespace
