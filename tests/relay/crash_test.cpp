// kqRelay killed with SIGKILL while applications POST keyed messages to it:
// what got a 2xx is never lost, a key retried gets its first id, and the
// gateway (kqSim, which logs every PDU) accepts no message twice.
#include "relay_process.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace kq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A sanitizer makes the relay several times slower; the loop keeps its kills
// and takes fewer messages there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int CrashLoopMessages = 1000;
#else
constexpr int CrashLoopMessages = 5000;
#endif

const std::set<std::string> FinalStatuses = {"delivered", "failed", "rejected", "expired", "unsent"};

// The value of `name=` in one of kqSim's PDU lines ("" when it has none),
// which it quotes when it holds a space.
std::string fieldOf(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    const auto start = at + name.size() + 2;
    if (line.compare(start, 1, "\"") == 0) return line.substr(start + 1, line.find('"', start + 1) - start - 1);
    return line.substr(start, line.find(' ', start) - start);
}

// What kqSim's log says of the SMS it was sent: each kqClient id's text, how
// often the gateway accepted each id, and the sessions ("#N") its report was
// first sent in and acknowledged in.
struct GatewayLog {
    std::map<std::string, std::string> textOf;
    std::map<std::string, int> writes, acceptances;
    std::map<std::string, std::string> firstReportSession, reportAckSession;

    static GatewayLog read(const std::string& log) {
        GatewayLog seen;
        std::istringstream lines(log);
        constexpr std::string_view AckMarker = " <- ack of deliveryreport ";
        for (std::string line; std::getline(lines, line);) {
            const auto space = line.find(' ');
            const std::string session = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
            if (const auto ack = line.find(AckMarker); ack != std::string::npos) {
                const auto start = ack + AckMarker.size();
                seen.reportAckSession.emplace(line.substr(start, line.find(' ', start) - start), session);
                continue;
            }
            const std::string id = fieldOf(line, "messageid");
            if (id.empty()) continue;
            if (line.find(" <- sendmessage ") != std::string::npos) {
                seen.textOf[id] = fieldOf(line, "messagedata");
                ++seen.writes[id];
            } else if (line.find(" -> sendmessage ") != std::string::npos && fieldOf(line, "statuscode") == "0") {
                ++seen.acceptances[id];
            } else if (line.find(" -> deliveryreport ") != std::string::npos) {
                seen.firstReportSession.emplace(id, session);
            }
        }
        return seen;
    }

    // Whether the report of a message with this text was acknowledged only
    // by a later run than the one first sent it: a kill between kqClient's
    // commit of a report and the relay's record of it, which kqClient takes
    // as passed on when the gateway repeats it. The relay's start asks
    // kqClient for such outcomes, so none of these may stay unfinished.
    bool reportAcknowledgedAfterAKill(const std::string& text) const {
        for (const auto& [id, itsText] : textOf) {
            const auto first = firstReportSession.find(id);
            const auto ack = reportAckSession.find(id);
            if (itsText == text && first != firstReportSession.end() && ack != reportAckSession.end() &&
                ack->second != first->second)
                return true;
        }
        return false;
    }

    // Acceptances of one text over every id it was written under: a key
    // that became two messages counts here even if each id went once.
    std::map<std::string, int> acceptancesByText() const {
        std::map<std::string, int> counts;
        for (const auto& [id, count] : acceptances) {
            const auto text = textOf.find(id);
            counts[text == textOf.end() ? "?" + id : text->second] += count;
        }
        return counts;
    }
};

// An application that POSTs each of `count` keyed messages until it has a
// 200 or 202: again at once after a connection error (the relay killed or
// not up yet), after a short wait on 503 and 429.
class KeyedSender {
public:
    KeyedSender(int count, int threads, std::string token) : ids(static_cast<std::size_t>(count)), token(std::move(token)) {
        for (int i = 0; i < threads; ++i) workers.emplace_back([this] { work(); });
    }
    ~KeyedSender() { join(); }

    static std::string keyOf(int index) { return "crash-key-" + std::to_string(index); }
    static std::string bodyOf(int index) {
        return json{{"to", "+4915100000001"}, {"text", "crash-loop-" + std::to_string(index)}, {"key", keyOf(index)}}
            .dump();
    }

