// The gateway simulator against raw loopback clients: its answers, its
// acknowledgement bookkeeping, its log, its robustness against bad clients,
// and kqSim as a process.
#include "engine.h"
#include "protocol.h"
#include "support/loopback.h"
#include "support/pdu.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/sim_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace protocol = kq::protocol;
using kq::sim::Engine;
using kq::sim::Options;
using kq::sim::Session;
using namespace std::chrono_literals;

namespace {

// Upper limit passed to the waits, the polling loop and the child processes. It bounds how long a
// failing test can hang; it is not a pause that a passing test sits out.
constexpr auto Deadline = 5s;
// The log tests search the output for this text as a plain substring, so it must be a word that no
// ordinary log line could contain.
constexpr char Password[] = "Sekr3t";

using kq::test::ackOf;
using kq::test::field;
using kq::test::RawClient;
using kq::test::submission;

// Fixture that runs the engine inside the test process. Nothing listens until a test calls
// startWith() or startScripted(), so each test can fill in its Options first; clients then connect
// to the port the engine reports.
class SimEngine : public testing::Test {
protected:
    // Takes the options by value and overwrites password and log, so whatever a test puts into
    // those two fields is lost. The other fields reach the engine as the test set them.
    void startWith(Options options) {
        options.password = Password;
        // The lock pairs with the one in log(): a line can be appended while the test thread is
        // copying the list.
        options.log = [this](const std::string& line) {
            std::lock_guard lock(logLock);
            logLines.push_back(line);
        };
        // The engine is built only here because it takes its options at construction. Calling this
        // twice in one test would destroy the first engine along with its sessions.
        engine.emplace(std::move(options));
        ASSERT_TRUE(engine->start()) << engine->lastError();
        // Clients connect to this number, so it has to be the real port and not a 0 left over from
        // the options.
        ASSERT_NE(engine->port(), 0);
    }

    // A gateway that answers nothing by itself, and the session of one raw
    // client connected to it.
    std::shared_ptr<kq::sim::Session> startScripted(std::unique_ptr<RawClient>& client) {
        Options options;
        // Without automatic answers, what the session sends comes from the test's own calls, which
        // lets tests count sent PDUs exactly.
        options.autoRespond = false;
        startWith(options);
        // The client comes back through a reference because it can be built only once the engine
        // has a port, and it must outlive this call to keep the session open.
        client = std::make_unique<RawClient>(engine->port());
        // Sessions are indexed from 0 in the order clients connect; with a single client, index 0
        // is its session. The wait can run out, so the result needs a check before use.
        return engine->waitForSession(0, Deadline);
    }

    // Version and login exchange; returns the two replies.
    std::pair<std::string, std::string> handshake(RawClient& client, std::string password = Password) {
        // Each request is answered before the next one goes out, so the replies cannot be
        // confused. The client side uses odd transaction ids: 1 and 3 here, and the tests carry on
        // with 5 and 7.
        client.send(protocol::versionRequest(1));
        std::string version = client.readPdu();
        client.send(protocol::loginRequest(3, "admin", password));
        // readPdu() yields an empty string when no PDU comes, so a missing reply shows up in the
        // caller's field checks and not here.
        return {version, client.readPdu()};
    }

    // Returns a copy made under the lock, so callers can loop over it while the engine goes on
    // logging.
    std::vector<std::string> log() {
        std::lock_guard lock(logLock);
        return logLines;
    }

