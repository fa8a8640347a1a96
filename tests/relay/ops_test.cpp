// kqRelay as its operator meets it: the data directory held by one relay,
// readiness, a full outbox, the connection limit, inbound SMS, and SIGTERM.
#include "relay_process.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace kq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs a relay on the given config to its end and returns its status and output. The callers
// expect it to refuse to start; should it serve instead, the 20 s timeout ends the wait. The
// password is passed in the variable that the config's password_env names.
ProcessResult serveAgain(const std::string& config) {
    ProcessOptions options;
    options.environment["KQ_PASSWORD_SHOP"] = RelayPassword;
    options.timeout = 20s;
    return runProcess({relayBinary(), "--config", config}, options);
}

TEST(RelayDataDir, ASecondRelayOnTheSameDirectoryEndsWithStatusThree) {
    RelayRun run;
    ASSERT_TRUE(run.started()) << run.log();
    // The same config file means the same data directory, which the first relay still holds.
    const ProcessResult second = serveAgain(run.configFile());
    EXPECT_EQ(second.status, 3);
    EXPECT_NE(second.err.find("in use by another kqRelay"), std::string::npos) << second.err;
    // The first is untouched by it.
    EXPECT_EQ(httpRequest(run.port(), "GET", "/healthz").status, 200);
    // Status 0 shows that the refused start did not disturb the first relay's own clean end.
    EXPECT_EQ(run.stop().status, 0);
}

// Two grounds for refusal are tried, both with status 3: a folder with files but no marker, and a
// marked folder whose relay.db carries another application's id.
TEST(RelayDataDir, ADirectoryThatIsNotKqRelaysIsRefused) {
    const std::string dir = makeTempDir();
    const std::string config = dir + "/relay.toml";
    // Rewrites the one config file in place, so each later run on `config` uses the directory
    // named last. The gateway is a closed port, so no login could succeed even if a relay did
    // start.
    const auto configFor = [&](const std::string& data) {
        writeFile(config, "data_dir = \"" + data + "\"\n[[account]]\nname = \"shop\"\ngateways = [\"127.0.0.1:" +
                              std::to_string(closedPort()) + "\"]\nuser = \"u\"\npassword_env = \"KQ_PASSWORD_SHOP\"\n");
    };
    // Somebody else's folder.
    const std::string foreign = dir + "/foreign";
    ASSERT_EQ(runProcess({"/bin/mkdir", foreign}).status, 0);
    writeFile(foreign + "/notes.txt", "mine\n");
    configFor(foreign);
    ProcessResult result = serveAgain(config);
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("not kqRelay's"), std::string::npos) << result.err;
    // The token command is held to the same check as serving, so it cannot put records into a
    // foreign folder either.
    EXPECT_EQ(runProcess({relayBinary(), "token", "list", "--config", config}).status, 3);

    // Marked as ours, but its records file is another application's database.
    const std::string marked = dir + "/marked";
    ASSERT_EQ(runProcess({"/bin/mkdir", marked}).status, 0);
    // With the marker in place the folder itself passes, so the refusal further down must come
    // from the database.
    writeFile(marked + "/KQRELAY", "kqRelay data directory\n");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((marked + "/relay.db").c_str(), &db), SQLITE_OK);
    // SQLite creates the file lazily, so the table is what makes it a real, non-empty database.
    // The application_id goes into the file's header.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (x); PRAGMA application_id = 42;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    configFor(marked);
    result = serveAgain(config);
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("relay.db"), std::string::npos) << result.err;
}

// Two relays side by side: one without a gateway, one with the default setup. /healthz answers 200
// even in the first, since it tells only that the process serves, while /readyz depends on the
// account.
TEST(RelayReady, ReadyOnlyWhileTheAccountHasAConnectionUp) {
    RelaySetup setup;
    setup.startSim = false;
    RelayRun down(setup);
    ASSERT_TRUE(down.started()) << down.log();
    const HttpReply notReady = httpRequest(down.port(), "GET", "/readyz");
    EXPECT_EQ(notReady.status, 503);
    EXPECT_NE(notReady.body.find("account shop: no connection up"), std::string::npos) << notReady.body;
    EXPECT_EQ(httpRequest(down.port(), "GET", "/healthz").status, 200);

    RelayRun up;
    ASSERT_TRUE(up.started()) << up.log();
    // The relay may be started before its login to the gateway is done, so readiness is polled
    // rather than asked once.
    EXPECT_TRUE(eventually([&] { return httpRequest(up.port(), "GET", "/readyz").status == 200; }));
}