    // 0 while the relay is down.
    void setPort(std::uint16_t port) { relayPort = port; }
    int answered() const { return done.load(); }
    void join() {
        for (auto& worker : workers)
            if (worker.joinable()) worker.join();
    }

    std::vector<std::string> ids;  // each key's id, once answered
    std::atomic<int> retries{0}, unexpected{0}, created{0};
    std::string firstUnexpected;

private:
    void work() {
        for (int index = next++; index < static_cast<int>(ids.size()); index = next++) {
            const std::string body = bodyOf(index);
            for (bool first = true;; first = false) {
                if (!first) ++retries;
                const std::uint16_t port = relayPort;
                if (port == 0) {
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                const HttpReply reply = httpRequest(port, "POST", "/v1/messages",
                                                    {{"Content-Type", "application/json"},
                                                     {"Authorization", "Bearer " + token}},
                                                    body);
                if (reply.status == 200 || reply.status == 202) {
                    ids[static_cast<std::size_t>(index)] = reply.json().value("id", "");
                    created += reply.status == 202;
                    break;
                }
                if (reply.status == 503 || reply.status == 429) {
                    std::this_thread::sleep_for(100ms);
                } else if (reply.status != 0) {
                    std::lock_guard<std::mutex> guard(lock);
                    if (unexpected++ == 0) firstUnexpected = std::to_string(reply.status) + " " + reply.body;
                    break;
                }
            }
            ++done;
        }
    }

    std::string token;
    std::atomic<std::uint16_t> relayPort{0};
    std::atomic<int> next{0}, done{0};
    std::mutex lock;
    std::vector<std::thread> workers;
};

// Every message's status by its key, from the listing (newest first, a
// thousand a page), polled until each of `keys` is final, no more became
// final for a while (an outcome a kill cut off never comes), or time is up.
std::map<std::string, std::string> finalStatuses(RelayRun& run, std::size_t keys, const std::string& token,
                                                 std::chrono::seconds patience) {
    constexpr auto Quiet = 8s;
    std::map<std::string, std::string> statuses;
    std::size_t finalsBefore = 0;
    auto lastNews = std::chrono::steady_clock::now();
    for (const auto deadline = lastNews + patience;;) {
        statuses.clear();
        std::size_t finals = 0;
        std::string cursor;
        do {
            const HttpReply page = run.get("/v1/messages?limit=1000" + (cursor.empty() ? "" : "&cursor=" + cursor), token);
            if (page.status != 200) break;
            const json body = page.json();
            for (const auto& message : body["messages"]) {
                const std::string status = message.value("status", "");
                statuses[message.value("key", "") + "=" + message.value("id", "")] = status;
                finals += FinalStatuses.count(status);
            }
            cursor = body["next_cursor"].is_string() ? body["next_cursor"].get<std::string>() : "";
        } while (!cursor.empty());
        const auto now = std::chrono::steady_clock::now();
        if (finals != finalsBefore) {
            finalsBefore = finals;
            lastNews = now;
        }
        if (finals >= keys || now > deadline || now - lastNews > Quiet) return statuses;
        std::this_thread::sleep_for(200ms);
    }
}

// Five kills at random moments while 5000 keyed POSTs go in, over ten
// connections; the relay as configured by default (after_drop resend). After
// the last start every key's message reaches a final status, each key has an
// id of its own and keeps it when POSTed again, and the gateway accepted each
// message once.
TEST(RelayCrashLoop, KillsDuringKeyedSubmitsLoseNothingAndAcceptNothingTwice) {
    constexpr int Messages = CrashLoopMessages;
    constexpr int Kills = 5;
    constexpr int Senders = 16;
    RelaySetup setup;
    // The reports a killed run did not acknowledge come again to the next
    // one, as a gateway keeps them.
    setup.simArguments = {"--keep-reports"};
    setup.connections = 10;
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    ASSERT_FALSE(token.empty());

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> jitterMs(0, 150);
    const auto started = std::chrono::steady_clock::now();
    KeyedSender sender(Messages, Senders, token);
    sender.setPort(run.port());
    for (int kill = 1; kill <= Kills; ++kill) {
        const int due = Messages * kill / (Kills + 1);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (sender.answered() < due && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(sender.answered(), due) << "the submits stalled before kill " << kill << "\n" << run.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(jitterMs(random)));
        sender.setPort(0);
        run.kill();
        run.startAgain();
        ASSERT_TRUE(run.started()) << "start after kill " << kill << "\n" << run.log();
        sender.setPort(run.port());
    }
    sender.join();
    const double submitSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(sender.unexpected, 0) << sender.firstUnexpected;

    // Each key's record holds the id its POST got, and reaches a final status.
    const auto statuses = finalStatuses(run, Messages, token, 60s);
    const GatewayLog gateway = GatewayLog::read(run.sim()->output());
    std::size_t unfinished = 0, unheard = 0;
    std::set<std::string> distinct;
    for (int i = 0; i < Messages; ++i) {
        const std::string& id = sender.ids[static_cast<std::size_t>(i)];
        const auto found = statuses.find(KeyedSender::keyOf(i) + "=" + id);
        if (!id.empty()) distinct.insert(id);
        if (found != statuses.end() && FinalStatuses.count(found->second)) continue;
        // Counted apart as well, to tell which gap it fell through.
        if (gateway.reportAcknowledgedAfterAKill("crash-loop-" + std::to_string(i))) ++unheard;
        if (++unfinished <= 3)
            ADD_FAILURE() << KeyedSender::keyOf(i) << " (id " << id << ") has no final status: "
                          << run.get("/v1/messages/" + id, token).body;
    }
    // Every key again: its first id, and nothing new queued.
    KeyedSender again(Messages, Senders, token);
    again.setPort(run.port());
    again.join();
    std::size_t moved = static_cast<std::size_t>(again.created.load() + again.unexpected.load());
    for (std::size_t i = 0; i < sender.ids.size(); ++i) moved += again.ids[i] != sender.ids[i];

    std::size_t lost = 0, acceptedTwice = 0, writes = 0;
    const auto byText = gateway.acceptancesByText();
    for (int i = 0; i < Messages; ++i) {
        const auto found = byText.find("crash-loop-" + std::to_string(i));
        lost += found == byText.end();
        acceptedTwice += found != byText.end() && found->second > 1;
    }
    for (const auto& [id, count] : gateway.writes) writes += static_cast<std::size_t>(count);
    std::printf("relay crash loop: %d kills, %d keyed POSTs in %.1f s with %d retries; %zu writes to the gateway; "
                "lost %zu, without a final status %zu, accepted twice %zu, ids %zu distinct, keys answered with "
                "another id %zu; not final, the report acknowledged only after a kill %zu\n",
                Kills, Messages, submitSeconds, sender.retries.load(), writes, lost, unfinished, acceptedTwice,
                distinct.size(), moved, unheard);
    EXPECT_GT(sender.retries, 0) << "no POST was cut off by a kill";
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(Messages)) << "ids given to two keys, or keys left without one";
    EXPECT_EQ(statuses.size(), static_cast<std::size_t>(Messages)) << "records that are not one per key";
    EXPECT_EQ(unfinished, 0u) << "messages without a final status";
    EXPECT_EQ(unheard, 0u) << "messages left unfinished by a kill after kqClient's commit of their report";
    EXPECT_EQ(moved, 0u) << "keys that, POSTed again, did not get 200 and their first id";
    EXPECT_EQ(lost, 0u) << "messages the gateway never accepted";
    EXPECT_EQ(acceptedTwice, 0u) << "messages the gateway accepted more than once";
    EXPECT_EQ(gateway.acceptances.size(), static_cast<std::size_t>(Messages)) << "messages sent under two ids";
}

