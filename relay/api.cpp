/*
 * Answers the relay's HTTP requests: the path is folded to a route, the method and then the
 * token's scope are checked, and one response goes to the respond callback. Reads are answered
 * within the call to handle. A submit is checked as a whole there and then moves to the worker
 * pool, where messages go to the accounts' clients first and to the records second; the answer is
 * built after the records report their commit. One shared Submit object carries the messages and
 * the progress through these steps, which run strictly one after the other.
 */
#include "api.h"

#include "clock.h"
#include "log.h"
#include "message_check.h"
#include "recipient.h"
#include "status_page.h"

#include <nlohmann/json.hpp>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

namespace kq::relay {

using nlohmann::json;

namespace {

// The refusal in submit spells this number out in its text, so the two change together.
constexpr std::size_t MostBatchMessages = 10000;
// A plain batch, {"messages":[{...}]}, nests three deep, so this leaves ample room for fields that
// hold objects.
constexpr int MostJsonDepth = 16;
constexpr int DefaultListLimit = 100;
// readPaging depends on this having at most four digits, and its error text names the value.
constexpr int MostListLimit = 1000;
constexpr const char* RetryAfterSeconds = "1";
// Below this the data directory is not ready: the outboxes' and records'
// commits are about to fail, even while some still reuse room in their logs.
constexpr unsigned long long MinFreeDataDirBytes = 1 << 20;

// Used to check the status filter of listMessages: a word missing here is refused with a 400 even
// if records carry it.
const std::set<std::string> StatusWords = {"queued",    "sent",   "accepted", "deferred", "unconfirmed",
                                           "delivered", "failed", "rejected", "expired",  "unsent"};

// An empty text in a record stands for "not there", so the answer shows null rather than "".
json nullable(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }
// Zero marks a time that has not come yet, such as finished_at of a message still on its way.
json timeOrNull(std::int64_t ms) { return ms == 0 ? json(nullptr) : json(rfc3339(ms)); }

HttpResponse jsonResponse(int status, const json& body) {
    HttpResponse response;
    response.status = status;
    // An inbound SMS from a gateway may hold bytes that are not UTF-8; they
    // are shown replaced rather than failing the whole answer.
    response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

// The deepest nesting of arrays and objects, counted before parsing, so a
// body of a million '[' is refused without a parser recursing into it.
int nestingDepth(const std::string& body) {
    // Counts openers not yet closed: {"a":[1,{"b":2}]} reaches 3. A stray closer can take the
    // depth below zero and hide later openers from the count, but the parser gives up at that same
    // closer, so it does not descend into what follows.
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : body) {
        // Brackets inside a string are text and must not count. Only a quote without a backslash
        // before it ends the string, and the flag lasts one character, so in "\\" the second
        // backslash is spent and the next quote closes.
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}') --depth;
    }
    return deepest;
}

// A "+" stays a "+": `?to=+4915...` is how a recipient is written, and the
// query of a URL (unlike a form's body) gives it no other meaning.
std::string percentDecode(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the percent sign: %2B49 becomes +49, while %zz or a
        // lone %4 at the end is kept as written. The digit check also keeps std::stoi from
        // throwing.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Splits at & and returns false when a name comes twice. Names are compared after decoding, so
// "to" and "t%6F" count as the same one. Empty pairs, as in a&&b, are skipped.
bool parseQuery(const std::string& query, std::map<std::string, std::string>& values) {
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t equals = pair.find('=');
            const std::string name = percentDecode(pair.substr(0, equals));
            // A name without an equals sign is kept with an empty value, which the later checks
            // then judge like any other.
            const std::string value = equals == std::string::npos ? "" : percentDecode(pair.substr(equals + 1));
            if (values.count(name)) return false;
            values[name] = value;
        }
        start = end + 1;
    }
    return true;
}

bool parseId(const std::string& text, std::int64_t& id) {
    // Eighteen digits always fit into 64 bits, whose largest value has nineteen, so std::stoll
    // cannot overflow. Signs and blanks fail the digit check, and "0" is refused below because ids
    // start at 1.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    id = std::stoll(text);
    return id > 0;
}

