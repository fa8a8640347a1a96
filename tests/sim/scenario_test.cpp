// The simulator's scenario switches end to end: the engine in-process, a raw
// client on loopback, and the exact bytes the gateway writes back. Also its
// manners towards clients that skip the login, its log, and the descriptors
// its sessions leave behind.
#include "engine.h"
#include "protocol.h"
#include "support/pdu.h"
#include "support/raw_client.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace protocol = kq::protocol;
using kq::sim::Engine;
using kq::sim::Options;
using kq::sim::percentDecode;
using kq::test::RawClient;
using namespace std::chrono_literals;

namespace {

// Upper bound for things that should happen. Those waits end as soon as the event comes, so a
// generous value costs a passing test nothing, while a wait for Quiet is spent in full whenever
// nothing arrives.
constexpr auto Deadline = 5s;
// Long enough for loopback to deliver anything that was going to come.
constexpr auto Quiet = 300ms;
// start() gives the engine this password only when a test lists no accounts, and login() sends it
// by default, so tests with their own accounts must pass user and password themselves.
constexpr char Password[] = "Sekr3t";

using kq::test::bodyOf;
using kq::test::field;

using kq::test::ackOf;
using kq::test::submission;

// The count also takes in the entries "." and ".." and the descriptor that opendir itself holds.
// These are the same at each call, so only the difference between two counts means anything.
std::size_t openDescriptors() {
    std::size_t count = 0;
    // This relies on Linux's /proc. If the directory can't be opened, the pointer is null and the
    // result is 0.
    DIR* fds = ::opendir("/proc/self/fd");
    while (fds && ::readdir(fds)) ++count;
    // Closed again so that counting leaves no descriptor of its own to show up in the next count.
    if (fds) ::closedir(fds);
    return count;
}

// Fixture with one engine inside the test process. A test fills in Options and calls start(), then
// connect(), which needs the engine's port, then login(). From there it talks to the gateway
// through the raw client and checks the engine's own records through sessions, summary() and the
// collected log.
class SimScenario : public testing::Test {
protected:
    // Takes Options by value because it changes them, so a test can still read its own copy
    // afterwards. It returns void because ASSERT_TRUE can only be used in such a function.
    void start(Options options) {
        if (options.accounts.empty()) options.password = Password;
        // The callback holds this, so the fixture's log members must outlive the engine. The lock
        // allows lines to be added while the test's thread is reading them.
        options.log = [this](const std::string& line) {
            std::lock_guard lock(logLock);
            logLines.push_back(line);
        };
        // emplace destroys an engine left from an earlier start() before building the new one.
        engine.emplace(std::move(options));
        ASSERT_TRUE(engine->start()) << engine->lastError();
    }

    // Uses EXPECT where start() uses ASSERT, since a function that returns a value can't contain
    // ASSERT. The client is on the heap so that tests can keep several, or end a connection by
    // letting one go out of scope.
    std::unique_ptr<RawClient> connect() {
        auto client = std::make_unique<RawClient>(engine->port());
        EXPECT_TRUE(client->ok());
        return client;
    }

    // The version and login exchange; returns the login reply's status message.
    std::string login(RawClient& client, const std::string& user = "admin", const std::string& password = Password) {
        // The version reply has to be read here, or the next readPdu() would return it in place of
        // the login reply. Transactions 1 and 3 are used up by this, which is why the tests number
        // their SMS from 5 in steps of two; the gateway's first own request is expected as 2.
        client.send(protocol::versionRequest(1));
        client.readPdu();
        client.send(protocol::loginRequest(3, user, password));
        // The field comes back as it stands on the wire, with a blank still written as a plus:
        // callers compare with "active+account".
        return field(client.readPdu(), "statusmessage");
    }

    // Returns a copy made under the lock, so callers can go through the lines at leisure while the
    // engine adds more.
    std::vector<std::string> log() {
        std::lock_guard lock(logLock);
        return logLines;
    }

