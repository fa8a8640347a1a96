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

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
// fixed reply, and records all it hears.
class FakeHost final : public ConnectionHost {
public:
    void offer(std::string text) {
        std::lock_guard lock(mutex);
        offered.push_back(std::move(text));
    }

    bool hasSubmission() const override {
        std::lock_guard lock(mutex);
        return !offered.empty();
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
        return {acknowledgeWith, 0};
    }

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

    std::string acknowledgeWith;  // set before the loop starts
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
            asio::post(loop.context(), [this] {
                connection->shutdown();
                loop.stop();
            });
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
        connection = std::make_unique<Connection>(host, loop, settings, 3);
        ASSERT_TRUE(loop.start([this] { connection->start(); }, [](const std::string&) {}));
    }

    // Asks the connection to write, as the client does after a submit.
    void kick() {
        asio::post(loop.context(), [this] { connection->pump(); });
    }

    FakeHost host;
    Settings settings;
    Loop loop;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<kq::sim::Engine> engine;
};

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

}  // namespace