// The paging arguments every listing takes; an error response when one is bad.
struct Paging {
    int limit = DefaultListLimit;
    std::optional<std::int64_t> beforeId, sinceMs, untilMs;
};

// Takes the paging parameters out of `query` as it reads them. What stays behind is for the
// caller's own filters and, after those, for refuseUnknownQuery. Returns nothing when all is well.
std::optional<HttpResponse> readPaging(std::map<std::string, std::string>& query, Paging& paging) {
    if (auto limit = query.find("limit"); limit != query.end()) {
        const std::string& text = limit->second;
        // The order matters: the length and digit checks come before std::stoi, which would throw
        // on an empty text, on letters or on a number too large for an int.
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(text) < 1 || std::stoi(text) > MostListLimit)
            return errorResponse(400, "invalid_field", "limit must be from 1 to 1000", "limit");
        paging.limit = std::stoi(text);
        query.erase(limit);
    }
    if (auto cursor = query.find("cursor"); cursor != query.end()) {
        std::int64_t id = 0;
        // A cursor is the id of the last entry on the page before, as the listings hand it out in
        // next_cursor.
        if (!parseId(cursor->second, id)) return errorResponse(400, "invalid_field", "not a cursor of this API", "cursor");
        paging.beforeId = id;
        query.erase(cursor);
    }
    for (const char* name : {"since", "until"}) {
        auto found = query.find(name);
        if (found == query.end()) continue;
        const auto ms = parseRfc3339(found->second);
        if (!ms) return errorResponse(400, "invalid_field", std::string(name) + " must be an RFC 3339 time", name);
        (std::string(name) == "since" ? paging.sinceMs : paging.untilMs) = *ms;
        query.erase(found);
    }
    return std::nullopt;
}

// Has to run after every known parameter was erased from the map, or it would refuse that one too.
// With several unknown names it reports the first in sorted order.
std::optional<HttpResponse> refuseUnknownQuery(const std::map<std::string, std::string>& query) {
    if (query.empty()) return std::nullopt;
    return errorResponse(400, "invalid_field", "unknown query parameter " + query.begin()->first, query.begin()->first);
}

}  // namespace

// Shows a record as the API's message. The text and the kqClient id are not part of it.
json messageObject(const MessageRecord& record) {
    json history = json::array();
    for (const auto& entry : record.history)
        history.push_back({{"status", entry.status},
                           {"at", rfc3339(entry.atMs)},
                           {"status_code", nullable(entry.statusCode)},
                           {"status_message", nullable(entry.statusMessage)}});
    // The id goes out as a string, so a JSON reader that keeps numbers as doubles cannot round it.
    // The same form comes back in the path and in cursors, where parseId reads it.
    return {{"id", std::to_string(record.id)},
            {"account", record.account},
            {"to", record.to},
            {"from", nullable(record.from)},
            {"status", record.status},
            {"status_code", nullable(record.statusCode)},
            {"status_message", nullable(record.statusMessage)},
            {"attempts", record.attempts},
            {"segments", record.segments},
            {"priority", record.priority},
            {"key", nullable(record.key)},
            {"submitted_at", rfc3339(record.submittedMs)},
            {"accepted_at", timeOrNull(record.acceptedMs)},
            {"finished_at", timeOrNull(record.finishedMs)},
            {"history", history}};
}

json inboundObject(const InboundRecord& sms) {
    return {{"id", std::to_string(sms.id)},
            {"account", sms.account},
            {"from", sms.from},
            {"to", sms.to},
            {"text", sms.text},
            {"received_at", rfc3339(sms.receivedMs)}};
}

// Builds the one error shape all routes share. An empty field and a negative index are left out;
// index 0 is shown, being the first message of a batch.
HttpResponse errorResponse(int status, const std::string& code, const std::string& message, const std::string& field,
                           long index) {
    json error = {{"code", code}, {"message", message}};
    if (!field.empty()) error["field"] = field;
    if (index >= 0) error["index"] = index;
    return jsonResponse(status, {{"error", error}});
}

