// The connection end to end against the simulator's engine on loopback:
// handshake, acknowledgements, the send queue, connection loss and close.
#include "engine.h"
#include "kqConnection.h"
#include "support/connection_peer.h"
#include "support/pdu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>

using namespace std::chrono_literals;
using kq::sim::Engine;
using kq::sim::Session;
using testing::HasSubstr;

namespace {

// The space is deliberate: the login request carries the password unencoded, so the handshake test
// sees "s3cret pass" on the wire exactly as written here.
constexpr char Password[] = "s3cret pass";

using kq::test::framed;

// Builds an acknowledgement without its frame bytes, the form acknowledgements() returns. The id
// is pasted in as given, so an expected id of "%31%32" or an empty one stays literally that.
std::string ackBody(const std::string& transactionId, const std::string& action) {
    return "transactionid=" + transactionId + "&action=" + action +
           "&acceptreport.statuscode=0&acceptreport.statusmessage=acknowledged";
}

const std::string VersionReply = framed("transactionid=1&action=getversion&statuscode=0");
const std::string AcceptedLoginReply =
    framed("transactionid=3&action=login&statuscode=0&statusmessage=active+account");

// Runs a real kqConnection against an Engine in the same process. A test first changes options and
// settings, then calls connectClient or a login helper, because those values are handed over when
// the engine and the connection are built. A later change to options has no effect on the wire
// until the engine is replaced.
class ApiRuntime : public testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style runs a death test's child as a fresh start of the test binary.
        // Engine and connection use threads, and a plain fork would copy just the calling one.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        options.password = Password;
        // Keeps delivery reports out of tests that count acknowledgements. The test about reports
        // sets a delay of 10 instead.
        options.reportDelayMs = -1;
    }

    // The connection has to close before the engine stops: a logged-in connection that loses its
    // gateway ends the whole process with status 1, which would take the test run with it. Either
    // pointer may be null, since a test can fail early, reset its connection, or build everything
    // in a death test's child.
    void TearDown() override {
        if (connection) connection->close();
        if (engine) engine->stop();
    }

    void startGateway() {
        engine = std::make_unique<Engine>(options);
        ASSERT_TRUE(engine->start()) << engine->lastError();
    }

    // Connects a fresh connection; the gateway's session for it is `session`.
    void connectClient() {
        if (!engine) startGateway();
        // The number of sessions before connecting is the index the new one will get. With none so
        // far the wait is for index 0; a second connection to the same engine would wait for index
        // 1 and not pick up the old session.
        const std::size_t index = engine->sessions().size();
        connection = std::make_unique<kqConnection>(settings);
        ASSERT_EQ(connection->connect("127.0.0.1", engine->port()), 0);
        session = engine->waitForSession(index, 5s);
        ASSERT_NE(session, nullptr);
    }

    void loginClient() {
        connectClient();
        ASSERT_TRUE(connection->login("admin", Password));
    }

    // Login runs on its own thread while the test plays the gateway by hand.
    std::future<bool> loginInBackground(std::string user = "admin", std::string password = Password) {
        // login blocks until the replies arrive, so it cannot share a thread with the code that
        // writes them. The strings are captured by value because the caller's arguments are gone
        // before the thread finishes. The future's destructor waits for login to return, so the
        // connection must stay alive until then.
        return std::async(std::launch::async, [this, user, password] {
            return connection->login(user, password);
        });
    }

    // Plays the gateway's side of the handshake by hand, each reply written
    // whole or a byte at a time; returns what login returned.
    bool loginAgainst(const std::string& loginReply, bool bytewise = false) {
        // Must come before connectClient, which builds the engine from options. Otherwise the
        // engine's own replies would mix with the ones written here.
        options.autoRespond = false;
        connectClient();
        auto result = loginInBackground();
        const auto write = [&](const std::string& bytes) {
            return bytewise ? session->sendBytewise(bytes, 1ms) : session->sendRaw(bytes);
        };
        // A reply is written once its request has arrived: one PDU for the version request, two
        // when the login request has followed. If the wait fails, the && skips the write. The
        // checks are EXPECT because ASSERT returns without a value, which a function returning
        // bool does not allow.
        EXPECT_TRUE(session->waitForPdus(1, 5s) && write(VersionReply));
        EXPECT_TRUE(session->waitForPdus(2, 5s) && write(loginReply));
        EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
        return result.get();
    }

    // The acknowledgements the gateway has received, as bodies, in order.
    std::vector<std::string> acknowledgements() const {
        // Acknowledgements are told from requests by their acceptreport.statuscode field, not by
        // the action, since an acknowledgement repeats the action it answers. Dropping the first
        // and last byte of raw removes the frame.
        std::vector<std::string> bodies;
        for (const auto& pdu : session->received())
            if (pdu.fields.count("acceptreport.statuscode"))
                bodies.push_back(pdu.raw.substr(1, pdu.raw.size() - 2));
        return bodies;
    }

    // Returns as soon as at least count acknowledgements are in, or false after five seconds. More
    // may have come, so a test that needs an exact number compares the list afterwards.
    bool waitForAcknowledgements(std::size_t count) const {
        return session->waitFor(
            [count](const std::vector<kq::sim::Pdu>& pdus) {
                return std::size_t(std::count_if(pdus.begin(), pdus.end(), [](const auto& pdu) {
                           return pdu.fields.count("acceptreport.statuscode") != 0;
                       })) >= count;
            },
            5s);
    }

    kq::sim::Options options;
    kqConnection::Settings settings;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<kqConnection> connection;
    // Null until connectClient has run, and replaced by each later call. Shared ownership keeps
    // the received PDUs readable after the connection has closed.
    std::shared_ptr<Session> session;
};

