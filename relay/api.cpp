#include "api.h"

#include "clock.h"
#include "log.h"
#include "sms_rules.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <set>

namespace kq::relay {

using nlohmann::json;

namespace {

constexpr std::size_t MostBatchMessages = 10000;
constexpr int MostJsonDepth = 16;
constexpr int DefaultListLimit = 100;
constexpr int MostListLimit = 1000;
constexpr std::size_t MostKeyBytes = 64;
constexpr std::int64_t MostTtlSeconds = 30LL * 86400;
constexpr const char* RetryAfterSeconds = "1";

const std::set<std::string> MessageFields = {"account", "to", "text", "from", "type", "priority", "ttl_seconds", "key"};
const std::set<std::string> StatusWords = {"queued",    "sent",   "accepted", "deferred", "unconfirmed",
                                           "delivered", "failed", "rejected", "expired",  "unsent"};

json nullable(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }
json timeOrNull(std::int64_t ms) { return ms == 0 ? json(nullptr) : json(rfc3339(ms)); }

json messageObject(const MessageRecord& record) {
    json history = json::array();
    for (const auto& entry : record.history)
        history.push_back({{"status", entry.status},
                           {"at", rfc3339(entry.atMs)},
                           {"status_code", nullable(entry.statusCode)},
                           {"status_message", nullable(entry.statusMessage)}});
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
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : body) {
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

bool printableAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 0x7F; });
}

// A "+" stays a "+": `?to=+4915...` is how a recipient is written, and the
// query of a URL (unlike a form's body) gives it no other meaning.
std::string percentDecode(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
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

bool parseQuery(const std::string& query, std::map<std::string, std::string>& values) {
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t equals = pair.find('=');
            const std::string name = percentDecode(pair.substr(0, equals));
            const std::string value = equals == std::string::npos ? "" : percentDecode(pair.substr(equals + 1));
            if (values.count(name)) return false;
            values[name] = value;
        }
        start = end + 1;
    }
    return true;
}

bool parseId(const std::string& text, std::int64_t& id) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    id = std::stoll(text);
    return id > 0;
}

// The paging arguments every listing takes; an error response when one is bad.
struct Paging {
    int limit = DefaultListLimit;
    std::optional<std::int64_t> beforeId, sinceMs, untilMs;
};

std::optional<HttpResponse> readPaging(std::map<std::string, std::string>& query, Paging& paging) {
    if (auto limit = query.find("limit"); limit != query.end()) {
        const std::string& text = limit->second;
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(text) < 1 || std::stoi(text) > MostListLimit)
            return errorResponse(400, "invalid_field", "limit must be from 1 to 1000", "limit");
        paging.limit = std::stoi(text);
        query.erase(limit);
    }
    if (auto cursor = query.find("cursor"); cursor != query.end()) {
        std::int64_t id = 0;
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

std::optional<HttpResponse> refuseUnknownQuery(const std::map<std::string, std::string>& query) {
    if (query.empty()) return std::nullopt;
    return errorResponse(400, "invalid_field", "unknown query parameter " + query.begin()->first, query.begin()->first);
}

}  // namespace

HttpResponse errorResponse(int status, const std::string& code, const std::string& message, const std::string& field,
                           long index) {
    json error = {{"code", code}, {"message", message}};
    if (!field.empty()) error["field"] = field;
    if (index >= 0) error["index"] = index;
    return jsonResponse(status, {{"error", error}});
}

// One message of a submit, checked and completed with the account's defaults.
struct Api::Checked {
    Account* account = nullptr;
    Submission submission;
    std::string priority = "normal";
    int ttlSeconds = 0;
    int segments = 1;
    std::string bodyHash;
    std::optional<MessageRecord> existing;  // its key was recorded already with the same message
};

Api::Api(const Config& config, Accounts& accounts, Records& records, Authenticator& tokens, Metrics& metrics,
         WorkerPool& pool)
    : config(config), accounts(accounts), records(records), tokens(tokens), metrics(metrics), pool(pool) {}

std::string Api::routeOf(const std::string& path) {
    static const std::set<std::string> fixed = {"/", "/healthz", "/readyz", "/metrics", "/v1/messages",
                                                "/v1/inbound", "/v1/accounts"};
    if (fixed.count(path)) return path;
    if (path.rfind("/v1/messages/", 0) == 0) return "/v1/messages/{id}";
    return "other";
}