// Jobs posted to the pool hold a plain pointer to this object, so it must outlive every job still
// waiting there.
Api::Api(const Config& config, Accounts& accounts, Records& records, Authenticator& tokens, Metrics& metrics,
         WorkerPool& pool)
    : config(config), accounts(accounts), records(records), tokens(tokens), metrics(metrics), pool(pool) {}

// The names returned here are what handle compares with, so a new path needs an entry here and a
// branch there; otherwise it ends in the 404. "/v1/messages/" with nothing after it counts as an
// id route, and getMessage then refuses the empty id.
std::string Api::routeOf(const std::string& path) {
    static const std::set<std::string> fixed = {"/", "/status.json", "/healthz", "/readyz", "/metrics",
                                                "/v1/messages", "/v1/inbound", "/v1/accounts", "/v1/webhooks"};
    if (fixed.count(path)) return path;
    if (path.rfind("/v1/messages/", 0) == 0) return "/v1/messages/{id}";
    return "other";
}

// Returns nothing when the request may go on, else the refusal to send: 401 without a valid token,
// 403 when the token is valid but lacks the scope.
std::optional<HttpResponse> Api::authorize(const HttpRequest& request, unsigned scope) {
    const auto header = request.headers.find("authorization");
    std::optional<TokenInfo> token;
    // "Bearer " is seven characters, so a longer header holds at least one character of token. The
    // scheme word is taken in these two spellings; BEARER gives a 401.
    if (header != request.headers.end() && header->second.size() > 7 &&
        (header->second.rfind("Bearer ", 0) == 0 || header->second.rfind("bearer ", 0) == 0))
        token = tokens.check(header->second.substr(7));
    if (!token) {
        HttpResponse response = errorResponse(401, "unauthorized", "a valid token is needed: Authorization: Bearer TOKEN");
        response.headers.emplace_back("WWW-Authenticate", "Bearer");
        return response;
    }
    // Scopes are bits, and one bit in common with `scope` is enough to pass.
    if ((token->scopes & scope) == 0)
        return errorResponse(403, "forbidden", "the token's scopes lack " + scopeText(scope));
    return std::nullopt;
}

// Each branch ends in exactly one response, given here or passed on with `respond` to submit. The
// method is checked before the token, so a wrong method gets its 405 even without one.
void Api::handle(const HttpRequest& request, Respond respond) {
    const std::string route = routeOf(request.path);
    const auto allow = [&](const char* methods) -> bool {
        const std::string allowed = methods;
        // Padding both sides makes the method match a whole entry of the list: in ", GET, POST,"
        // the search for " POST," succeeds, while " POS," finds nothing. After a false the 405 has
        // been sent, and the caller must only return.
        if ((", " + allowed + ",").find(" " + request.method + ",") != std::string::npos) return true;
        HttpResponse response = errorResponse(405, "method_not_allowed", request.method + " is not served here");
        response.headers.emplace_back("Allow", allowed);
        respond(std::move(response));
        return false;
    };
    const auto plain = [&](int status, const std::string& body) {
        HttpResponse response;
        response.status = status;
        // The version parameter belongs to the Prometheus text format, which is what the metrics
        // route answers with.
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        response.body = body;
        respond(std::move(response));
    };
    if (route == "/healthz") {
        if (allow("GET")) respond(jsonResponse(200, {{"status", "ok"}}));
        return;
    }
    if (route == "/readyz") {
        if (allow("GET")) respond(ready());
        return;
    }
    if (route == "/metrics") {
        if (allow("GET")) plain(200, metrics.render(accounts));
        return;
    }
    if (route == "/" || route == "/status.json") {
        if (!allow("GET")) return;
        // The page is optional; without it both of its paths exist but answer 404.
        if (!statusPage) return respond(errorResponse(404, "not_found", "the status page is off ([http] status_page)"));
        return respond(route == "/" ? statusPage->page() : statusPage->status(nowMs()));
    }
    if (route == "/v1/messages") {
        if (!allow("GET, POST")) return;
        // One path, two scopes: sending does not need the right to read, and a token for reading
        // cannot send.
        if (request.method == "POST") {
            if (auto refused = authorize(request, ScopeSend)) return respond(std::move(*refused));
            return submit(request, std::move(respond));
        }
        if (auto refused = authorize(request, ScopeRead)) return respond(std::move(*refused));
        return respond(listMessages(request));
    }
    if (route == "/v1/messages/{id}" || route == "/v1/inbound" || route == "/v1/accounts") {
        if (!allow("GET")) return;
        if (auto refused = authorize(request, ScopeRead)) return respond(std::move(*refused));
        if (route == "/v1/inbound") return respond(listInbound(request));
        if (route == "/v1/accounts") return respond(listAccounts());
        return respond(getMessage(request.path.substr(std::string("/v1/messages/").size())));
    }
    if (route == "/v1/webhooks") {
        if (!allow("GET")) return;
        if (auto refused = authorize(request, ScopeAdmin)) return respond(std::move(*refused));
        return respond(listWebhooks());
    }
    respond(errorResponse(404, "not_found", "no such resource"));
}