// ---- Handshake --------------------------------------------------------------

TEST_F(ApiRuntime, HandshakeSendsVersionThenLoginWithTheFirstTwoIds) {
    loginClient();
    EXPECT_TRUE(kqConnectionTestPeer(*connection).loggedIn());
    ASSERT_TRUE(session->waitForPdus(2, 5s));
    const auto pdus = session->received();
    EXPECT_EQ(pdus[0].raw, framed("transactionid=1&action=getversion&responseformat=urlencoded"));
    // Ids step by two from 1, so the login takes 3 and the first message 5. The comparison covers
    // the whole PDU, so a change in field order or encoding fails here too.
    EXPECT_EQ(pdus[1].raw, framed("transactionid=3&action=login&username=admin&password=s3cret pass"
                                  "&responseformat=urlencoded"));
    EXPECT_EQ(connection->sendMessage("0011111", "Helloooo", "", "SMS:TEXT", "").size(), 8u);
    ASSERT_TRUE(session->waitForAction("sendmessage", 1, 5s));
    EXPECT_THAT(session->received()[2].raw, HasSubstr("transactionid=5&action=sendmessage"));
}

TEST_F(ApiRuntime, WrongPasswordIsRefusedQuietly) {
    connectClient();
    // A refusal by the gateway is an ordinary answer, reported by the return value alone. A
    // gateway that does not answer is reported on stderr as well.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(connection->login("admin", "wrong"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(kqConnectionTestPeer(*connection).loggedIn());
    // A refused login must leave no worker thread behind that would still have to be joined.
    EXPECT_FALSE(kqConnectionTestPeer(*connection).workersJoinable());
}

struct LoginReplyCase {
    // Becomes part of the test's name, where googletest accepts letters, digits and underscores.
    const char* name;
    std::string reply;
    bool accepted;
};

// Shows the case name in failure output instead of googletest's default dump of the struct's
// bytes.
void PrintTo(const LoginReplyCase& c, std::ostream* out) { *out << c.name; }

class ApiLoginReply : public ApiRuntime, public testing::WithParamInterface<LoginReplyCase> {};

TEST_P(ApiLoginReply, OnlyTheMarkerAfterTheFirstByteAccepts) {
    EXPECT_EQ(loginAgainst(GetParam().reply), GetParam().accepted);
    EXPECT_EQ(kqConnectionTestPeer(*connection).loggedIn(), GetParam().accepted);
}