    // Looks for the text anywhere in a line and does not wait for it. A test must first wait for
    // something that comes after the line was written, such as waitClosed() for what a session
    // logs at its end.
    bool logged(const std::string& text) {
        for (const auto& line : log())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // Guards logLines, which the engine's log callback fills while a test may be reading them.
    std::mutex logLock;
    std::vector<std::string> logLines;
    // Declared last so that it is destroyed first: members go in reverse order, and the log
    // callback still uses logLock and logLines for as long as the engine lives.
    std::optional<Engine> engine;
};

// ---- Outcomes of an SMS ---------------------------------------------------------

TEST_F(SimScenario, RejectPrefixRefusesTheSmsAndSendsNoReport) {
    Options options;
    options.rejectPrefix = "+99";
    options.reportDelayMs = 20;
    start(options);
    auto client = connect();
    ASSERT_EQ(login(*client), "active+account");

    // Both SMS go out in one write, so the answers also show that a refusal doesn't disturb the
    // SMS behind it. The only report belongs to the second one and carries 2, the first
    // transaction of the gateway's own.
    client->send(submission(5, "AAAAAAAA", "+9912") + submission(7, "BBBBBBBB", "+4912"));
    EXPECT_EQ(bodyOf(client->readPdu()),
              "transactionid=5&action=sendmessage&statuscode=1&statusmessage=rejected&messageid=AAAAAAAA");
    EXPECT_EQ(bodyOf(client->readPdu()),
              "transactionid=7&action=sendmessage&statuscode=0&statusmessage=message+accepted&messageid=BBBBBBBB");
    EXPECT_EQ(bodyOf(client->readPdu()),
              "transactionid=2&action=deliveryreport&messageid=BBBBBBBB&statuscode=0&statusmessage=delivered");
    // An empty result means that nothing came within the time given. Here it proves there is no
    // late report for the refused SMS.
    EXPECT_EQ(client->readPdu(Quiet), "");

    const auto summary = engine->summary();
    EXPECT_EQ(summary.accepted, 1u);
    EXPECT_EQ(summary.rejected, 1u);
    EXPECT_EQ(summary.reportsSent, 1u);
}

// The deferred recipient is throttled each time it comes, and uses none of
// the account's rate: the two after it still fit in a rate of two.
TEST_F(SimScenario, DeferPrefixThrottlesEveryWriteOfItsRecipientAndUsesNoneOfTheRate) {
    Options options;
    options.deferPrefix = "+77";
    options.maxRate = 2;
    // Differs from the 88 that the tests without this option expect, so the answers show that the
    // option is used.
    options.throttleCode = "89";
    // A negative delay turns reports off, which leaves only answers to SMS on the connection and
    // lets the test read them one after another.
    options.reportDelayMs = -1;
    start(options);
    auto client = connect();
    login(*client);

    client->send(submission(5, "AAAAAAAA", "+7712") + submission(7, "AAAAAAAA", "+7712") +
                 submission(9, "BBBBBBBB", "+4912") + submission(11, "CCCCCCCC", "+4913"));
    for (const int transaction : {5, 7})
        EXPECT_EQ(bodyOf(client->readPdu()),
                  "transactionid=" + std::to_string(transaction) +
                      "&action=sendmessage&statuscode=89&statusmessage=throttled&messageid=AAAAAAAA");
    EXPECT_EQ(field(client->readPdu(), "statuscode"), "0");
    EXPECT_EQ(field(client->readPdu(), "statuscode"), "0");
    EXPECT_EQ(client->readPdu(Quiet), "");

    const auto summary = engine->summary();
    EXPECT_EQ(summary.accepted, 2u);
    EXPECT_EQ(summary.throttled, 2u);
    EXPECT_EQ(summary.rejected, 0u);
}

// The failure shows only in the report. The SMS itself is accepted with status 0, and status 2
// follows under the gateway's own transaction.
TEST_F(SimScenario, FailPrefixAcceptsAndReportsAFailure) {
    Options options;
    options.failPrefix = "+44";
    options.reportDelayMs = 0;
    start(options);
    auto client = connect();
    login(*client);

    client->send(submission(5, "AAAAAAAA", "+4477"));
    EXPECT_EQ(field(client->readPdu(), "statuscode"), "0");
    EXPECT_EQ(bodyOf(client->readPdu()),
              "transactionid=2&action=deliveryreport&messageid=AAAAAAAA&statuscode=2&statusmessage=failed");
    EXPECT_EQ(engine->summary().failed, 1u);
}

TEST_F(SimScenario, DuplicateReportsComeTwiceWithTwoTransactionIds) {
    Options options;
    options.duplicateReports = true;
    options.reportDelayMs = 0;
    start(options);
    auto client = connect();
    login(*client);

    client->send(submission(5, "AAAAAAAA"));
    client->readPdu();  // the acceptance
    const std::string first = client->readPdu();
    const std::string second = client->readPdu();
    EXPECT_EQ(field(first, "messageid"), "AAAAAAAA");
    EXPECT_EQ(field(second, "messageid"), "AAAAAAAA");
    EXPECT_EQ(field(second, "action"), "deliveryreport");
    // An acknowledgement names its report by transaction, so two reports of one SMS need different
    // ids for both to be counted as acknowledged below.
    EXPECT_NE(field(first, "transactionid"), field(second, "transactionid"));

    client->send(ackOf(first) + ackOf(second));
    // Sessions are numbered from 0 in the order they connect, so this is the test's only client.
    const auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session->waitForAcknowledgements(2, Deadline));
    EXPECT_EQ(session->acknowledgedReports(), 2u);
}

TEST_F(SimScenario, AcceptDelayHoldsTheAcceptanceButNotOtherReplies) {
    Options options;
    options.acceptDelayMs = 300;
    options.reportDelayMs = -1;
    start(options);
    auto client = connect();
    login(*client);

    // Taken before the write, so the time measured covers the whole delay and the lower bound
    // holds however slow the machine is.
    const auto sent = std::chrono::steady_clock::now();
    // The keep-alive is written after the SMS yet must be answered first. A gateway that simply
    // slept before accepting would send the answers the other way round.
    client->send(submission(5, "AAAAAAAA") + protocol::keepAliveRequest(7));
    EXPECT_EQ(field(client->readPdu(), "action"), "keepalive");
    const std::string acceptance = client->readPdu();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    EXPECT_EQ(field(acceptance, "messageid"), "AAAAAAAA");
    EXPECT_EQ(client->readPdu(Quiet), "");  // no report with a negative delay
}

// ---- The account's rate and the session's window ------------------------------------

std::string messageIdOf(int number) {
    // Pads to eight characters, the length of the ids written out by hand: 12 becomes "M0000012".
    // The number must not be negative or have more than seven digits, as the padding length is
    // unsigned and would wrap round.
    std::string id = std::to_string(number);
    return "M" + std::string(7 - id.size(), '0') + id;
}

// The times of the gateway's answers to SMS that say `status`.
std::vector<kq::sim::Clock::time_point> answerTimes(const kq::sim::Session& session, const std::string& status) {
    // Reads the gateway's own record of what it sent, in that order, so the times are free of any
    // delay in the client's reading. The count() check skips PDUs without an action, on which at()
    // would throw.
    std::vector<kq::sim::Clock::time_point> times;
    for (const auto& pdu : session.sent())
        if (pdu.fields.count("action") && pdu.fields.at("action") == "sendmessage" &&
            pdu.fields.at("statuscode") == status)
            times.push_back(pdu.time);
    return times;
}

// An SMS counts against the rate when it is taken in, a moment before its
// acceptance is recorded; a machine busy elsewhere may stretch that moment.
constexpr auto RateSlack = 100ms;

// One run of SimRate: count SMS written spacing apart to an account allowed maxRate a second, and
// whether some of them must be throttled.
struct RateCase {
    const char* name;
    int maxRate;
    std::chrono::milliseconds spacing;
    int count;
    bool throttles;
};

// googletest finds this by its name and argument types and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class SimRate : public SimScenario, public testing::WithParamInterface<RateCase> {};

// Writes all the SMS first, then sorts the replies into acceptances, throttles and reports, and
// checks them three ways: by what the client read, by the times in the session's record and by the
// engine's summary.
TEST_P(SimRate, AcceptsAtMostTheRateInAnySecondAndThrottlesTheRest) {
    const RateCase& c = GetParam();
    Options options;
    options.maxRate = c.maxRate;
    options.reportDelayMs = 0;
    start(options);
    auto client = connect();
    login(*client);
    for (int i = 0; i < c.count; ++i) {
        if (i > 0) std::this_thread::sleep_for(c.spacing);
        client->send(submission(5 + 2 * i, messageIdOf(i)));
    }

    std::set<std::string> accepted, reported;
    std::size_t throttled = 0;
    // Answers and reports arrive mixed. The loop ends only when each SMS has its answer and there
    // are as many reports as acceptances, so a report that comes after the last answer is still
    // waited for.
    for (int answers = 0; answers < c.count || reported.size() < accepted.size();) {
        const std::string pdu = client->readPdu();
        // An empty PDU means that the wait ran out. Without this stop the loop would go on for
        // ever when a reply is missing.
        ASSERT_FALSE(pdu.empty()) << answers << " answers, " << reported.size() << " reports";
        const std::string messageId = field(pdu, "messageid");
        if (field(pdu, "action") == "deliveryreport") {
            reported.insert(messageId);
            continue;
        }
        ++answers;
        if (field(pdu, "statuscode") == "0") {
            accepted.insert(messageId);
            continue;
        }
        ++throttled;
        EXPECT_EQ(bodyOf(pdu), "transactionid=" + field(pdu, "transactionid") +
                                   "&action=sendmessage&statuscode=88&statusmessage=throttled&messageid=" + messageId);
    }
    EXPECT_EQ(client->readPdu(Quiet), "");  // no report for a throttled one
    EXPECT_EQ(reported, accepted);

    const auto times = answerTimes(*engine->waitForSession(0, Deadline), "0");
    ASSERT_EQ(times.size(), accepted.size());
    const auto perSecond = static_cast<std::size_t>(c.maxRate);
    // Any acceptance and the one maxRate places later must lie about a second apart. With a rate
    // of 5 that is 0 and 5, then 1 and 6, at least 900 ms each after the slack. Adding to i rather
    // than subtracting from size() keeps the unsigned sum right when there are fewer acceptances
    // than the rate.
    for (std::size_t i = 0; i + perSecond < times.size(); ++i)
        EXPECT_GE(times[i + perSecond] - times[i], 1000ms - RateSlack) << "acceptances " << i << " to " << i + perSecond;
    // In the fast case the 59 pauses of 40 ms make at least 2360 ms of sending, so with a rate of
    // 5 at least 10 must get through. This lower bound catches a limiter that counts refused SMS
    // and so starves a steady sender.
    if (c.throttles) {
        EXPECT_GT(throttled, 0u);
        // Sent for more than two seconds: a second's worth in each of them.
        EXPECT_GE(accepted.size(), 2 * perSecond);
    } else {
        EXPECT_EQ(throttled, 0u);
    }
    const auto summary = engine->summary();
    EXPECT_EQ(summary.accepted, accepted.size());
    EXPECT_EQ(summary.throttled, throttled);
    EXPECT_EQ(summary.rejected, 0u);
}

// 40 ms apart is 25 a second against a rate of 5. 700 ms apart puts at most two in any second,
// which a rate of 2 allows. The empty first argument leaves the test names without a prefix.
INSTANTIATE_TEST_SUITE_P(, SimRate,
    testing::Values(RateCase{"FasterThanTheRate", 5, 40ms, 60, true},
                    RateCase{"SlowerThanTheRate", 2, 700ms, 5, false}),
    [](const testing::TestParamInfo<RateCase>& info) { return info.param.name; });

TEST_F(SimScenario, MaxRateIsTheAccountsOverAllItsSessions) {
    Options options;
    options.accounts = {{"alice", "a1"}, {"bob", "b2"}};
    options.maxRate = 3;
    options.throttleCode = "89";
    options.reportDelayMs = -1;
    options.threads = 2;  // the two sessions of alice on two loops
    start(options);
    auto first = connect();
    auto second = connect();
    auto other = connect();
    ASSERT_EQ(login(*first, "alice", "a1"), "active+account");
    ASSERT_EQ(login(*second, "alice", "a1"), "active+account");
    ASSERT_EQ(login(*other, "bob", "b2"), "active+account");

    // alice's rate of 3 is used up by two SMS here and one on her second session, so DDDDDDDD is
    // the fourth and is throttled. Reading these answers before the second session writes fixes
    // the order in which SMS on different loops are counted.
    first->send(submission(5, "AAAAAAAA") + submission(7, "BBBBBBBB"));
    EXPECT_EQ(field(first->readPdu(), "statuscode"), "0");
    EXPECT_EQ(field(first->readPdu(), "statuscode"), "0");
    second->send(submission(5, "CCCCCCCC") + submission(7, "DDDDDDDD"));
    EXPECT_EQ(field(second->readPdu(), "statuscode"), "0");
    EXPECT_EQ(bodyOf(second->readPdu()),
              "transactionid=7&action=sendmessage&statuscode=89&statusmessage=throttled&messageid=DDDDDDDD");
    // bob's SMS is accepted although alice has just run out, so the count belongs to the account
    // and not to the engine as a whole.
    other->send(submission(5, "EEEEEEEE"));
    EXPECT_EQ(field(other->readPdu(), "statuscode"), "0");
    EXPECT_EQ(engine->summary().throttled, 1u);
}

// Five SMS written at once meet a window of two: the answers come in order,
// each no sooner than the delay after the one two before it, and the session
// keeps the most it had unanswered, five; a client that keeps to the window
// shows two.
TEST_F(SimScenario, WindowAnswersAFewAtATimeInOrder) {
    constexpr int Count = 5;
    for (const bool keepsToWindow : {false, true}) {
        SCOPED_TRACE(keepsToWindow ? "keeps to the window" : "writes all at once");
        Options options;
        options.window = 2;
        options.acceptDelayMs = 300;
        options.reportDelayMs = -1;
        start(options);
        auto client = connect();
        login(*client);
        // Keeping to the window means starting with two SMS and adding one for each answer read,
        // so no more than two are ever open. Otherwise all five go out in the first write.
        int written = keepsToWindow ? options.window : Count;
        std::string bytes;
        for (int i = 0; i < written; ++i) bytes += submission(5 + 2 * i, messageIdOf(i));
        client->send(bytes);

        std::vector<std::string> order;
        for (int i = 0; i < Count; ++i) {
            const std::string answer = client->readPdu();
            ASSERT_EQ(field(answer, "statuscode"), "0") << answer;
            order.push_back(field(answer, "transactionid"));
            if (written < Count) {
                client->send(submission(5 + 2 * written, messageIdOf(written)));
                ++written;
            }
        }
        EXPECT_EQ(order, (std::vector<std::string>{"5", "7", "9", "11", "13"}));

        const auto session = engine->waitForSession(0, Deadline);
        const auto times = answerTimes(*session, "0");
        ASSERT_EQ(times.size(), static_cast<std::size_t>(Count));
        // With a window of 2 and 300 ms, answers fall due at about 300, 300, 600, 600 and 900 ms.
        // Neighbours may share a moment, so each is compared with the one two places on.
        for (std::size_t i = 0; i + 2 < times.size(); ++i) EXPECT_GE(times[i + 2] - times[i], 300ms) << i;
        const std::size_t most = keepsToWindow ? 2 : Count;
        EXPECT_EQ(session->mostUnanswered(), most);
        // The line with the most unanswered is looked for only after the session has ended, so the
        // client has to close and the test has to wait for that first.
        client->close();
        ASSERT_TRUE(session->waitClosed(Deadline));
        EXPECT_TRUE(logged("-- most unanswered " + std::to_string(most) + " (window 2)"));
        EXPECT_EQ(engine->summary().mostUnanswered, most);
        // The engine goes before the lines are cleared, so that no late line of this round can
        // satisfy the search in the next one.
        engine.reset();
        std::lock_guard lock(logLock);
        logLines.clear();
    }
}

// An answer that needs no delay (a rejection) lets the next SMS in at once;
// a throttled one is answered where its acceptance would be. All in order.
TEST_F(SimScenario, WindowLetsInPastRejectionsAndThrottles) {
    // With one place and 100 ms, the first SMS is accepted at about 100 ms, the two rejections
    // follow at once, and the throttles come at about 200 and 300 ms. Both are still within a
    // second of the first SMS, which has used up the rate of 1.
    Options options;
    options.window = 1;
    options.acceptDelayMs = 100;
    options.maxRate = 1;
    options.rejectPrefix = "+99";
    options.reportDelayMs = -1;
    start(options);
    auto client = connect();
    login(*client);
    client->send(submission(5, "AAAAAAAA") + submission(7, "BBBBBBBB", "+9901") + submission(9, "CCCCCCCC", "+9902") +
                 submission(11, "DDDDDDDD") + submission(13, "EEEEEEEE"));
    EXPECT_EQ(bodyOf(client->readPdu()),
              "transactionid=5&action=sendmessage&statuscode=0&statusmessage=message+accepted&messageid=AAAAAAAA");
    EXPECT_EQ(bodyOf(client->readPdu()),
              "transactionid=7&action=sendmessage&statuscode=1&statusmessage=rejected&messageid=BBBBBBBB");
    EXPECT_EQ(bodyOf(client->readPdu()),
              "transactionid=9&action=sendmessage&statuscode=1&statusmessage=rejected&messageid=CCCCCCCC");
    EXPECT_EQ(bodyOf(client->readPdu()),
              "transactionid=11&action=sendmessage&statuscode=88&statusmessage=throttled&messageid=DDDDDDDD");
    EXPECT_EQ(bodyOf(client->readPdu()),
              "transactionid=13&action=sendmessage&statuscode=88&statusmessage=throttled&messageid=EEEEEEEE");

    const auto session = engine->waitForSession(0, Deadline);
    const auto accepted = answerTimes(*session, "0");
    const auto throttled = answerTimes(*session, "88");
    ASSERT_EQ(accepted.size(), 1u);
    ASSERT_EQ(throttled.size(), 2u);
    // The rejections between these two answers add no delay of their own, and each throttle holds
    // the window's only place for the full 100 ms.
    EXPECT_GE(throttled[0] - accepted[0], 100ms);
    EXPECT_GE(throttled[1] - throttled[0], 100ms);
    // All five are read while the first still waits for its delay, so SMS held back by the window
    // count as unanswered too.
    EXPECT_EQ(session->mostUnanswered(), 5u);
    const auto summary = engine->summary();
    EXPECT_EQ(summary.accepted, 1u);
    EXPECT_EQ(summary.rejected, 2u);
    EXPECT_EQ(summary.throttled, 2u);
}

// Two of the four SMS are accepted, one at a time, and the second acceptance triggers the drop.
// The two still waiting must then be neither answered nor counted as accepted.
TEST_F(SimScenario, DropAfterWithAWindowLeavesTheWaitingUnanswered) {
    Options options;
    options.window = 1;
    options.acceptDelayMs = 100;
    options.dropAfter = 2;
    options.reportDelayMs = -1;
    start(options);
    auto client = connect();
    login(*client);
    client->send(submission(5, "AAAAAAAA") + submission(7, "BBBBBBBB") + submission(9, "CCCCCCCC") +
                 submission(11, "DDDDDDDD"));
    EXPECT_EQ(field(client->readPdu(), "transactionid"), "5");
    EXPECT_EQ(field(client->readPdu(), "transactionid"), "7");
    EXPECT_TRUE(client->waitPeerClosed());
    EXPECT_EQ(client->pending, "");
    // Long enough for the third to be answered, were it let in.
    std::this_thread::sleep_for(Quiet);
    const auto session = engine->waitForSession(0, Deadline);
    // The gateway has ended only its side of the connection. The session stays open until the
    // client closes, so this must come before waitClosed().
    client->close();
    ASSERT_TRUE(session->waitClosed(Deadline));
    EXPECT_EQ(session->endReason(), "dropped after 2 accepted SMS");
    // The peak was reached at the start, when all four were in and none was answered. The drop
    // doesn't lower it.
    EXPECT_EQ(session->mostUnanswered(), 4u);
    EXPECT_EQ(engine->summary().accepted, 2u);
}

// A client far past its window backs up: the gateway stops reading while
// hundreds wait, and still answers every one, in order.
TEST_F(SimScenario, WindowStopsReadingAClientFarPastItAndAnswersAll) {
    Options options;
    options.window = 2;
    options.acceptDelayMs = 1;
    options.reportDelayMs = -1;
    options.logPdus = false;
    start(options);
    auto client = connect();
    login(*client);
    // Enough SMS that reading on without a stop would show: the peak has to stay below 1125, three
    // quarters of them.
    constexpr int Count = 1500;
    std::string bytes;
    for (int i = 0; i < Count; ++i) bytes += submission(5 + 2 * i, messageIdOf(i));
    client->send(bytes);
    for (int i = 0; i < Count; ++i) {
        const std::string answer = client->readPdu();
        // Transactions run from 5 to 3003. Comparing each with its expected value finds a lost,
        // doubled or reordered answer at the place where it happens.
        ASSERT_EQ(field(answer, "transactionid"), std::to_string(5 + 2 * i)) << answer;
    }
    // Read all at once it would have held nearly every one.
    EXPECT_LT(engine->waitForSession(0, Deadline)->mostUnanswered(), static_cast<std::size_t>(Count) * 3 / 4);
}

// ---- Sessions the gateway ends or silences -----------------------------------------

TEST_F(SimScenario, DropAfterClosesCleanlyOnceTheNthAcceptanceIsOutAndCountsAgainPerSession) {
    Options options;
    options.dropAfter = 2;
    options.reportDelayMs = -1;
    start(options);

    // Two sessions on the same engine, with round also serving as the session's number. A count
    // kept across sessions would drop the second one too early.
    for (std::size_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto client = connect();
        login(*client);
        client->send(submission(5, "AAAAAAAA") + submission(7, "BBBBBBBB") + submission(9, "CCCCCCCC"));
        EXPECT_EQ(field(client->readPdu(), "transactionid"), "5");
        const std::string last = client->readPdu();
        EXPECT_EQ(field(last, "transactionid"), "7");
        // Written after the gateway stopped writing: read and dropped, no reset.
        client->send(ackOf(last));
        EXPECT_TRUE(client->waitPeerClosed());
        // Had the gateway closed its socket outright, the acknowledgement sent above could have
        // met a reset, which may also destroy answers the client hasn't read yet.
        EXPECT_EQ(client->closeError, 0) << "a reset instead of an end of stream";
        EXPECT_EQ(client->pending, "");  // the third SMS got no answer

        const auto session = engine->waitForSession(round, Deadline);
        ASSERT_TRUE(session);
        EXPECT_FALSE(session->closed());  // still draining the client
        client->close();
        ASSERT_TRUE(session->waitClosed(Deadline));
        EXPECT_EQ(session->endReason(), "dropped after 2 accepted SMS");
        EXPECT_TRUE(session->wasDropped());
        // All three were read though only two were answered, so the session's record holds more
        // than was accepted.
        EXPECT_EQ(session->countAction("sendmessage"), 3u);
    }
    const auto summary = engine->summary();
    EXPECT_EQ(summary.sessionsDropped, 2u);
    EXPECT_EQ(summary.accepted, 4u);
}

TEST_F(SimScenario, MuteAfterStopsAnsweringAndKeepsTheConnection) {
    Options options;
    options.muteAfter = 1;
    // The report is due at once, so the silence below can't be put down to a report that was
    // merely late.
    options.reportDelayMs = 0;
    start(options);
    auto client = connect();
    login(*client);

    client->send(submission(5, "AAAAAAAA"));
    EXPECT_EQ(field(client->readPdu(), "action"), "sendmessage");
    client->send(protocol::keepAliveRequest(7));
    EXPECT_EQ(client->readPdu(Quiet), "");  // neither the keep-alive's answer nor the report
    // A mute differs from a drop in that the connection stays open: no end of stream arrives, and
    // only the client's own close ends the session.
    EXPECT_FALSE(client->waitPeerClosed(100ms));

    const auto session = engine->waitForSession(0, Deadline);
    EXPECT_TRUE(session->wasMuted());
    EXPECT_FALSE(session->closed());
    EXPECT_EQ(session->countAction("keepalive"), 0u);  // never read
    client->close();
    ASSERT_TRUE(session->waitClosed(Deadline));
    EXPECT_NE(session->endReason().find("muted after 1 accepted SMS"), std::string::npos) << session->endReason();
    EXPECT_EQ(engine->summary().sessionsMuted, 1u);
}

TEST_F(SimScenario, ReportsOfADroppedSessionComeOnTheAccountsNextSession) {
    Options options;
    options.dropAfter = 1;
    // The delay leaves time for the drop to happen before the report is due, so the report has to
    // find its way to a session that did not take in the SMS.
    options.reportDelayMs = 200;
    start(options);
    {
        auto first = connect();
        login(*first);
        first->send(submission(5, "AAAAAAAA"));
        first->send(ackOf(first->readPdu()));
        EXPECT_TRUE(first->waitPeerClosed());
    }
    auto second = connect();
    login(*second);
    const std::string report = second->readPdu();
    EXPECT_EQ(field(report, "action"), "deliveryreport");
    EXPECT_EQ(field(report, "messageid"), "AAAAAAAA");
    second->send(ackOf(report));
    // Session 1 is the second client. Waiting for the acknowledgement to arrive there is needed
    // before the summary can show that nothing is left open.
    ASSERT_TRUE(engine->waitForSession(1, Deadline)->waitForAcknowledgements(1, Deadline));
    EXPECT_TRUE(engine->summary().unacknowledgedReports.empty());
}

TEST_F(SimScenario, ReportsSentButNotAcknowledgedBeforeAMuteAreSentAgainLater) {
    Options options;
    // The first SMS gets its report before the mute, the second acceptance brings the mute on. So
    // one report has been sent but not acknowledged, and the other never went out on this session.
    options.muteAfter = 2;
    options.reportDelayMs = 0;
    start(options);
    auto first = connect();
    login(*first);
    first->send(submission(5, "AAAAAAAA"));
    first->readPdu();
    EXPECT_EQ(field(first->readPdu(), "messageid"), "AAAAAAAA");  // its report, left unacknowledged
    first->send(submission(7, "BBBBBBBB"));
    first->readPdu();  // the second acceptance: the session is muted now

    // Another account's session gets none of them.
    auto stranger = connect();
    login(*stranger, "someone", "else");
    auto second = connect();
    ASSERT_EQ(login(*second), "active+account");
    std::set<std::string> reported;
    for (int i = 0; i < 2; ++i) {
        const std::string report = second->readPdu();
        reported.insert(field(report, "messageid"));
        second->send(ackOf(report));
    }
    // Compared as a set because the order in which the two reports arrive is left open.
    EXPECT_EQ(reported, (std::set<std::string>{"AAAAAAAA", "BBBBBBBB"}));
    EXPECT_EQ(second->readPdu(Quiet), "");
    // 10 ms is enough, as the wait for Quiet just before gave any stray report time to arrive here
    // too.
    EXPECT_EQ(stranger->readPdu(10ms), "");

    // The stranger connected before the second client, which makes this one session 2.
    ASSERT_TRUE(engine->waitForSession(2, Deadline)->waitForAcknowledgements(2, Deadline));
    const auto summary = engine->summary();
    EXPECT_TRUE(summary.unacknowledgedReports.empty());
    EXPECT_EQ(summary.reportsHandedOn, 1u);
}

// A client that goes away on its own (killed, say) leaves its reports with
// the account only when asked to; by default they go with the session.
TEST_F(SimScenario, KeepReportsHandsOnTheReportsOfASessionItsClientEnded) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        Options options;
        options.keepReports = keep;
        options.reportDelayMs = 200;
        start(options);
        {
            auto first = connect();
            login(*first);
            first->send(submission(5, "AAAAAAAA"));
            first->send(ackOf(first->readPdu()));
        }  // closed before the report is due
        // The gateway must have noticed the close before the next login. Otherwise the first
        // session could still be alive when the second one arrives.
        ASSERT_TRUE(engine->waitForSession(0, Deadline)->waitClosed(Deadline));
        auto second = connect();
        ASSERT_EQ(login(*second), "active+account");
        // Quiet is longer than the 200 ms report delay, so when reports are not kept an empty
        // result means that there is none, not that it is still to come.
        const std::string report = second->readPdu(keep ? Deadline : Quiet);
        if (keep) {
            EXPECT_EQ(field(report, "action"), "deliveryreport");
            EXPECT_EQ(field(report, "messageid"), "AAAAAAAA");
            second->send(ackOf(report));
            ASSERT_TRUE(engine->waitForSession(1, Deadline)->waitForAcknowledgements(1, Deadline));
        } else {
            EXPECT_EQ(report, "");
        }
        // Each round needs its own engine, for the other setting and so that sessions are numbered
        // from 0 again.
        engine.reset();
    }
}