// A submit on its way: its messages, checked, and what became of them.
struct Api::Submit {
    std::vector<CheckedMessage> messages;
    bool batch = false;
    // Grows in step with freshIndex, entry for entry. Take three messages where the second is
    // already known and the third does not fit: fresh holds one entry, freshIndex is {0} and done
    // is 2.
    std::vector<NewMessage> fresh;        // taken by kqClient now, to be recorded
    std::vector<std::size_t> freshIndex;  // where each sits in `messages`
    std::size_t done = 0;                 // messages from the front that were taken or known
    int failure = KQC_OK;                 // why the rest were not; AccountStopped too
};

namespace {

// Travels in the same field as kqClient's status codes, so it must differ from all of them; queue
// tells them apart in one switch.
constexpr int AccountStopped = -1;

// Compares the media type alone: "Application/JSON ; charset=utf-8" loses its parameters, its
// capitals and its blanks, and passes. A missing header does not.
bool isJson(const HttpRequest& request) {
    const auto type = request.headers.find("content-type");
    if (type == request.headers.end()) return false;
    std::string media = type->second.substr(0, type->second.find(';'));
    std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
    media.erase(std::remove(media.begin(), media.end(), ' '), media.end());
    return media == "application/json";
}

HttpResponse retryLater(HttpResponse response) {
    response.headers.emplace_back("Retry-After", RetryAfterSeconds);
    return response;
}

// Built from what was just handed over, without reading the record back, so the answer says
// "queued" even if an event has already moved the stored record on.
MessageRecord queuedRecord(const NewMessage& message, std::int64_t id) {
    MessageRecord record;
    record.id = id;
    record.account = message.account;
    record.clientId = message.clientId;
    record.to = message.to;
    record.from = message.from;
    record.type = message.type;
    record.priority = message.priority;
    record.key = message.key;
    record.segments = message.segments;
    record.status = "queued";
    record.submittedMs = message.submittedMs;
    record.history.push_back({"queued", message.submittedMs, "", ""});
    return record;
}

}  // namespace

