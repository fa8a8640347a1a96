#include "daemon.h"

#include "accounts.h"
#include "api.h"
#include "events.h"
#include "http_server.h"
#include "log.h"
#include "metrics.h"
#include "records.h"
#include "status_page.h"
#include "tokens.h"
#include "traffic.h"
#include "webhooks.h"
#include "worker_pool.h"

#include <sys/resource.h>

#include <csignal>
#include <condition_variable>
#include <mutex>

namespace kq::relay {

namespace {

constexpr int Failure = 1;
constexpr int DataDirRefused = 3;
// Submits waiting for kqClient's commit at once; more of them share a commit.
constexpr int SubmitThreads = 16;
constexpr std::int64_t MsPerDay = 86400000;
// Descriptors kept back from the HTTP connections: the data files, the
// listeners, the event loops' own, standard streams; and per account its
// outbox files and wake channel beside one socket per gateway connection.
constexpr std::size_t ReservedFiles = 64;
constexpr std::size_t ReservedFilesPerAccount = 8;

// The soft open-file limit raised to the hard one, and max_connections
// kept below what that leaves: connections that took the last descriptor
// would leave the accounts unable to reconnect and be neither answered nor
// refused.
HttpSettings fitToFileLimit(const Config& config) {
    HttpSettings http = config.http;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return http;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return http;
    std::size_t reserved = ReservedFiles;
    for (const auto& account : config.accounts)
        reserved += static_cast<std::size_t>(account.connections) + ReservedFilesPerAccount;
    const std::size_t files = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t fits = files > reserved + 1 ? files - reserved : 1;
    if (http.maxConnections > fits) {
        logLine(LogLevel::Warning, "http: max_connections " + std::to_string(http.maxConnections) +
                                       " does not fit the open-file limit of " + std::to_string(files) +
                                       "; at most " + std::to_string(fits) + " connections are taken");
        http.maxConnections = fits;
    }
    return http;
}

}  // namespace

int serve(const Config& config, DataDir& dataDir) {
    // A peer gone mid-answer is an error of that write, never the process's end.
    std::signal(SIGPIPE, SIG_IGN);

    Records records;
    std::string error;
    if (!records.open(dataDir.recordsFile(), dataDir.journalFile(), error)) {
        logLine(LogLevel::Error, error);
        return DataDirRefused;
    }
    TokenFile tokenFile;
    if (!tokenFile.open(dataDir.tokensFile(), error)) {
        logLine(LogLevel::Error, error);
        return DataDirRefused;
    }
    Authenticator tokens(tokenFile);
    Metrics metrics;
    EventStream events;
    events.subscribe([&records](const RelayEvent& event) { records.record(event); });
    events.subscribe([&metrics](const RelayEvent& event) { metrics.countEvent(event); });
    records.setRetention(std::int64_t(config.retentionDays) * MsPerDay);
    Traffic traffic;
    events.subscribe([&traffic](const RelayEvent& event) { traffic.count(event); });
    records.start();
    // Started before the accounts, so their first outcomes find it ready;
    // it reads them from the records, not from the stream.
    Webhooks webhooks(config.webhooks);
    if (!config.webhooks.empty()) {
        if (!webhooks.open(dataDir.path() + "/webhooks.db", dataDir.recordsFile(), records, error)) {
            logLine(LogLevel::Error, error);
            records.stop();
            return DataDirRefused;
        }
        webhooks.start();
    }
    metrics.watchWebhooks([&webhooks] { return webhooks.counts(); });
    // GET /v1/webhooks and the status page read the same.
    const WebhookStatusSource webhookStatus = [&webhooks] { return webhooks.status(); };

    Accounts accounts;
    if (!accounts.open(config, dataDir.path(), events, error,
                       [&records](const std::string& account) { return records.unfinishedClientIds(account); })) {
        logLine(LogLevel::Error, error);
        accounts.close();
        webhooks.stop();
        records.stop();
        return Failure;
    }
    WorkerPool submitters(SubmitThreads);
    Api api(config, accounts, records, tokens, metrics, submitters);
    StatusPage statusPage(
        [&accounts] {
            std::vector<AccountView> views;
            for (const auto& account : accounts.all()) views.push_back(account->view());
            return views;
        },
        traffic, webhookStatus);
    if (config.http.statusPage) api.serveStatusPage(&statusPage);
    api.setWebhooks(webhookStatus);
    const HttpSettings http = fitToFileLimit(config);
    HttpServer server(http, api, metrics);
    std::mutex lock;
    std::condition_variable stopped;
    int stopSignal = 0;
    if (!server.start(
            [&](int number) {
                std::lock_guard<std::mutex> guard(lock);
                stopSignal = number;
                stopped.notify_all();
            },
            error)) {
        logLine(LogLevel::Error, error);
        server.stop();
        accounts.close();
        webhooks.stop();
        records.stop();
        return Failure;
    }
    logLine(LogLevel::Info, "kqRelay " KQ_VERSION " serving " + std::to_string(config.accounts.size()) +
                                " account(s), data directory " + dataDir.path());
    {
        std::unique_lock<std::mutex> guard(lock);
        stopped.wait(guard, [&] { return stopSignal != 0; });
    }
    logLine(LogLevel::Info, std::string("stopping on ") + (stopSignal == SIGTERM ? "SIGTERM" : "SIGINT") +
                                ": new submits are refused, the accounts drain for up to " +
                                std::to_string(config.drainSeconds) + " s");
    // Reads go on being answered while the accounts drain; submits are refused.
    api.beginShutdown();
    accounts.close();
    submitters.stop();
    records.stop();
    // What is pending stays stored for the next start.
    webhooks.stop();
    server.stop();
    logLine(LogLevel::Info, "stopped");
    return 0;
}

}  // namespace kq::relay
