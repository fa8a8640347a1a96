// The status page's parts in-process: the throughput ring, the page's bytes
// and policy, and the figures it fetches, fed made-up views and events.
#include "status_page.h"
#include "traffic.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>

namespace kq::relay {
namespace {

using nlohmann::json;

// 2027-01-04T12:00:00Z, a whole bucket.
constexpr std::int64_t Noon = 1799064000000;
// Times here are in milliseconds.
constexpr std::int64_t Second = 1000;

// Only these four statuses count as not final; any other, such as "delivered" or "failed", marks
// the event as the message's last outcome.
RelayEvent outcome(const std::string& account, const std::string& status, std::int64_t atMs) {
    RelayEvent event;
    event.kind = RelayEvent::Kind::Outcome;
    event.account = account;
    event.status = status;
    event.final = status != "accepted" && status != "sent" && status != "deferred" && status != "unconfirmed";
    event.atMs = atMs;
    return event;
}

// A series holds 90 buckets of 10 seconds, 15 minutes in all, with the newest at index 89. Buckets
// begin at whole multiples of ten seconds, not at the time of the query.
TEST(RelayTraffic, CountsAcceptedAndDeliveredInTheirTenSecondBuckets) {
    Traffic traffic;
    struct Case {
        const char* status;
        std::int64_t atMs;
    };
    // The events are deliberately not in time order: one 14 minutes old arrives after newer ones
    // and still has to find its own bucket.
    const Case events[] = {
        {"accepted", Noon},                      // the first instant of a bucket
        {"accepted", Noon + 9999},               // its last
        {"delivered", Noon + 10 * Second},       // the next one
        {"accepted", Noon - 14 * 60 * Second},   // 14 minutes back: still shown
        {"accepted", Noon - 16 * 60 * Second},   // 16 minutes back: out of the window
        {"failed", Noon},                        // neither series
        {"sent", Noon},
    };
    for (const Case& c : events) traffic.count(outcome("shop", c.status, c.atMs));
    traffic.count(outcome("other", "accepted", Noon));

    // Noon + 15 s falls in the bucket from Noon + 10 s to Noon + 20 s. That bucket is the newest,
    // and its end, not the time asked for, is untilMs.
    const Traffic::Series series = traffic.series("shop", Noon + 15 * Second);
    EXPECT_EQ(series.untilMs, Noon + 20 * Second);
    std::array<std::uint64_t, Traffic::Buckets> accepted{}, delivered{};
    accepted[88] = 2;  // Noon's bucket is the one before the newest
    delivered[89] = 1;
    // 14 minutes are 840 seconds or 84 buckets, so this event lands at index 4. The one 16 minutes
    // back would be 96 buckets before index 88, which is outside the series.
    accepted[88 - 84] = 1;  // 14 minutes = 84 buckets before Noon's
    EXPECT_EQ(series.accepted, accepted);
    EXPECT_EQ(series.delivered, delivered);

    // Another account's traffic is its own, and an unknown one has none.
    EXPECT_EQ(traffic.series("other", Noon).accepted[89], 1u);
    const auto none = traffic.series("nobody", Noon);
    EXPECT_EQ(std::count(none.accepted.begin(), none.accepted.end(), 0u), 90);
}

// 900 seconds are 90 buckets, one full turn of the ring, so Noon and `lap` share a slot. The slot
// has to drop its old count for the newer bucket, but must not do so for an older one.
TEST(RelayTraffic, ABucketFifteenMinutesOldIsReusedAndALateEventWipesNothing) {
    Traffic traffic;
    traffic.count(outcome("shop", "accepted", Noon));
    // 90 buckets later the same slot holds the new bucket alone.
    const std::int64_t lap = Noon + 900 * Second;
    traffic.count(outcome("shop", "accepted", lap));
    traffic.count(outcome("shop", "accepted", lap + Second));
    // An event stamped before the lap (a clock set back) arrives now.
    traffic.count(outcome("shop", "accepted", Noon + 5 * Second));
    // Of the four events two remain, both in the bucket of `lap`: the first was overwritten, and
    // the late one is neither counted nor allowed to clear the slot.
    const Traffic::Series series = traffic.series("shop", lap);
    EXPECT_EQ(series.accepted[89], 2u);
    // The sum shows that the late event did not land in another bucket either. The typed zero
    // makes accumulate() add in 64 bits.
    EXPECT_EQ(std::accumulate(series.accepted.begin(), series.accepted.end(), std::uint64_t{0}), 2u);
    // Nothing since: 20 minutes on, the chart is empty again.
    const Traffic::Series later = traffic.series("shop", lap + 1200 * Second);
    // 1,200 seconds are 120 buckets, more than a full turn, yet no event came to overwrite the
    // slots. Old counts therefore have to be left out when the series is read.
    EXPECT_EQ(std::accumulate(later.accepted.begin(), later.accepted.end(), std::uint64_t{0}), 0u);
}

TEST(RelayTraffic, OutcomesCountFinalStatusesOnly) {
    Traffic traffic;
    for (const char* status : {"accepted", "deferred", "delivered", "delivered", "failed", "rejected", "expired"})
        traffic.count(outcome("shop", status, Noon));
    // An event of another kind for the same account must not add an outcome.
    RelayEvent connection;
    connection.kind = RelayEvent::Kind::Connection;
    connection.account = "shop";
    traffic.count(connection);
    // The maps are compared whole, so an entry for "accepted" or "deferred" would fail even with a
    // count of 0.
    const std::map<std::string, std::uint64_t> expected = {
        {"delivered", 2}, {"failed", 1}, {"rejected", 1}, {"expired", 1}};
    EXPECT_EQ(traffic.outcomes("shop"), expected);
}

// Gives the form a Content-Security-Policy uses for hashes. The 32 bytes of the digest become 44
// characters, and EVP_EncodeBlock() adds the terminating zero that the returned string depends on.
std::string sha256Base64(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, sizeof digest);
    return reinterpret_cast<const char*>(encoded);
}

// The text between the first <tag> and its </tag>.
std::string inside(const std::string& html, const std::string& tag) {
    // Finds only a tag without attributes: <script type="module"> would give "", which the
    // assertions of the policy test catch.
    const std::size_t open = html.find("<" + tag + ">");
    const std::size_t close = html.find("</" + tag + ">");
    if (open == std::string::npos || close == std::string::npos) return "";
    // The 2 stands for the angle brackets of the opening tag. In <style>a{}</style> the closing
    // tag is at 10, so 3 characters are taken from position 7: a{}.
    return html.substr(open + tag.size() + 2, close - open - tag.size() - 2);
}

// The page asks for its views and webhooks through callbacks, so a test may fill them after the
// page is built. `page` is declared last because its initialiser uses the members above it, and it
// is destroyed before them.
struct RelayStatusPage : ::testing::Test {
    Traffic traffic;
    std::vector<AccountView> views;
    std::vector<WebhookStatus> hooks;
    StatusPage page{[this] { return views; }, traffic, [this] { return hooks; }};