// Does all the checking on the calling thread, the cheap tests first: size and depth are known
// before the parser sees the body. Nothing has been queued when any of these refusals goes out.
void Api::submit(const HttpRequest& request, Respond respond) {
    if (shuttingDown) return respond(errorResponse(503, "shutting_down", "kqRelay is stopping; try another or later"));
    if (!isJson(request))
        return respond(errorResponse(415, "unsupported_media_type", "the body must be Content-Type: application/json",
                                     "Content-Type"));
    if (request.body.size() > config.http.maxBodyBytes)
        return respond(errorResponse(413, "body_too_large",
                                     "the body exceeds " + std::to_string(config.http.maxBodyBytes) + " bytes"));
    if (nestingDepth(request.body) > MostJsonDepth)
        return respond(errorResponse(400, "invalid_json", "the JSON nests deeper than " + std::to_string(MostJsonDepth)));
    // The last argument turns exceptions off, so bad input comes back as a discarded value, tested
    // on the next line.
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return respond(errorResponse(400, "invalid_json", "the body is not valid JSON (UTF-8)"));
    if (!body.is_object()) return respond(errorResponse(400, "invalid_json", "the body must be a JSON object"));

    const auto header = request.headers.find("idempotency-key");
    // Null when the header is absent, which lets checkMessage tell a missing key from an empty
    // one.
    const std::string* headerKey = header == request.headers.end() ? nullptr : &header->second;
    auto submit = std::make_shared<Submit>();
    // The presence of "messages" alone decides: a batch of one is still answered as a batch, and
    // without that field the whole body is the message.
    submit->batch = body.contains("messages");
    std::vector<json> items;
    if (submit->batch) {
        for (const auto& [name, value] : body.items())
            if (name != "messages") return respond(errorResponse(400, "invalid_field", "unknown field " + name, name));
        if (!body["messages"].is_array() || body["messages"].empty())
            return respond(errorResponse(400, "invalid_field", "messages must be a non-empty array", "messages"));
        if (body["messages"].size() > MostBatchMessages)
            return respond(errorResponse(400, "invalid_field", "a batch holds at most 10000 messages", "messages"));
        if (headerKey)
            return respond(errorResponse(400, "invalid_field", "a batch takes a key in each message, not the header",
                                         "Idempotency-Key"));
        items.assign(body["messages"].begin(), body["messages"].end());
    } else {
        items.push_back(body);
    }

    // Every message is checked before any is queued; each problem is listed.
    submit->messages.resize(items.size());
    json problems = json::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        for (const auto& problem : checkMessage(items[i], accounts, headerKey, submit->messages[i])) {
            json entry = {{"code", problem.code}, {"message", problem.message}};
            if (!problem.field.empty()) entry["field"] = problem.field;
            if (submit->batch) entry["index"] = i;
            problems.push_back(entry);
        }
    }
    if (!problems.empty()) {
        // A single message reports its first problem only. A batch puts the first problem's code,
        // field and index at the top, replaces its message with the count, and lists all of them
        // under "errors".
        json error = problems.front();
        if (submit->batch) {
            error["message"] = std::to_string(problems.size()) + " problem(s) in the batch; nothing was queued";
            error["errors"] = problems;
        }
        return respond(jsonResponse(400, {{"error", error}}));
    }
    if (auto conflict = findKnownKeys(*submit)) return respond(std::move(*conflict));
    // The job shares ownership of the Submit, since this call returns before it runs. It is
    // mutable so that `respond` can be moved out of it.
    pool.post([this, submit, respond = std::move(respond)]() mutable { queue(submit, std::move(respond)); });
}

// Fills in `existing` for messages whose key the records already hold, which makes handOver skip
// them and answer show the stored record. Returns a response only on a conflict.
std::optional<HttpResponse> Api::findKnownKeys(Submit& submit) {
    // A key seen before gives its first message, or a conflict; within one
    // batch too, before anything is queued.
    std::map<std::pair<Account*, std::string>, const std::string*> batchKeys;
    for (std::size_t i = 0; i < submit.messages.size(); ++i) {
        CheckedMessage& message = submit.messages[i];
        if (message.submission.key.empty()) continue;
        const long index = submit.batch ? long(i) : -1;
        // Keys belong to an account, so the same key on two accounts is no clash. emplace keeps
        // the first entry and returns it on a repeat; a repeat with an equal body hash passes
        // here.
        const auto [earlier, first] =
            batchKeys.emplace(std::make_pair(message.account, message.submission.key), &message.bodyHash);
        if (!first && *earlier->second != message.bodyHash)
            return errorResponse(409, "idempotency_conflict", "the key is used twice in the batch for other messages",
                                 "key", index);
        auto found = records.messageByKey(message.account->settings().name, message.submission.key);
        if (!found) continue;
        if (found->bodyHash != message.bodyHash)
            return errorResponse(409, "idempotency_conflict", "the key was used for another message", "key", index);
        message.existing = std::move(found);
    }
    return std::nullopt;
}