std::optional<HttpResponse> Api::authorize(const HttpRequest& request, unsigned scope) {
    const auto header = request.headers.find("authorization");
    std::optional<TokenInfo> token;
    if (header != request.headers.end() && header->second.size() > 7 &&
        (header->second.rfind("Bearer ", 0) == 0 || header->second.rfind("bearer ", 0) == 0))
        token = tokens.check(header->second.substr(7));
    if (!token) {
        HttpResponse response = errorResponse(401, "unauthorized", "a valid token is needed: Authorization: Bearer TOKEN");
        response.headers.emplace_back("WWW-Authenticate", "Bearer");
        return response;
    }
    if ((token->scopes & scope) == 0)
        return errorResponse(403, "forbidden", "the token's scopes lack " + scopeText(scope));
    return std::nullopt;
}

void Api::handle(const HttpRequest& request, Respond respond) {
    const std::string route = routeOf(request.path);
    const auto allow = [&](const char* methods) -> bool {
        const std::string allowed = methods;
        if ((", " + allowed + ",").find(" " + request.method + ",") != std::string::npos) return true;
        HttpResponse response = errorResponse(405, "method_not_allowed", request.method + " is not served here");
        response.headers.emplace_back("Allow", allowed);
        respond(std::move(response));
        return false;
    };
    const auto plain = [&](int status, const std::string& body) {
        HttpResponse response;
        response.status = status;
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
    if (route == "/v1/messages") {
        if (!allow("GET, POST")) return;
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
    respond(errorResponse(404, "not_found", "no such resource"));
}

void Api::submit(const HttpRequest& request, Respond respond) {
    if (shuttingDown) return respond(errorResponse(503, "shutting_down", "kqRelay is stopping; try another or later"));
    const auto type = request.headers.find("content-type");
    const std::string mediaType =
        type == request.headers.end() ? "" : type->second.substr(0, type->second.find(';'));
    std::string lowered = mediaType;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    lowered.erase(std::remove(lowered.begin(), lowered.end(), ' '), lowered.end());
    if (lowered != "application/json")
        return respond(errorResponse(415, "unsupported_media_type", "the body must be Content-Type: application/json",
                                     "Content-Type"));
    if (request.body.size() > config.http.maxBodyBytes)
        return respond(errorResponse(413, "body_too_large",
                                     "the body exceeds " + std::to_string(config.http.maxBodyBytes) + " bytes"));
    if (nestingDepth(request.body) > MostJsonDepth)
        return respond(errorResponse(400, "invalid_json", "the JSON nests deeper than " + std::to_string(MostJsonDepth)));
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return respond(errorResponse(400, "invalid_json", "the body is not valid JSON (UTF-8)"));
    if (!body.is_object()) return respond(errorResponse(400, "invalid_json", "the body must be a JSON object"));

    const auto headerKey = request.headers.find("idempotency-key");
    const bool batch = body.contains("messages");
    std::vector<json> items;
    if (batch) {
        for (const auto& [name, value] : body.items())
            if (name != "messages") return respond(errorResponse(400, "invalid_field", "unknown field " + name, name));
        if (!body["messages"].is_array() || body["messages"].empty())
            return respond(errorResponse(400, "invalid_field", "messages must be a non-empty array", "messages"));
        if (body["messages"].size() > MostBatchMessages)
            return respond(errorResponse(400, "invalid_field", "a batch holds at most 10000 messages", "messages"));
        if (headerKey != request.headers.end())
            return respond(errorResponse(400, "invalid_field", "a batch takes a key in each message, not the header",
                                         "Idempotency-Key"));
        items.assign(body["messages"].begin(), body["messages"].end());
    } else {
        items.push_back(body);
    }

    // Every message is checked before any is queued; each problem is listed.
    std::vector<Checked> checked(items.size());
    json problems = json::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const json& item = items[i];
        Checked& message = checked[i];
        const auto bad = [&](const std::string& code, const std::string& field, const std::string& text) {
            json problem = {{"code", code}, {"message", text}, {"field", field}};
            if (batch) problem["index"] = i;
            problems.push_back(problem);
        };
        if (!item.is_object()) {
            bad("invalid_field", "", "a message must be a JSON object");
            continue;
        }
        bool fieldsOk = true;
        for (const auto& [name, value] : item.items()) {
            if (!MessageFields.count(name)) {
                bad("invalid_field", name, "unknown field " + name);
                fieldsOk = false;
            }
        }
        const auto text = [&](const char* name, std::string& value, bool required) -> bool {
            if (!item.contains(name)) {
                if (required) bad("invalid_field", name, std::string(name) + " is required");
                return !required;
            }
            if (!item[name].is_string()) {
                bad("invalid_field", name, std::string(name) + " must be a string");
                return false;
            }
            value = item[name].get<std::string>();
            // kqClient takes C strings: a NUL inside would cut the field short.
            if (value.find('\0') != std::string::npos) {
                bad("invalid_field", name, std::string(name) + " holds a NUL character");
                return false;
            }
            return true;
        };
        std::string accountName, to, key;
        Submission& submission = message.submission;
        bool ok = fieldsOk;
        ok = text("account", accountName, false) && ok;
        if (ok && accountName.empty() && item.contains("account")) {
            bad("invalid_field", "account", "account must not be empty");
            ok = false;
        }
        if (!item.contains("account")) {
            if (accounts.all().size() == 1) message.account = accounts.all().front().get();
            else {
                bad("invalid_field", "account", "account is required with several accounts");
                ok = false;
            }
        } else if (!accountName.empty()) {
            message.account = accounts.find(accountName);
            if (!message.account) {
                bad("unknown_account", "account", "no account named " + accountName);
                ok = false;
            }
        }
        if (text("to", to, true)) {
            const CheckedRecipient recipient = checkRecipient(to);
            if (recipient.number.empty()) {
                bad("invalid_recipient", "to", recipient.problem);
                ok = false;
            } else {
                submission.to = recipient.number;
            }
        } else {
            ok = false;
        }
        if (text("text", submission.text, true)) {
            const CheckedText checkedText = checkText(submission.text);
            message.segments = checkedText.segments;
            if (!checkedText.problem.empty()) {
                bad(checkedText.tooLong ? "too_many_segments" : "invalid_field", "text", checkedText.problem);
                ok = false;
            }
        } else {
            ok = false;
        }
        const AccountSettings* settings = message.account ? &message.account->settings() : nullptr;
        submission.from = settings ? settings->defaultFrom : "";
        submission.type = settings ? settings->defaultType : "SMS:TEXT";
        ok = text("from", submission.from, false) && ok;
        if (text("type", submission.type, false)) {
            if (submission.type.empty() || submission.type.find_first_of(std::string("&\x02\x03", 3)) != std::string::npos) {
                bad("invalid_field", "type", "type must be a message type without '&', STX or ETX");
                ok = false;
            }
        } else {
            ok = false;
        }
        if (text("priority", message.priority, false)) {
            if (message.priority != "normal" && message.priority != "high") {
                bad("invalid_field", "priority", "priority is normal or high");
                ok = false;
            }
            submission.priority = message.priority == "high" ? KQC_PRIORITY_HIGH : KQC_PRIORITY_NORMAL;
        } else {
            ok = false;
        }
        if (item.contains("ttl_seconds")) {
            const json& ttl = item["ttl_seconds"];
            if (!ttl.is_number_integer() || ttl.get<std::int64_t>() < 1 || ttl.get<std::int64_t>() > MostTtlSeconds) {
                bad("invalid_field", "ttl_seconds", "ttl_seconds must be an integer from 1 to 2592000");
                ok = false;
            } else {
                message.ttlSeconds = ttl.get<int>();
                submission.ttlMs = message.ttlSeconds * 1000;
            }
        }
        if (text("key", key, false) && !batch && headerKey != request.headers.end()) {
            if (item.contains("key") && key != headerKey->second) {
                bad("invalid_field", "key", "the key field and the Idempotency-Key header differ");
                ok = false;
            }
            key = headerKey->second;
        }
        if (item.contains("key") || (!batch && headerKey != request.headers.end())) {
            if (key.empty() || key.size() > MostKeyBytes || !printableAscii(key)) {
                bad("invalid_field", "key", "a key is 1 to 64 printable ASCII characters");
                ok = false;
            }
        }
        submission.key = key;
        if (!ok) continue;
        // The same message is the same account, recipient, text, sender, type,
        // priority and validity: what is sent, not how the JSON was written.
        message.bodyHash = sha256(json{{"account", message.account->settings().name},
                                       {"to", submission.to},
                                       {"text", submission.text},
                                       {"from", submission.from},
                                       {"type", submission.type},
                                       {"priority", message.priority},
                                       {"ttl", message.ttlSeconds}}
                                      .dump());
    }
    if (!problems.empty()) {
        json error = problems.front();
        if (batch) error["message"] = std::to_string(problems.size()) + " problem(s) in the batch; nothing was queued";
        if (batch) error["errors"] = problems;
        return respond(jsonResponse(400, {{"error", error}}));
    }

    // A key seen before: the first message's answer, or a conflict. Within
    // one batch too, before anything is queued.
    std::map<std::pair<Account*, std::string>, const std::string*> batchKeys;
    for (std::size_t i = 0; i < checked.size(); ++i) {
        Checked& message = checked[i];
        if (message.submission.key.empty()) continue;
        const auto [earlier, first] = batchKeys.emplace(std::make_pair(message.account, message.submission.key), &message.bodyHash);
        if (!first && *earlier->second != message.bodyHash)
            return respond(errorResponse(409, "idempotency_conflict", "the key is used twice in the batch for other messages",
                                         "key", long(i)));
        auto found = records.messageByKey(message.account->settings().name, message.submission.key);
        if (!found) continue;
        if (found->bodyHash != message.bodyHash)
            return respond(errorResponse(409, "idempotency_conflict",
                                         "the key was used for another message", "key", batch ? long(i) : -1));
        message.existing = std::move(found);
    }
    auto shared = std::make_shared<std::vector<Checked>>(std::move(checked));
    pool.post([this, shared, batch, respond = std::move(respond)]() mutable { queue(shared, batch, std::move(respond)); });
}

void Api::queue(const std::shared_ptr<std::vector<Checked>>& shared, bool batch, Respond respond) {
    std::vector<Checked>& checked = *shared;
    // Runs of one account go to its client together, in order; the first
    // that does not fit ends the batch there.
    const std::int64_t submittedMs = nowMs();
    std::vector<NewMessage> fresh;
    std::vector<std::size_t> freshIndex;
    std::size_t handled = 0;
    int failure = KQC_OK;
    while (handled < checked.size() && failure == KQC_OK) {
        if (checked[handled].existing) {
            ++handled;
            continue;
        }
        Account* account = checked[handled].account;
        if (account->stopped()) {
            failure = -1;
            break;
        }
        std::size_t end = handled;
        std::vector<Submission> run;
        while (end < checked.size() && !checked[end].existing && checked[end].account == account)
            run.push_back(checked[end++].submission);
        std::vector<std::string> ids;
        std::size_t queued = 0;
        failure = account->submit(run, ids, queued);
        for (std::size_t j = 0; j < queued; ++j) {
            const Checked& message = checked[handled + j];
            NewMessage record;
            record.account = account->settings().name;
            record.clientId = ids[j];
            record.to = message.submission.to;
            record.from = message.submission.from;
            record.type = message.submission.type;
            record.priority = message.priority;
            record.key = message.submission.key;
            record.bodyHash = message.bodyHash;
            record.text = message.submission.text;
            record.ttlSeconds = message.ttlSeconds;
            record.segments = message.segments;
            record.submittedMs = submittedMs;
            fresh.push_back(std::move(record));
            freshIndex.push_back(handled + j);
        }
        handled += queued;
        if (failure == KQC_OK) handled = end;
    }
    const std::size_t done = handled;
    if (failure == -1 && done == 0)
        return respond(errorResponse(503, "account_stopped", "the gateway refused the account's logins for good"));
    if (failure == KQC_ERR_CLOSED && done == 0)
        return respond(errorResponse(503, "shutting_down", "kqRelay is stopping; try another or later"));
    if (failure != KQC_OK && failure != KQC_ERR_FULL && failure != -1 && failure != KQC_ERR_CLOSED && done == 0)
        return respond(errorResponse(503, "store_failed", std::string("the account's outbox failed: ") + kqc_strerror(failure)));
    for (const auto& record : fresh) metrics.countQueued(record.account, 1);

    // The answer waits for the commit that records what was queued.
    auto finish = [this, shared, fresh, freshIndex, done, failure, batch, respond](
                      bool committed, const std::vector<Records::Inserted>& ids) {
        if (!committed && !fresh.empty())
            return respond(errorResponse(503, "store_failed", "the relay's records could not be written"));
        std::vector<json> objects(done);
        for (std::size_t j = 0; j < fresh.size(); ++j) {
            MessageRecord record;
            if (ids[j].existed) {
                // Another request with the same key got there first.
                auto first = records.message(ids[j].id);
                if (first && first->bodyHash != fresh[j].bodyHash)
                    return respond(errorResponse(409, "idempotency_conflict", "the key was used for another message",
                                                 "key", batch ? long(freshIndex[j]) : -1));
                if (first) record = *first;
            } else {
                record.id = ids[j].id;
                record.account = fresh[j].account;
                record.clientId = fresh[j].clientId;
                record.to = fresh[j].to;
                record.from = fresh[j].from;
                record.type = fresh[j].type;
                record.priority = fresh[j].priority;
                record.key = fresh[j].key;
                record.segments = fresh[j].segments;
                record.status = "queued";
                record.submittedMs = fresh[j].submittedMs;
                record.history.push_back({"queued", fresh[j].submittedMs, "", ""});
            }
            objects[freshIndex[j]] = messageObject(record);
        }
        for (std::size_t i = 0; i < done; ++i)
            if ((*shared)[i].existing) objects[i] = messageObject(*(*shared)[i].existing);
        if (!batch) {
            const bool repeat = (*shared)[0].existing.has_value() || (!ids.empty() && ids[0].existed);
            HttpResponse response = jsonResponse(repeat ? 200 : 202, objects[0]);
            response.headers.emplace_back("Location", "/v1/messages/" + objects[0]["id"].get<std::string>());
            return respond(std::move(response));
        }
        if (done < shared->size()) {
            HttpResponse response = jsonResponse(429, {{"queued", done}, {"messages", objects}});
            response.headers.emplace_back("Retry-After", RetryAfterSeconds);
            return respond(std::move(response));
        }
        const bool allRepeats = fresh.empty() ||
                                std::all_of(ids.begin(), ids.end(), [](const Records::Inserted& id) { return id.existed; });
        respond(jsonResponse(allRepeats ? 200 : 202, {{"messages", objects}}));
    };
    if (!batch && done == 0 && failure == KQC_ERR_FULL) {
        HttpResponse response = errorResponse(429, "outbox_full", "the account's outbox is full; try again shortly");
        response.headers.emplace_back("Retry-After", RetryAfterSeconds);
        return respond(std::move(response));
    }
    if (fresh.empty()) return finish(true, {});
    records.insert(fresh, std::move(finish));
}

HttpResponse Api::getMessage(const std::string& text) {
    std::int64_t id = 0;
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
        const CheckedRecipient recipient = checkRecipient(to->second);
        if (recipient.number.empty()) return errorResponse(400, "invalid_recipient", recipient.problem, "to");
        filter.to = recipient.number;
        query.erase(to);
    }
    if (auto bad = refuseUnknownQuery(query)) return *bad;
    filter.sinceMs = paging.sinceMs;
    filter.untilMs = paging.untilMs;
    filter.beforeId = paging.beforeId;
    filter.limit = paging.limit + 1;
    auto found = records.messages(filter);
    json list = json::array();
    const bool more = found.size() > static_cast<std::size_t>(paging.limit);
    if (more) found.pop_back();
    for (const auto& record : found) list.push_back(messageObject(record));
    return jsonResponse(200, {{"messages", list},
                              {"next_cursor", more ? json(std::to_string(found.back().id)) : json(nullptr)}});
}