TEST(RelayReady, ReadinessFollowsTheGatewayGoingAwayAndComingBack) {
    RelayRun run;
    ASSERT_TRUE(run.started()) << run.log();
    const auto readiness = [&] { return httpRequest(run.port(), "GET", "/readyz").status; };
    // Readiness has to be seen once before the gateway stops; otherwise the 503 below could simply
    // be the state before the first login.
    EXPECT_TRUE(eventually([&] { return readiness() == 200; }));
    run.stopGateway();
    EXPECT_TRUE(eventually([&] { return readiness() == 503; }));
    ASSERT_TRUE(run.startGateway());
    // kqClient's back-off after the loss: seconds, well within the wait.
    EXPECT_TRUE(eventually([&] { return readiness() == 200; }, 60s));
}

TEST(RelayLimits, AFullOutboxTakesWhatFitsAndSaysHowMany) {
    RelaySetup setup;
    setup.startSim = false;  // nothing leaves, so the outbox fills
    // Five messages against room for three: m0 to m2 are queued, m3 and m4 are not.
    setup.accountExtra = "max_queued = 3\n";
    // Messages that cannot leave would keep the relay draining when it stops, so the drain is kept
    // to a second.
    setup.topExtra = "drain_seconds = 1\n";
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    json batch = {{"messages", json::array()}};
    for (int i = 0; i < 5; ++i)
        batch["messages"].push_back({{"to", "+4915100000001"}, {"text", "m" + std::to_string(i)}, {"key", "k" + std::to_string(i)}});
    const HttpReply partial = run.post(batch.dump(), token);
    // The status is 429 although part of the batch was taken. A client has to read `queued` and
    // `messages` to learn what got in, and must not treat the whole batch as lost.
    ASSERT_EQ(partial.status, 429) << partial.body;
    EXPECT_EQ(partial.json()["queued"], 3);
    EXPECT_EQ(partial.json()["messages"].size(), 3u);
    EXPECT_FALSE(partial.header("Retry-After").empty());

    const HttpReply single = run.post(R"({"to": "+4915100000001", "text": "one more"})", token);
    EXPECT_EQ(single.status, 429);
    EXPECT_EQ(single.json()["error"]["code"], "outbox_full");
    EXPECT_FALSE(single.header("Retry-After").empty());
    // Resending the keyed batch queues nothing twice.
    const HttpReply again = run.post(batch.dump(), token);
    // k0 to k2 are known and come back as the records they already have; k3 and k4 still find no
    // room, so the answer is 429 with three messages again.
    EXPECT_EQ(again.status, 429);
    EXPECT_EQ(again.json()["messages"].size(), 3u);
    // Three in all: neither the resent batch nor the refused single message left a record.
    EXPECT_EQ(run.get("/v1/messages", token).json()["messages"].size(), 3u);
}

TEST(RelayLimits, ConnectionsBeyondTheLimitAreClosedAndTheServerGoesOn) {
    RelaySetup setup;
    setup.httpExtra = "max_connections = 3\n";
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    std::vector<int> held;
    // These connections send nothing. An idle connection takes a place under the limit just as a
    // busy one does.
    for (int i = 0; i < 3; ++i) held.push_back(connectTo(run.port()));
    // Each held connection is counted once the server has taken it.
    std::this_thread::sleep_for(300ms);
    // Connecting still succeeds, because the kernel completes the handshake before the relay
    // decides. The refusal shows only as a close from the other side.
    const int extra = connectTo(run.port());
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closedByPeer(extra, 10s));
    ::close(extra);
    // This frees the places. The relay needs a moment to notice the closes, hence the polling on
    // the next line.
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(eventually([&] { return httpRequest(run.port(), "GET", "/healthz").status == 200; }));
    EXPECT_NE(run.log().find("max_connections (3)"), std::string::npos);
}