// Runs on the pool. A failure becomes an error answer only if no message was taken or known;
// otherwise the taken ones must still be recorded and reported, so the flow goes on.
void Api::queue(const std::shared_ptr<Submit>& submit, Respond respond) {
    handOver(*submit);
    if (submit->done == 0 && submit->failure != KQC_OK) {
        switch (submit->failure) {
        case AccountStopped:
            return respond(errorResponse(503, "account_stopped", "the gateway refused the account's logins for good"));
        case KQC_ERR_CLOSED:
            return respond(errorResponse(503, "shutting_down", "kqRelay is stopping; try another or later"));
        case KQC_ERR_FULL:
            if (!submit->batch)
                return respond(retryLater(errorResponse(429, "outbox_full", "the account's outbox is full; try again shortly")));
            // A batch that found the outbox full from the start goes on to answer, which reports
            // it as 429 with "queued" 0 and an empty list.
            break;
        default:
            return respond(errorResponse(503, "store_failed",
                                         std::string("the account's outbox failed: ") + kqc_strerror(submit->failure)));
        }
    }
    // Counts what kqClient took, before the records commit, so a failed commit does not lower the
    // number.
    for (const auto& record : submit->fresh) metrics.countQueued(record.account, 1);
    // Everything was known already, so there is no commit to wait for. The empty id list is fine
    // because answer reads it only alongside `fresh`.
    if (submit->fresh.empty()) return answer(*submit, true, {}, respond);
    // The answer waits for the commit that records what was queued, and is
    // built on the pool: the records' one writer goes back to committing.
    records.insert(submit->fresh, [this, submit, respond](bool committed, const std::vector<Records::Inserted>& ids) {
        pool.post([this, submit, respond, committed, ids] { answer(*submit, committed, ids, respond); });
    });
}

// Advances `done` from the front and stops at the first failure, so the messages dealt with are
// always an unbroken stretch from index 0.
void Api::handOver(Submit& submit) {
    // Runs of one account go to its client together, in order; the first
    // that does not fit ends the submit there.
    const std::int64_t submittedMs = nowMs();
    std::vector<CheckedMessage>& messages = submit.messages;
    std::size_t& done = submit.done;
    // Accounts A A B A make three runs, and an already known message splits a run too. The loop
    // needs Account::submit to return a failure whenever it queues nothing, or `done` would stand
    // still.
    while (done < messages.size() && submit.failure == KQC_OK) {
        if (messages[done].existing) {
            ++done;
            continue;
        }
        Account* account = messages[done].account;
        // Asked again for each run: if a later account has stopped, the runs handed over before it
        // stay queued.
        if (account->stopped()) {
            submit.failure = AccountStopped;
            return;
        }
        std::size_t end = done;
        std::vector<Submission> run;
        while (end < messages.size() && !messages[end].existing && messages[end].account == account)
            run.push_back(messages[end++].submission);
        std::vector<std::string> ids;
        std::size_t queued = 0;
        submit.failure = account->submit(run, ids, queued);
        // Only the first `queued` messages of the run were taken, and ids[j] belongs to the j-th
        // of them. They are recorded even when submit also returned a failure, since kqClient
        // holds them now.
        for (std::size_t j = 0; j < queued; ++j) {
            const CheckedMessage& message = messages[done + j];
            NewMessage record;
            record.account = account->settings().name;
            record.clientId = ids[j];
            record.to = message.submission.to;
            record.toCanonical = message.canonical;
            record.from = message.submission.from;
            record.type = message.submission.type;
            record.priority = message.priority;
            record.key = message.submission.key;
            record.bodyHash = message.bodyHash;
            record.text = message.submission.text;
            record.ttlSeconds = message.ttlSeconds;
            record.segments = message.segments;
            record.submittedMs = submittedMs;
            submit.fresh.push_back(std::move(record));
            submit.freshIndex.push_back(done + j);
        }
        done += queued;
    }
}

