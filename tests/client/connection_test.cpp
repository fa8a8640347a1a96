// One connection driven through its host interface by a fake client, against
// the in-process gateway: what it reports, when it asks for SMS, what it
// hands up and what it writes back.
#include "connection.h"
#include "engine.h"
#include "kqClient.h"
#include "loop.h"
#include "protocol.h"
#include "settings.h"
#include "text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kq::client::Clock;
using kq::client::Connection;
using kq::client::ConnectionHost;
using kq::client::Loop;
using kq::client::Settings;

constexpr auto Deadline = 10s;
constexpr char Password[] = "pa55 word";

struct StateSeen {
    int state;
    std::string reason;
    int retryInMs;
};

// Offers the SMS a test gives it, acknowledges every PDU it is handed with a
// fixed reply (or, as the client does, with one echoing the PDU), and records
// all it hears.
class FakeHost final : public ConnectionHost {
public:
    void offer(std::string text) {
        std::lock_guard lock(mutex);
        offered.push_back(std::move(text));
    }

    bool hasSubmission(int) override {
        std::lock_guard lock(mutex);
        return !holdSubmissions && !offered.empty();
    }

    std::string takeSubmission(int connection, Clock::time_point,
                               const std::function<std::int32_t()>& drawTransactionId) override {
        std::lock_guard lock(mutex);
        if (offered.empty()) return {};
        const std::string text = offered.front();
        offered.pop_front();
        upWhenTaken.push_back(lastState == KQC_UP);
        takenBy.push_back(connection);
        return kq::protocol::sendMessageRequest(drawTransactionId(),
                                                {"", "0011111", "SMS:TEXT", text, "MSGID" + text, ""});
    }

    Reply received(int, std::string_view body) override {
        record([&] { bodies.emplace_back(body); });
        if (onBody) onBody(body);
        if (!echoAcknowledgements) return {acknowledgeWith, acknowledgeAfter, answersSms};
        const auto ack = kq::protocol::acknowledgementForBody(body);
        return {ack ? kq::protocol::acknowledgement(ack->transactionId, ack->action) : "", acknowledgeAfter,
                answersSms};
    }

    std::uint64_t committed() const override { return committedThrough; }

    void stateChanged(int, int state, const std::string& reason, int retryInMs) override {
        record([&] {
            lastState = state;
            states.push_back({state, reason, retryInMs});
        });
    }

    void log(int, int, const std::string& line) override { record([&] { logs.push_back(line); }); }
    void writesSettled() override { record([&] { ++settledCalls; }); }

    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Deadline, done);
    }
    std::size_t statesOf(int state) const {
        std::size_t n = 0;
        for (const StateSeen& seen : states) n += seen.state == state;
        return n;
    }

    // Set before the loop starts.
    std::string acknowledgeWith;
    bool echoAcknowledgements = false;
    std::uint64_t acknowledgeAfter = 0;  // the store ticket each acknowledgement waits for
    bool answersSms = false;             // each PDU answers an SMS of ours
    std::function<void(std::string_view body)> onBody;  // on the loop thread

    std::atomic<std::uint64_t> committedThrough{~std::uint64_t{0}};
    bool holdSubmissions = false;  // under the mutex
    mutable std::mutex mutex;
    std::deque<std::string> offered;
    std::vector<StateSeen> states;
    std::vector<std::string> bodies;
    std::vector<std::string> logs;
    std::vector<bool> upWhenTaken;
    std::vector<int> takenBy;
    int lastState = 0;
    int settledCalls = 0;

private:
    template <class Change>
    void record(Change change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
    std::condition_variable changed;
};

class ClientConnection : public testing::Test {
protected:
    void TearDown() override {
        if (connection) {
            std::promise<void> shut;
            asio::post(loop.context(), [this, &shut] {
                connection->shutdown();
                shut.set_value();
            });
            shut.get_future().wait();
            // The handlers of its closed socket and cancelled timers end
            // before the connection goes.
            connection->awaitHandlers();
            loop.stop();
            loop.join();
        }
        if (engine) engine->stop();
    }

    void startGateway(const std::function<void(kq::sim::Options&)>& tweak = {}) {
        kq::sim::Options options;
        options.password = Password;
        options.reportDelayMs = -1;
        if (tweak) tweak(options);
        engine = std::make_unique<kq::sim::Engine>(options);
        ASSERT_TRUE(engine->start()) << engine->lastError();
    }