// One keyed message, the relay killed right after its 202 and started again:
// the same POST gets 200 and the first id, and the gateway has it once (at
// most once: once, or held unsent). In both modes: after_drop resend (the
// default) and at_most_once.
class RelayKill : public testing::TestWithParam<bool> {};

TEST_P(RelayKill, AKeyRetriedAfterAKillGetsTheFirstIdAndNothingIsSentAgain) {
    RelaySetup setup;
    setup.simArguments = {"--keep-reports"};
    setup.accountExtra = GetParam() ? "at_most_once = true\n" : "";
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    const std::string body = R"({"to": "+4915100000001", "text": "killed after its 202"})";
    const HttpReply first = run.post(body, token, {{"Idempotency-Key", "kill-1"}});
    ASSERT_EQ(first.status, 202) << first.body;
    const std::string id = first.json()["id"];
    run.kill();
    run.startAgain();
    ASSERT_TRUE(run.started()) << run.log();

    const HttpReply again = run.post(body, token, {{"Idempotency-Key", "kill-1"}});
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json().value("id", ""), id);
    const bool atMostOnce = GetParam();
    // At most once, a kill between recording a write and making it holds a
    // message the gateway never read: unconfirmed, and never written.
    const json last = run.waitForMessage(id, token, [](const json& m) { return m["status"] == "delivered"; },
                                         atMostOnce ? 10s : 30s);
    const auto accepted = GatewayLog::read(run.sim()->output()).acceptancesByText();
    const int acceptances = accepted.count("killed after its 202") ? accepted.at("killed after its 202") : 0;
    if (atMostOnce && last.value("status", "") == "unconfirmed") {
        EXPECT_EQ(acceptances, 0) << last.dump();
    } else {
        EXPECT_EQ(last.value("status", ""), "delivered") << last.dump();
        EXPECT_EQ(acceptances, 1);
    }
    EXPECT_EQ(accepted.size(), acceptances > 0 ? 1u : 0u) << "sent under another text";
}