// Builds one object for each message dealt with, in request order. ids must run parallel to
// submit.fresh; slots not filled from there come from `existing`.
void Api::answer(const Submit& submit, bool committed, const std::vector<Records::Inserted>& ids, const Respond& respond) {
    if (!committed) return respond(errorResponse(503, "store_failed", "the relay's records could not be written"));
    std::vector<json> objects(submit.done);
    bool allRepeats = true;
    for (std::size_t j = 0; j < submit.fresh.size(); ++j) {
        const std::size_t index = submit.freshIndex[j];
        if (!ids[j].existed) {
            objects[index] = messageObject(queuedRecord(submit.fresh[j], ids[j].id));
            allRepeats = false;
            continue;
        }
        // Another request with the same key got there first.
        const auto first = records.message(ids[j].id);
        // The stored body decides whether this is a true repeat or another message under the same
        // key. A first message that cannot be read back is answered the same way, as there is
        // nothing to compare.
        if (!first || first->bodyHash != submit.fresh[j].bodyHash)
            return respond(errorResponse(409, "idempotency_conflict", "the key was used for another message", "key",
                                         submit.batch ? long(index) : -1));
        objects[index] = messageObject(*first);
    }
    for (std::size_t i = 0; i < submit.done; ++i)
        if (submit.messages[i].existing) objects[i] = messageObject(*submit.messages[i].existing);
    if (!submit.batch) {
        // 202 says something new was queued, 200 that the request only repeated a known message.
        // objects[0] exists because queue has already answered for a single message that failed.
        HttpResponse response = jsonResponse(allRepeats ? 200 : 202, objects[0]);
        response.headers.emplace_back("Location", "/v1/messages/" + objects[0]["id"].get<std::string>());
        return respond(std::move(response));
    }
    // Part of the batch was left over. With five messages of which the fourth did not fit,
    // "queued" is 3 and the client sends again from index 3. The number includes messages that
    // were already known.
    if (submit.done < submit.messages.size())
        return respond(retryLater(jsonResponse(429, {{"queued", submit.done}, {"messages", objects}})));
    respond(jsonResponse(allRepeats ? 200 : 202, {{"messages", objects}}));
}

HttpResponse Api::getMessage(const std::string& text) {
    std::int64_t id = 0;
    // A malformed id gets the same 404 as an unknown one.
    if (!parseId(text, id)) return errorResponse(404, "not_found", "no message with that id");
    const auto record = records.message(id);
    if (!record) return errorResponse(404, "not_found", "no message with that id");
    return jsonResponse(200, messageObject(*record));
}

HttpResponse Api::listMessages(const HttpRequest& request) {
    std::map<std::string, std::string> query;
    if (!parseQuery(request.query, query)) return errorResponse(400, "invalid_field", "a query parameter is repeated");
    Paging paging;
    if (auto bad = readPaging(query, paging)) return *bad;
    MessageFilter filter;
    if (auto status = query.find("status"); status != query.end()) {
        if (!StatusWords.count(status->second))
            return errorResponse(400, "invalid_field", "status is one of the message status words", "status");
        filter.status = status->second;
        query.erase(status);
    }
    if (auto to = query.find("to"); to != query.end()) {
        // The filter uses the canonical form, which handOver stores beside the recipient as
        // written, so the query need not repeat the spelling used when sending.
        const sms::Recipient recipient = sms::checkRecipient(to->second);
        if (recipient.number.empty()) return errorResponse(400, "invalid_recipient", recipient.problem, "to");
        filter.toCanonical = recipient.canonical;
        query.erase(to);
    }
    if (auto bad = refuseUnknownQuery(query)) return *bad;
    filter.sinceMs = paging.sinceMs;
    filter.untilMs = paging.untilMs;
    filter.beforeId = paging.beforeId;
    // Asks for one more than the page holds, to learn whether another page follows without a
    // second query. With limit 100 and 101 records found, the last is dropped and the cursor is
    // the id of the 100th.
    filter.limit = paging.limit + 1;
    auto found = records.messages(filter);
    json list = json::array();
    const bool more = found.size() > static_cast<std::size_t>(paging.limit);
    if (more) found.pop_back();
    for (const auto& record : found) list.push_back(messageObject(record));
    // The limit is at least 1, so after dropping the extra record there is still a last one to
    // take the cursor from.
    return jsonResponse(200, {{"messages", list},
                              {"next_cursor", more ? json(std::to_string(found.back().id)) : json(nullptr)}});
}

