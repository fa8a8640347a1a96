// kqRelay's webhooks against receivers inside the test: what a POST carries
// and how it is signed, retries and giving up, one message's order, a dead
// receiver beside a healthy one, and kill -9 with events pending.
#include "relay_process.h"
#include "webhook_receiver.h"

#include <gtest/gtest.h>

#include <openssl/hmac.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace kq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Written to the secret file and used to recompute signatures; tests also search the relay's log
// for it.
constexpr const char* Secret = "whsec-test-never-logged";
// The text of the messages built here, distinctive enough that finding it in a log means message
// content leaked.
constexpr const char* Text = "text-never-in-a-webhook-log";

// Gives HMAC-SHA256 as 64 lower-case hex digits, high half of each byte first: the byte 0xa7
// becomes "a7".
std::string hmacHex(const std::string& key, const std::string& data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &size);
    std::ostringstream out;
    for (unsigned int i = 0; i < size; ++i) out << "0123456789abcdef"[mac[i] >> 4] << "0123456789abcdef"[mac[i] & 15];
    return out.str();
}

// A body that is not JSON gives a discarded value instead of an exception, so check is_object()
// where the body may be malformed.
json eventOf(const ReceivedRequest& request) { return json::parse(request.body, nullptr, false); }

// The requests whose event is about the message sent to `to`.
std::vector<ReceivedRequest> about(const std::vector<ReceivedRequest>& requests, const std::string& to) {
    std::vector<ReceivedRequest> found;
    for (const auto& request : requests) {
        const json event = eventOf(request);
        if (event.is_object() && event["data"].value("to", "") == to) found.push_back(request);
    }
    return found;
}

// The recipient is pasted in without escaping, so it must hold no quotes or backslashes.
std::string messageBody(const std::string& to) { return R"({"to": ")" + to + R"(", "text": ")" + Text + R"("})"; }

// Pads to eight digits, so 1 gives +4915100000001. The tests use different numbers, which lets
// them pick out a message by its recipient.
std::string recipient(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "+49151%08d", i);
    return text;
}

class RelayWebhook : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        secretFile = dir + "/webhook-secret";
        // The newline belongs to the file, not to the key: the expected signatures are computed
        // without it.
        writeFile(secretFile, std::string(Secret) + "\n");
        ::chmod(secretFile.c_str(), 0600);
    }

    // A [[webhook]] table for the relay's configuration.
    std::string hook(const std::string& url, const std::string& events, const std::string& extra = "") const {
        return "[[webhook]]\nurl = \"" + url + "\"\nevents = " + events + "\nsecret_file = \"" + secretFile + "\"\n" +
               extra + "\n";
    }

    // The tests index this array in the order in which the hooks were configured.
    static json webhooks(RelayRun& run, const std::string& adminToken) {
        return run.get("/v1/webhooks", adminToken).json()["webhooks"];
    }

    std::string dir, secretFile;
};