    // Declared before the engine, so they outlive its last log line.
    std::mutex logLock;
    std::vector<std::string> logLines;
    // Empty until startWith() fills it; using it earlier is undefined behaviour.
    std::optional<Engine> engine;
};

// ---- Handshake ----------------------------------------------------------------

struct HandshakeCase {
    // Doubles as the last part of the test's name, so it must be unique within the suite and hold
    // only characters GoogleTest accepts there: letters, digits and underscores.
    const char* name;
    Options::Handshake handshake;
    bool refuseLogin;
    // What the client sends, not what the gateway expects: startWith() always configures the
    // fixture's own Password.
    std::string password;
    bool versionAnswered;
    const char* loginStatus;  // nullptr: no login reply
};

// GoogleTest finds this overload through the argument's type and uses it in failure messages;
// otherwise it would dump the struct's bytes.
void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

// Joins the fixture with the parameter interface, since SimEngine derives from the plain
// testing::Test and brings no GetParam() of its own.
class SimHandshake : public SimEngine, public testing::WithParamInterface<HandshakeCase> {};

TEST_P(SimHandshake, AnswersAsConfigured) {
    const HandshakeCase& c = GetParam();
    Options options;
    options.handshake = c.handshake;
    options.refuseLogin = c.refuseLogin;
    startWith(options);
    RawClient client(engine->port());
    ASSERT_TRUE(client.ok());

    // A keep-alive behind each request: its reply proves that nothing was
    // sent in between where a reply is withheld.
    client.send(protocol::versionRequest(1) + protocol::keepAliveRequest(5));
    std::string reply = client.readPdu();
    // With Silent the first PDU to arrive must already be the keep-alive reply with id 5. In the
    // other cases the version reply with id 1 comes first, and a second read fetches the
    // keep-alive.
    if (c.versionAnswered) {
        EXPECT_EQ(field(reply, "action"), "getversion");
        EXPECT_EQ(field(reply, "transactionid"), "1");
        reply = client.readPdu();
    }
    EXPECT_EQ(field(reply, "action"), "keepalive");
    EXPECT_EQ(field(reply, "transactionid"), "5");

    // The same trick for the login, with id 7 behind id 3. For VersionOnly and Silent, loginStatus
    // is null and the very next PDU has to carry 7.
    client.send(protocol::loginRequest(3, "admin", c.password) + protocol::keepAliveRequest(7));
    reply = client.readPdu();
    if (c.loginStatus) {
        EXPECT_EQ(field(reply, "action"), "login");
        EXPECT_EQ(field(reply, "transactionid"), "3");
        EXPECT_EQ(field(reply, "statusmessage"), c.loginStatus);
        reply = client.readPdu();
    }
    EXPECT_EQ(field(reply, "transactionid"), "7");

    const auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    // The inner conditional keeps a null pointer out of the std::string constructor, which would
    // be undefined behaviour. Refused compares "invalid+login" and Silent compares "", so both
    // expect loggedIn() to be false; only Accepted expects true.
    EXPECT_EQ(session->loggedIn(), std::string(c.loginStatus ? c.loginStatus : "") == "active+account");
}

// The prefix is empty, so the lambda's name is all that tells the cases apart, as in
// SimHandshake.AnswersAsConfigured/Accepted.
INSTANTIATE_TEST_SUITE_P(, SimHandshake,
    testing::Values(HandshakeCase{"Accepted", Options::Handshake::Full, false, Password, true, "active+account"},
                    HandshakeCase{"WrongPassword", Options::Handshake::Full, false, "wrong", true, "invalid+login"},
                    HandshakeCase{"Refused", Options::Handshake::Full, true, Password, true, "invalid+login"},
                    HandshakeCase{"VersionOnly", Options::Handshake::VersionOnly, false, Password, true, nullptr},
                    HandshakeCase{"Silent", Options::Handshake::None, false, Password, false, nullptr}),
    [](const testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

TEST_F(SimEngine, AcceptedLoginReplyHoldsTheMarkerTheClientLooksFor) {
    startWith({});
    RawClient client(engine->port());
    const auto [version, login] = handshake(client);
    EXPECT_EQ(version.front(), protocol::STX);
    // Searches the raw bytes and not a parsed field, so the marker must appear literally, with its
    // '+' and directly after the key.
    EXPECT_NE(login.find("statusmessage=active+account"), std::string::npos) << login;
    EXPECT_EQ(login.back(), protocol::ETX);
}

TEST_F(SimEngine, ClosesInsteadOfTheVersionReply) {
    Options options;
    options.handshake = Options::Handshake::CloseBeforeVersion;
    startWith(options);
    RawClient client(engine->port());
    client.send(protocol::versionRequest(1));
    EXPECT_TRUE(client.waitPeerClosed());
    // An empty buffer after the close shows that not even part of a reply went out first.
    EXPECT_EQ(client.pending, "");
    const auto session = engine->waitForSession(0, Deadline);
    // The session pointer is tested first, so a session that never appeared fails the assertion
    // without being dereferenced.
    ASSERT_TRUE(session && session->waitClosed(Deadline));
    EXPECT_EQ(session->endReason(), "closed by gateway");
}

TEST_F(SimEngine, ClosesRightAfterAcceptingTheLogin) {
    Options options;
    options.closeAfterLogin = true;
    startWith(options);
    RawClient client(engine->port());
    const auto [version, login] = handshake(client);
    // The reply must still arrive whole although the gateway closes straight after it; the close
    // may not swallow the acceptance.
    EXPECT_EQ(field(login, "statusmessage"), "active+account");
    EXPECT_TRUE(client.waitPeerClosed());
}

TEST_F(SimEngine, SplitRepliesArriveInTwoSegments) {
    Options options;
    options.splitReplies = true;
    options.splitGapMs = 300;  // far longer than loopback delivery
    startWith(options);
    RawClient client(engine->port());
    const std::string request = protocol::versionRequest(1);
    client.send(request);
    // Takes whatever one receive delivers, without waiting for a full PDU. With 300 ms between the
    // parts, that should be the first part alone, which has no ETX yet.
    const std::string first = client.receiveSome();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.find(protocol::ETX), std::string::npos) << "the whole reply came at once";
    // Puts the first part back into the client's buffer, so readPdu() can join it to the second.
    // Otherwise the PDU would lack its beginning.
    client.pending = first;
    const std::string whole = client.readPdu();
    EXPECT_EQ(field(whole, "action"), "getversion");

    const auto session = engine->waitForSession(0, Deadline);
    // The ledger keeps one entry per PDU, not per segment: two writes still make one record, equal
    // to the joined bytes.
    ASSERT_EQ(session->sent().size(), 1u);
    EXPECT_EQ(session->sent()[0].raw, whole);
}

// ---- SMS, delivery reports and acknowledgements -----------------------------

TEST_F(SimEngine, EachSubmissionGetsAnAcceptanceAndAReportWhoseAcksAreMatched) {
    Options options;
    // A short delay keeps the test quick. The reports may still arrive between the two
    // acceptances, which is why the loop below sorts by action and does not rely on one overall
    // order.
    options.reportDelayMs = 20;
    startWith(options);
    RawClient client(engine->port());
    handshake(client);
    // Both submissions go out in one write, so the gateway also has to separate two PDUs that
    // arrive together.
    client.send(submission(5, "AAAAAAAA") + submission(7, "BBBBBBBB"));

    std::vector<std::string> acceptances, reports;
    for (int i = 0; i < 4; ++i) {
        const std::string pdu = client.readPdu();
        ASSERT_FALSE(pdu.empty()) << "PDU " << i << " missing";
        (field(pdu, "action") == "sendmessage" ? acceptances : reports).push_back(pdu);
    }
    // Checked with ASSERT because the lines below index both vectors; a wrong split would read
    // past the end.
    ASSERT_EQ(acceptances.size(), 2u);
    ASSERT_EQ(reports.size(), 2u);
    // Each acceptance repeats the transaction id of its own submission, 5 for the first, while
    // messageid carries the client's text.
    EXPECT_EQ(field(acceptances[0], "transactionid"), "5");
    EXPECT_EQ(field(acceptances[0], "statuscode"), "0");
    EXPECT_EQ(field(acceptances[1], "messageid"), "BBBBBBBB");
    EXPECT_EQ(field(reports[0], "action"), "deliveryreport");
    EXPECT_EQ(field(reports[0], "messageid"), "AAAAAAAA");
    EXPECT_EQ(field(reports[1], "messageid"), "BBBBBBBB");
    // Fresh gateway ids, distinct, and not the client's own.
    EXPECT_NE(field(reports[0], "transactionid"), field(reports[1], "transactionid"));
    EXPECT_NE(field(reports[0], "transactionid"), "5");

    // Both acceptances and the first report are acknowledged; an ack that
    // matches nothing the gateway sent counts for nothing.
    client.send(ackOf(acceptances[0]) + ackOf(acceptances[1]) + ackOf(reports[0]) +
                protocol::acknowledgement("999", "deliveryreport"));
    const auto session = engine->waitForSession(0, Deadline);
    // The sum is version and login (2), the submissions (2) and the acknowledgements (4). The ack
    // with id 999 is included: it is received like the others even though it matches nothing. The
    // counts below are settled only once all eight are in.
    ASSERT_TRUE(session->waitForPdus(2 + 2 + 4, Deadline));
    EXPECT_EQ(session->acknowledgedReports(), 1u);
    // The report for BBBBBBBB was deliberately left without an ack, so it has to stay open here
    // and be named in the summary.
    EXPECT_EQ(session->unacknowledgedReports(), 1u);
    EXPECT_EQ(session->countAction("sendmessage"), 2u);

    const auto summary = engine->summary();
    EXPECT_EQ(summary.reportsSent, 2u);
    EXPECT_EQ(summary.reportsAcknowledged, 1u);
    ASSERT_EQ(summary.unacknowledgedReports.size(), 1u);
    EXPECT_NE(summary.unacknowledgedReports[0].find("BBBBBBBB"), std::string::npos);
    // Counts by action what came in, matched or not: the ack for reports[0] and the one with id
    // 999 make 2, against 1 in reportsAcknowledged.
    EXPECT_EQ(summary.receivedByAction.at("ack deliveryreport"), 2u);

    // The ledger counts a PDU a moment before its line is logged.
    bool logged = false;
    // Polls the log every 5 ms until the line appears or the deadline passes. The sleep sits in
    // the loop's step, so it follows each look at the log.
    for (const auto until = std::chrono::steady_clock::now() + Deadline;
         !logged && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
        for (const auto& line : log()) logged = logged || line.find("ack of deliveryreport AAAAAAAA") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(SimEngine, ScriptedGatewayPdusAreAwaitedForTheirAcks) {
    std::unique_ptr<RawClient> client;
    const auto session = startScripted(client);
    ASSERT_TRUE(session);

    // The call returns the transaction id that the session chose, which the test then finds in the
    // bytes the client reads.
    const std::string reportId = session->sendDeliveryReport("ZZZZZZZZ");
    const std::string inboundId = session->sendMessageReceived("+4912345", "hi & bye");
    const std::string report = client->readPdu();
    const std::string inbound = client->readPdu();
    EXPECT_EQ(field(report, "transactionid"), reportId);
    EXPECT_EQ(field(inbound, "transactionid"), inboundId);
    // The text contains '&', which separates fields in a PDU. Unencoded, "hi & bye" would be cut
    // off after "hi ".
    EXPECT_EQ(field(inbound, "messagedata"), protocol::urlEncode("hi & bye"));

    // Acknowledges the second PDU and not the first, so matching by order instead of by id and
    // action would be caught.
    client->send(ackOf(inbound));
    ASSERT_TRUE(session->waitForAcknowledgements(1, Deadline));
    const auto awaited = session->awaitedAcks();
    // Acknowledged entries stay in the list, marked, in the order sent. The report is therefore at
    // index 0 and the inbound message at index 1.
    ASSERT_EQ(awaited.size(), 2u);
    EXPECT_FALSE(awaited[0].acknowledged);
    EXPECT_EQ(awaited[0].messageId, "ZZZZZZZZ");
    EXPECT_TRUE(awaited[1].acknowledged);
    EXPECT_EQ(awaited[1].action, "messagereceived");
    // Silent: nothing was sent apart from the two scripted PDUs.
    EXPECT_EQ(session->sent().size(), 2u);
}

// ---- What is recorded --------------------------------------------------------

TEST_F(SimEngine, RecordsEachPduExactlyAsItArrivedHoweverItWasSegmented) {
    std::unique_ptr<RawClient> client;
    const auto session = startScripted(client);
    const std::string first = protocol::versionRequest(1);
    // The explicit length of 5 (STX, 'x', '=', NUL, 0xff) is needed because a plain literal would
    // end at the NUL. The record has to keep such bytes unchanged.
    const std::string second = std::string("\x02x=\0\xff", 5) + "\x03";
    const std::string third = protocol::keepAliveRequest(3);

    client->send(first.substr(0, 4));
    // One write holds the end of the first PDU, the whole second and the start of the third. The
    // receiver must keep a remainder from one read to the next and also take several PDUs out of
    // one read.
    client->send(first.substr(4) + second + third.substr(0, 10));
    client->send(third.substr(10));
    ASSERT_TRUE(session->waitForPdus(3, Deadline));

    const auto received = session->received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].raw, first);
    EXPECT_EQ(received[1].raw, second);
    EXPECT_EQ(received[2].raw, third);
    EXPECT_EQ(received[0].fields.at("action"), "getversion");
    // Equal times are allowed, since PDUs that arrive in the same read may be stamped alike.
    EXPECT_LE(received[0].time, received[1].time);
    EXPECT_LE(received[1].time, received[2].time);
}

TEST_F(SimEngine, ScriptedSplitAndBytewiseSendsArriveWhole) {
    std::unique_ptr<RawClient> client;
    const auto session = startScripted(client);
    const std::string pdu = "\x02transactionid=2&action=deliveryreport&messageid=ABCDEFGH\x03";

    ASSERT_TRUE(session->sendSplit(pdu, {1, 20, 40}, 5ms));
    EXPECT_EQ(client->readPdu(), pdu);
    // Sends the same PDU again, one byte at a time, so the receiver has to cope with every
    // possible cut.
    ASSERT_TRUE(session->sendBytewise(pdu, 1ms));
    EXPECT_EQ(client->readPdu(), pdu);
    // PDUs sent raw are tracked for acknowledgement too. Both sends carry id 2 and still make two
    // entries; they are not merged.
    EXPECT_EQ(session->awaitedAcks().size(), 2u);
}

TEST_F(SimEngine, PausedReadingLeavesTheClientsBytesUnreadUntilItEnds) {
    std::unique_ptr<RawClient> client;
    const auto session = startScripted(client);

    // Taken before the pause is requested. Taken afterwards, the pause could already be running
    // and the measured gap could fall just short of 300 ms.
    const auto pausedAt = kq::sim::Clock::now();
    session->pauseReading(300ms);
    client->send(protocol::keepAliveRequest(1));
    ASSERT_TRUE(session->waitForPdus(1, Deadline));
    // The time belongs to the gateway's reading, not to the client's sending, so bytes sent during
    // the pause are stamped after it ends.
    EXPECT_GE(session->received()[0].time - pausedAt, 300ms);
}

// ---- The log -------------------------------------------------------------------

TEST_F(SimEngine, PasswordNeverAppearsInTheLog) {
    startWith({});
    // Tried as given, wrongly, and with bytes that would cut a naive mask short.
    for (const std::string& password : {std::string(Password), std::string(Password) + "x",
                                       std::string(Password) + "=a b", std::string(Password) + "&tail9"}) {
        // A new connection for each password, so the four logins become sessions 0 to 3, one after
        // the other.
        RawClient client(engine->port());
        handshake(client, password);
    }
    const auto session = engine->waitForSession(3, Deadline);
    // Session 3 is the last to log in. The earlier handshakes had each ended before the next
    // client connected.
    ASSERT_TRUE(session && session->waitForAction("login", 1, Deadline));
    // Session 0 used the right password, so the test covers an accepted login as well as refused
    // ones.
    EXPECT_TRUE(engine->waitForSession(0, Deadline)->loggedIn());

    const auto lines = log();
    std::size_t masked = 0;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(Password), std::string::npos) << line;
        // Searched for separately: a mask that stops at the first '&' of "Sekr3t&tail9" would hide
        // the password and still leave the tail readable.
        EXPECT_EQ(line.find("tail9"), std::string::npos) << line;
        if (line.find("password=***") != std::string::npos) ++masked;
    }
    // One masked login line per attempt. This also proves that the logins were logged at all,
    // without which the searches above would pass on an empty log.
    EXPECT_EQ(masked, 4u);
}