    // Connection 3 of a client, with the library's defaults and short times.
    void startConnection(const std::function<void(kqc_options&)>& tweak = {}) {
        kqc_options options;
        kq::client::defaultOptions(options);
        options.port = engine->port();
        options.user = "admin";
        options.password = Password;
        options.connections = 4;
        options.reconnect_min_ms = 20;
        options.reconnect_max_ms = 100;
        if (tweak) tweak(options);
        ASSERT_EQ(kq::client::readOptions(options, settings), KQC_OK);
        connection = std::make_unique<Connection>(host, loop.shard(0), settings, 3);
        ASSERT_TRUE(loop.start());
        asio::post(loop.context(), [this] { connection->start(); });
    }

    // Asks the connection to write, as the client does after a submit.
    void kick() {
        asio::post(loop.context(), [this] { connection->pump(); });
    }

    // The store commits what acknowledgements wait for; the client then pumps.
    void commit() {
        host.committedThrough = ~std::uint64_t{0};
        kick();
    }

    // The first session, logged in by hand: each reply with its action first
    // and `after` behind it.
    std::shared_ptr<kq::sim::Session> scriptLogin(const std::string& after = "") {
        auto session = engine->waitForSession(0, Deadline);
        if (!session || !session->waitForAction("getversion", 1, Deadline)) return nullptr;
        session->sendRaw(
            kq::sim::gatewayPdu({{"action", "getversion"}, {"transactionid", "1"}, {"statuscode", "0"}}) + after);
        if (!session->waitForAction("login", 1, Deadline)) return nullptr;
        session->sendRaw(kq::sim::gatewayPdu({{"action", "login"},
                                              {"transactionid", "3"},
                                              {"statuscode", "0"},
                                              {"statusmessage", "active+account"}}) +
                         after);
        if (!host.waitFor([&] { return host.lastState == KQC_UP; })) return nullptr;
        return session;
    }

    FakeHost host;
    Settings settings;
    Loop loop;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<kq::sim::Engine> engine;
};

// What the client wrote after its login, one letter a PDU: A an
// acknowledgement, K a keep-alive, S an SMS.
std::string writtenKinds(const std::vector<kq::sim::Pdu>& received) {
    std::string kinds;
    for (const auto& pdu : received) {
        const auto action = pdu.fields.find("action");
        if (action == pdu.fields.end()) continue;
        if (pdu.fields.count("acceptreport.statuscode")) kinds += 'A';
        else if (action->second == "keepalive") kinds += 'K';
        else if (action->second == "sendmessage") kinds += 'S';
    }
    return kinds;
}

std::string deliveryReport(int transactionId, std::size_t padding = 0) {
    return kq::sim::gatewayPdu({{"transactionid", std::to_string(transactionId)},
                                {"action", "deliveryreport"},
                                {"messageid", "ABCDEFGH"},
                                {"statuscode", "0"},
                                {"statusmessage", std::string(padding, 'x')}});
}

std::vector<std::string> submittedTexts(const std::vector<kq::sim::Pdu>& received) {
    std::vector<std::string> texts;
    for (const auto& pdu : received) {
        const auto action = pdu.fields.find("action");
        if (action != pdu.fields.end() && action->second == "sendmessage" && pdu.fields.count("messagedata"))
            texts.push_back(pdu.fields.at("messagedata"));
    }
    return texts;
}

TEST_F(ClientConnection, AsksForSmsOnlyOnceUpAndWritesThemInTheHostsOrder) {
    startGateway();
    host.offer("first");  // waiting before the connection is even up
    startConnection();
    kick();
    auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->waitForAction("sendmessage", 1, Deadline));
    host.offer("second");
    host.offer("third");
    kick();
    ASSERT_TRUE(session->waitFor(
        [](const std::vector<kq::sim::Pdu>& received) { return submittedTexts(received).size() == 3; }, Deadline));

    EXPECT_EQ(submittedTexts(session->received()), (std::vector<std::string>{"first", "second", "third"}));
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.upWhenTaken, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(host.takenBy, (std::vector<int>{3, 3, 3}));
    ASSERT_GE(host.states.size(), 2u);
    EXPECT_EQ(host.states[0].state, KQC_CONNECTING);
    EXPECT_EQ(host.states[1].state, KQC_UP);
}