// A delivery report kqClient committed and acknowledged while relay.db could
// not take it (another process holds its write lock here, as a slow disk
// would delay the commit), then kill -9: the gateway will not say it again,
// yet after the next start the message is recorded delivered. Locked after
// the 202, the record waits for the report; locked before it, the submit's
// own record was never made, and the retried POST makes it.
struct CutOffCase {
    const char* name;
    bool lockBeforeSubmit;
};

void PrintTo(const CutOffCase& c, std::ostream* os) { *os << c.name; }

class RelayKillJournal : public testing::TestWithParam<CutOffCase> {};

TEST_P(RelayKillJournal, AFinalOutcomeTheRecordsHadNotCommittedIsKeptAcrossTheKill) {
    RelaySetup setup;
    setup.simArguments = {"--report-delay-ms", "300"};  // well after the lock is taken
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    const std::string body = R"({"to": "+4915100000001", "text": "report before the commit", "key": "cut-off"})";
    const auto lockRecords = [&](sqlite3*& blocker) {
        EXPECT_EQ(sqlite3_open((run.dataDir() + "/relay.db").c_str(), &blocker), SQLITE_OK);
        sqlite3_busy_timeout(blocker, 10000);
        return sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    };

    sqlite3* blocker = nullptr;
    bool locked = false;
    std::string id;
    std::thread submitter;
    HttpReply cutOff;
    if (GetParam().lockBeforeSubmit) {
        locked = lockRecords(blocker);
        // Its answer waits for a commit that cannot come: 503 or the kill.
        const std::uint16_t port = run.port();
        submitter = std::thread([&, port] {
            cutOff = httpRequest(port, "POST", "/v1/messages",
                                 {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}, body);
        });
    } else {
        const HttpReply queued = run.post(body, token);
        ASSERT_EQ(queued.status, 202) << queued.body;
        id = queued.json()["id"];
        locked = lockRecords(blocker);
    }
    const bool acknowledged = run.sim()->waitForOutput("<- ack of deliveryreport", 20s);
    run.kill();
    if (submitter.joinable()) submitter.join();
    sqlite3_close(blocker);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(acknowledged) << run.sim()->output();
    EXPECT_NE(cutOff.status / 100, 2) << "a 2xx without its record: " << cutOff.body;

    run.startAgain();
    ASSERT_TRUE(run.started()) << run.log();
    const HttpReply again = run.post(body, token);
    ASSERT_TRUE(again.status == 200 || again.status == 202) << again.body;
    if (!id.empty()) {
        EXPECT_EQ(again.json().value("id", ""), id);
    }
    const json message = run.get("/v1/messages/" + again.json().value("id", ""), token).json();
    EXPECT_EQ(message.value("status", ""), "delivered") << message.dump() << "\n" << run.log();
    EXPECT_EQ(GatewayLog::read(run.sim()->output()).acceptancesByText(),
              (std::map<std::string, int>{{"report before the commit", 1}}));
}