// ---- Logins -------------------------------------------------------------------------

TEST_F(SimScenario, RefuseLoginsRefusesTheFirstOnesOverAllSessions) {
    Options options;
    options.refuseLogins = 2;
    start(options);
    std::vector<std::string> answers;
    // Each client goes out of scope at the end of its turn, so the four logins come on four
    // sessions. A count kept per session would refuse them all.
    for (int i = 0; i < 4; ++i) {
        auto client = connect();
        answers.push_back(login(*client));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"invalid+login", "invalid+login", "active+account", "active+account"}));
}

struct AccountCase {
    const char* name;
    const char* user;
    const char* password;
    bool accepted;
};

void PrintTo(const AccountCase& c, std::ostream* out) { *out << c.name; }

// Runs the login of SimScenario with one user and password at a time, against an engine that has
// two accounts.
class SimAccounts : public SimScenario, public testing::WithParamInterface<AccountCase> {};

TEST_P(SimAccounts, EachUserLogsInWithItsOwnPassword) {
    Options options;
    // bob's password holds an equals sign and a blank, which have a meaning of their own in the
    // key=value fields of a PDU, so it matches only if it is encoded and decoded properly.
    options.accounts = {{"alice", "a1"}, {"bob", "b=2 x"}};
    start(options);
    auto client = connect();
    EXPECT_EQ(login(*client, GetParam().user, GetParam().password),
              GetParam().accepted ? "active+account" : "invalid+login");
}

