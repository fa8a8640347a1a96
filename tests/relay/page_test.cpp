// The status page as a browser meets it: served without a token, with its
// security headers, its figures after real traffic through kqSim, and
// nothing of a message in either; and gone when the configuration says so.
#include "relay_process.h"

#include <gtest/gtest.h>

namespace kq::test {
namespace {

using nlohmann::json;

TEST(RelayPage, ServedWithoutATokenWithItsPolicyAndNoMessageContent) {
    RelayRun run;
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    const HttpReply submitted =
        run.post(R"({"to": "+4915100000042", "text": "the secret words 4711"})", token);
    ASSERT_EQ(submitted.status, 202) << submitted.body;
    // Delivery is awaited first; the figures checked below count a finished message.
    const json message = run.waitForMessage(submitted.json()["id"], token,
                                            [](const json& m) { return m["status"] == "delivered"; });
    ASSERT_EQ(message["status"], "delivered") << message.dump();

    const HttpReply page = httpRequest(run.port(), "GET", "/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // rfind with position 0 tests for a prefix. The hash itself changes with the page's script, so
    // the comparison stops in front of it.
    EXPECT_EQ(page.header("Content-Security-Policy").rfind("default-src 'none'; script-src 'sha256-", 0), 0u)
        << page.header("Content-Security-Policy");
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
    EXPECT_NE(page.body.find("<title>kqRelay status</title>"), std::string::npos);

    const HttpReply status = httpRequest(run.port(), "GET", "/status.json");
    ASSERT_EQ(status.status, 200) << status.body;
    const json figures = status.json();
    ASSERT_EQ(figures["accounts"].size(), 1u) << status.body;
    const json& account = figures["accounts"][0];
    EXPECT_EQ(account["name"], "shop");
    EXPECT_EQ(account["state"], "up");
    EXPECT_EQ(account["connections_up"], 1);
    // The whole object is compared, so an extra or missing field fails as well as a wrong count.
    EXPECT_EQ(account["outcomes"][0], json::parse(R"({"status": "delivered", "count": 1})"));
    // The throughput is a list of counts. Adding them up keeps the test independent of which entry
    // the message fell into.
    const auto sum = [](const json& list) {
        int total = 0;
        for (const json& count : list) total += count.get<int>();
        return total;
    };
    EXPECT_EQ(sum(account["throughput"]["accepted"]), 1) << status.body;
    EXPECT_EQ(sum(account["throughput"]["delivered"]), 1) << status.body;
    // With no webhook configured the list is there but empty.
    EXPECT_TRUE(figures["webhooks"].empty());

    for (const HttpReply* reply : {&page, &status}) {
        // Only the digits after +49 are searched for, so the number would be found with or without
        // its country prefix.
        EXPECT_EQ(reply->body.find("15100000042"), std::string::npos) << reply->body;
        EXPECT_EQ(reply->body.find("secret words"), std::string::npos) << reply->body;
    }
    // Its figures' route is counted as itself.
    EXPECT_NE(httpRequest(run.port(), "GET", "/metrics").body.find("route=\"/status.json\",code=\"200\""),
              std::string::npos);
}

// The setting covers the page and its figures together; leaving /status.json up would still
// publish the numbers.
TEST(RelayPage, StatusPageFalseTakesBothAway) {
    RelaySetup setup;
    setup.httpExtra = "status_page = false\n";
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    for (const char* path : {"/", "/status.json"}) {
        const HttpReply reply = httpRequest(run.port(), "GET", path);
        EXPECT_EQ(reply.status, 404) << path;
        // The 404 carries the usual JSON error, so the paths look like any that do not exist.
        EXPECT_EQ(reply.json()["error"]["code"], "not_found") << reply.body;
    }
    // Another method on "/" is answered with 405, although GET on the same path gives 404 here.
    EXPECT_EQ(httpRequest(run.port(), "POST", "/").status, 405);
}

}  // namespace
}  // namespace kq::test