    // The time is passed in, so buckets and timestamps do not depend on the clock. A body that is
    // not JSON makes parse() throw, which fails the test.
    json statusAt(std::int64_t nowMs) {
        const HttpResponse response = page.status(nowMs);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.contentType, "application/json");
        return json::parse(response.body);
    }
};

// A browser runs an inline script under this policy only if its hash is listed. The hashes are
// computed here from the page as served, so a script or style changed without its hash fails the
// test.
TEST_F(RelayStatusPage, ThePolicyAllowsExactlyTheInlineScriptAndStyle) {
    const HttpResponse response = page.page();
    EXPECT_EQ(response.contentType, "text/html; charset=utf-8");
    // Looking up a header that was not sent gives an empty string, which then fails the
    // comparison.
    std::map<std::string, std::string> headers(response.headers.begin(), response.headers.end());
    EXPECT_EQ(headers["Referrer-Policy"], "no-referrer");
    const std::string policy = headers["Content-Security-Policy"];
    EXPECT_EQ(policy, page.contentSecurityPolicy());
    // default-src 'none' forbids whatever is not listed separately; connect-src 'self' is what
    // still lets the page fetch its own figures.
    for (const char* directive : {"default-src 'none'", "connect-src 'self'", "frame-ancestors 'none'", "base-uri 'none'"})
        EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    // Catches 'unsafe-inline' and 'unsafe-eval', either of which would loosen the policy.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;

    // The hash covers every byte between the tags, white space and line breaks included, so the
    // text must not be trimmed.
    const std::string script = inside(response.body, "script"), style = inside(response.body, "style");
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());
    EXPECT_NE(policy.find("script-src 'sha256-" + sha256Base64(script) + "'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src 'sha256-" + sha256Base64(style) + "'"), std::string::npos) << policy;
    // One of each: a second inline element would have no hash of its own.
    EXPECT_EQ(response.body.find("<script", response.body.find("<script") + 1), std::string::npos);
    EXPECT_EQ(response.body.find("<style", response.body.find("<style") + 1), std::string::npos);
}