// The last case logs in as start() would otherwise allow. With accounts listed, that single user
// no longer exists and its login is refused.
INSTANTIATE_TEST_SUITE_P(, SimAccounts,
                         testing::Values(AccountCase{"Alice", "alice", "a1", true},
                                         AccountCase{"BobWithEqualsAndBlank", "bob", "b=2 x", true},
                                         AccountCase{"AnothersPassword", "bob", "a1", false},
                                         AccountCase{"UnknownUser", "carol", "a1", false},
                                         AccountCase{"TheSingleAccountIsReplaced", "admin", Password, false}),
                         [](const testing::TestParamInfo<AccountCase>& info) { return info.param.name; });

TEST_F(SimScenario, RequestsBeforeLoginGetAnErrorAndNothingIsAccepted) {
    Options options;
    options.reportDelayMs = 0;
    start(options);
    auto client = connect();
    // Only the version exchange is done by hand, since login() would log the session in. The
    // refusals below have the status message "not logged in" and, for the SMS, still give its
    // message id.
    client->send(protocol::versionRequest(1));
    client->readPdu();
    client->send(submission(5, "AAAAAAAA") + protocol::keepAliveRequest(7));
    EXPECT_EQ(bodyOf(client->readPdu()),
              "transactionid=5&action=sendmessage&statuscode=1&statusmessage=not+logged+in&messageid=AAAAAAAA");
    EXPECT_EQ(bodyOf(client->readPdu()), "transactionid=7&action=keepalive&statuscode=1&statusmessage=not+logged+in");
    EXPECT_EQ(client->readPdu(Quiet), "");  // no report

    EXPECT_EQ(engine->summary().accepted, 0u);
    EXPECT_TRUE(logged("sendmessage before login, refused"));
}

