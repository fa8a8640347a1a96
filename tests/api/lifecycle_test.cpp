// A connection used at the wrong moment or from several threads: connect on a
// live connection, the I/O worker ending on urgent data, close racing
// sendMessage, and each operation called from several threads at once. Each
// case runs in a child process with a deadline, so a hang, an abort or an
// early end of the process fails the case instead of the test program.
#include "engine.h"
#include "kqConnection.h"
#include "support/connection_peer.h"
#include "support/loopback.h"
#include "support/pdu.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using kq::test::LoopbackListener;
using testing::HasSubstr;

namespace {

constexpr char Password[] = "pw";

using kq::test::framed;

// Runs `body` in a child process and expects it to end normally with every
// check passed; whatever the child printed is shown when it does not.
void expectInChild(const std::function<void()>& body, std::chrono::milliseconds deadline = 30s) {
    const auto result = kq::test::runInChild(
        [&body] {
            body();
            return testing::Test::HasFailure() ? 1 : 0;
        },
        deadline);
    EXPECT_FALSE(result.timedOut) << "hung\n" << result.out << result.err;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

// The gateway's side of the handshake played by hand on a bare listener, which
// then sends nothing unless told and reads only when asked.
struct HandPlayedGateway {
    LoopbackListener listener;

    bool logIn(kqConnection& connection) {
        if (connection.connect("127.0.0.1", listener.port()) != 0 || !listener.accept()) return false;
        listener.write(framed("transactionid=1&action=getversion&statuscode=0"));
        listener.write(framed("transactionid=3&action=login&statusmessage=active+account"));
        return connection.login("admin", Password);
    }
};

// Message ids of the complete sendmessage PDUs in `stream`.
std::vector<std::string> sentMessageIds(const std::string& stream) {
    std::vector<std::string> pieces;
    kq::protocol::SplitPdu(stream, pieces);
    pieces.pop_back();  // the unfinished tail: a PDU cut short by close
    std::vector<std::string> ids;
    for (const auto& body : pieces) {
        const auto fields = kq::protocol::parseFields(body);
        const auto action = fields.find("action");
        if (action != fields.end() && action->second == "sendmessage") ids.push_back(fields.at("messageid"));
    }
    return ids;
}

// The count of "N queued PDUs were not sent." in `err`, 0 without the line.
std::size_t unsentCount(const std::string& err) {
    std::smatch left;
    static const std::regex line("(^|\n)([0-9]+) queued PDUs were not sent\\.\n");
    return std::regex_search(err, left, line) ? std::stoul(left[2]) : 0;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 5s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// ---- connect on a live connection ----------------------------------------------

struct ReconnectCase {
    const char* name;
    bool closeFirst;
    std::int32_t result;
    const char* err;
};

void PrintTo(const ReconnectCase& c, std::ostream* out) { *out << c.name; }

class ApiReconnect : public testing::TestWithParam<ReconnectCase> {};

TEST_P(ApiReconnect, ConnectIsRefusedUntilCloseAndTheSessionGoesOn) {
    const ReconnectCase c = GetParam();
    expectInChild([&c] {
        kq::sim::Options options;
        options.password = Password;
        options.reportDelayMs = -1;
        kq::sim::Engine engine(options);
        ASSERT_TRUE(engine.start()) << engine.lastError();
        kqConnection connection;
        kqConnectionTestPeer peer(connection);
        ASSERT_EQ(connection.connect("127.0.0.1", engine.port()), 0);
        ASSERT_TRUE(connection.login("admin", Password));
        const auto first = engine.waitForSession(0, 5s);
        ASSERT_NE(first, nullptr);
        if (c.closeFirst) connection.close();
        const auto socketBefore = peer.socketHandle();

        testing::internal::CaptureStderr();
        EXPECT_EQ(connection.connect("127.0.0.1", engine.port()), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);

        if (c.closeFirst) {
            // A closed connection connects and logs in afresh.
            EXPECT_TRUE(connection.login("admin", Password));
            const auto second = engine.waitForSession(1, 5s);
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(connection.sendMessage("1", "again", "", "SMS:TEXT", "").size(), 8u);
            EXPECT_TRUE(second->waitForAction("sendmessage", 1, 5s));
        } else {
            // Nothing was touched: the same socket, no second session, and the
            // first one carries on.
            EXPECT_EQ(peer.socketHandle(), socketBefore);
            EXPECT_TRUE(peer.loggedIn());
            EXPECT_EQ(engine.waitForSession(1, 300ms), nullptr);
            EXPECT_EQ(connection.sendMessage("1", "still here", "", "SMS:TEXT", "").size(), 8u);
            EXPECT_TRUE(first->waitForAction("sendmessage", 1, 5s));
        }
        connection.close();
        engine.stop();
    });
}

INSTANTIATE_TEST_SUITE_P(, ApiReconnect,
    testing::Values(
        ReconnectCase{"WhileLoggedIn", false, -1, "Connection in use: close it before connecting again.\n"},
        ReconnectCase{"AfterClose", true, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- urgent data ends the I/O worker --------------------------------------------

struct UrgentCase {
    const char* name;
    int queuedBefore;  // messages queued just before the urgent byte arrives
    int keepAliveIntervalMs;
};

void PrintTo(const UrgentCase& c, std::ostream* out) { *out << c.name; }

class ApiUrgentData : public testing::TestWithParam<UrgentCase> {};

TEST_P(ApiUrgentData, LeavesAConnectionThatQueuesNothingMore) {
    const UrgentCase c = GetParam();
    expectInChild([&c] {
        kqConnection::Settings settings;
        settings.keepAliveIntervalMs = c.keepAliveIntervalMs;
        kqConnection connection(settings);
        kqConnectionTestPeer peer(connection);
        HandPlayedGateway gateway;
        ASSERT_TRUE(gateway.logIn(connection));

        std::vector<std::string> ids;
        for (int i = 0; i < c.queuedBefore; ++i)
            ids.push_back(connection.sendMessage("1", "before", "", "SMS:TEXT", ""));
        testing::internal::CaptureStderr();
        ASSERT_TRUE(gateway.listener.write("!", true));
        ASSERT_TRUE(waitUntil([&] { return !peer.workerActive(); }));
        const std::size_t left = peer.queuedCount();

        // Dead for sending: refused as after close, and no keep-alive piles up.
        EXPECT_EQ(connection.sendMessage("1", "after", "", "SMS:TEXT", ""), "");
        std::this_thread::sleep_for(200ms);  // ten short keep-alive intervals
        EXPECT_EQ(peer.queuedCount(), left);
        EXPECT_FALSE(peer.loggedIn());
        // Its threads are joined only by close: until then nothing starts anew.
        EXPECT_FALSE(connection.login("admin", Password));
        EXPECT_EQ(connection.connect("127.0.0.1", gateway.listener.port()), -1);
        EXPECT_EQ(connection.close(), 0);
        const std::string err = testing::internal::GetCapturedStderr();

        std::string expected =
            "ERROR.\nConnection closed: message not queued.\n"
            "Connection ended: close it before logging in again.\n"
            "Connection in use: close it before connecting again.\n";
        if (left > 0) expected += std::to_string(left) + " queued PDUs were not sent.\n";
        EXPECT_EQ(err, expected);
        // Every id returned was either written or counted as left (keep-alives
        // queued before the urgent byte count as left too).
        const std::size_t written = sentMessageIds(gateway.listener.readAll()).size();
        if (c.keepAliveIntervalMs == KeepAliveIntervalMs) {
            EXPECT_EQ(written + left, ids.size());
        }
    });
}

INSTANTIATE_TEST_SUITE_P(, ApiUrgentData,
    testing::Values(UrgentCase{"IdleWithKeepAlives", 0, 20},
                    UrgentCase{"WhileDraining", 300, KeepAliveIntervalMs}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- close racing sendMessage ----------------------------------------------------

struct CloseRaceCase {
    const char* name;
    int senders;
    std::size_t textBytes;
    int drainMs;
};

void PrintTo(const CloseRaceCase& c, std::ostream* out) { *out << c.name; }

class ApiCloseRace : public testing::TestWithParam<CloseRaceCase> {};

TEST_P(ApiCloseRace, EveryIdReturnedIsWrittenOrCounted) {
    const CloseRaceCase c = GetParam();
    expectInChild([&c] {
        // Large texts keep each sendMessage busy encoding, so some are always
        // between their closing check and their append when close counts.
        const std::string text(c.textBytes, ' ');
        for (int round = 0; round < 8; ++round) {
            kqConnection::Settings settings;
            settings.closeDrainTimeoutMs = c.drainMs;
            kqConnection connection(settings);
            HandPlayedGateway gateway;
            ASSERT_TRUE(gateway.logIn(connection));

            std::mutex idsLock;
            std::vector<std::string> returned;
            std::latch started(c.senders + 1);
            std::vector<std::thread> senders;
            for (int s = 0; s < c.senders; ++s)
                senders.emplace_back([&] {
                    started.arrive_and_wait();
                    for (;;) {
                        std::string id = connection.sendMessage("1", text, "", "SMS:TEXT", "");
                        if (id.empty()) return;
                        std::lock_guard lock(idsLock);
                        returned.push_back(std::move(id));
                    }
                });
            testing::internal::CaptureStderr();
            started.arrive_and_wait();
            std::this_thread::sleep_for(20ms);
            connection.close();
            for (auto& sender : senders) sender.join();
            const std::string err = testing::internal::GetCapturedStderr();

            const auto written = sentMessageIds(gateway.listener.readAll());
            const std::set<std::string> ids(returned.begin(), returned.end());
            for (const auto& id : written) EXPECT_TRUE(ids.count(id)) << "written, never returned: " << id;
            // No gateway PDU came in, so nothing but SMS was queued.
            EXPECT_EQ(written.size() + unsentCount(err), returned.size()) << "round " << round << "\n" << err;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(, ApiCloseRace,
    testing::Values(CloseRaceCase{"LargeBurstNoDrain", 6, 256 * 1024, 0},
                    CloseRaceCase{"LargeBurstShortDrain", 6, 256 * 1024, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- one operation from several threads ---------------------------------------

// Message ids of the threading cases follow a fixed seed, so they can be
// checked against the sequence one thread would draw.
constexpr std::uint64_t IdSeed = 20261222;

struct ConcurrentCase {
    const char* name;
    bool logInFirst;       // else the connection is only connected
    int threads;
    int callsPerThread;
    // One call; its result as text.
    std::function<std::string(kqConnection&)> call;
    // Checks all results once every thread has ended.
    std::function<void(kqConnection&, kq::sim::Engine&, const std::vector<std::string>&)> check;
};

void PrintTo(const ConcurrentCase& c, std::ostream* out) { *out << c.name; }

class ApiConcurrent : public testing::TestWithParam<ConcurrentCase> {};

TEST_P(ApiConcurrent, CallsFromSeveralThreadsAreSafe) {
    const ConcurrentCase& c = GetParam();
    expectInChild([&c] {
        kq::sim::Options options;
        options.password = Password;
        options.reportDelayMs = -1;
        kq::sim::Engine engine(options);
        ASSERT_TRUE(engine.start()) << engine.lastError();
        kqConnection connection;
        kqConnectionTestPeer(connection).seedIds(IdSeed);
        ASSERT_EQ(connection.connect("127.0.0.1", engine.port()), 0);
        if (c.logInFirst) {
            ASSERT_TRUE(connection.login("admin", Password));
        }

        std::vector<std::vector<std::string>> results(static_cast<std::size_t>(c.threads));
        std::latch started(c.threads);
        std::vector<std::thread> threads;
        for (auto& mine : results)
            threads.emplace_back([&] {
                started.arrive_and_wait();
                for (int i = 0; i < c.callsPerThread; ++i) mine.push_back(c.call(connection));
            });
        for (auto& thread : threads) thread.join();
        std::vector<std::string> all;
        for (const auto& mine : results) all.insert(all.end(), mine.begin(), mine.end());
        c.check(connection, engine, all);
        connection.close();
        engine.stop();
    });
}

const ConcurrentCase TwoCloses{
    "TwoCloses", true, 2, 1,
    [](kqConnection& connection) { return std::to_string(connection.close()); },
    [](kqConnection& connection, kq::sim::Engine&, const std::vector<std::string>& results) {
        EXPECT_EQ(results, (std::vector<std::string>{"0", "0"}));
        kqConnectionTestPeer peer(connection);
        EXPECT_FALSE(peer.workersJoinable());
        EXPECT_FALSE(peer.loggedIn());
    }};

const ConcurrentCase TwoLogins{
    "TwoLogins", false, 2, 1,
    [](kqConnection& connection) { return std::string(connection.login("admin", Password) ? "in" : "refused"); },
    [](kqConnection& connection, kq::sim::Engine& engine, const std::vector<std::string>& results) {
        EXPECT_THAT(results, testing::UnorderedElementsAre("in", "refused"));
        EXPECT_TRUE(kqConnectionTestPeer(connection).loggedIn());
        // One handshake went out, and the session works.
        const auto session = engine.waitForSession(0, 5s);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(connection.sendMessage("1", "x", "", "SMS:TEXT", "").size(), 8u);
        ASSERT_TRUE(session->waitForAction("sendmessage", 1, 5s));
        EXPECT_EQ(session->countAction("getversion"), 1u);
        EXPECT_EQ(session->countAction("login"), 1u);
    }};

constexpr int Senders = 8;
constexpr int SendsEach = 12500;

const ConcurrentCase EightSenders{
    "EightSenders", false, Senders, SendsEach,
    [](kqConnection& connection) { return connection.sendMessage("1", "x", "", "SMS:TEXT", ""); },
    [](kqConnection& connection, kq::sim::Engine&, const std::vector<std::string>& ids) {
        ASSERT_EQ(ids.size(), std::size_t(Senders * SendsEach));
        const std::set<std::string> distinct(ids.begin(), ids.end());
        EXPECT_EQ(distinct.size(), ids.size()) << "duplicate message ids";
        // Drawn one at a time, the ids are the seed's sequence in some order:
        // none torn, none drawn twice.
        kq::protocol::IdGenerator alone(IdSeed);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < ids.size(); ++i) expected.push_back(alone.generateMessageId());
        std::vector<std::string> drawn = ids;
        std::sort(drawn.begin(), drawn.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(drawn == expected) << "ids that the seed's sequence does not hold";
        EXPECT_EQ(kqConnectionTestPeer(connection).queuedCount(), ids.size());
    }};

INSTANTIATE_TEST_SUITE_P(, ApiConcurrent, testing::Values(TwoCloses, TwoLogins, EightSenders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