INSTANTIATE_TEST_SUITE_P(, RelayKillJournal,
                         testing::Values(CutOffCase{"RecordMade", false}, CutOffCase{"RecordCutOff", true}),
                         [](const testing::TestParamInfo<CutOffCase>& info) { return std::string(info.param.name); });

// The relay dies inside kqClient's callback of a final outcome, after
// kqClient committed it and before the relay's journal has it (the test-only
// KQ_RELAY_TEST_DIE_AT_FINAL): kqClient will not pass it on again, yet after
// the next start the record has it, at the time kqClient recorded it.
TEST(RelayKillAtFinal, AnOutcomeKqClientCommittedBeforeTheCrashIsTheRecordsFinalStatus) {
    RelaySetup setup;
    setup.simArguments = {"--keep-reports"};
    const std::string markerDir = makeTempDir();
    const std::string marker = markerDir + "/die-at-final";
    writeFile(marker, "");
    setup.environment["KQ_RELAY_TEST_DIE_AT_FINAL"] = marker;
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    const HttpReply queued = run.post(R"({"to": "+4915100000001", "text": "ends in the callback"})", token);
    ASSERT_EQ(queued.status, 202) << queued.body;
    const std::string id = queued.json()["id"];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(std::filesystem::exists(marker)) << "no final outcome came\n" << run.log();
    run.kill();  // reaps the relay that ended itself

    run.startAgain();
    ASSERT_TRUE(run.started()) << run.log();
    const json message = run.get("/v1/messages/" + id, token).json();
    EXPECT_EQ(message.value("status", ""), "delivered") << message.dump() << "\n" << run.log();
    ASSERT_TRUE(message.contains("history")) << message.dump();
    const json& last = message["history"].back();
    EXPECT_EQ(last.value("status", ""), "delivered") << message.dump();
    EXPECT_NE(run.log().find("1 final outcome(s) kqClient had recorded before a crash were applied"),
              std::string::npos) << run.log();
    std::filesystem::remove_all(markerDir);
}

// Inbound SMS acknowledged to the gateway while relay.db could not take them,
// then kill -9: after the next start each is listed, once, and once again
// after another start.
TEST(RelayKillInbound, InboundSmsTheRecordsHadNotCommittedAreListedOnceAfterTheNextStart) {
    RelaySetup setup;
    setup.simArguments = {"--inbound-every-ms", "200"};
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "read");
    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open((run.dataDir() + "/relay.db").c_str(), &blocker), SQLITE_OK);
    sqlite3_busy_timeout(blocker, 10000);
    const bool locked = sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    const std::size_t listedBefore = run.get("/v1/inbound?limit=1000", token).json()["inbound"].size();
    const bool acknowledged = run.sim()->waitForOutput("<- ack of messagereceived", 20s);
    run.kill();
    const std::string gatewayLog = run.sim()->output();
    run.stopGateway();  // nothing new comes in after the kill
    sqlite3_close(blocker);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(acknowledged) << gatewayLog;
    std::size_t acknowledgements = 0;
    for (auto at = gatewayLog.find("<- ack of messagereceived"); at != std::string::npos;
         at = gatewayLog.find("<- ack of messagereceived", at + 1))
        ++acknowledgements;

    // One the kill cut off between its journal line and its acknowledgement
    // may be listed as well: the gateway would have sent it again.
    run.startAgain();
    ASSERT_TRUE(run.started()) << run.log();
    const json listed = run.get("/v1/inbound?limit=1000", token).json();
    EXPECT_GE(listed["inbound"].size(), acknowledgements) << listedBefore << " listed before the lock\n" << listed.dump();
    EXPECT_LE(listed["inbound"].size(), acknowledgements + 1) << listed.dump();
    run.startAgain();
    ASSERT_TRUE(run.started()) << run.log();
    EXPECT_EQ(run.get("/v1/inbound?limit=1000", token).json()["inbound"], listed["inbound"]) << "listed twice";
}

INSTANTIATE_TEST_SUITE_P(, RelayKill, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "AtMostOnce" : "Resend"; });

}  // namespace
}  // namespace kq::test