// ---- Inbound SMS ----------------------------------------------------------------------

TEST_F(SimScenario, InboundEveryMsSendsFreshInboundSmsToLoggedInSessionsOnly) {
    Options options;
    options.inboundEveryMs = 40;
    start(options);
    // This session stops after the version exchange and stays open, to show that inbound SMS pass
    // it by. It is session 0, the logged-in client session 1.
    auto idle = connect();
    idle->send(protocol::versionRequest(1));
    idle->readPdu();
    auto client = connect();
    login(*client);

    std::set<std::string> messageIds, transactionIds;
    for (int i = 0; i < 2; ++i) {
        const std::string inbound = client->readPdu();
        ASSERT_EQ(field(inbound, "action"), "messagereceived") << inbound;
        EXPECT_EQ(percentDecode(field(inbound, "originator")), "+4912345");
        EXPECT_EQ(percentDecode(field(inbound, "recipient")), "admin");
        EXPECT_EQ(percentDecode(field(inbound, "messagetype")), "SMS:TEXT");
        EXPECT_EQ(percentDecode(field(inbound, "messagedata")), "Hallo J\xC3\xBCrgen & Co");
        // The raw field is checked as well as the decoded one: a blank, an ampersand or a plain
        // UTF-8 byte must not appear on the wire, though the text contains all three.
        EXPECT_EQ(field(inbound, "messagedata").find_first_of(" &\xC3"), std::string::npos);
        EXPECT_EQ(field(inbound, "messageid").size(), 8u);
        messageIds.insert(field(inbound, "messageid"));
        transactionIds.insert(field(inbound, "transactionid"));
        client->send(ackOf(inbound));
    }
    EXPECT_EQ(messageIds.size(), 2u);
    EXPECT_EQ(transactionIds.size(), 2u);
    EXPECT_EQ(idle->readPdu(10ms), "");

    ASSERT_TRUE(engine->waitForSession(1, Deadline)->waitForAcknowledgements(2, Deadline));
    const auto summary = engine->summary();
    // At one every 40 ms, more may have been sent by now than the two read here, so only a lower
    // bound holds. The acknowledged ones are exactly the two that the client answered.
    EXPECT_GE(summary.inboundSent, 2u);
    EXPECT_EQ(summary.inboundAcknowledged, 2u);
}