TEST_F(RelayStatusPage, ThePageLoadsNothingAndFitsAPhone) {
    const std::string& html = page.html();
    EXPECT_LT(html.size(), 200u * 1024);
    EXPECT_NE(html.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);
    // No element that loads: no src, href, srcset, @import or url(...).
    for (const char* loader : {"src=", "href=", "srcset", "@import", "url(", "<link", "<iframe", "<img"})
        EXPECT_EQ(html.find(loader), std::string::npos) << loader;
    // The only absolute URL is the SVG namespace, a name and no request.
    const std::regex absolute("[a-z]+://[^\"'`\\s]*");
    // A match ends at a quote, a backtick or white space, so an attribute's value is compared
    // without its closing quote.
    for (auto it = std::sregex_iterator(html.begin(), html.end(), absolute); it != std::sregex_iterator(); ++it)
        EXPECT_EQ(it->str(), "http://www.w3.org/2000/svg");
    // It fetches its own figures by a relative path: behind a proxy's prefix too.
    EXPECT_NE(html.find("fetch(\"status.json\""), std::string::npos);
}

// Checks the JSON the page fetches, first for an account without webhooks, then for a webhook
// whose address and error hold things that must not be shown.
TEST_F(RelayStatusPage, TheFiguresShowEachAccountAndWebhook) {
    AccountView shop;
    shop.name = "shop";
    shop.state = "degraded";
    shop.connectionsUp = 1;
    shop.connections = 2;
    shop.stats.queued = 7;
    shop.stats.in_flight = 3;
    shop.stats.awaiting_report = 5;
    shop.stats.rate = 12.5;
    // Set after the page was built, and seen because the callback reads the member at each
    // request.
    views = {shop};
    traffic.count(outcome("shop", "accepted", Noon));
    traffic.count(outcome("shop", "delivered", Noon + Second));
    traffic.count(outcome("shop", "failed", Noon + Second));

    // Two seconds past Noon is still Noon's bucket, so all three events are in the newest one,
    // index 89, and the series ends at 12:00:10.
    json status = statusAt(Noon + 2 * Second);
    EXPECT_TRUE(status["webhooks"].empty());
    ASSERT_EQ(status["accounts"].size(), 1u);
    // Refers into `status`, so it must not be used once `status` is assigned again further down.
    const json& account = status["accounts"][0];
    EXPECT_EQ(account["name"], "shop");
    EXPECT_EQ(account["state"], "degraded");
    EXPECT_EQ(account["connections_up"], 1);
    EXPECT_EQ(account["connections"], 2);
    EXPECT_EQ(account["queued"], 7);
    EXPECT_EQ(account["in_flight"], 3);
    EXPECT_EQ(account["awaiting_report"], 5);
    EXPECT_EQ(account["rate"], 12.5);
    // Unlike Traffic::outcomes(), the page lists the five statuses in a fixed order and with
    // zeros. The accepted message is missing because that status is not final.
    EXPECT_EQ(account["outcomes"], json::parse(R"([{"status":"delivered","count":1},{"status":"failed","count":1},
        {"status":"rejected","count":0},{"status":"expired","count":0},{"status":"unsent","count":0}])"));
    EXPECT_EQ(account["throughput"]["bucket_seconds"], 10);
    EXPECT_EQ(account["throughput"]["until"], "2027-01-04T12:00:10.000Z");
    EXPECT_EQ(account["throughput"]["accepted"].size(), 90u);
    EXPECT_EQ(account["throughput"]["accepted"][89], 1);
    EXPECT_EQ(account["throughput"]["delivered"][89], 1);

    WebhookStatus hook;
    // User name, password, query and fragment each have to go, while host, port and path stay.
    hook.url = "https://user:pw@app.example:8443/sms-events?token=s3cret#x";
    hook.events = {"message.delivered"};
    hook.backlog = 120;
    hook.oldestPendingAtMs = Noon;
    // The 13 digits of the number become one # and the plus sign stays; the three digits of the
    // HTTP status are short enough to be kept.
    hook.lastError = "HTTP 500: unknown recipient +4915100000001";
    hook.delivered = 9;
    hook.givenUp = 1;
    hooks = {hook};
    status = statusAt(Noon);
    ASSERT_EQ(status["webhooks"].size(), 1u);
    // Compared as a whole, so a field beyond these seven would fail, the list of events among
    // them. No next attempt is set, which has to appear as null and not as a date.
    EXPECT_EQ(status["webhooks"][0], json::parse(R"({"url": "https://app.example:8443/sms-events", "backlog": 120,
        "oldest_pending_at": "2027-01-04T12:00:00.000Z", "last_error": "HTTP 500: unknown recipient +#",
        "next_attempt_at": null, "delivered": 9, "given_up": 1})"));
}