TEST(RelayLimits, ARequestNotCompleteInTimeIsClosed) {
    RelaySetup setup;
    setup.httpExtra = "request_timeout_ms = 1000\n";
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const int slow = connectTo(run.port());
    ASSERT_GE(slow, 0);
    // The head promises 100 bytes of body and only the 6 of {"to" follow, so the request can never
    // be complete.
    const std::string head = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"to\"";
    // MSG_NOSIGNAL turns a write to a closed socket into an error return instead of a SIGPIPE that
    // would end the test program.
    ASSERT_EQ(::send(slow, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedByPeer(slow, 15s));
    // The lower bound shows that the timeout closed the connection and not an early rejection. It
    // is 900 ms rather than 1000 because the relay may have started counting before `sent` was
    // taken.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms);
    ::close(slow);
    EXPECT_EQ(httpRequest(run.port(), "GET", "/healthz").status, 200);
}

// The relay's descriptors under a low open-file limit: more connections are
// opened than the limit holds, as idle keep-alive clients would.
constexpr int FileLimit = 256;
// More than FileLimit and well below the max_connections of 1000 that both tests set, so the
// descriptors run out before the configured limit is reached.
constexpr int HeldConnections = 300;

// Opens up to `count` idle connections. Failed connects are left out, so the result can be
// shorter. The caller owns the descriptors and has to close them.
std::vector<int> holdConnections(std::uint16_t port, int count) {
    std::vector<int> held;
    for (int i = 0; i < count; ++i)
        if (const int fd = connectTo(port); fd >= 0) held.push_back(fd);
    // Each is taken (or refused) by the server by then.
    std::this_thread::sleep_for(500ms);
    return held;
}

TEST(RelayFileLimit, ASoftLimitIsRaisedToTheHardOneSoMaxConnectionsAreTaken) {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    // The relay inherits the hard limit from this process, so the test means something only where
    // there is room to raise the soft one: at least 4 * 256 = 1024.
    if (own.rlim_max < 4 * FileLimit) GTEST_SKIP() << "the hard open-file limit is below " << 4 * FileLimit;
    RelaySetup setup;
    // -S lowers the soft limit alone, which a process may raise again up to the hard one.
    setup.fileLimit = "-Sn " + std::to_string(FileLimit);
    setup.httpExtra = "max_connections = 1000\n";
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    std::vector<int> held = holdConnections(run.port(), HeldConnections);
    // Beyond the soft limit the relay would take no connection at all.
    EXPECT_EQ(httpRequest(run.port(), "GET", "/healthz", {}, "", 10s).status, 200);
    for (const int fd : held) ::close(fd);
    // The line about a lowered max_connections must be absent, as the raised limit holds the
    // configured 1000.
    EXPECT_EQ(run.log().find("does not fit the open-file limit"), std::string::npos) << run.log();
}

TEST(RelayFileLimit, MaxConnectionsAboveAHardLimitIsLoweredSoTheAccountStillReconnects) {
    RelaySetup setup;
    // Without -S both limits become 256, so the relay cannot raise its own and has to lower
    // max_connections instead.
    setup.fileLimit = "-n " + std::to_string(FileLimit);
    setup.httpExtra = "max_connections = 1000\n";
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    EXPECT_NE(run.log().find("max_connections 1000 does not fit the open-file limit of 256"), std::string::npos)
        << run.log();
    // 300 attempts against 256 descriptors are enough to fill whatever lower limit the relay
    // chose.
    std::vector<int> held = holdConnections(run.port(), HeldConnections);
    // One past the lowered limit is closed at once rather than left unanswered.
    const int extra = connectTo(run.port());
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closedByPeer(extra, 10s));
    ::close(extra);
    // The account's new gateway connection still finds a descriptor.
    run.stopGateway();
    // The held connections stay open through the reconnect. Closing them earlier would free
    // descriptors and leave nothing to prove.
    ASSERT_TRUE(run.startGateway());
    // The reconnect is read from the simulator's output because /readyz cannot be asked now: a
    // further HTTP connection would be closed, like `extra` above.
    EXPECT_TRUE(eventually([&] { return run.sim()->output().find("connected from") != std::string::npos; }, 60s))
        << run.log();
    for (const int fd : held) ::close(fd);
    // With the places free again, readiness can be asked over HTTP and confirms the login.
    EXPECT_TRUE(eventually([&] { return httpRequest(run.port(), "GET", "/readyz").status == 200; }));
}

TEST(RelayLimits, AnAccountWhoseLoginsAreRefusedForGoodIsStopped) {
    RelaySetup setup;
    setup.simArguments = {"--refuse-login"};
    setup.topExtra = "drain_seconds = 1\n";
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    json accounts;
    // `accounts` lives outside the lambda so that the last answer can be printed on failure. The
    // contains() check passes over replies that carry no account list.
    EXPECT_TRUE(eventually([&] {
        accounts = run.get("/v1/accounts", token).json();
        return accounts.contains("accounts") && accounts["accounts"][0]["state"] == "stopped";
    }, 60s)) << accounts.dump();
    const HttpReply refused = run.post(R"({"to": "+4915100000001", "text": "a"})", token);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.json()["error"]["code"], "account_stopped");
    // A refused submit leaves no record behind, so nothing waits for an account that will not come
    // back.
    EXPECT_TRUE(run.get("/v1/messages", token).json()["messages"].empty());
    EXPECT_EQ(httpRequest(run.port(), "GET", "/readyz").status, 503);
}

