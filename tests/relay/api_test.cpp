// kqRelay's HTTP API against kqSim, the relay run as a process: what a bad
// request gets (and that it queues nothing), idempotency, tokens and scopes,
// a message followed to its final status.
#include "relay_process.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <thread>

namespace kq::test {
namespace {

using nlohmann::json;

// Big enough for the batch of 10 001 that is refused for its count.
constexpr std::size_t TestMaxBody = 1 << 20;

// Starts a new relay for each test, so message lists and the count of received SMS begin at zero
// and the tests can check exact totals.
class RelayApi : public ::testing::Test {
protected:
    void SetUp() override {
        RelaySetup setup;
        // One line of configuration text, ended by its own newline. It sets the body limit to
        // 1048576 bytes, from which the size cases below are worked out.
        setup.httpExtra = "max_body_bytes = " + std::to_string(TestMaxBody) + "\n";
        run = std::make_unique<RelayRun>(setup);
        // A fatal failure in SetUp keeps the test body from running, so no test talks to a relay
        // that did not start. The log is printed to show why.
        ASSERT_TRUE(run->started()) << run->log();
        // Holds both scopes, so a refusal in the tests that use it comes from the request and not
        // from missing rights.
        token = run->addToken("app", "send,read");
        ASSERT_FALSE(token.empty());
    }

    json sendOne(const std::string& to, const std::string& text) {
        const HttpReply reply = run->post(json{{"to", to}, {"text", text}}.dump(), token);
        // Not an ASSERT, which cannot be used in a function that returns a value. After a refusal
        // the error object is returned, and the caller's checks on its fields fail.
        EXPECT_EQ(reply.status, 202) << reply.body;
        return reply.json();
    }