TEST_F(ClientConnection, HandsUpEachGatewayPduAndWritesTheAcknowledgementItIsGiven) {
    startGateway([](kq::sim::Options& options) { options.autoRespond = false; });
    host.acknowledgeWith = kq::protocol::acknowledgement("77", "deliveryreport");
    startConnection();
    auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->waitForAction("getversion", 1, Deadline));
    session->sendRaw(kq::sim::gatewayPdu({{"transactionid", "1"}, {"action", "getversion"}, {"statuscode", "0"}}));
    ASSERT_TRUE(session->waitForAction("login", 1, Deadline));
    session->sendRaw(kq::sim::gatewayPdu(
        {{"transactionid", "3"}, {"action", "login"}, {"statuscode", "0"}, {"statusmessage", "active+account"}}));
    ASSERT_TRUE(host.waitFor([&] { return host.lastState == KQC_UP; }));

    const std::string report = kq::sim::gatewayPdu(
        {{"transactionid", "77"}, {"action", "deliveryreport"}, {"messageid", "ABCDEFGH"}, {"statuscode", "0"}});
    // Split in two, so the connection must put the PDU together first.
    ASSERT_TRUE(session->sendSplit(report, {5}, 20ms));
    ASSERT_TRUE(host.waitFor([&] { return host.bodies.size() == 1; }));
    {
        std::lock_guard lock(host.mutex);
        EXPECT_EQ(host.bodies[0], report.substr(1, report.size() - 2));  // without STX and ETX
    }
    ASSERT_TRUE(session->waitForAcknowledgements(1, Deadline));
    EXPECT_EQ(session->unacknowledgedReports(), 0u);
    EXPECT_TRUE(host.waitFor([&] { return host.settledCalls > 0; }));
}

TEST_F(ClientConnection, ReportsALostGatewayWithItsBackOffAndComesUpAgain) {
    startGateway();
    startConnection();
    auto first = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(first);
    ASSERT_TRUE(host.waitFor([&] { return host.lastState == KQC_UP; }));
    first->close();
    ASSERT_TRUE(host.waitFor([&] { return host.statesOf(KQC_UP) == 2; }));

    std::lock_guard lock(host.mutex);
    std::vector<int> order;
    for (const StateSeen& seen : host.states) order.push_back(seen.state);
    EXPECT_EQ(order, (std::vector<int>{KQC_CONNECTING, KQC_UP, KQC_DOWN, KQC_CONNECTING, KQC_UP}));
    const StateSeen& down = host.states[2];
    EXPECT_EQ(down.reason, "closed by gateway");
    EXPECT_GE(down.retryInMs, 0);
    EXPECT_LE(down.retryInMs, 20);  // the first step of the back-off
}

TEST_F(ClientConnection, StopsAfterTheRefusedLoginsItMayTakeAndNeverAsksForSms) {
    startGateway([](kq::sim::Options& options) { options.refuseLogin = true; });
    host.offer("never");
    startConnection([](kqc_options& options) { options.login_refusals_to_stop = 2; });
    ASSERT_TRUE(host.waitFor([&] { return host.lastState == KQC_CLOSED; }));

    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.statesOf(KQC_DOWN), 1u);
    EXPECT_EQ(host.states.back().reason, "login refused");
    EXPECT_TRUE(host.takenBy.empty());
    EXPECT_EQ(host.offered.size(), 1u);
}

// ---- Framing ------------------------------------------------------------------

