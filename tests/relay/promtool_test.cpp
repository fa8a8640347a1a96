// kqRelay's /metrics as Prometheus reads it: after traffic that gives every
// family samples (messages of several statuses, requests of several routes
// and codes, a webhook that fails), promtool's own checker accepts the text.
#include "relay_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

namespace kq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Returns the first executable promtool on PATH, or an empty string, on which the test skips
// itself. Without PATH only /usr/bin is searched, and empty entries are passed over.
std::string promtoolPath() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((folder + "/promtool").c_str(), X_OK) == 0) return folder + "/promtool";
    return "";
}

// The families the text declares with # TYPE, and those with a sample line.
struct Families {
    // Names without labels; for histograms, without the _bucket, _sum and _count endings.
    std::set<std::string> declared, sampled;
};

// Goes through the text once, so a family's # TYPE line has to come before its samples: the
// endings are cut off only by comparing with what is declared so far.
Families familiesOf(const std::string& text) {
    Families families;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // "# TYPE " is 7 characters long; the word after it is the family's name.
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string name;
            words >> name;
            families.declared.insert(name);
        } else if (!line.empty() && line[0] != '#') {
            // The name ends at the label brace or, without labels, at the space before the value.
            std::string name = line.substr(0, line.find_first_of("{ "));
            // kq_http_request_duration_seconds_bucket is not declared, so it loses _bucket and
            // becomes the declared histogram. A name that is declared as it stands, such as
            // kq_messages_total, is left alone.
            for (const char* suffix : {"_bucket", "_sum", "_count"})
                if (!families.declared.count(name) && name.size() > std::strlen(suffix) &&
                    name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
                    name.resize(name.size() - std::strlen(suffix));
            families.sampled.insert(name);
        }
    }
    return families;
}

TEST(RelayPromtool, AcceptsTheMetricsAfterTrafficOfEveryKind) {
    const std::string promtool = promtoolPath();
    if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    RelaySetup setup;
    // The prefixes match the second and third recipients below, so one message each ends as failed
    // and rejected while the first is delivered.
    setup.simArguments = {"--fail-prefix", "+4915200", "--reject-prefix", "+4915300"};
    // A webhook nobody listens at: its backlog and its failed tries.
    const std::string secret = makeTempDir() + "/webhook-secret";
    writeFile(secret, "promtool-secret\n");
    ::chmod(secret.c_str(), 0600);
    // The "*" subscribes the webhook to all events, so each message gives it something to deliver,
    // and the closed port makes every try fail.
    setup.topExtra = "[[webhook]]\nurl = \"http://127.0.0.1:" + std::to_string(closedPort()) +
                     "/hook\"\nevents = [\"*\"]\nsecret_file = \"" + secret + "\"\n";
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    ASSERT_FALSE(token.empty());

    // Delivered, failed and rejected messages, each followed to its end.
    for (const char* to : {"+4915100000001", "+4915200000001", "+4915300000001"}) {
        const HttpReply queued = run.post(json{{"to", to}, {"text", "metrics"}}.dump(), token);
        ASSERT_EQ(queued.status, 202) << queued.body;
        // Waits for finished_at rather than for a status, because the three messages end
        // differently.
        const json last = run.waitForMessage(queued.json()["id"], token, [](const json& m) {
            return m["finished_at"] != nullptr;
        });
        // value() with a null default treats an absent field like a null one, so a message that
        // never finished fails here with its record printed.
        EXPECT_NE(last.value("finished_at", json()), nullptr) << last.dump();
    }
    // Answers of several routes and codes.
    EXPECT_EQ(run.post("not json", token).status, 400);
    EXPECT_EQ(run.post(R"({"to": "+4915100000001", "text": "x"})", "").status, 401);
    EXPECT_EQ(run.get("/v1/messages/999999", token).status, 404);
    EXPECT_EQ(run.get("/v1/messages?limit=5", token).status, 200);
    EXPECT_EQ(run.get("/v1/accounts", token).status, 200);
    EXPECT_EQ(httpRequest(run.port(), "GET", "/healthz").status, 200);
    EXPECT_EQ(httpRequest(run.port(), "GET", "/nowhere").status, 404);
    // This reading is itself a request, made before the one whose text is checked.
    EXPECT_EQ(httpRequest(run.port(), "GET", "/metrics").status, 200);

    const HttpReply metrics = httpRequest(run.port(), "GET", "/metrics");
    ASSERT_EQ(metrics.status, 200);
    const Families families = familiesOf(metrics.body);
    for (const char* name : {"kq_messages_total", "kq_messages", "kq_connections_up", "kq_send_rate",
                             "kq_webhook_backlog", "kq_webhook_deliveries_total", "kq_http_requests_total",
                             "kq_http_request_duration_seconds"})
        EXPECT_TRUE(families.declared.count(name)) << name << " is missing\n" << metrics.body;
    // A family with a # TYPE line but no sample would pass promtool unexercised, so each declared
    // one must have a sample.
    for (const auto& name : families.declared) EXPECT_TRUE(families.sampled.count(name)) << name << " has no sample";
    for (const char* status : {"queued", "accepted", "delivered", "failed", "rejected"})
        EXPECT_NE(metrics.body.find("status=\"" + std::string(status) + "\""), std::string::npos) << status;

    ProcessOptions options;
    // `promtool check metrics` reads the text from its standard input.
    options.input = metrics.body;
    const ProcessResult checked = runProcess({promtool, "check", "metrics"}, options);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err << "\n" << metrics.body;
    // promtool also prints remarks on style, such as a missing help text. Requiring silence makes
    // those fail the test too.
    EXPECT_EQ(checked.out + checked.err, "") << metrics.body;
}

}  // namespace
}  // namespace kq::test