    std::unique_ptr<RelayRun> run;
    std::string token;
};

struct BadRequest {
    const char* name;
    std::string method, path, contentType, body;
    int status;
    const char* code;
    // Empty when the error names no field; the test then leaves the field unchecked.
    const char* field = "";
};

TEST_F(RelayApi, BadRequestsAreAnsweredWithTheirCodeQueueNothingAndTheServerGoesOn) {
    json tooMany = {{"messages", json::array()}};
    // About 35 bytes each, some 350000 in all. That is well under the body limit, so the batch is
    // refused for its 10001 entries and not for its size.
    for (int i = 0; i < 10001; ++i) tooMany["messages"].push_back({{"to", "+4915100000001"}, {"text", "x"}});
    const std::string json_ = "application/json";
    // Each row breaks one rule in an otherwise plain request. The text of 256 * 153 letters fills
    // 256 parts at 153 characters each, one more than the 255 a concatenated SMS can number. The
    // large body has 10 bytes of text over the limit, close enough to be answered with 413.
    const std::vector<BadRequest> cases = {
        {"not JSON", "POST", "/v1/messages", json_, "{\"to\": ", 400, "invalid_json"},
        {"not UTF-8", "POST", "/v1/messages", json_, "{\"to\": \"+4915100000001\", \"text\": \"\xff\xfe\"}", 400, "invalid_json"},
        {"nested too deep", "POST", "/v1/messages", json_, std::string(100, '[') + std::string(100, ']'), 400, "invalid_json"},
        {"not an object", "POST", "/v1/messages", json_, "[1, 2]", 400, "invalid_json"},
        {"unknown field", "POST", "/v1/messages", json_, R"({"to": "+4915100000001", "text": "a", "colour": "red"})", 400,
         "invalid_field", "colour"},
        {"no recipient", "POST", "/v1/messages", json_, R"({"text": "a"})", 400, "invalid_field", "to"},
        {"recipient of the wrong type", "POST", "/v1/messages", json_, R"({"to": 4915100000001, "text": "a"})", 400,
         "invalid_field", "to"},
        {"bad recipient", "POST", "/v1/messages", json_, R"({"to": "12", "text": "a"})", 400, "invalid_recipient", "to"},
        {"spreadsheet number", "POST", "/v1/messages", json_, R"({"to": "4.91511E+12", "text": "a"})", 400,
         "invalid_recipient", "to"},
        {"empty text", "POST", "/v1/messages", json_, R"({"to": "+4915100000001", "text": ""})", 400, "invalid_field", "text"},
        {"long white space", "POST", "/v1/messages", json_, json{{"to", "+4915100000001"}, {"text", std::string(400, ' ')}}.dump(),
         400, "invalid_field", "text"},
        {"too many segments", "POST", "/v1/messages", json_,
         json{{"to", "+4915100000001"}, {"text", std::string(256 * 153, 'a')}}.dump(), 400, "too_many_segments", "text"},
        {"unknown account", "POST", "/v1/messages", json_, R"({"account": "other", "to": "+4915100000001", "text": "a"})", 400,
         "unknown_account", "account"},
        {"bad priority", "POST", "/v1/messages", json_, R"({"to": "+4915100000001", "text": "a", "priority": "urgent"})", 400,
         "invalid_field", "priority"},
        {"bad ttl", "POST", "/v1/messages", json_, R"({"to": "+4915100000001", "text": "a", "ttl_seconds": -5})", 400,
         "invalid_field", "ttl_seconds"},
        {"key too long", "POST", "/v1/messages", json_,
         json{{"to", "+4915100000001"}, {"text", "a"}, {"key", std::string(65, 'k')}}.dump(), 400, "invalid_field", "key"},
        {"NUL in the text", "POST", "/v1/messages", json_, R"({"to": "+4915100000001", "text": "a\u0000b"})", 400,
         "invalid_field", "text"},
        {"batch too big", "POST", "/v1/messages", json_, tooMany.dump(), 400, "invalid_field", "messages"},
        {"body too large", "POST", "/v1/messages", json_,
         json{{"to", "+4915100000001"}, {"text", std::string(TestMaxBody + 10, 'a')}}.dump(), 413, "body_too_large"},
        {"wrong content type", "POST", "/v1/messages", "text/plain", R"({"to": "+4915100000001", "text": "a"})", 415,
         "unsupported_media_type"},
        {"wrong method", "DELETE", "/v1/messages", "", "", 405, "method_not_allowed"},
        {"unknown path", "GET", "/v1/nothing", "", "", 404, "not_found"},
        {"unknown message", "GET", "/v1/messages/999999", "", "", 404, "not_found"},
        {"limit out of range", "GET", "/v1/messages?limit=0", "", "", 400, "invalid_field", "limit"},
        {"bad cursor", "GET", "/v1/messages?cursor=abc", "", "", 400, "invalid_field", "cursor"},
        {"bad status filter", "GET", "/v1/messages?status=lost", "", "", 400, "invalid_field", "status"},
        {"bad time", "GET", "/v1/messages?since=yesterday", "", "", 400, "invalid_field", "since"},
        {"unknown query", "GET", "/v1/inbound?colour=red", "", "", 400, "invalid_field", "colour"},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        // A valid token goes with each request, so no row can end in a 401 before its own fault is
        // found.
        Headers headers = {{"Authorization", "Bearer " + token}};
        // Left out altogether for the rows without a body, rather than sent empty.
        if (!bad.contentType.empty()) headers.emplace_back("Content-Type", bad.contentType);
        const HttpReply reply = httpRequest(run->port(), bad.method, bad.path, headers, bad.body);
        // Compared first and fatally, since the checks below need an error object in the reply.
        ASSERT_EQ(reply.status, bad.status) << reply.body;
        const json body = reply.json();
        ASSERT_TRUE(body.contains("error")) << reply.body;
        EXPECT_EQ(body["error"]["code"], bad.code) << reply.body;
        EXPECT_TRUE(body["error"]["message"].is_string());
        if (*bad.field) {
            // value() gives "" when the field is absent, so a missing name shows up as a plain
            // mismatch and not as an exception.
            EXPECT_EQ(body["error"].value("field", ""), bad.field) << reply.body;
        }
        if (bad.status == 405) {
            // HTTP requires a 405 to list the methods that the path does take.
            EXPECT_EQ(reply.header("Allow"), "GET, POST");
        }
        // The server serves on after each.
        EXPECT_EQ(httpRequest(run->port(), "GET", "/healthz").status, 200);
    }
    // A body far past the limit is not read at all: the connection is closed
    // unanswered, and the server goes on.
    const HttpReply huge = run->post(json{{"to", "+4915100000001"}, {"text", std::string(3 * TestMaxBody, 'a')}}.dump(), token);
    // The status is 0 when no reply came. This body is three times the limit, unlike the 413 row,
    // which is just past it.
    EXPECT_EQ(huge.status, 0);
    EXPECT_EQ(httpRequest(run->port(), "GET", "/healthz").status, 200);

    // Looked at after the whole table, so a single request that was refused and queued all the
    // same would be found here.
    const json list = run->get("/v1/messages", token).json();
    EXPECT_TRUE(list["messages"].empty()) << list.dump();
    // The list shows what the relay recorded, this what reached the simulated gateway. Both must
    // be empty.
    EXPECT_EQ(run->smsReceived(), 0);
}

TEST_F(RelayApi, ABadBatchListsEveryBadIndex) {
    // Entries 1 and 3 are bad for different reasons, with a good one between them, so checking has
    // to go on after the first error.
    const json batch = {{"messages", json::array({{{"to", "+4915100000001"}, {"text", "a"}},
                                                  {{"to", "12"}, {"text", "b"}},
                                                  {{"to", "+4915100000002"}, {"text", "c"}},
                                                  {{"to", "+4915100000003"}, {"text", "d"}, {"colour", "red"}}})}};
    const HttpReply reply = run->post(batch.dump(), token);
    ASSERT_EQ(reply.status, 400) << reply.body;
    const json errors = reply.json()["error"]["errors"];
    // Fatal, because indexing a const json array past its end is undefined.
    ASSERT_EQ(errors.size(), 2u) << reply.body;
    EXPECT_EQ(errors[0]["index"], 1);
    EXPECT_EQ(errors[0]["code"], "invalid_recipient");
    EXPECT_EQ(errors[1]["index"], 3);
    EXPECT_EQ(errors[1]["field"], "colour");
    // The error itself also carries an index, that of the first bad entry.
    EXPECT_EQ(reply.json()["error"]["index"], 1);
    // Entries 0 and 2 were valid and are not queued either: a batch is taken whole or not at all.
    EXPECT_TRUE(run->get("/v1/messages", token).json()["messages"].empty());
}

// Follows one key through a repeat, a changed text, a batch and a clash within a batch. The later
// steps rely on the message the first one queued.
TEST_F(RelayApi, TheSameKeyGivesTheFirstMessageAndAnotherBodyIsAConflict) {
    const json message = {{"to", "+49 151 0000 0001"}, {"text", "Your code is 4711"}};
    const HttpReply first = run->post(message.dump(), token, {{"Idempotency-Key", "order-4711"}});
    ASSERT_EQ(first.status, 202) << first.body;
    // The id is a JSON string, so it can be joined to the path below without conversion.
    const std::string id = first.json()["id"];
    EXPECT_EQ(first.header("Location"), "/v1/messages/" + id);
    EXPECT_EQ(first.json()["key"], "order-4711");

    // The header and the field are one key; the recipient as written differently is the same message.
    json again = {{"to", "+4915100000001"}, {"text", "Your code is 4711"}, {"key", "order-4711"}};
    const HttpReply repeat = run->post(again.dump(), token);
    // 200 and not 202: the message exists already and nothing new was queued.
    EXPECT_EQ(repeat.status, 200) << repeat.body;
    EXPECT_EQ(repeat.json()["id"], id);

    // Same key and recipient with another text, so the key can no longer stand for the stored
    // message.
    again["text"] = "Your code is 9999";
    const HttpReply conflict = run->post(again.dump(), token);
    EXPECT_EQ(conflict.status, 409) << conflict.body;
    EXPECT_EQ(conflict.json()["error"]["code"], "idempotency_conflict");

    // A batch that repeats the key with the same message gets the first object too.
    const json batch = {{"messages", json::array({{{"to", "+4915100000001"}, {"text", "Your code is 4711"}, {"key", "order-4711"}},
                                                  {{"to", "+4915100000002"}, {"text", "other"}, {"key", "order-4712"}}})}};
    const HttpReply batchReply = run->post(batch.dump(), token);
    // 202 although the first entry is a repeat, as the second one is new.
    ASSERT_EQ(batchReply.status, 202) << batchReply.body;
    EXPECT_EQ(batchReply.json()["messages"][0]["id"], id);
    EXPECT_NE(batchReply.json()["messages"][1]["id"], id);

    // One key for two other messages in one batch is refused before either is queued.
    const json twice = {{"messages", json::array({{{"to", "+4915100000003"}, {"text", "one"}, {"key", "order-4713"}},
                                                  {{"to", "+4915100000003"}, {"text", "two"}, {"key", "order-4713"}}})}};
    const HttpReply twiceReply = run->post(twice.dump(), token);
    EXPECT_EQ(twiceReply.status, 409) << twiceReply.body;
    // The second entry is blamed, since it is the one that contradicts a key already used in the
    // batch.
    EXPECT_EQ(twiceReply.json()["error"]["index"], 1);

    // Sending goes on after the 202, so both messages have to be final before the gateway's count
    // means anything.
    run->waitForMessage(id, token, [](const json& m) { return m["status"] == "delivered"; });
    const std::string second = batchReply.json()["messages"][1]["id"];
    run->waitForMessage(second, token, [](const json& m) { return m["status"] == "delivered"; });
    // Two distinct messages reached the gateway, each once.
    EXPECT_EQ(run->smsReceived(), 2);
    // The repeats and the two conflicts left no records of their own.
    EXPECT_EQ(run->get("/v1/messages", token).json()["messages"].size(), 2u);
}

TEST_F(RelayApi, AMessageIsFollowedToItsFinalStatusWithItsHistory) {
    const json queued = sendOne("+4915100000001", "Hello from the relay test");
    ASSERT_EQ(queued["status"], "queued");
    // The request names no account; the relay filled it in.
    EXPECT_EQ(queued["account"], "shop");
    EXPECT_EQ(queued["segments"], 1);
    EXPECT_TRUE(queued["finished_at"].is_null());
    const std::string id = queued["id"];

    const json final = run->waitForMessage(id, token, [](const json& m) { return m["status"] == "delivered"; });
    // Fatal, as the fields checked next are filled along the way and would fail one after another
    // if the message had not been delivered.
    ASSERT_EQ(final["status"], "delivered") << final.dump();
    // A string in the reply, not a number.
    EXPECT_EQ(final["status_code"], "0");
    EXPECT_EQ(final["attempts"], 1);
    EXPECT_TRUE(final["accepted_at"].is_string());
    EXPECT_TRUE(final["finished_at"].is_string());
    std::vector<std::string> statuses;
    for (const auto& entry : final["history"]) statuses.push_back(entry["status"]);
    // Compares the whole list, so a missing, doubled or misplaced step fails as well.
    EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "accepted", "delivered"}));
    EXPECT_EQ(final.find("text"), final.end());
    // The records keep no text once the message is final.
    sqlite3* db = nullptr;
    // Opened read-only because the relay is still running and owns the file; the test must not
    // change it.
    ASSERT_EQ(sqlite3_open_v2((run->dataDir() + "/relay.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    // The query returns 1 or 0 for the NULL test, which tells a cleared text from an empty one.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT text IS NULL FROM messages WHERE id = ?", -1, &query, nullptr), SQLITE_OK);
    // The API shows the id as a string, while the query binds it as a 64-bit integer.
    sqlite3_bind_int64(query, 1, std::stoll(id));
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(query, 0), 1);
    // The statement goes before the connection: sqlite3_close refuses to close while a statement
    // is still open.
    sqlite3_finalize(query);
    sqlite3_close(db);

    const std::string metrics = httpRequest(run->port(), "GET", "/metrics").body;
    EXPECT_NE(metrics.find("kq_messages_total{account=\"shop\",status=\"delivered\"} 1"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("kq_connections_up{account=\"shop\"} 1"), std::string::npos) << metrics;
    // The route label is the pattern with "{id}", not the actual id, so the number of series does
    // not grow with the messages. No count is compared, as it depends on how often the message was
    // asked for.
    EXPECT_NE(metrics.find("kq_http_requests_total{route=\"/v1/messages/{id}\",code=\"200\"}"), std::string::npos);
    // No phone number in the metrics, no text in the log.
    EXPECT_EQ(metrics.find("4915100000001"), std::string::npos);
    EXPECT_EQ(run->log().find("Hello from the relay test"), std::string::npos) << run->log();
}