// Follows one message through its two events and compares each request with the step at the same
// position, so the order of arrival is checked too.
TEST_F(RelayWebhook, EventsAreSignedAndCarryTheMessageAsTheApiShowsIt) {
    WebhookReceiver receiver;
    ASSERT_TRUE(receiver.started());
    RelaySetup setup;
    setup.topExtra = hook(receiver.url(), "[\"*\"]");
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    const std::string admin = run.addToken("ops", "admin");
    const HttpReply sent = run.post(messageBody(recipient(1)), token);
    ASSERT_EQ(sent.status, 202) << sent.body;
    const std::string id = sent.json()["id"];

    ASSERT_TRUE(receiver.waitFor([&](const auto& all) { return about(all, recipient(1)).size() >= 2; }, 30s))
        << run.log();
    // Read again after the wait, which asked for at least two, so that a third request already
    // recorded would fail the exact count.
    const auto requests = about(receiver.requests(), recipient(1));
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<std::string> steps = {"accepted", "delivered"};
    std::set<std::string> ids;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(steps[i]);
        const ReceivedRequest& request = requests[i];
        const json event = eventOf(request);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/hook");
        EXPECT_EQ(request.header("content-type"), "application/json");
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(request.header("user-agent").rfind("kqRelay/", 0), 0u) << request.header("user-agent");
        EXPECT_EQ(event["type"], "message." + steps[i]);
        // The id is both in the header and in the body, so a receiver can spot a repeat without
        // parsing the JSON.
        EXPECT_EQ(request.header("kq-event-id"), event["id"]);
        EXPECT_EQ(event["id"].get<std::string>().rfind("evt_", 0), 0u);
        ids.insert(event["id"].get<std::string>());
        EXPECT_EQ(event["created_at"].get<std::string>().size(), 24u) << event["created_at"];
        // The message object of GET /v1/messages/ID, as it stood at this step.
        const json& data = event["data"];
        EXPECT_EQ(data["id"], id);
        EXPECT_EQ(data["status"], steps[i]);
        EXPECT_EQ(data["history"].back()["status"], steps[i]);
        // Both sides are booleans: finished_at must be null at "accepted" and set at "delivered".
        EXPECT_EQ(data["finished_at"].is_null(), steps[i] != "delivered");
        EXPECT_FALSE(data.contains("text"));

        const std::string signature = request.header("kq-signature");
        const std::size_t comma = signature.find(",v1=");
        ASSERT_EQ(signature.rfind("t=", 0), 0u) << signature;
        ASSERT_NE(comma, std::string::npos) << signature;
        // The header reads t=SECONDS,v1=HEX. In "t=1700,v1=ab" the comma is at 6, so the time is
        // the 4 characters from index 2 and the digest starts at 10.
        const std::string t = signature.substr(2, comma - 2);
        EXPECT_LE(std::llabs(std::stoll(t) - static_cast<long long>(::time(nullptr))), 300) << signature;
        // The digest covers the time, a dot and the body bytes as received. Parsing and dumping
        // the JSON again could change those bytes and break the match.
        EXPECT_EQ(signature.substr(comma + 4), hmacHex(Secret, t + "." + request.body));
        // One flipped bit in the middle must give another digest, which shows that the body really
        // is part of what is signed.
        std::string changed = request.body;
        changed[changed.size() / 2] ^= 1;
        EXPECT_NE(signature.substr(comma + 4), hmacHex(Secret, t + "." + changed));
    }
    EXPECT_EQ(ids.size(), 2u);

    // Seen from the admin side: delivered, nothing pending. A read token is not enough.
    EXPECT_EQ(run.get("/v1/webhooks", token).status, 403);
    // Polled, because the receiver records a request before answering it and the relay can count
    // the delivery only after the answer.
    EXPECT_TRUE(eventually([&] { return webhooks(run, admin)[0]["delivered"] == 2; }, 10s)) << webhooks(run, admin);
    const json status = webhooks(run, admin)[0];
    EXPECT_EQ(status["url"], receiver.url());
    EXPECT_EQ(status["events"], json::array({"*"}));
    EXPECT_EQ(status["backlog"], 0);
    EXPECT_TRUE(status["oldest_pending_at"].is_null());
    EXPECT_TRUE(status["next_attempt_at"].is_null());
    EXPECT_TRUE(status["last_error"].is_null());
    EXPECT_EQ(status["given_up"], 0);
    // The same figures must appear in the metrics, labelled with the webhook's URL.
    const std::string metrics = run.get("/metrics", "").body;
    const std::string label = "url=\"" + receiver.url() + "\"";
    EXPECT_NE(metrics.find("kq_webhook_backlog{" + label + "} 0"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("kq_webhook_deliveries_total{" + label + ",result=\"delivered\"} 2"), std::string::npos)
        << metrics;
    EXPECT_EQ(run.log().find(Secret), std::string::npos);
}