TEST(RelayStatusPageText, WebhookUrlsLoseWhatMayHoldASecret) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://app.example/sms-events", "https://app.example/sms-events"},
        {"https://app.example:8443/a/b?key=secret", "https://app.example:8443/a/b"},
        {"http://alice:pw@app.example/hook#frag", "http://app.example/hook"},
        {"http://a@b@app.example?x=1", "http://app.example"},
        {"https://[::1]:9000/in", "https://[::1]:9000/in"},
        // A token in the path: 20 bytes go, 19 stay.
        {"https://hooks.example/services/T0/abcdefghij0123456789/x", "https://hooks.example/services/T0/.../x"},
        {"https://hooks.example/abcdefghij012345678", "https://hooks.example/abcdefghij012345678"},
        {"https://hooks.example/", "https://hooks.example/"},
        {"no scheme at all", "(not a URL)"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(displayedUrl(url), shown) << url;
}

// The limit lies between five and six digits: 10000 stays and 123456 becomes #. Each long run
// gives a single #, whatever its length, and the result is cut to at most 200 bytes.
TEST(RelayStatusPageText, ErrorsLoseLongDigitRunsAndStayShort) {
    // In the last case the two-byte character takes bytes 200 and 201. A cut at 200 would leave
    // half of it, which is not valid UTF-8, so the text ends at 199.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"HTTP 503 after 10000 ms", "HTTP 503 after 10000 ms"},  // five digits stay
        {"to 4915100000001 and +44 7700900123", "to # and +44 #"},
        {"id 123456", "id #"},
        {std::string(300, 'x'), std::string(200, 'x')},
        // A cut inside a two-byte character drops the character whole.
        {std::string(199, 'x') + "\xc3\xa9" + "tail", std::string(199, 'x')},
    };
    for (const auto& [error, shown] : cases) EXPECT_EQ(displayedError(error), shown) << error;
}

}  // namespace
}  // namespace kq::relay