TEST_F(RelayApi, ListingIsNewestFirstWithFiltersAndCursors) {
    std::vector<std::string> ids;
    // The first and third go to the same recipient, so the filter below has to pick two that are
    // not neighbours.
    for (const char* to : {"+4915100000001", "+4915100000002", "+4915100000001"}) ids.push_back(sendOne(to, "hi")["id"]);
    const json page = run->get("/v1/messages?limit=2", token).json();
    ASSERT_EQ(page["messages"].size(), 2u) << page.dump();
    EXPECT_EQ(page["messages"][0]["id"], ids[2]);
    EXPECT_EQ(page["messages"][1]["id"], ids[1]);
    // The cursor is read as a string in the next request, which would throw on null.
    ASSERT_TRUE(page["next_cursor"].is_string());
    // The limit is the same as before; the cursor carries on after ids[1], which leaves just the
    // oldest message.
    const json rest = run->get("/v1/messages?limit=2&cursor=" + page["next_cursor"].get<std::string>(), token).json();
    ASSERT_EQ(rest["messages"].size(), 1u);
    EXPECT_EQ(rest["messages"][0]["id"], ids[0]);
    // Null marks the last page, even though this one is not empty.
    EXPECT_TRUE(rest["next_cursor"].is_null());

    // The recipient as written, encoded or with its "+" as it is.
    for (const char* query : {"to=%2B49%20151%200000%200001", "to=+4915100000001", "to=004915100000001"}) {
        // Three spellings of one number: escaped with blanks, with a bare "+" that form decoding
        // would turn into a blank, and with 00 in place of the "+". Each has to find the first and
        // third message.
        const json toOne = run->get(std::string("/v1/messages?") + query, token).json();
        EXPECT_EQ(toOne["messages"].size(), 2u) << query << "\n" << toOne.dump();
    }
    const json future = run->get("/v1/messages?since=2100-01-01T00:00:00Z", token).json();
    EXPECT_TRUE(future["messages"].empty());
    // The status filter needs a settled state. Before this wait, a message might still be queued
    // or accepted.
    for (const auto& id : ids) run->waitForMessage(id, token, [](const json& m) { return m["status"] == "delivered"; });
    EXPECT_EQ(run->get("/v1/messages?status=delivered", token).json()["messages"].size(), 3u);
    EXPECT_TRUE(run->get("/v1/messages?status=queued", token).json()["messages"].empty());
}