// The receiver checks of docs/kqrelay.md, run on what the relay sent.
TEST_F(RelayWebhook, TheDocumentedChecksAcceptTheSignatureAndRefuseAChangedBody) {
    // One documented language: the program to run, the opening of its code block, and the lines
    // appended to turn the documented function into a script that exits 0 on acceptance and 1 on
    // refusal.
    struct Checker {
        const char* interpreter;
        const char* fence;
        const char* driver;
    };
    const Checker checkers[] = {
        {"/usr/bin/python3", "```python\n",
         "\nimport sys\nsecret, header, body = (open(p, 'rb').read() for p in sys.argv[1:4])\n"
         "sys.exit(0 if verify(secret, header.decode(), body) else 1)\n"},
        {"/usr/bin/node", "```js\n",
         "\nconst fs = require('fs');\nconst [s, h, b] = process.argv.slice(2).map((p) => fs.readFileSync(p));\n"
         "process.exit(verify(s, h.toString(), b) ? 0 : 1);\n"},
    };
    std::ifstream in(std::string(KQ_TEST_SOURCE_DIR) + "/../docs/kqrelay.md");
    std::stringstream docs;
    docs << in.rdbuf();
    WebhookReceiver receiver;
    RelaySetup setup;
    // One event type and one message, so the first request recorded is the one to check.
    setup.topExtra = hook(receiver.url(), "[\"message.accepted\"]");
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    ASSERT_EQ(run.post(messageBody(recipient(2)), run.addToken("app", "send")).status, 202);
    ASSERT_TRUE(receiver.waitFor([](const auto& all) { return !all.empty(); }, 30s)) << run.log();
    const ReceivedRequest request = receiver.requests().front();
    std::string changed = request.body;
    changed[changed.size() / 2] ^= 1;
    // Written without the newline of the relay's own secret file, since the drivers hand the
    // file's bytes to verify unchanged.
    writeFile(dir + "/secret.bin", Secret);
    writeFile(dir + "/header", request.header("kq-signature"));
    writeFile(dir + "/body", request.body);
    writeFile(dir + "/changed", changed);

    int ran = 0;
    for (const auto& checker : checkers) {
        SCOPED_TRACE(checker.interpreter);
        const std::string text = docs.str();
        // The block must exist even where its interpreter is not installed, because this check
        // comes before the access test.
        const std::size_t start = text.find(checker.fence);
        ASSERT_NE(start, std::string::npos) << "no " << checker.fence << " block in docs/kqrelay.md";
        // Starting 4 further on skips the opening backticks, so the search finds the closing ones.
        const std::size_t end = text.find("```", start + 4);
        // With a block at 100, a fence of 6 characters and the closing backticks at 300, the code
        // is the 194 characters from 106.
        const std::string code = text.substr(start + std::string(checker.fence).size(), end - start - std::string(checker.fence).size());
        if (::access(checker.interpreter, X_OK) != 0) continue;
        ++ran;
        // Index 3 is the first letter after the three backticks: p for python, otherwise the
        // script is JavaScript.
        const std::string script = dir + "/check" + (checker.fence[3] == 'p' ? ".py" : ".js");
        writeFile(script, code + checker.driver);
        const auto check = [&](const std::string& body) {
            return runProcess({checker.interpreter, script, dir + "/secret.bin", dir + "/header", dir + "/" + body});
        };
        // The unchanged body has to pass as well, or a script that refuses everything would look
        // right.
        const ProcessResult good = check("body");
        EXPECT_EQ(good.status, 0) << good.err;
        const ProcessResult bad = check("changed");
        EXPECT_EQ(bad.status, 1) << bad.err;
    }
    // One interpreter is enough for the test to count; it is skipped only when neither could run.
    if (ran == 0) GTEST_SKIP() << "neither python3 nor node is installed: the documented checks were not run";
}