// ---- Bad clients -------------------------------------------------------------

TEST_F(SimEngine, BadClientsEndOnlyTheirOwnSession) {
    Options options;
    // Set low so that the 4096 bytes sent below exceed it by far.
    options.maxUnframedBytes = 1024;
    startWith(options);
    RawClient good(engine->port());
    handshake(good);

    RawClient garbage(engine->port());
    // Properly framed but with no key=value inside: 14 bytes counting STX and ETX. It is recorded
    // as a PDU with no fields and does not end the session.
    garbage.send(std::string("\x02nothing here\x03", 14));
    garbage.send(std::string(4096, 'x'));  // no ETX anywhere
    RawClient vanishing(engine->port());
    // Stops in the middle of a PDU and leaves the connection open, so this session ends only when
    // the test closes the client below.
    vanishing.send("\x02transactionid=1&action=getvers");

    // The indexes follow the order of connection: good is 0, garbage 1, vanishing 2. Moving the
    // client declarations would change them.
    const auto flooded = engine->waitForSession(1, Deadline);
    const auto vanished = engine->waitForSession(2, Deadline);
    ASSERT_TRUE(flooded && vanished);
    ASSERT_TRUE(flooded->waitClosed(Deadline));
    EXPECT_NE(flooded->endReason().find("without ETX"), std::string::npos) << flooded->endReason();
    // Only the framed PDU is recorded; the bytes that never reached an ETX leave no entry.
    ASSERT_EQ(flooded->received().size(), 1u);
    EXPECT_TRUE(flooded->received()[0].fields.empty());
    EXPECT_TRUE(garbage.waitPeerClosed());

    vanishing.close();
    ASSERT_TRUE(vanished->waitClosed(Deadline));
    EXPECT_NE(vanished->endReason().find("mid-PDU"), std::string::npos) << vanished->endReason();

    // The first client is still served.
    good.send(protocol::keepAliveRequest(5));
    EXPECT_EQ(field(good.readPdu(), "action"), "keepalive");
    EXPECT_FALSE(engine->waitForSession(0, Deadline)->closed());

    bool unparsableLogged = false;
    for (const auto& line : log()) unparsableLogged = unparsableLogged || line.find("unparsable PDU") != std::string::npos;
    EXPECT_TRUE(unparsableLogged);
}