TEST_F(RelayApi, ABatchIsQueuedInOrder) {
    json batch = {{"messages", json::array()}};
    // 10 + i always has two digits, so the numbers run from +4915100000110 to +4915100000159 with
    // equal length, each different. The order can therefore be read from the recipient alone.
    for (int i = 0; i < 50; ++i)
        batch["messages"].push_back({{"to", "+49151000001" + std::to_string(10 + i)}, {"text", "bulk " + std::to_string(i)}});
    const HttpReply reply = run->post(batch.dump(), token);
    ASSERT_EQ(reply.status, 202) << reply.body;
    const json messages = reply.json()["messages"];
    ASSERT_EQ(messages.size(), 50u);
    // The reply lists the messages in the order of the request, so a client can match them by
    // position.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(messages[i]["to"], "+49151000001" + std::to_string(10 + i));
    for (const auto& message : messages)
        run->waitForMessage(message["id"], token, [](const json& m) { return m["status"] == "delivered"; });
    // Counted after each message is final; an earlier count could miss some still on their way.
    EXPECT_EQ(run->smsReceived(), 50);
    const json accounts = run->get("/v1/accounts", token).json();
    ASSERT_EQ(accounts["accounts"].size(), 1u);
    EXPECT_EQ(accounts["accounts"][0]["name"], "shop");
    EXPECT_EQ(accounts["accounts"][0]["state"], "up");
    EXPECT_EQ(accounts["accounts"][0]["connections_up"], 1);
}