// The marker counts when it is found past index 0 in exactly this spelling, so a reply that begins
// with it is refused. The NUL case shows that the search goes by length and not to the first zero
// byte. There the literal is split after \x02 because the following "a" is a hex digit and would
// be read into the escape, and the NUL is appended as a character because a literal converted to a
// string ends at it.
INSTANTIATE_TEST_SUITE_P(, ApiLoginReply,
    testing::Values(
        LoginReplyCase{"Accepted", AcceptedLoginReply, true},
        LoginReplyCase{"OtherStatus", framed("transactionid=3&action=login&statusmessage=invalid+login"), false},
        LoginReplyCase{"MarkerAtIndexZero", "statusmessage=active+account\x03", false},
        LoginReplyCase{"MarkerInOtherCase", framed("statusmessage=Active+Account"), false},
        LoginReplyCase{"NulBeforeMarker", std::string("\x02" "a=") + '\0' + "&statusmessage=active+account\x03", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiRuntime, RepliesSplitByteByByteStillLogIn) {
    // The version reply's tail must not be taken for the login reply.
    EXPECT_TRUE(loginAgainst(AcceptedLoginReply, true));
}

TEST_F(ApiRuntime, PduBehindTheLoginReplyIsAcknowledged) {
    // Both PDUs go out in one write, so login may read the report along with its own reply. Those
    // extra bytes have to reach the receiving worker; if login dropped them, report 77 would stay
    // unanswered.
    ASSERT_TRUE(loginAgainst(AcceptedLoginReply + framed("transactionid=77&action=deliveryreport&messageid=X")));
    ASSERT_TRUE(waitForAcknowledgements(1));
    EXPECT_EQ(acknowledgements().front(), ackBody("77", "deliveryreport"));
}

TEST_F(ApiRuntime, UnansweredHandshakeGivesUpAfterTheTimeout) {
    using Handshake = kq::sim::Options::Handshake;
    settings.handshakeTimeoutMs = 300;
    for (const Handshake handshake : {Handshake::None, Handshake::VersionOnly}) {
        options.handshake = handshake;
        // connectClient starts an engine only when the pointer is null, so the stopped engine of
        // the first pass must go or the second handshake mode would never be used. In the first
        // pass this does nothing.
        engine.reset();
        connectClient();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(connection->login("admin", Password));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Connection error: no response.\n");
        EXPECT_FALSE(kqConnectionTestPeer(*connection).loggedIn());
        // The same order as in TearDown, repeated here because the next pass replaces both
        // objects.
        connection->close();
        connection.reset();
        engine->stop();
    }
}

TEST_F(ApiRuntime, GatewayClosingBeforeTheVersionReplyFailsTheLogin) {
    options.handshake = kq::sim::Options::Handshake::CloseBeforeVersion;
    connectClient();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(connection->login("admin", Password));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Connection error: no response.\n");
    // Waiting for the end of the session makes the count below final: a login request sent by
    // mistake can no longer arrive after the check.
    ASSERT_TRUE(session->waitClosed(5s));
    EXPECT_EQ(session->received().size(), 1u);  // no login request followed
}

TEST_F(ApiRuntime, ReservedBytesInUnencodedFieldsAreRefused) {
    connectClient();
    struct Case {
        std::string user, password;
    };
    // "&" separates fields and \x02 and \x03 frame a PDU, so in an unencoded value they change the
    // structure. The password "x&username=root" would add a second username field to the request.
    // Both arguments are tried, and refusal leaves the connection usable, as the successful login
    // at the end shows.
    for (const Case& c : {Case{"ad&min", Password}, Case{"admin", "x&username=root"},
                          Case{"admin", "pass\x02"}, Case{"admin\x03", Password}}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(connection->login(c.user, c.password));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Invalid login: user name or password holds a reserved character.\n");
    }
    for (const std::string type : {"SMS&x=1", "SMS\x02", "SMS\x03"}) {
        testing::internal::CaptureStderr();
        // An empty id is the sign of refusal; an accepted message returns one of eight characters.
        EXPECT_EQ(connection->sendMessage("1", "text", "", type, ""), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid message type: reserved character.\n");
    }
    EXPECT_EQ(kqConnectionTestPeer(*connection).queuedCount(), 0u);
    // Nothing went out and no id was drawn: the first PDU is still id 1.
    ASSERT_TRUE(connection->login("admin", Password));
    ASSERT_TRUE(session->waitForPdus(1, 5s));
    EXPECT_THAT(session->received().front().raw, HasSubstr("transactionid=1&action=getversion"));
}

// ---- Acknowledgements --------------------------------------------------------

struct AckCase {
    const char* name;
    std::vector<std::string> chunks;     // written one after another
    std::vector<std::string> expected;   // acknowledgement bodies, in order
};

void PrintTo(const AckCase& c, std::ostream* out) { *out << c.name; }

class ApiAcknowledgement : public ApiRuntime, public testing::WithParamInterface<AckCase> {};

// An ignored PDU leaves nothing to wait for, so a report with the id "end" is sent last. PDUs are
// answered in order, so once its acknowledgement is in, a wrong answer to an earlier PDU would
// already stand before it. For KeepAliveIgnored the complete expected list is that one entry.
TEST_P(ApiAcknowledgement, AnswersExactlyTheGatewayInitiatedPdus) {
    loginClient();
    for (const auto& chunk : GetParam().chunks) {
        ASSERT_TRUE(session->sendRaw(chunk));
        std::this_thread::sleep_for(5ms);  // separate segments
    }
    // A last report marks the end: everything before it has been handled.
    session->sendRaw(framed("transactionid=end&action=deliveryreport"));
    std::vector<std::string> expected = GetParam().expected;
    expected.push_back(ackBody("end", "deliveryreport"));
    ASSERT_TRUE(waitForAcknowledgements(expected.size()));
    EXPECT_EQ(acknowledgements(), expected);
}

// Framed, this report is exactly one 1024-byte chunk.
const std::string OneChunkReport =
    framed("transactionid=8&action=deliveryreport&pad=" + std::string(1024 - 44, 'f'));

// The last action field decides, matched with its case, and the transaction id is echoed
// undecoded, even when it is missing or holds a NUL. The split case ends one PDU and begins the
// next in the same chunk, so the remainder must be kept. OneChunkReport has 42 characters before
// the padding, 980 of padding and 2 frame bytes, 1024 together: its end byte is the last byte of
// the chunk.
INSTANTIATE_TEST_SUITE_P(, ApiAcknowledgement,
    testing::Values(
        AckCase{"DeliveryReport", {framed("transactionid=12&action=deliveryreport&messageid=ABC")},
                {ackBody("12", "deliveryreport")}},
        AckCase{"SendMessage", {framed("transactionid=5&action=sendmessage&statuscode=0")},
                {ackBody("5", "sendmessage")}},
        AckCase{"MessageReceived", {framed("transactionid=6&action=messagereceived&messagedata=Hi")},
                {ackBody("6", "messagereceived")}},
        AckCase{"KeepAliveIgnored", {framed("transactionid=8&action=keepalive")}, {}},
        AckCase{"WrongCaseIgnored", {framed("transactionid=9&action=Sendmessage")}, {}},
        AckCase{"NoActionIgnored", {framed("transactionid=10&statuscode=0")}, {}},
        AckCase{"NoTransactionId", {framed("action=sendmessage")}, {ackBody("", "sendmessage")}},
        AckCase{"EscapesEchoed", {framed("transactionid=%31%32&action=deliveryreport")},
                {ackBody("%31%32", "deliveryreport")}},
        AckCase{"LastActionWins", {framed("transactionid=3&action=keepalive&action=deliveryreport")},
                {ackBody("3", "deliveryreport")}},
        AckCase{"SeveralInOneChunk",
                {framed("transactionid=1&action=deliveryreport") + framed("transactionid=2&action=keepalive") +
                 framed("transactionid=3&action=messagereceived")},
                {ackBody("1", "deliveryreport"), ackBody("3", "messagereceived")}},
        AckCase{"SplitAcrossChunks",
                {"\x02transactionid=4&act", "ion=delivery", "report\x03\x02transactionid=5&action=sendmessage\x03"},
                {ackBody("4", "deliveryreport"), ackBody("5", "sendmessage")}},
        AckCase{"StrayEtx", {"\x03\x03" + framed("transactionid=6&action=deliveryreport")},
                {ackBody("6", "deliveryreport")}},
        AckCase{"NulBytes", {framed(std::string("transactionid=7") + '\0' + "x&action=deliveryreport")},
                {ackBody(std::string("7") + '\0' + "x", "deliveryreport")}},
        AckCase{"ExactlyOneChunk", {OneChunkReport},
                {ackBody("8", "deliveryreport")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiRuntime, ReportsOfSentMessagesAreAcknowledged) {
    options.reportDelayMs = 10;
    loginClient();
    const std::string id = connection->sendMessage("0011111", "Helloooo", "", "SMS:TEXT", "");
    // The first acknowledgement answers the gateway's acceptance of the message, the second its
    // later delivery report.
    ASSERT_TRUE(session->waitForAcknowledgements(2, 5s));  // the acceptance and the report
    for (const auto& awaited : session->awaitedAcks()) EXPECT_TRUE(awaited.acknowledged) << awaited.action;
    EXPECT_EQ(session->acknowledgedReports(), 1u);
    // The connection itself chooses the message id and sends it along, so the gateway's report can
    // be matched with what sendMessage returned.
    EXPECT_EQ(session->awaitedAcks().back().messageId, id);
}

TEST_F(ApiRuntime, OversizedUnframedInputIsDroppedAndTheConnectionGoesOn) {
    settings.maxInboundPduBytes = 4096;
    loginClient();
    testing::internal::CaptureStderr();
    // 10000 bytes exceed the limit of 4096 more than twice over, yet a single line is expected on
    // stderr. The rest of the oversized PDU, up to the end byte after "tail", belongs to what is
    // discarded, and the report behind it must be handled normally.
    session->sendRaw("\x02" + std::string(10000, 'x'));
    session->sendRaw("tail\x03" + framed("transactionid=21&action=deliveryreport"));
    // The acknowledgement proves that the worker has passed the oversized input, so its message is
    // on stderr before the capture is read.
    ASSERT_TRUE(waitForAcknowledgements(1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Inbound PDU larger than 4096 bytes without an end: discarded.\n");
    EXPECT_EQ(acknowledgements(), std::vector<std::string>{ackBody("21", "deliveryreport")});
}

// ---- The send queue -----------------------------------------------------------

TEST_F(ApiRuntime, QueuedPdusLeaveInOrderAtLeastTenMillisecondsApart) {
    loginClient();
    // Arrival times are taken by the gateway's reader, which a busy machine can
    // delay by a few milliseconds at each wake. A late stamp shortens one gap
    // and lengthens the next, so a round is judged by its span, which only a
    // late first stamp shortens; a coalescing sender fails every round, a
    // late reader only some.
    constexpr int Rounds = 3;
    constexpr std::size_t PerRound = 5;
    constexpr auto MinGap = 10ms;
    constexpr auto WakeNoise = 5ms;
    bool pacedRound = false;
    // Version and login have taken 1 and 3. Five messages move this on by ten, so a second round
    // starts at 15, provided acknowledgements draw no ids.
    std::int32_t nextId = 5;
    for (int round = 0; round < Rounds && !pacedRound; ++round) {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < PerRound; ++i)
            ids.push_back(connection->sendMessage("0011111", "text " + std::to_string(i), "", "SMS:TEXT", ""));
        // The session keeps what it received in earlier rounds, so the awaited count is
        // cumulative: 5, then 10, then 15.
        ASSERT_TRUE(session->waitForAction("sendmessage", PerRound * (round + 1), 5s));
        std::vector<kq::sim::Pdu> sms;
        for (const auto& pdu : session->received())
            if (pdu.fields.count("messageid")) sms.push_back(pdu);
        // Leaves just this round's messages. Acknowledgements were already passed over, as they
        // carry no messageid.
        sms.erase(sms.begin(), sms.end() - PerRound);
        for (std::size_t i = 0; i < PerRound; ++i) {
            EXPECT_EQ(sms[i].fields.at("messageid"), ids[i]);
            EXPECT_EQ(sms[i].fields.at("transactionid"), std::to_string(nextId));
            nextId += 2;
        }
        const auto span = sms.back().time - sms.front().time;
        // Five messages have four gaps, so the span must reach 4 * 10 - 5 = 35 ms. One such round
        // is enough, while order and ids are checked in every round that runs.
        pacedRound = span >= MinGap * (PerRound - 1) - WakeNoise;
        // Let the acknowledgements of the acceptances go before the next round.
        ASSERT_TRUE(waitForAcknowledgements(PerRound * (round + 1)));
    }
    // As received: each PDU leaves on its own, the pacing survives the wire.
    EXPECT_TRUE(pacedRound);
}

TEST_F(ApiRuntime, KeepAlivesFollowTheCounterAndAcknowledgementsDrawNoId) {
    settings.keepAliveIntervalMs = 150;
    loginClient();
    session->sendRaw(framed("transactionid=40&action=deliveryreport"));
    ASSERT_TRUE(waitForAcknowledgements(1));
    connection->sendMessage("1", "x", "", "SMS:TEXT", "");
    ASSERT_TRUE(session->waitForAction("keepalive", 2, 5s));
    // Acknowledgements are left out because they carry the gateway's id, here 40, and not one from
    // the connection's counter.
    std::vector<int> ids;
    for (const auto& pdu : session->received())
        if (!pdu.fields.count("acceptreport.statuscode")) ids.push_back(std::stoi(pdu.fields.at("transactionid")));
    // version 1, login 3, then the SMS and the keep-alives share 5, 7, 9 in some order.
    ASSERT_GE(ids.size(), 5u);
    // Sorting removes the dependence on whether the message or a keep-alive drew its id first. The
    // sorted ids must then be 1, 3, 5, 7, 9 without a hole; an id spent on an acknowledgement
    // would leave one.
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], int(1 + 2 * i));
    // The dots at both ends of the pattern stand for the frame bytes.
    EXPECT_THAT(session->received().back().raw, testing::MatchesRegex(".transactionid=[0-9]+&action=keepalive&responseformat=urlencoded."));
}

TEST_F(ApiRuntime, MessagesQueuedBeforeLoginGoOutAfterIt) {
    connectClient();
    EXPECT_EQ(connection->sendMessage("1", "early", "", "SMS:TEXT", "").size(), 8u);
    ASSERT_TRUE(connection->login("admin", Password));
    ASSERT_TRUE(session->waitForAction("sendmessage", 1, 5s));
    const auto pdus = session->received();
    // An id is drawn when a message is queued, not when it is sent. The early message therefore
    // holds 1 and the version request gets 3, although the message is third on the wire: the queue
    // is not emptied until the login is through.
    EXPECT_THAT(pdus[0].raw, HasSubstr("transactionid=3&action=getversion"));
    EXPECT_THAT(pdus[2].raw, HasSubstr("transactionid=1&action=sendmessage"));
}

TEST_F(ApiRuntime, StalledGatewayLosesNothingAndEndsNothing) {
    options.stallMs = 3000;
    options.receiveBufferBytes = 4096;
    loginClient();
    // Big PDUs fill the socket buffers, so the worker meets quiet seconds.
    const std::string text(64 * 1024, 'a');
    std::vector<std::string> ids;
    // Twenty texts of 64 KiB are 1.25 MiB, far above the 4096-byte receive buffer asked for, so
    // sending cannot finish while the gateway stalls for three seconds. The worker has to wait and
    // carry on from the same byte, neither skipping a PDU nor taking the pause for a lost
    // connection.
    for (int i = 0; i < 20; ++i) ids.push_back(connection->sendMessage("1", text, "", "SMS:TEXT", ""));
    ASSERT_TRUE(session->waitForAction("sendmessage", 20, 20s));
    std::vector<std::string> arrived;
    for (const auto& pdu : session->received())
        if (pdu.fields.count("messageid")) arrived.push_back(pdu.fields.at("messageid"));
    EXPECT_EQ(arrived, ids);
    EXPECT_TRUE(kqConnectionTestPeer(*connection).loggedIn());
}

// ---- Connection loss ----------------------------------------------------------

TEST_F(ApiRuntime, GatewayGoneEndsTheProcessWithStatusOne) {
    // The statement runs in a child process, so this process's connection stays null. Exit codes
    // separate the outcomes: 2 when no session came about, 0 when the loss went unnoticed for ten
    // seconds, and 1 when the connection ended the process itself.
    EXPECT_EXIT(
        {
            loginClient();
            if (!session) std::exit(2);
            session->close();
            std::this_thread::sleep_for(10s);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "Connection lost\\.");
}

// ---- close ----------------------------------------------------------------------

TEST_F(ApiRuntime, CloseSendsWhatIsQueuedFirst) {
    loginClient();
    // At ten milliseconds apart, fifty messages need about half a second, so close finds most of
    // them still queued and has to wait for the worker to send them.
    for (int i = 0; i < 50; ++i) connection->sendMessage("1", std::to_string(i), "", "SMS:TEXT", "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(connection->close(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(session->waitForAction("sendmessage", 50, 5s));
}

TEST_F(ApiRuntime, CloseGivesUpAfterItsBoundAndSaysWhatWasLeft) {
    // One hundred messages at ten milliseconds apart need about a second. Within 200 ms roughly
    // twenty can leave, so the bound is certain to be reached with messages still queued.
    settings.closeDrainTimeoutMs = 200;
    loginClient();
    for (int i = 0; i < 100; ++i) connection->sendMessage("1", "m", "", "SMS:TEXT", "");
    testing::internal::CaptureStderr();
    connection->close();
    const std::string err = testing::internal::GetCapturedStderr();
    std::smatch left;
    ASSERT_TRUE(std::regex_match(err, left, std::regex("([0-9]+) queued PDUs were not sent\\.\n"))) << err;
    // The number of arrivals is final once the session has closed.
    ASSERT_TRUE(session->waitClosed(5s));
    // The count also holds acknowledgements of the gateway's acceptances.
    const std::size_t arrived = session->countAction("sendmessage");
    EXPECT_LT(arrived, 100u);
    // If 20 messages arrived, at least 80 must be reported as unsent. Equality would be too
    // strict, because waiting acknowledgements are counted too.
    EXPECT_GE(std::stoul(left[1]), 100u - arrived);
}

TEST_F(ApiRuntime, CloseIsPromptJoinsBothWorkersAndRefusesLaterMessages) {
    loginClient();  // keep-alive pause of 30 s
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(connection->close(), 0);
    // Five seconds is well below the keep-alive pause, so close must wake the sleeping worker and
    // cannot wait for the pause to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(kqConnectionTestPeer(*connection).workersJoinable());
    EXPECT_FALSE(kqConnectionTestPeer(*connection).loggedIn());

    testing::internal::CaptureStderr();
    EXPECT_EQ(connection->sendMessage("1", "late", "", "SMS:TEXT", ""), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Connection closed: message not queued.\n");
    EXPECT_EQ(kqConnectionTestPeer(*connection).queuedCount(), 0u);
    ASSERT_TRUE(session->waitClosed(5s));
    // Being woken by close must not make the keep-alive worker send one more request on its way
    // out.
    EXPECT_EQ(session->countAction("keepalive"), 0u);
    EXPECT_EQ(connection->close(), 0);
}

}  // namespace