TEST_F(RelayWebhook, AFailingReceiverIsRetriedWithGrowingGapsThenGetsTheEventOnce) {
    constexpr int Failures = 3;
    constexpr int BaseMs = 300;
    // before leaves out the current request, so its size is 0, 1 and 2 for the three refusals and
    // 3 for the request that gets 200.
    WebhookReceiver receiver([](const ReceivedRequest&, const std::vector<ReceivedRequest>& before) {
        return before.size() < Failures ? 500 : 200;
    });
    RelaySetup setup;
    // Subscribing to a single event type keeps the receiver's count equal to the attempts for one
    // event.
    setup.topExtra = hook(receiver.url(), "[\"message.delivered\"]", "retry_base_ms = " + std::to_string(BaseMs));
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string admin = run.addToken("ops", "admin");
    ASSERT_EQ(run.post(messageBody(recipient(3)), run.addToken("app", "send")).status, 202);
    ASSERT_TRUE(receiver.waitFor([](const auto& all) { return all.size() >= Failures + 1; }, 40s)) << run.log();
    EXPECT_TRUE(eventually([&] { return webhooks(run, admin)[0]["delivered"] == 1; }, 10s));
    // Nothing more comes once it was taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(BaseMs * 4));
    const auto requests = receiver.requests();
    // Three refusals and one success: a fifth request during the pause would mean the event was
    // sent again after it was taken.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(Failures + 1));
    std::vector<std::chrono::milliseconds> gaps;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // A retry repeats the event unchanged, with the same id and the same bytes, so a receiver
        // can recognise it.
        EXPECT_EQ(requests[i].header("kq-event-id"), requests[0].header("kq-event-id"));
        EXPECT_EQ(requests[i].body, requests[0].body);
        if (i > 0) gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].at - requests[i - 1].at));
    }
    // The least gaps are 300, 600 and 1200 ms. Only lower bounds are checked, since jitter and a
    // busy machine can lengthen a gap.
    for (std::size_t i = 0; i < gaps.size(); ++i)
        EXPECT_GE(gaps[i].count(), BaseMs << i) << "retry " << i + 1;
    EXPECT_GT(gaps.back(), gaps.front());

    const json status = webhooks(run, admin)[0];
    EXPECT_EQ(status["backlog"], 0);
    EXPECT_EQ(status["given_up"], 0);
    EXPECT_TRUE(status["last_error"].is_null()) << status;
    // This counter goes by attempts, so one event leaves 3 failures here although given_up stays 0
    // and last_error is cleared.
    const std::string metrics = run.get("/metrics", "").body;
    EXPECT_NE(metrics.find("kq_webhook_deliveries_total{url=\"" + receiver.url() + "\",result=\"failed\"} 3"),
              std::string::npos)
        << metrics;
}

TEST_F(RelayWebhook, AnEventNotTakenWithinMaxAgeIsGivenUpLoggedAndCounted) {
    WebhookReceiver receiver([](const ReceivedRequest&, const std::vector<ReceivedRequest>&) { return 503; });
    RelaySetup setup;
    // The 200 ms base is short against the 2 s age limit, so there is room for more than one
    // attempt before the event is dropped.
    setup.topExtra = hook(receiver.url(), "[\"message.delivered\"]", "retry_base_ms = 200\nmax_age_s = 2");
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string admin = run.addToken("ops", "admin");
    ASSERT_EQ(run.post(messageBody(recipient(4)), run.addToken("app", "send")).status, 202);
    ASSERT_TRUE(receiver.waitFor([](const auto& all) { return !all.empty(); }, 30s)) << run.log();
    json status;
    // status is assigned inside the predicate so that a failure prints the last answer seen.
    EXPECT_TRUE(eventually([&] {
        status = webhooks(run, admin)[0];
        return status["given_up"] == 1;
    }, 20s)) << status;
    // Giving up takes the event out of the backlog without counting it as delivered, and the last
    // error stays to be read.
    EXPECT_EQ(status["backlog"], 0);
    EXPECT_EQ(status["delivered"], 0);
    EXPECT_EQ(status["last_error"], "HTTP 503");
    EXPECT_GE(receiver.requests().size(), 2u);
    // The log line names the webhook, but the secret, the message text and the recipient must stay
    // out of the log.
    const std::string log = run.log();
    EXPECT_NE(log.find("webhook " + receiver.url() + ": an event given up"), std::string::npos) << log;
    EXPECT_EQ(log.find(Secret), std::string::npos);
    EXPECT_EQ(log.find(Text), std::string::npos);
    EXPECT_EQ(log.find(recipient(4)), std::string::npos);
}