// ---- kqSim as a process ------------------------------------------------------

kq::test::SimProcess startSim(const std::vector<std::string>& args, std::optional<std::string> password) {
    kq::test::SimOptions options;
    options.password = std::move(password);
    options.startTimeout = Deadline;
    return kq::test::SimProcess(args, options);
}

// kqSim run to its end with `args`, as a usage error or an early refusal ends it.
kq::test::ProcessResult runSim(std::vector<std::string> args, std::optional<std::string> password) {
    // The program path has to be the first argument. The list was taken by value, so the caller's
    // copy stays as it was.
    args.insert(args.begin(), kq::test::binDir() + "/kqSim");
    kq::test::ProcessOptions run;
    // A nullopt here stands for a run without the password variable, which differs from one set to
    // an empty string.
    run.environment["KQ_PASSWORD"] = std::move(password);
    run.timeout = Deadline;
    return kq::test::runProcess(args, run);
}

TEST(SimProgram, OnceServesOneClientLogsItAndEndsWithASummary) {
    // With --once the process ends by itself after its client has left, so the test waits for it
    // and sends no signal.
    auto sim = startSim({"--once", "--report-delay-ms", "10"}, Password);
    ASSERT_TRUE(sim.started()) << sim.output();
    ASSERT_EQ(sim.host(), "127.0.0.1");
    const std::uint16_t port = sim.port();
    ASSERT_NE(port, 9500);
    {
        // Lives in an inner block so that its destructor closes the connection before sim.wait();
        // kept open, it would hold the process until the deadline.
        RawClient client(port);
        ASSERT_TRUE(client.ok());
        client.send(protocol::versionRequest(1));
        client.readPdu();
        client.send(protocol::loginRequest(3, "admin", Password));
        EXPECT_EQ(field(client.readPdu(), "statusmessage"), "active+account");
        client.send(submission(5, "QWERTYUI"));
        // The first read takes the acceptance and the next line's read takes the report, each
        // acknowledged as it arrives.
        client.send(ackOf(client.readPdu()));
        client.send(ackOf(client.readPdu()));
        // Holds the connection open until the last ack has been logged; the summary's
        // "acknowledged 1" depends on that ack being processed.
        sim.waitForOutput("ack of deliveryreport QWERTYUI", Deadline);
    }
    const auto result = sim.wait(Deadline);
    const std::string& out = result.out;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(out.find(Password), std::string::npos);
    EXPECT_NE(out.find("password=***"), std::string::npos);
    EXPECT_NE(out.find("summary: 1 session(s)"), std::string::npos) << out;
    EXPECT_NE(out.find("reports sent 1, acknowledged 1, never acknowledged 0"), std::string::npos) << out;
    // Only a rate limit or a window brings their line.
    EXPECT_EQ(out.find("SMS throttled"), std::string::npos) << out;
}