HttpResponse Api::listInbound(const HttpRequest& request) {
    std::map<std::string, std::string> query;
    if (!parseQuery(request.query, query)) return errorResponse(400, "invalid_field", "a query parameter is repeated");
    Paging paging;
    if (auto bad = readPaging(query, paging)) return *bad;
    if (paging.untilMs) return errorResponse(400, "invalid_field", "unknown query parameter until", "until");
    if (auto bad = refuseUnknownQuery(query)) return *bad;
    auto found = records.inbound(paging.sinceMs, paging.beforeId, paging.limit + 1);
    const bool more = found.size() > static_cast<std::size_t>(paging.limit);
    if (more) found.pop_back();
    json list = json::array();
    for (const auto& sms : found)
        list.push_back({{"id", std::to_string(sms.id)},
                        {"account", sms.account},
                        {"from", sms.from},
                        {"to", sms.to},
                        {"text", sms.text},
                        {"received_at", rfc3339(sms.receivedMs)}});
    return jsonResponse(200, {{"inbound", list},
                              {"next_cursor", more ? json(std::to_string(found.back().id)) : json(nullptr)}});
}

HttpResponse Api::listAccounts() {
    json list = json::array();
    for (const auto& account : accounts.all()) {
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

HttpResponse Api::ready() {
    json reasons = json::array();
    if (shuttingDown) reasons.push_back("shutting down");
    for (const auto& account : accounts.all()) {
        const AccountView view = account->view();
        if (view.connectionsUp == 0) reasons.push_back("account " + view.name + ": no connection up (" + view.state + ")");
    }
    if (!records.writable()) reasons.push_back("data directory: the last write failed");
    if (reasons.empty()) return jsonResponse(200, {{"ready", true}});
    return jsonResponse(503, {{"ready", false}, {"reasons", reasons}});
}

}  // namespace kq::relay
