// The HTTP API itself, apart from the server that carries it: a request in,
// an answer out (now, or later from the records' writer for a submit).
#pragma once

#include "accounts.h"
#include "config.h"
#include "metrics.h"
#include "records.h"
#include "tokens.h"
#include "webhook_status.h"
#include "worker_pool.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kq::relay {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;
    std::string query;   // after '?', still percent-encoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

using Respond = std::function<void(HttpResponse response)>;

class StatusPage;

class Api {
public:
    // Submits wait for kqClient's commit on `pool`, never on the server's threads.
    Api(const Config& config, Accounts& accounts, Records& records, Authenticator& tokens, Metrics& metrics,
        WorkerPool& pool);

    // Answers through `respond` exactly once, on this thread or another.
    void handle(const HttpRequest& request, Respond respond);
    // The route's pattern for the metrics ("/v1/messages/{id}"), never the
    // id or anything else a caller wrote.
    static std::string routeOf(const std::string& path);
    // GET / and GET /status.json from `page`; without one they are 404.
    void serveStatusPage(const StatusPage* page) { statusPage = page; }
    // New submits get 503 shutting_down from now on.
    void beginShutdown() { shuttingDown = true; }
    // What GET /v1/webhooks lists; none until set.
    void setWebhooks(WebhookStatusSource source) { webhooks = std::move(source); }

private:
    struct Submit;
    void submit(const HttpRequest& request, Respond respond);
    // Marks the messages whose key is recorded already; a conflict's answer.
    std::optional<HttpResponse> findKnownKeys(Submit& submit);
    // On the pool: the messages to the accounts' clients, then to the records.
    void queue(const std::shared_ptr<Submit>& submit, Respond respond);
    void handOver(Submit& submit);
    void answer(const Submit& submit, bool committed, const std::vector<Records::Inserted>& ids,
                const Respond& respond);
    HttpResponse getMessage(const std::string& id);
    HttpResponse listMessages(const HttpRequest& request);
    HttpResponse listInbound(const HttpRequest& request);
    HttpResponse listAccounts();
    HttpResponse listWebhooks();
    HttpResponse ready();
    // The token's scopes cover `scope`, else the 401 or 403 to answer.
    std::optional<HttpResponse> authorize(const HttpRequest& request, unsigned scope);

    const Config& config;
    Accounts& accounts;
    Records& records;
    Authenticator& tokens;
    Metrics& metrics;
    WorkerPool& pool;
    const StatusPage* statusPage = nullptr;
    std::atomic<bool> shuttingDown{false};
    WebhookStatusSource webhooks;
};

// A message as GET /v1/messages/ID answers it, an inbound SMS as
// GET /v1/inbound lists it; the webhooks' events carry the same.
nlohmann::json messageObject(const MessageRecord& record);
nlohmann::json inboundObject(const InboundRecord& sms);

// {"error": {"code", "message", "field", "index"}} with its status.
HttpResponse errorResponse(int status, const std::string& code, const std::string& message,
                           const std::string& field = "", long index = -1);

}  // namespace kq::relay