// ---- The log ---------------------------------------------------------------------------

TEST_F(SimScenario, LogLinesHoldOnlyPrintableAscii) {
    start({});
    auto client = connect();
    login(*client);
    // Bytes 2 and 3 frame a PDU. The keep-alive in between has a control character in a key and
    // bytes above ASCII in a value, and it is still answered.
    client->send(std::string("\x02transactionid=9&action=keepalive&k\x01y=v\xC3\xA9\x7F\x03"));
    client->readPdu();
    client->send(std::string("\x02\x1b[2Jno fields\x03"));
    client->send(protocol::acknowledgement("\x01\x9b", "deliveryreport"));
    // The five are version, login, keep-alive, the one without fields and the acknowledgement. The
    // unparsable one counts too, and waiting for all of them ensures that the last was read before
    // the log is checked.
    ASSERT_TRUE(engine->waitForSession(0, Deadline)->waitForPdus(5, Deadline));

    bool escaped = false;
    for (const auto& line : log()) {
        for (const char c : line)
            EXPECT_TRUE(c >= ' ' && c < 0x7F) << "raw byte " << int(static_cast<unsigned char>(c)) << " in " << line;
        // Both escapes must stand in the same line, the one for the keep-alive. That shows the
        // bytes were written out as text and not left out.
        escaped = escaped || (line.find("\\x01") != std::string::npos && line.find("\\xC3\\xA9\\x7F") != std::string::npos);
    }
    EXPECT_TRUE(escaped);
    EXPECT_TRUE(logged("unparsable PDU \"\\x02\\x1B[2Jno fields\\x03\""));
    EXPECT_TRUE(logged("ack of unknown deliveryreport transactionid=\"\\x01\\x9B\""));
}