TEST_F(RelayWebhook, AMessagesLaterEventWaitsForItsEarlierOneWhileOtherMessagesGoOn) {
    constexpr int Others = 4;
    const std::string held = recipient(10);
    // The held message's first event is refused until every other message's
    // events were taken: they must get past it.
    WebhookReceiver receiver([&](const ReceivedRequest& request, const std::vector<ReceivedRequest>& before) {
        const json event = eventOf(request);
        if (event["data"].value("to", "") != held) return 200;
        // Ids go into a set so that a repeated event counts once. The four other messages have two
        // events each, so the held one is refused until 8 distinct ids were answered 200.
        std::set<std::string> others;
        for (const auto& earlier : before)
            if (earlier.answered == 200 && eventOf(earlier)["data"].value("to", "") != held)
                others.insert(eventOf(earlier)["id"].get<std::string>());
        return others.size() >= 2 * Others ? 200 : 500;
    });
    RelaySetup setup;
    // A short base makes the refused event come back soon after the others are through.
    setup.topExtra = hook(receiver.url(), "[\"message.accepted\", \"message.delivered\"]", "retry_base_ms = 100");
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    json batch = {{"messages", json::array()}};
    // Goes first in the batch, so the other messages stand behind it and a strictly serial queue
    // would never reach them.
    batch["messages"].push_back(json::parse(messageBody(held)));
    for (int i = 0; i < Others; ++i) batch["messages"].push_back(json::parse(messageBody(recipient(11 + i))));
    ASSERT_EQ(run.post(batch.dump(), run.addToken("app", "send")).status, 202);

    // The status is stored with the request when it is recorded, so the last entry already tells
    // whether the delivered event was accepted.
    ASSERT_TRUE(receiver.waitFor([&](const auto& all) {
        const auto mine = about(all, held);
        return !mine.empty() && mine.back().answered == 200 && eventOf(mine.back())["type"] == "message.delivered";
    }, 60s)) << run.log();
    const auto mine = about(receiver.requests(), held);
    // Refused at least once, then taken; the later event only after it.
    ASSERT_GE(mine.size(), 3u);
    EXPECT_EQ(mine.front().answered, 500);
    // Finds the first 200. With answers 500, 500, 200, 200 it is 2: requests 0 to 2 must be the
    // accepted event and request 3 the delivered one.
    std::size_t taken = 0;
    while (taken < mine.size() && mine[taken].answered != 200) ++taken;
    ASSERT_LT(taken, mine.size());
    for (std::size_t i = 0; i <= taken; ++i) EXPECT_EQ(eventOf(mine[i])["type"], "message.accepted") << i;
    for (std::size_t i = taken + 1; i < mine.size(); ++i) EXPECT_EQ(eventOf(mine[i])["type"], "message.delivered") << i;
}