HttpResponse Api::listInbound(const HttpRequest& request) {
    std::map<std::string, std::string> query;
    if (!parseQuery(request.query, query)) return errorResponse(400, "invalid_field", "a query parameter is repeated");
    Paging paging;
    if (auto bad = readPaging(query, paging)) return *bad;
    // readPaging accepts "until" for all listings, but the inbound query has no such bound. It is
    // refused as unknown rather than silently ignored.
    if (paging.untilMs) return errorResponse(400, "invalid_field", "unknown query parameter until", "until");
    if (auto bad = refuseUnknownQuery(query)) return *bad;
    // One extra entry is fetched here too, to tell whether a next page exists.
    auto found = records.inbound(paging.sinceMs, paging.beforeId, paging.limit + 1);
    const bool more = found.size() > static_cast<std::size_t>(paging.limit);
    if (more) found.pop_back();
    json list = json::array();
    for (const auto& sms : found) list.push_back(inboundObject(sms));
    return jsonResponse(200, {{"inbound", list},
                              {"next_cursor", more ? json(std::to_string(found.back().id)) : json(nullptr)}});
}

HttpResponse Api::listAccounts() {
    json list = json::array();
    for (const auto& account : accounts.all()) {
        // Taken once per account, so the state and the counts shown together come from the same
        // call.
        const AccountView view = account->view();
        list.push_back({{"name", view.name},
                        {"state", view.state},
                        {"connections_up", view.connectionsUp},
                        {"connections", view.connections},
                        {"queued", view.stats.queued},
                        {"in_flight", view.stats.in_flight},
                        {"awaiting_report", view.stats.awaiting_report},
                        {"rate", view.stats.rate}});
    }
    return jsonResponse(200, {{"accounts", list}});
}

HttpResponse Api::listWebhooks() {
    const auto optionalTime = [](const std::optional<std::int64_t>& ms) { return ms ? json(rfc3339(*ms)) : json(nullptr); };
    json list = json::array();
    // The callback may be unset; the listing is then empty rather than an error.
    for (const auto& webhook : webhooks ? webhooks() : std::vector<WebhookStatus>{})
        list.push_back({{"url", webhook.url},
                        {"events", webhook.events},
                        {"backlog", webhook.backlog},
                        {"oldest_pending_at", optionalTime(webhook.oldestPendingAtMs)},
                        {"last_error", nullable(webhook.lastError)},
                        {"next_attempt_at", optionalTime(webhook.nextAttemptAtMs)},
                        {"delivered", webhook.delivered},
                        {"given_up", webhook.givenUp}});
    return jsonResponse(200, {{"webhooks", list}});
}

// Gathers every reason instead of stopping at the first, so one request shows all that is wrong.
// An empty list is what makes the relay ready.
HttpResponse Api::ready() {
    json reasons = json::array();
    if (shuttingDown) reasons.push_back("shutting down");
    for (const auto& account : accounts.all()) {
        const AccountView view = account->view();
        // One connection up is enough: an account that has lost some of its connections does not
        // make the relay unready.
        if (view.connectionsUp == 0) reasons.push_back("account " + view.name + ": no connection up (" + view.state + ")");
    }
    if (!records.writable()) reasons.push_back("data directory: the last write failed");
    struct statvfs disk{};
    if (::statvfs(config.dataDir.c_str(), &disk) == 0) {
        // Root may write into the blocks kept back for it; others may not.
        const unsigned long long blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
        // statvfs counts in units of f_frsize. With 4096-byte units, 200 free blocks are 819200
        // bytes and too few, while 256 are exactly 1 MiB and still pass.
        if (blocks * disk.f_frsize < MinFreeDataDirBytes) reasons.push_back("data directory: less than 1 MiB free");
    }
    if (reasons.empty()) return jsonResponse(200, {{"ready", true}});
    return jsonResponse(503, {{"ready", false}, {"reasons", reasons}});
}

}  // namespace kq::relay