TEST(RelayInbound, InboundSmsAreListedNewestFirst) {
    RelaySetup setup;
    setup.simArguments = {"--inbound-every-ms", "100"};
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "read");
    json inbound;
    // Waits until the page of two has a cursor to continue from, not merely until some SMS has
    // arrived.
    ASSERT_TRUE(eventually([&] {
        inbound = run.get("/v1/inbound?limit=2", token).json();
        return inbound.contains("next_cursor") && inbound["next_cursor"].is_string();
    })) << inbound.dump();
    EXPECT_EQ(inbound["inbound"][0]["account"], "shop");
    EXPECT_TRUE(inbound["inbound"][0]["text"].is_string());
    EXPECT_FALSE(inbound["inbound"][0]["from"].get<std::string>().empty());
    // The ids are decimal strings in the JSON and are compared as numbers; as text, "10" would
    // sort before "9".
    EXPECT_GT(std::stoll(inbound["inbound"][0]["id"].get<std::string>()), std::stoll(inbound["inbound"][1]["id"].get<std::string>()));
    ASSERT_EQ(inbound["inbound"].size(), 2u);
    const json rest = run.get("/v1/inbound?limit=1&cursor=" + inbound["next_cursor"].get<std::string>(), token).json();
    ASSERT_EQ(rest["inbound"].size(), 1u);
    // New SMS keep arriving between the two requests. The cursor must still lead to records older
    // than the first page's last one, not repeat a page that has shifted.
    EXPECT_LT(std::stoll(rest["inbound"][0]["id"].get<std::string>()), std::stoll(inbound["inbound"][1]["id"].get<std::string>()));
}

TEST(RelayShutdown, WhatWasQueuedWhenTheRelayStoppedGoesAfterItsRestartOnce) {
    RelaySetup setup;
    setup.startSim = false;  // nothing leaves before the stop
    setup.topExtra = "drain_seconds = 1\n";
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    // Posted twice, word for word; the key is what ties the second post to the first.
    const std::string message = R"({"to": "+4915100000001", "text": "kept", "key": "restart-1"})";
    const HttpReply queued = run.post(message, token);
    ASSERT_EQ(queued.status, 202) << queued.body;
    const std::string id = queued.json()["id"];
    ASSERT_EQ(run.stop().status, 0);

    run.restart();
    ASSERT_TRUE(run.started()) << run.log();
    EXPECT_NE(run.log().find("its outbox kept 1 message(s) to send"), std::string::npos) << run.log();
    // The id from before the stop still names the message, and its record is followed from queued
    // to delivered.
    const json final = run.waitForMessage(id, token, [](const json& m) { return m["status"] == "delivered"; });
    EXPECT_EQ(final["status"], "delivered") << final.dump();
    EXPECT_EQ(final["key"], "restart-1");
    // The key is known across the restart: the same POST sends nothing.
    const HttpReply again = run.post(message, token);
    // 200 where the first post got 202: the message existed already and nothing new was queued.
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["id"], id);
    // Counted at the gateway, so it covers both ways to a duplicate: the outbox sent again after
    // the restart, and the repeated post.
    EXPECT_EQ(run.smsReceived(), 1);
}

TEST(RelayShutdown, SigtermRefusesNewSubmitsWhileTheAccountsDrainThenEndsCleanly) {
    RelaySetup setup;
    setup.startSim = false;  // a queued message keeps the drain going
    // The drain is the window in which the probes below must land. Four seconds leave time for
    // them and still let the relay end by itself.
    setup.topExtra = "drain_seconds = 4\n";
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    const HttpReply queued = run.post(R"({"to": "+4915100000001", "text": "waits"})", token);
    ASSERT_EQ(queued.status, 202);

    // SIGTERM, and the wait for the end, on another thread while this one probes.
    ProcessResult ended;
    // stop() blocks until the process has ended, so it needs its own thread. `ended` is written
    // there and may be read only after the join.
    std::thread stopper([&] { ended = run.stop(30s); });
    HttpReply refused;
    // A post that arrives before the signal is handled can still be accepted, so posting goes on
    // until the first 503.
    EXPECT_TRUE(eventually([&] {
        refused = run.post(R"({"to": "+4915100000001", "text": "late"})", token);
        return refused.status == 503;
    }, 10s));
    // The code matters as well as the status, since a stopped account is answered with 503 too.
    EXPECT_EQ(refused.json()["error"]["code"], "shutting_down");
    // Reads are still answered during the drain.
    EXPECT_EQ(run.get("/v1/messages/" + queued.json()["id"].get<std::string>(), token).status, 200);
    stopper.join();
    EXPECT_EQ(ended.status, 0) << ended.out;
    EXPECT_NE(ended.out.find("stopping on SIGTERM"), std::string::npos) << ended.out;
    EXPECT_NE(ended.out.find("info: stopped"), std::string::npos) << ended.out;
}

}  // namespace
}  // namespace kq::test