TEST_F(RelayApi, TokensAndScopesGuardEveryV1Route) {
    // One token for each scope alone, to show that neither includes the other.
    const std::string reader = run->addToken("reader", "read");
    const std::string sender = run->addToken("sender", "send");
    const std::string revoked = run->addToken("gone", "send,read");
    ASSERT_FALSE(reader.empty());
    ASSERT_FALSE(revoked.empty());
    const std::string message = R"({"to": "+4915100000001", "text": "a"})";
    // The token works before it is revoked, so its 401 below can be put down to the revocation.
    EXPECT_EQ(run->post(message, revoked).status, 202);
    // Run as a separate command while the relay is up; the relay has to notice without a restart.
    ASSERT_EQ(run->tokenCommand({"revoke", "gone"}).status, 0);

    for (const std::string& bad : {std::string(), std::string("kqr_not-a-token"), revoked}) {
        SCOPED_TRACE(bad.empty() ? "no token" : bad);
        // The three requests are made before the inner loop begins. They cover sending, listing
        // and the accounts.
        for (const HttpReply& reply : {run->post(message, bad), run->get("/v1/messages", bad), run->get("/v1/accounts", bad)}) {
            // 401 says that the token is not known, while the 403 further down says that it is
            // known but lacks the scope.
            EXPECT_EQ(reply.status, 401) << reply.body;
            // HTTP requires this header with a 401; it names the scheme to use.
            EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer");
            EXPECT_EQ(reply.json()["error"]["code"], "unauthorized");
        }
    }
    const HttpReply readerPost = run->post(message, reader);
    EXPECT_EQ(readerPost.status, 403);
    EXPECT_EQ(readerPost.json()["error"]["code"], "forbidden");
    EXPECT_EQ(run->get("/v1/messages", sender).status, 403);
    EXPECT_EQ(run->get("/v1/messages", reader).status, 200);
    EXPECT_EQ(run->post(message, sender).status, 202);
    // The open routes need none.
    EXPECT_EQ(httpRequest(run->port(), "GET", "/healthz").status, 200);
    EXPECT_EQ(httpRequest(run->port(), "GET", "/metrics").status, 200);

    // A name is one token; an unknown one cannot be revoked.
    const ProcessResult duplicate = run->tokenCommand({"add", "reader", "--scope", "admin"});
    EXPECT_EQ(duplicate.status, 1);
    // No token is printed for the refused name, so a script cannot pick up one that does not work.
    EXPECT_TRUE(duplicate.out.empty()) << duplicate.out;
    // The refused command asked for another scope under the same name. The old token still reads,
    // so its entry was not replaced.
    EXPECT_EQ(run->get("/v1/messages", reader).status, 200);
    EXPECT_EQ(run->tokenCommand({"revoke", "nobody"}).status, 1);

    const ProcessResult list = run->tokenCommand({"list"});
    EXPECT_EQ(list.status, 0);
    // The list separates its columns by tabs: the name, then the scopes.
    EXPECT_NE(list.out.find("reader\tread\t"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("gone"), std::string::npos);
    // The list shows names and scopes but not the tokens themselves.
    for (const auto& secret : {reader, sender, revoked, token}) EXPECT_EQ(list.out.find(secret), std::string::npos);

    // Comes last, as it ends the process. The output is then complete and holds what was logged
    // during shutdown too.
    const ProcessResult stopped = run->stop();
    EXPECT_EQ(stopped.status, 0);
    for (const auto& secret : {reader, sender, revoked, token, std::string(RelayPassword)})
        EXPECT_EQ(stopped.out.find(secret), std::string::npos) << stopped.out;
    // The scheme's name would appear if an Authorization header had been logged, even with the
    // token itself cut out.
    EXPECT_EQ(stopped.out.find("Bearer"), std::string::npos);
}

}  // namespace
}  // namespace kq::test