TEST_F(ClientConnection, ReadsAGatewayThatEndsEachPduWithALineEnd) {
    startGateway([](kq::sim::Options& options) { options.autoRespond = false; });
    host.echoAcknowledgements = true;
    startConnection();
    const auto session = scriptLogin("\r\n");
    ASSERT_TRUE(session);

    // One write each, the line end after the PDU, as the faulty gateway sends.
    const std::vector<std::string> sent = {
        kq::sim::gatewayPdu({{"transactionid", "70"}, {"action", "deliveryreport"}, {"messageid", "ABCDEFGH"},
                             {"statuscode", "0"}}),
        kq::sim::gatewayPdu({{"action", "deliveryreport"}, {"transactionid", "72"}, {"messageid", "BCDEFGHI"},
                             {"statuscode", "0"}}),
        kq::sim::gatewayPdu({{"action", "messagereceived"}, {"transactionid", "74"}, {"messagedata", "hi"}}),
        kq::sim::gatewayPdu({{"action", "sendmessage"}, {"transactionid", "76"}, {"messageid", "CDEFGHIJ"},
                             {"statuscode", "0"}}),
    };
    for (const std::string& pdu : sent) ASSERT_TRUE(session->sendRaw(pdu + "\r\n"));
    ASSERT_TRUE(session->waitForAcknowledgements(sent.size(), Deadline));

    for (const auto& awaited : session->awaitedAcks()) EXPECT_TRUE(awaited.acknowledged) << awaited.transactionId;
    EXPECT_EQ(writtenKinds(session->received()), "AAAA");  // one each, nothing more
    std::lock_guard lock(host.mutex);
    ASSERT_EQ(host.bodies.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(host.bodies[i], sent[i].substr(1, sent[i].size() - 2));  // without STX, ETX and line end
    // Once, for the line end after the version reply, however many follow.
    EXPECT_EQ(std::count_if(host.logs.begin(), host.logs.end(),
                            [](const std::string& line) { return line.find("skipped") != std::string::npos; }),
              1);
    ASSERT_FALSE(host.logs.empty());
    EXPECT_EQ(host.logs.front().rfind("skipped 2 bytes", 0), 0u) << host.logs.front();
}

// ---- Acknowledgements and SMS ----------------------------------------------------

TEST_F(ClientConnection, StopsReadingWhileItOwesTooManyAcknowledgementsAndStaysUp) {
    constexpr int Reports = 320;
    startGateway();
    host.echoAcknowledgements = true;
    host.acknowledgeAfter = 1;
    host.committedThrough = 0;  // the store holds every acknowledgement back
    // Keep-alives go unanswered while reading is held: the answer waits
    // behind the reports not read.
    startConnection([](kqc_options& options) {
        options.keepalive_ms = 50;
        options.reply_timeout_ms = 100;
    });
    const auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    ASSERT_TRUE(host.waitFor([&] { return host.lastState == KQC_UP; }));

    // About 150 bytes a report: a read of the connection holds some 27.
    std::vector<std::string> reports;
    std::string flood;
    for (int i = 0; i < Reports; ++i) flood += reports.emplace_back(deliveryReport(1000 + 2 * i, 80));
    ASSERT_TRUE(session->sendRaw(flood));
    // The gateway's answers to keep-alives come in between.
    const auto handled = [&] {
        std::vector<std::string> bodies = host.bodies;
        std::erase_if(bodies, [](const std::string& body) { return body.find("action=keepalive") != std::string::npos; });
        return bodies;
    };
    const std::size_t keepAlivesBefore = session->countAction("keepalive");
    ASSERT_TRUE(host.waitFor([&] { return handled().size() > kq::client::MaxOwedAcknowledgements; }));
    // Reading is held now. Each keep-alive written before was answered by
    // the bytes read after it; the next one, due within keepalive_ms, stays
    // unanswered, and it is the only one: one question at a time.
    std::this_thread::sleep_for(4 * settings.replyTimeout);
    EXPECT_GT(session->countAction("keepalive"), keepAlivesBefore);
    {
        std::lock_guard lock(host.mutex);
        EXPECT_LT(handled().size(), reports.size());
        EXPECT_EQ(host.statesOf(KQC_DOWN), 0u);
    }

    commit();
    ASSERT_TRUE(session->waitForAcknowledgements(Reports, Deadline));
    std::lock_guard lock(host.mutex);
    const std::vector<std::string> bodies = handled();
    ASSERT_EQ(bodies.size(), reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i)  // every body of each read handled, in order
        ASSERT_EQ(bodies[i], reports[i].substr(1, reports[i].size() - 2)) << i;
    EXPECT_EQ(host.statesOf(KQC_DOWN), 0u);
}

struct TurnCase {
    const char* name;
    int acknowledgements;
    int sms;
    bool probe;
    const char* written;
    bool answersSms = false;  // the acknowledged PDUs answer SMS of ours
};

void PrintTo(const TurnCase& c, std::ostream* out) { *out << c.name; }

class ClientConnectionTurns : public ClientConnection, public testing::WithParamInterface<TurnCase> {};

// Acknowledgements and SMS both wait when the store commits: one of each in
// turn, a keep-alive ahead of SMS as always; what answers our own SMS first.
TEST_P(ClientConnectionTurns, AcknowledgementsAndSmsTakeTurns) {
    const TurnCase& c = GetParam();
    startGateway([](kq::sim::Options& options) { options.autoRespond = false; });
    host.echoAcknowledgements = true;
    host.acknowledgeAfter = 1;
    host.committedThrough = 0;
    host.holdSubmissions = true;
    host.answersSms = c.answersSms;
    for (int i = 0; i < c.sms; ++i) host.offer("sms" + std::to_string(i));
    startConnection();
    const auto session = scriptLogin();
    ASSERT_TRUE(session);
    std::string reports;
    for (int i = 0; i < c.acknowledgements; ++i) reports += deliveryReport(100 + 2 * i);
    if (!reports.empty()) {
        ASSERT_TRUE(session->sendRaw(reports));
    }
    ASSERT_TRUE(host.waitFor([&] { return host.bodies.size() == static_cast<std::size_t>(c.acknowledgements); }));

    asio::post(loop.context(), [this, probe = c.probe] {
        {
            std::lock_guard lock(host.mutex);
            host.holdSubmissions = false;
        }
        host.committedThrough = ~std::uint64_t{0};
        if (probe) connection->probe();
        connection->pump();
    });
    const std::size_t expected = std::string_view(c.written).size();
    ASSERT_TRUE(session->waitFor(
        [&](const std::vector<kq::sim::Pdu>& received) { return writtenKinds(received).size() >= expected; },
        Deadline));
    EXPECT_EQ(writtenKinds(session->received()), c.written);
}

INSTANTIATE_TEST_SUITE_P(, ClientConnectionTurns,
                         testing::Values(TurnCase{"AcknowledgementsAlone", 3, 0, false, "AAA"},
                                         TurnCase{"SmsAlone", 0, 3, false, "SSS"},
                                         TurnCase{"BothWaiting", 3, 3, false, "ASASAS"},
                                         TurnCase{"MoreSms", 2, 4, false, "ASASSS"},
                                         TurnCase{"MoreAcknowledgements", 4, 2, false, "ASASAA"},
                                         TurnCase{"KeepAliveAheadOfTheSms", 2, 2, true, "AKSAS"},
                                         // Answers to our own SMS (two at most each) go first.
                                         TurnCase{"AnswersToOurSmsFirst", 3, 3, false, "AAASSS", true}),
                         [](const testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.name); });