TEST_F(RelayWebhook, AReceiverThatNeverAnswersHoldsUpNoOtherWebhook) {
    constexpr int Messages = 20;
    // Status 0 keeps each request open without an answer, so from the relay's side the delivery
    // neither succeeds nor fails by itself.
    WebhookReceiver dead([](const ReceivedRequest&, const std::vector<ReceivedRequest>&) { return 0; });
    WebhookReceiver healthy;
    RelaySetup setup;
    // The order matters below: index 0 is the silent receiver and index 1 the healthy one.
    setup.topExtra = hook(dead.url(), "[\"*\"]") + hook(healthy.url(), "[\"*\"]");
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string admin = run.addToken("ops", "admin");
    json batch = {{"messages", json::array()}};
    for (int i = 0; i < Messages; ++i) batch["messages"].push_back(json::parse(messageBody(recipient(100 + i))));
    ASSERT_EQ(run.post(batch.dump(), run.addToken("app", "send")).status, 202);

    // Twenty messages with two events each make 40 requests.
    EXPECT_TRUE(healthy.waitFor([&](const auto& all) { return all.size() >= 2 * Messages; }, 30s))
        << healthy.requests().size() << "\n" << run.log();
    json status;
    EXPECT_TRUE(eventually([&] {
        status = webhooks(run, admin);
        return status[1]["delivered"] == 2 * Messages;
    }, 10s)) << status;
    EXPECT_EQ(status[1]["backlog"], 0);
    // Requests in flight without an answer still belong to the backlog, so all 40 events remain
    // there.
    EXPECT_EQ(status[0]["delivered"], 0);
    EXPECT_EQ(status[0]["backlog"], 2 * Messages);
    EXPECT_FALSE(status[0]["oldest_pending_at"].is_null());
    // The dead one gets a few connections of its own, never more at once.
    EXPECT_GE(dead.mostOpen(), 1);
    EXPECT_LE(dead.mostOpen(), 4);
    // The stop does not wait for it beyond a short grace.
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(run.stop().status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
}

TEST_F(RelayWebhook, AReceiverBackFromAnOutageGetsTheBacklogAtOnce) {
    constexpr int Messages = 200;
    constexpr int BaseMs = 1000;
    // First a receiver that holds every request: the relay's connections are
    // all taken, then all fail together when it goes.
    auto held = std::make_unique<WebhookReceiver>([](const ReceivedRequest&, const std::vector<ReceivedRequest>&) { return 0; });
    const std::uint16_t port = held->port();
    RelaySetup setup;
    setup.topExtra = hook(held->url(), "[\"*\"]", "retry_base_ms = " + std::to_string(BaseMs));
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string admin = run.addToken("ops", "admin");
    json batch = {{"messages", json::array()}};
    for (int i = 0; i < Messages; ++i) batch["messages"].push_back(json::parse(messageBody(recipient(200 + i))));
    ASSERT_EQ(run.post(batch.dump(), run.addToken("app", "send")).status, 202);
    // All 400 events must be stored before the outage ends, or the timing below would also measure
    // how fast they are produced.
    ASSERT_TRUE(eventually([&] { return webhooks(run, admin)[0]["backlog"] == 2 * Messages; }, 60s))
        << webhooks(run, admin);
    // Requests are never answered, so each connection carries just one: four requests mean four
    // occupied connections.
    ASSERT_TRUE(held->waitFor([](const auto& all) { return all.size() == 4; }, 10s));

    // Destroying it shuts the held connections down and joins their threads, so the port is no
    // longer listening when the next line binds it.
    held.reset();
    WebhookReceiver receiver({}, port);
    ASSERT_TRUE(receiver.started());
    // Taken once the new receiver listens, so the relay's wait is measured from when a try could
    // succeed.
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(receiver.waitFor([&](const auto& all) { return all.size() >= 2 * Messages; }, 60s))
        << receiver.requests().size() << " " << webhooks(run, admin);
    // The doubling waits reach 8 s at a fourth failure (1000 ms shifted by 3), so the 4 s limit
    // below separates one counted failure from four.
    const auto requests = receiver.requests();
    // The four failures at once count as one: the next try comes after one
    // base wait (plus jitter), not after the wait of a fourth failure.
    EXPECT_LT(requests.front().at - back, std::chrono::milliseconds(4 * BaseMs));
    // Then the backlog flows: no request waits for a timer once another ended.
    EXPECT_LT(requests.back().at - requests.front().at, 5s);
}

TEST_F(RelayWebhook, HttpsReceiversAreVerifiedAgainstTheirCaFile) {
    const std::string certs = KQ_TEST_CERTS_DIR;
    // One receiver each: the certificate it shows, whether the webhook names the CA file, and
    // whether delivery must succeed.
    struct Case {
        const char* name;
        const char* cert;
        bool withCaFile;
        bool delivered;
    };
    const Case cases[] = {
        {"the private CA given", "server", true, true},
        {"the system's CAs only", "server", false, false},
        {"a certificate for another name", "wrong-name", true, false},
    };
    // Receivers, hooks and cases share one order, so a single index serves all three below. The
    // class cannot be copied or moved, hence the pointers.
    std::vector<std::unique_ptr<WebhookReceiver>> receivers;
    std::string hooks;
    for (const auto& c : cases) {
        receivers.push_back(std::make_unique<WebhookReceiver>(certs + "/" + c.cert + ".crt", certs + "/" + c.cert + ".key"));
        ASSERT_TRUE(receivers.back()->started()) << c.name;
        hooks += hook(receivers.back()->url(), "[\"message.accepted\"]",
                      c.withCaFile ? "ca_file = \"" + certs + "/ca.crt\"" : "");
    }
    RelaySetup setup;
    setup.topExtra = hooks;
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string admin = run.addToken("ops", "admin");
    ASSERT_EQ(run.post(messageBody(recipient(5)), run.addToken("app", "send")).status, 202);
    json status;
    // Each refused one has tried and failed by the time this holds.
    EXPECT_TRUE(eventually([&] {
        status = webhooks(run, admin);
        // A good case is settled at one delivery, a refused one when an error shows. Waiting only
        // for the good one could read the others before their first attempt.
        for (std::size_t i = 0; i < std::size(cases); ++i)
            if (cases[i].delivered ? status[i]["delivered"] != 1 : status[i]["last_error"].is_null()) return false;
        return true;
    }, 30s)) << status;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(status[i]["delivered"], cases[i].delivered ? 1 : 0);
        // A failed verification leaves the event pending for a retry and does not drop it.
        EXPECT_EQ(status[i]["backlog"], cases[i].delivered ? 0 : 1);
        // The refusal comes in the handshake, before any HTTP is sent, so that receiver records no
        // request at all.
        EXPECT_EQ(receivers[i]->requests().size(), cases[i].delivered ? 1u : 0u);
    }
}