TEST(SimProgram, MaxRateThrottlesWithItsCodeAndTheWindowsMostUnansweredIsLogged) {
    // At a rate of 1 the second of two submissions sent together is over the limit. The accept
    // delay of 100 ms keeps the first one unanswered when the second arrives, which gives the peak
    // of 2, below the window of 3. A report delay of -1 turns reports off, so only the two answers
    // follow.
    auto sim = startSim({"--once", "--max-rate", "1", "--throttle-code", "89", "--window", "3", "--accept-delay-ms",
                         "100", "--report-delay-ms", "-1"},
                        Password);
    ASSERT_TRUE(sim.started()) << sim.output();
    {
        RawClient client(sim.port());
        client.send(protocol::versionRequest(1));
        client.readPdu();
        client.send(protocol::loginRequest(3, "admin", Password));
        client.readPdu();
        client.send(submission(5, "QWERTYUI") + submission(7, "ASDFGHJK"));
        EXPECT_EQ(field(client.readPdu(), "statuscode"), "0");
        // Compares the whole body, so the order of the fields is checked along with the configured
        // code 89.
        EXPECT_EQ(kq::test::bodyOf(client.readPdu()),
                  "transactionid=7&action=sendmessage&statuscode=89&statusmessage=throttled&messageid=ASDFGHJK");
    }
    const auto result = sim.wait(Deadline);
    EXPECT_EQ(result.status, 0);
    // The trailing newline pins the end of the line, so extra text or a longer number would not
    // pass.
    EXPECT_NE(result.out.find("#1 -- most unanswered 2 (window 3)\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  SMS accepted 1, rejected 0,"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  SMS throttled 1, most unanswered in one session 2\n"), std::string::npos) << result.out;
}

TEST(SimProgram, TerminationSignalEndsItCleanlyWithASummary) {
    // Started without --once and without a client, so it keeps running until stop() ends it. The
    // summary must come out even with no sessions.
    auto sim = startSim({}, Password);
    ASSERT_TRUE(sim.started()) << sim.output();
    ASSERT_EQ(sim.host(), "127.0.0.1");
    const auto result = sim.stop(Deadline);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("summary: 0 session(s)"), std::string::npos) << result.out;
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    // Whether the run gets a password. Cases about other options set it, so that a missing
    // password cannot be the reason for the refusal.
    bool password;
    int status;
    const char* stdoutStart;  // nullptr: the usage goes to stderr
    // The default lets shorter entries leave it out; for those, only the status and the usage text
    // are checked.
    const char* problem = nullptr;  // the line before the usage, when it matters
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class SimUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(SimUsage, EndsWithItsStatus) {
    const UsageCase& c = GetParam();
    const auto result = runSim(c.args, c.password ? std::optional<std::string>(Password) : std::nullopt);
    const std::string& out = result.out;
    const std::string& err = result.err;
    EXPECT_EQ(result.status, c.status);
    if (c.stdoutStart) {
        // rfind() with position 0 can match only at the very start, so this is a "starts with"
        // test. Help has to begin with "usage: kqSim".
        EXPECT_EQ(out.rfind(c.stdoutStart, 0), 0u) << out;
    } else {
        // A refused command line leaves stdout empty, with both the problem and the usage on
        // stderr.
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find("usage: kqSim"), std::string::npos) << err;
        if (c.problem) {
            // For WindowZero, stderr must begin with "kqSim: --window needs a positive count" and
            // a line break, ahead of the usage.
            EXPECT_EQ(err.rfind(std::string("kqSim: ") + c.problem + "\n", 0), 0u) << err;
        }
    }
}

// The two malformed throttle codes come with --max-rate 5, because a code alone is refused with a
// different message, as ThrottleCodeWithoutMaxRate shows. Help and Version run without a password
// and must still end with 0. KQ_PROJECT_VERSION has to be a string literal, as it is joined to its
// neighbours at compile time.
INSTANTIATE_TEST_SUITE_P(, SimUsage,
    testing::Values(UsageCase{"NoPassword", {"--port", "0"}, false, 2, nullptr},
                    UsageCase{"UnknownOption", {"--frobnicate"}, true, 2, nullptr},
                    UsageCase{"PortOutOfRange", {"--port", "70000"}, true, 2, nullptr},
                    UsageCase{"DelayNotANumber", {"--report-delay-ms", "5x"}, true, 2, nullptr},
                    UsageCase{"MissingValue", {"--user"}, true, 2, nullptr},
                    UsageCase{"HostNotIPv4", {"--host", "localhost"}, true, 2, nullptr},
                    UsageCase{"HostOutOfRange", {"--host", "127.0.0.256"}, true, 2, nullptr},
                    UsageCase{"HostNotIPv6", {"--host", ":::1"}, true, 2, nullptr},
                    UsageCase{"TlsCertWithoutKey", {"--tls-cert", "server.crt"}, true, 2, nullptr},
                    UsageCase{"TlsKeyWithoutCert", {"--tls-key", "server.key"}, true, 2, nullptr},
                    UsageCase{"TlsClientCaWithoutCert", {"--tls-client-ca", "ca.crt"}, true, 2, nullptr},
                    UsageCase{"ReportDelayBelowNone", {"--report-delay-ms", "-2"}, true, 2, nullptr},
                    UsageCase{"DropAfterNotACount", {"--drop-after", "-1"}, true, 2, nullptr},
                    UsageCase{"ThreadsZero", {"--threads", "0"}, true, 2, nullptr},
                    UsageCase{"MaxRateZero", {"--max-rate", "0"}, true, 2, nullptr,
                              "--max-rate needs a positive number of SMS per second"},
                    UsageCase{"MaxRateNegative", {"--max-rate", "-5"}, true, 2, nullptr,
                              "--max-rate needs a positive number of SMS per second"},
                    UsageCase{"MaxRateNotANumber", {"--max-rate", "fast"}, true, 2, nullptr,
                              "--max-rate needs a positive number of SMS per second"},
                    UsageCase{"WindowZero", {"--window", "0"}, true, 2, nullptr, "--window needs a positive count"},
                    UsageCase{"WindowNotANumber", {"--window", "2x"}, true, 2, nullptr, "--window needs a positive count"},
                    UsageCase{"ThrottleCodeZero", {"--max-rate", "5", "--throttle-code", "0"}, true, 2, nullptr,
                              "--throttle-code needs a status code from 1 to 1000000000"},
                    UsageCase{"ThrottleCodeNotANumber", {"--max-rate", "5", "--throttle-code", "busy"}, true, 2, nullptr,
                              "--throttle-code needs a status code from 1 to 1000000000"},
                    UsageCase{"ThrottleCodeWithoutMaxRate", {"--throttle-code", "89"}, true, 2, nullptr,
                              "--throttle-code needs --max-rate or --defer-prefix"},
                    UsageCase{"Help", {"--help"}, false, 0, "usage: kqSim"},
                    UsageCase{"Version", {"--version"}, false, 0, "kqSim " KQ_PROJECT_VERSION "\n"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// ---- Accounts file and port ---------------------------------------------------

std::string writeFile(const std::string& directory, const std::string& content, unsigned mode) {
    const std::string path = directory + "/accounts";
    // The unnamed stream is destroyed at the end of this statement, so the content is written and
    // the file closed before the mode changes. Setting the mode afterwards makes it exact,
    // whatever the umask.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
}

struct AccountsFileCase {
    const char* name;
    const char* content;
    // Permission bits, written in octal: the leading 0 matters, since 640 without it would be a
    // different mode.
    unsigned mode;
    const char* problem;  // in the line after the path
};

void PrintTo(const AccountsFileCase& c, std::ostream* out) { *out << c.name; }

class SimAccountsFile : public testing::TestWithParam<AccountsFileCase> {};

TEST_P(SimAccountsFile, IsRefusedWithALineNamingIt) {
    const AccountsFileCase& c = GetParam();
    const std::string directory = kq::test::makeTempDir();
    const std::string path = writeFile(directory, c.content, c.mode);
    kq::test::ProcessOptions run;
    // No password from the environment, so the accounts file is the only source of logins in this
    // run.
    run.environment["KQ_PASSWORD"] = std::nullopt;
    run.timeout = Deadline;
    const auto result = kq::test::runProcess({kq::test::binDir() + "/kqSim", "--port", "0", "--accounts", path}, run);
    // The process has ended by now, so the directory can go before the checks and is removed even
    // if they fail.
    std::filesystem::remove_all(directory);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("kqSim: " + path, 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.problem), std::string::npos) << result.err;
}

// The first two cases have valid content and a mode that is too open. The last two use 0600, so
// the mode is accepted and the content is what gets refused. In NoAccounts the comment and the
// blank line are skipped, which leaves no entry.
INSTANTIATE_TEST_SUITE_P(, SimAccountsFile,
    testing::Values(AccountsFileCase{"ReadableByGroup", "alice:a1\n", 0640, "group or others have access (mode 0640)"},
                    AccountsFileCase{"ReadableByOthers", "alice:a1\n", 0604, "(mode 0604)"},
                    AccountsFileCase{"LineWithoutColon", "alice:a1\nbob\n", 0600, " line 2: not user:password"},
                    AccountsFileCase{"NoAccounts", "# none yet\n\n", 0600, ": no accounts"}),
    [](const testing::TestParamInfo<AccountsFileCase>& info) { return info.param.name; });

TEST(SimProgram, AccountsFileServesEachUserWithoutKqPassword) {
    const std::string directory = kq::test::makeTempDir();
    // Covers three reading rules at once: a comment line is skipped, a CRLF line end is accepted,
    // and an entry is split at its first colon, so "bob:b:2" gives user bob the password "b:2".
    const std::string path = writeFile(directory, "# test accounts\nalice:a1\r\nbob:b:2\n", 0600);
    auto sim = startSim({"--once", "--quiet", "--report-delay-ms", "-1", "--accounts", path}, std::nullopt);
    ASSERT_TRUE(sim.started()) << sim.output();
    ASSERT_EQ(sim.host(), "127.0.0.1");
    const std::uint16_t port = sim.port();
    {
        RawClient bob(port);
        bob.send(protocol::versionRequest(1));
        bob.readPdu();
        bob.send(protocol::loginRequest(3, "bob", "b:2"));
        EXPECT_EQ(field(bob.readPdu(), "statusmessage"), "active+account");
        bob.send(submission(5, "QWERTYUI"));
        EXPECT_EQ(field(bob.readPdu(), "messageid"), "QWERTYUI");
        // Waits 300 ms for something that should not come. This wait is spent in full on every
        // passing run, so it is kept short.
        EXPECT_EQ(bob.readPdu(300ms), "");  // -1: no report
    }
    const auto result = sim.wait(Deadline);
    const std::string& out = result.out;
    EXPECT_EQ(result.status, 0);
    // Removed only after the process has ended, so the file is there for as long as the simulator
    // runs.
    std::filesystem::remove_all(directory);
    // Quiet: sessions and the summary, no line per PDU.
    EXPECT_EQ(out.find(" <- "), std::string::npos) << out;
    EXPECT_EQ(out.find(" -> "), std::string::npos) << out;
    EXPECT_NE(out.find("-- connected from"), std::string::npos) << out;
    EXPECT_NE(out.find("SMS accepted 1, rejected 0"), std::string::npos) << out;
}

TEST(SimProgram, TakenPortIsAClearFailure) {
    // Keeps the port occupied until the test ends; it has to outlive the run below.
    kq::test::LoopbackListener taken;
    const std::string port = std::to_string(taken.port());
    kq::test::ProcessOptions run;
    run.environment["KQ_PASSWORD"] = Password;
    run.timeout = Deadline;
    const auto result = kq::test::runProcess({kq::test::binDir() + "/kqSim", "--port", port}, run);
    // Status 1 marks a failure at start-up, as opposed to the 2 that usage errors and refused
    // accounts files return.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Compares all of stderr, so the usage text must not follow: the command line itself was
    // valid.
    EXPECT_EQ(result.err, "kqSim: cannot bind 127.0.0.1:" + port + ": Address already in use\n");
}

}  // namespace