// ---- Back-off ---------------------------------------------------------------------

TEST_F(ClientConnection, BackOffGrowsWhileEachSessionEndsRightAfterItsLogin) {
    constexpr std::size_t Drops = 10;
    startGateway([](kq::sim::Options& options) { options.closeAfterLogin = true; });
    startConnection();  // back-off 20 ms, doubling up to 100 ms
    ASSERT_TRUE(host.waitFor([&] { return host.statesOf(KQC_DOWN) >= Drops; }));

    std::lock_guard lock(host.mutex);
    EXPECT_GE(host.statesOf(KQC_UP), Drops);  // each session came up before it ended
    int most = 0;
    int step = 0;
    for (const StateSeen& seen : host.states) {
        if (seen.state != KQC_DOWN) continue;
        const int ceiling = std::min(settings.reconnectMaxMs, settings.reconnectMinMs << std::min(step++, 16));
        EXPECT_LE(seen.retryInMs, ceiling) << "drop " << step;
        most = std::max(most, seen.retryInMs);
    }
    // Full jitter draws from [0, ceiling]: that every draw after the first
    // few stays at the floor has odds below one in a million.
    EXPECT_GT(most, settings.reconnectMinMs);
}

TEST_F(ClientConnection, AnAcceptedMessageStartsTheBackOffFromItsFloorAgain) {
    constexpr std::size_t Drops = 8;
    startGateway([](kq::sim::Options& options) { options.dropAfter = 1; });
    for (int i = 0; i < 30; ++i) host.offer("sms" + std::to_string(i));
    // As the client does when a message written on the connection is accepted.
    host.onBody = [this](std::string_view body) {
        if (body.find("action=sendmessage") != std::string_view::npos) connection->messageAccepted();
    };
    startConnection();
    kick();
    ASSERT_TRUE(host.waitFor([&] { return host.statesOf(KQC_DOWN) >= Drops; }));

    std::lock_guard lock(host.mutex);
    for (const StateSeen& seen : host.states) {
        if (seen.state != KQC_DOWN) continue;
        EXPECT_LE(seen.retryInMs, settings.reconnectMinMs) << seen.reason;
    }
}

}  // namespace