// Kills the relay while some events are stored in webhooks.db and others follow only from the
// message records. After the restart both kinds must arrive, and the stored ones under their old
// ids.
TEST_F(RelayWebhook, KillNineWithEventsPendingLosesNoneOfWhatTheRecordsHold) {
    constexpr int Messages = 500;  // an accepted and a delivered event each
    // The receiver takes this port only after the restart, so until then events pile up as
    // pending.
    const std::uint16_t port = closedPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
    RelaySetup setup;
    setup.topExtra = hook(url, "[\"*\"]", "retry_base_ms = 100");
    setup.connections = 4;
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    const std::string admin = run.addToken("ops", "admin");
    json batch = {{"messages", json::array()}};
    for (int i = 0; i < Messages; ++i) batch["messages"].push_back(json::parse(messageBody(recipient(1000 + i))));
    ASSERT_EQ(run.post(batch.dump(), token).status, 202);
    // Waits for some stored events before the lock is taken, so the kill meets both stored and
    // unstored ones.
    ASSERT_TRUE(eventually([&] { return webhooks(run, admin)[0]["backlog"].get<int>() >= 100; }, 60s))
        << webhooks(run, admin);
    // The test holds webhooks.db's write lock from here: the outcomes the
    // records take meanwhile are not stored as events when the kill comes.
    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open((run.dataDir() + "/webhooks.db").c_str(), &blocker), SQLITE_OK);
    // IMMEDIATE takes the write lock now; a plain BEGIN would wait for the first statement that
    // needs it.
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The records must show every message as delivered while the lock is held. From then on all
    // 1000 expected events can be derived from them.
    EXPECT_TRUE(eventually([&] {
        return run.get("/v1/messages?limit=1000&status=delivered", token).json()["messages"].size() == Messages;
    }, 60s));
    const int storedAtKill = webhooks(run, admin)[0]["backlog"];
    // The kill comes before the rollback. Releasing the lock first would let the relay store the
    // waiting events and leave nothing to recover.
    run.kill();
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    // Equality would mean that every event was already stored, and the restart would not have to
    // rebuild any.
    EXPECT_LT(storedAtKill, 2 * Messages);
    // The events stored before the kill keep their ids.
    std::set<std::string> storedIds;
    sqlite3_stmt* query = nullptr;
    // Read after the kill and before the restart, so no relay is changing the table.
    sqlite3_prepare_v2(blocker, "SELECT event_id FROM events", -1, &query, nullptr);
    while (sqlite3_step(query) == SQLITE_ROW)
        storedIds.insert(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
    sqlite3_finalize(query);
    sqlite3_close(blocker);
    // Ties the two views together: the backlog reported before the kill has to equal the distinct
    // ids on disk.
    EXPECT_EQ(storedIds.size(), static_cast<std::size_t>(storedAtKill));

    // Listening before the relay restarts, so its first attempts already find a receiver.
    WebhookReceiver receiver({}, port);
    ASSERT_TRUE(receiver.started());
    run.restart();
    ASSERT_TRUE(run.started()) << run.log();
    EXPECT_NE(run.log().find("pending from before, sent again"), std::string::npos) << run.log();

    // Pairs of message id and event type, since events that were never stored have no earlier
    // event id to compare.
    std::set<std::pair<std::string, std::string>> expected;
    const HttpReply listed = run.get("/v1/messages?limit=1000", token);
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json messages = listed.json()["messages"];
    for (const auto& message : messages) {
        expected.insert({message["id"].get<std::string>(), "message.accepted"});
        expected.insert({message["id"].get<std::string>(), "message.delivered"});
    }
    // 500 messages with two types each. A short listing would shrink the expectation and let lost
    // events go unnoticed.
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(2 * Messages));
    std::set<std::pair<std::string, std::string>> got;
    std::set<std::string> ids;
    // Lives outside the predicate and keeps its place between calls; the log only grows, so
    // earlier positions stay valid.
    std::size_t requests = 0;
    // Runs under the receiver's lock at each request: only the new ones are read.
    const bool all = receiver.waitFor([&](const auto& received) {
        for (; requests < received.size(); ++requests) {
            const json event = eventOf(received[requests]);
            // Sets absorb repeats: an event may arrive more than once around a kill, but it may
            // not be missing.
            got.insert({event["data"]["id"].get<std::string>(), event["type"].get<std::string>()});
            ids.insert(event["id"].get<std::string>());
        }
        // std::includes needs sorted ranges, which the sets provide. The first test asks for every
        // outcome, the second for every stored id, so a stored event sent under a new id fails.
        return std::includes(got.begin(), got.end(), expected.begin(), expected.end()) &&
               std::includes(ids.begin(), ids.end(), storedIds.begin(), storedIds.end());
    }, 60s);
    std::vector<std::pair<std::string, std::string>> missing;
    // Lists what did not arrive, so a timeout can name an example.
    std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
    EXPECT_TRUE(all) << webhooks(run, admin) << "\n" << missing.size() << " event(s) missing, e.g. "
                     << (missing.empty() ? "" : missing[0].first + " " + missing[0].second);
    // Repeats are requests beyond the distinct ids: 1003 requests with 1000 ids give 3. The min
    // keeps the unsigned subtraction from wrapping.
    std::cout << "[ figures  ] " << storedAtKill << " of " << expected.size() << " events stored at the kill, "
              << requests << " requests after the restart (" << requests - std::min(requests, ids.size())
              << " repeats)\n";
}

}  // namespace
}  // namespace kq::test