TEST_F(SimScenario, WithoutPduLinesTheLogKeepsSessionsAndFaults) {
    Options options;
    options.logPdus = false;
    options.reportDelayMs = 0;
    start(options);
    auto client = connect();
    login(*client);
    client->send(submission(5, "AAAAAAAA"));
    // Reads the acceptance and the report and acknowledges both. The order in which the two reads
    // are evaluated is open but makes no difference here. Transaction 77 was never used by the
    // gateway, so its acknowledgement has to be logged as a fault.
    client->send(ackOf(client->readPdu()) + ackOf(client->readPdu()) + protocol::acknowledgement("77", "deliveryreport"));
    client->send("\x02junk\x03");
    const auto session = engine->waitForSession(0, Deadline);
    // Seven PDUs: version, login, the SMS, two acknowledgements that fit, one that does not, and
    // the junk.
    ASSERT_TRUE(session->waitForPdus(7, Deadline));
    client->close();
    ASSERT_TRUE(session->waitClosed(Deadline));

    std::vector<std::string> kinds;
    // Drops everything up to the first blank after the session number, so that a line ending in
    // "#1 -- closed by client" leaves "-- closed by client". What goes before it changes from run
    // to run.
    for (const auto& line : log()) kinds.push_back(line.substr(line.find(' ', line.find('#')) + 1));
    ASSERT_EQ(kinds.size(), 4u);
    // rfind with position 0 tests for a prefix. The client's port follows it and can't be known
    // beforehand.
    EXPECT_EQ(kinds[0].rfind("-- connected from 127.0.0.1:", 0), 0u) << kinds[0];
    EXPECT_EQ(std::vector<std::string>(kinds.begin() + 1, kinds.end()),
              (std::vector<std::string>{
                         "<- ack of unknown deliveryreport transactionid=77 (transactionid=77 "
                         "acceptreport.statuscode=0 acceptreport.statusmessage=acknowledged)",
                         "<- unparsable PDU \"\\x02junk\\x03\"",
                         "-- closed by client",
                     }));
}

// ---- Many sessions ---------------------------------------------------------------------

TEST_F(SimScenario, SessionsOnSeveralLoopsAreCountedAtTheirPeak) {
    Options options;
    options.threads = 3;
    start(options);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(connect());
        EXPECT_EQ(login(*clients.back()), "active+account");
    }
    clients.pop_back();
    // The fourth session must be gone before the late client connects. If the two overlapped, the
    // peak would be five.
    ASSERT_TRUE(engine->waitForSession(3, Deadline)->waitClosed(Deadline));
    auto late = connect();
    EXPECT_EQ(login(*late), "active+account");

    const auto summary = engine->summary();
    EXPECT_EQ(summary.sessions, 5u);
    EXPECT_EQ(summary.peakSessions, 4u);
}

TEST_F(SimScenario, EndedSessionsLeaveNoDescriptorBehind) {
    Options options;
    options.keepPdus = false;
    start(options);
    // Counted after start(), so the descriptors the engine needs for itself are in both counts and
    // only those left by sessions make a difference.
    const std::size_t before = openDescriptors();
    constexpr int Sessions = 2000;
    for (int i = 0; i < Sessions; ++i) {
        RawClient client(engine->port());
        ASSERT_TRUE(client.ok());
        client.send(protocol::keepAliveRequest(1));
        // The gateway answers a keep-alive even before login, with an error. Any reply will do: it
        // proves that the session exists before the loop below looks for it in sessions().
        ASSERT_FALSE(client.readPdu().empty()) << i;
        // Every other session is ended by the gateway, the rest by the client.
        if (i % 2) {
            for (const auto& session : engine->sessions()) session->close();
            ASSERT_TRUE(client.waitPeerClosed());
        }
    }
    // The last client's close may still be on its way.
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (!engine->sessions().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // The second count is meaningful only once the engine has let go of its last session, as one
    // still listed may hold its socket.
    EXPECT_TRUE(engine->sessions().empty());
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(engine->summary().sessions, static_cast<std::size_t>(Sessions));
}

}  // namespace
