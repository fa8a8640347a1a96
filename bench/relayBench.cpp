// kqRelayBench: kqRelay's figures, each from a kqSim and a kqRelay of its own
// run as processes (free ports, a new data directory, a token made with
// `kqRelay token add`), driven over HTTP/1.1 keep-alive connections by the
// load generator of http_load.cpp. Each figure runs --runs times and every
// run's value is printed, then a table of them all. Nothing is asserted.
//
//   kqRelayBench [--runs N] [--seconds N] [--records N] [--idle N] [--only FIGURE,...]
//                [--peer-url URL] [--dir PATH] [--help]
#include "http_load.h"
#include "kqClient.h"
#include "load_common.h"
#include "support/process.h"
#include "support/sim_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace kq::bench;
using kq::test::Child;
using kq::test::ProcessOptions;

// The same text reaches three programs: kqSim as its password option, kqRelay through
// KQ_PASSWORD_BENCH and kqSend through KQ_PASSWORD. If one of them differed, the logins would not
// match the gateway.
constexpr char Password[] = "relay-bench-password";
// Also the stride between message numbers in single and peer: they number a message n * 64 + c,
// which stays unique as long as c is below this value.
constexpr int LoadConnections = 64;
constexpr int LoadThreads = 2;
// Shared by the relay's batch figure and the store measurement, so that their ratio compares
// batches of equal size.
constexpr int BatchMessages = 1000;
// Batches in flight at once: enough that the relay's commits are shared.
constexpr int BatchConnections = 4;
// kqSim's delay of each delivery report, the same for the relay and kqSend.
constexpr int ReportDelayMs = 50;
// Must stay a multiple of BatchMessages, because delivery posts only whole batches. With 10500 the
// relay would get 11000 messages while kqSend's input held 10500, and the ratio would compare
// different work.
constexpr int DeliveryMessages = 10000;
constexpr int DeliveryConnections = 10;
// Gateway connections while the records are made: enough that a million
// messages end in a minute or two (each carries about 100 SMS/s).
constexpr int RecordsConnections = 200;
constexpr int RecordsSimThreads = 4;
// Tested before a batch is posted, so the queue may pass it by one batch: at exactly 20000 another
// 1000 still go out.
constexpr long RecordsBacklog = 20000;
constexpr int StoreBenchMessages = 100000;
// Applied twice in a relay's start: once to the wait for its log to say "serving", then afresh to
// the wait for its gateway connections.
constexpr auto StartTimeout = std::chrono::seconds(30);
constexpr auto StopTimeout = std::chrono::seconds(60);
// This is also the grain of the time measured to the last final message: an end just after a poll
// is noticed only at the next one.
constexpr auto FinalPoll = std::chrono::milliseconds(20);
// Pause before memory is read, so that work still going on after the last answer does not blur the
// figure.
constexpr auto SettleTime = std::chrono::seconds(2);
constexpr const char* Text = "a relay benchmark message of some length";

// The names --only accepts. They must match the names in main's figure list: one found only here
// would be accepted and run nothing, one found only there could not be picked with --only.
const char* const FigureNames[] = {"healthz", "single", "batch", "delivery", "records", "idle", "peer"};

// The defaults appear a second time in the text of usage(), so a change here needs one there. dir
// and bin have no default here: main fills bin from argv[0] and, without --dir, makes a temporary
// directory.
struct Settings {
    int runs = 3;
    int seconds = 5;
    long records = 1000000;
    int idle = 10000;
    std::set<std::string> only;
    std::string peerUrl;
    std::string dir;
    std::string bin;
    bool wants(const std::string& figure) const { return only.empty() || only.count(figure) > 0; }
};

// ---- children ----------------------------------------------------------------

// The pids of the running children, for the signal handler: an interrupted
// bench leaves no kqSim or kqRelay behind.
constexpr int MostChildren = 16;
// A slot holding 0 is free. The slots are atomic because the signal handler may read them at any
// moment, even between two steps of remember() or forget().
std::atomic<pid_t> children[MostChildren];

// Claims the first free slot by swapping 0 for the pid. A pid that finds no free slot is not
// recorded, so the handler would not kill it; figures run one after another with at most two
// recorded children at a time, well within the 16 slots.
void remember(pid_t pid) {
    for (auto& slot : children) {
        // Set anew for each slot, since a failed exchange overwrites it with the pid found there.
        // Kept outside the loop, it would make the next exchange replace another child's pid.
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

// Clears the slot only if it still holds this pid; a pid that was never recorded changes nothing.
void forget(pid_t pid) {
    for (auto& slot : children) {
        pid_t same = pid;
        if (slot.compare_exchange_strong(same, 0)) return;
    }
}

// Runs in signal context, so it keeps to atomic loads, kill and _exit, and must not allocate,
// print or lock. _exit skips destructors, so data directories stay on disk. The exit status
// follows the shell's custom: SIGINT, number 2, gives 130.
extern "C" void onSignal(int number) {
    for (auto& slot : children)
        if (const pid_t pid = slot.load(); pid > 0) ::kill(pid, SIGKILL);
    ::_exit(128 + number);
}

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Relay needs this
// because its paths pass through /bin/sh -c.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Gives -1 when the file or the key is missing, for instance after the process has ended. The "kB"
// after the number is ignored by the conversion.
long statusKiB(int pid, const char* key) { return statusValue("/proc/" + std::to_string(pid) + "/status", key); }

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Owns one kqSim for the length of a scope. Figures declare it before their Relay, so destruction
// in reverse order stops the relay while its gateway is still there.
class Sim {
public:
    Sim(const std::string& bin, std::vector<std::string> extra) {
        extra.insert(extra.begin(), "--quiet");
        process = std::make_unique<kq::test::SimProcess>(extra, kq::test::SimOptions{bin + "/kqSim", Password});
        // A throw from the constructor means ~Sim never runs, so the pid is recorded only after
        // this check; otherwise it would stay in the table.
        if (!process->started()) throw Failure("kqSim did not start: " + process->stop().err);
        remember(process->pid());
    }
    ~Sim() {
        // Forgotten before the stop: once a child has been reaped the system may give its pid to
        // another process, and the handler must not kill that one.
        forget(process->pid());
        process->stop();
    }
    std::uint16_t port() const { return process->port(); }

private:
    std::unique_ptr<kq::test::SimProcess> process;
};

// Filled by position at the call sites, so the order of the fields matters: {10} sets the gateway
// connections, {1, 11024} sets both.
struct RelaySetup {
    int connections = 1;   // the account's gateway connections
    int maxConnections = 1024;
};

// kqRelay on a free port in front of `gatewayPort`, with a data directory
// of its own under `dir` and a token of scope send,read.
class Relay {
public:
    // The steps build on each other: the configuration must exist before the token is added, the
    // token before the first request, and the port must be known before the account's state can be
    // asked for. A step that fails throws Failure, so a constructed Relay is ready for load.
    Relay(const Settings& settings, const std::string& dir, std::uint16_t gatewayPort, const RelaySetup& setup)
        : bin(settings.bin), home(dir) {
        std::filesystem::create_directories(home);
        config = home + "/relay.toml";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before "token add" reads it. Port 0 lets the system pick a free port, which is read back
        // from the log further down.
        std::ofstream(config) << "data_dir = \"" << home << "/data\"\n"
                              << "drain_seconds = 1\n\n[http]\nlisten = [\"127.0.0.1:0\"]\n"
                              << "max_connections = " << setup.maxConnections << "\n"
                              // Idle connections are held for as long as the bench needs them.
                              << "request_timeout_ms = 600000\n\n"
                              << "[[account]]\nname = \"bench\"\ngateways = [\"127.0.0.1:" << gatewayPort << "\"]\n"
                              << "user = \"admin\"\npassword_env = \"KQ_PASSWORD_BENCH\"\n"
                              << "connections = " << setup.connections << "\n"
                              << "max_queued = 100000000\n";
        const auto made = kq::test::runProcess({bin + "/kqRelay", "token", "add", "bench", "--scope", "send,read",
                                                "--config", config});
        // The token is the first line of the output. Without a newline find gives npos and the
        // whole output is taken; an empty result is treated as a failure below.
        token = made.out.substr(0, made.out.find('\n'));
        if (made.status != 0 || token.empty()) throw Failure("kqRelay token add failed: " + made.err);
        ProcessOptions options;
        // The variable's name must equal password_env in the configuration written above.
        options.environment["KQ_PASSWORD_BENCH"] = Password;
        options.output = kq::test::Output::Files;
        // Its log is on standard error; exec keeps the pid the relay's.
        process = std::make_unique<Child>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec " + shellQuoted(bin + "/kqRelay") + " --config " + shellQuoted(config) + " 2>&1"},
            options);
        remember(process->pid());
        // When a constructor throws, the destructor does not run, so the clean-up of the pid table
        // has to happen here.
        try {
            if (!process->waitForOutput("serving", StartTimeout))
                throw Failure("kqRelay did not start:\n" + process->outputSoFar());
            std::smatch match;
            // The log is read once, after "serving" has appeared, so the search relies on the port
            // line having been written by then.
            const std::string log = process->outputSoFar();
            if (!std::regex_search(log, match, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")))
                throw Failure("kqRelay named no port:\n" + log);
            target.port = static_cast<std::uint16_t>(std::stoi(match[1]));
            // Waiting here keeps the gateway logins out of the figures' measured time.
            waitForConnections(setup.connections);
        } catch (...) {
            // The child is killed with `process`; its pid must not outlive it here.
            forget(process->pid());
            throw;
        }
    }
    // The data directory goes only after the wait, so that files are not removed under a relay
    // that is still draining. The error_code form of remove_all keeps an exception from leaving
    // the destructor.
    ~Relay() {
        forget(process->pid());
        process->sendSignal(SIGTERM);
        process->wait(StopTimeout);
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    const HttpTarget& http() const { return target; }
    int pid() const { return process->pid(); }
    std::string log() { return process->outputSoFar(); }
    std::string dataDir() const { return home + "/data"; }

    // Builds the full request text without sending it, so that call() and the load generator's
    // callbacks send the same headers and token.
    std::string request(const std::string& method, const std::string& path, const std::string& body = "") const {
        std::vector<std::string> headers = {"Authorization: Bearer " + token};
        if (method == "POST") headers.push_back("Content-Type: application/json");
        return httpRequest(method, path, "127.0.0.1", headers, body);
    }
    HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = "") const {
        return httpCall(target, request(method, path, body));
    }

    // The value of the metric line that begins with `name` (labels included).
    long metric(const std::string& name) const {
        const HttpAnswer metrics = call("GET", "/metrics");
        // The newline before the name ties the match to the start of a line, and the space after
        // it keeps a longer metric name from matching. The + 2 below steps over both to the
        // number. A metric that is not listed counts as 0.
        const auto at = metrics.body.find("\n" + name + " ");
        return at == std::string::npos ? 0 : std::atol(metrics.body.c_str() + at + name.size() + 2);
    }

    // Messages the relay counted in a final status since it started.
    long finalCount() const {
        const HttpAnswer metrics = call("GET", "/metrics");
        long total = 0;
        std::istringstream lines(metrics.body);
        // Adds up the lines over their other labels. The value is what follows the last space, so
        // a line with status="delivered" that ends in 9000 adds 9000, while one with a status
        // outside the list adds nothing.
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("kq_messages_total{", 0) != 0) continue;
            for (const char* status : {"delivered", "failed", "rejected", "expired", "unsent"})
                if (line.find(std::string("status=\"") + status + "\"") != std::string::npos)
                    total += std::atol(line.c_str() + line.rfind(' ') + 1);
        }
        return total;
    }

    // The records hold no message in a status that is not final.
    bool noneOpen() const {
        // One record per status is enough to tell. The check looks for the exact text of an empty
        // array, so it depends on the relay writing its JSON without spaces. An answer other than
        // 200 counts as "still open", which makes waitForFinal poll again rather than end early.
        for (const char* status : {"queued", "sent", "accepted", "deferred", "unconfirmed"}) {
            const HttpAnswer listing = call("GET", std::string("/v1/messages?limit=1&status=") + status);
            if (listing.status != 200 || listing.body.find("\"messages\":[]") == std::string::npos) return false;
        }
        return true;
    }

    // Waits until `count` messages are final, in the metrics and then in
    // the records; false at the deadline.
    bool waitForFinal(long count, std::chrono::seconds timeout) const {
        // The count is of messages since the relay started, so it fits only because each figure
        // run has a new relay.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            // The order saves work: the five listings of noneOpen() are asked for only once the
            // counters have reached the count, so most of a long wait costs one /metrics request
            // per poll.
            if (finalCount() >= count && noneOpen()) return true;
            std::this_thread::sleep_for(FinalPoll);
        }
        return false;
    }

private:
    void waitForConnections(int connections) {
        const auto deadline = Clock::now() + StartTimeout;
        // As plain text this would also match a longer number, 1 inside 10 for example. That does
        // no harm here, because the wanted count is the very number configured for the account.
        const std::string wanted = "\"connections_up\":" + std::to_string(connections);
        while (Clock::now() < deadline) {
            if (call("GET", "/v1/accounts").body.find(wanted) != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw Failure("kqRelay's account did not get its " + std::to_string(connections) + " connections up");
    }

    std::string bin, home, config, token;
    std::unique_ptr<Child> process;
    HttpTarget target;
};

// ---- requests ---------------------------------------------------------------

std::string recipient(std::uint64_t n) {
    char text[32];
    // The number is padded to eight digits, so 42 gives +4915100000042. From 100000000 on the
    // numbers repeat, which keeps the length constant.
    std::snprintf(text, sizeof text, "+49151%08llu", static_cast<unsigned long long>(n % 100000000));
    return text;
}

// Nothing is escaped, so Text must stay free of quotes, backslashes and control characters, or the
// body is no longer valid JSON.
std::string singleBody(std::uint64_t n) {
    return std::string("{\"to\":\"") + recipient(n) + "\",\"text\":\"" + Text + "\"}";
}

// Covers the numbers first to first + count - 1: batchBody(2000, 1000) addresses recipients 2000
// to 2999. Callers step first by whole batches to keep them from overlapping.
std::string batchBody(std::uint64_t first, int count) {
    std::string body = "{\"messages\":[";
    for (int i = 0; i < count; ++i) body += (i ? "," : "") + singleBody(first + static_cast<std::uint64_t>(i));
    return body + "]}";
}

// ---- figures ----------------------------------------------------------------

// One run's values of a figure, by name.
using Values = std::map<std::string, double>;

// Collects the values of all runs until main prints them at the end. Rows keep the order in which
// they were first added, which is the order of the figures.
struct Table {
    struct Row {
        std::string figure, unit, target;
        std::vector<double> values;
        int decimals = 0;
    };
    std::vector<Row> rows;
    // Finds a row by its figure's name alone; unit, decimals and target count only when the row is
    // made. The reference is good until the next new row, since push_back may move the rows, so
    // add() uses it at once.
    Row& row(const std::string& figure, const std::string& unit, int decimals, const std::string& target = "") {
        for (auto& row : rows)
            if (row.figure == figure) return row;
        rows.push_back({figure, unit, target, {}, decimals});
        return rows.back();
    }
    void add(const std::string& figure, const std::string& unit, int decimals, double value,
             const std::string& target = "") {
        row(figure, unit, decimals, target).values.push_back(value);
    }
    void print(int runs) const {
        std::printf("\n%-34s %-10s", "figure", "unit");
        for (int r = 1; r <= runs; ++r) std::printf(" %10s", ("run " + std::to_string(r)).c_str());
        std::printf("  target\n");
        for (const auto& row : rows) {
            std::printf("%-34s %-10s", row.figure.c_str(), row.unit.c_str());
            for (int r = 0; r < runs; ++r) {
                // A failed run adds no value, so a row can be shorter than the number of runs; the
                // missing places are filled with a dash.
                if (r < static_cast<int>(row.values.size())) std::printf(" %10.*f", row.decimals, row.values[r]);
                else std::printf(" %10s", "-");
            }
            std::printf("  %s\n", row.target.c_str());
        }
        std::fflush(stdout);
    }
};

// Takes a copy because percentile() needs sorted values and the result should stay as it was. The
// two percentiles also go back through the references, for the table. With five samples the median
// has rank ceil(2.5) = 3, the third smallest; with none both are 0.
std::string latencyText(std::vector<double> latencies, double& p50, double& p99) {
    std::sort(latencies.begin(), latencies.end());
    p50 = percentile(latencies, 0.50);
    p99 = percentile(latencies, 0.99);
    return "p50_ms=" + fixed(p50, 2) + " p99_ms=" + fixed(p99, 2);
}

// Gives text such as "statuses=202:5000,503:12 failures=0", so a rate that counts only good
// answers is printed next to what the other requests got.
std::string statusText(const LoadResult& result) {
    std::string text;
    for (const auto& [code, count] : result.statuses)
        text += (text.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(count);
    return "statuses=" + (text.empty() ? std::string("none") : text) + " failures=" + std::to_string(result.failures);
}

LoadSettings timed(const Settings& settings, int connections) {
    LoadSettings load;
    load.connections = connections;
    load.threads = LoadThreads;
    load.duration = std::chrono::seconds(settings.seconds);
    return load;
}

// GET /healthz: what the relay answers when nothing waits on a disk, and
// the generator's own share of its threads, so it is seen not to be the limit.
void healthz(const Settings& settings, int run, Table& table) {
    Sim sim(settings.bin, {"--report-delay-ms", std::to_string(ReportDelayMs)});
    Relay relay(settings, settings.dir + "/healthz", sim.port(), {});
    const std::string request = httpRequest("GET", "/healthz", "127.0.0.1");
    const LoadResult result =
        runLoad(relay.http(), timed(settings, LoadConnections), [&](int, std::uint64_t) { return request; });
    double p50 = 0, p99 = 0;
    const std::string latency = latencyText(result.latencyMs, p50, p99);
    // The load has a second of warm-up before the measured time, hence the + 1.0. Dividing by the
    // threads gives the share of one thread: 6 CPU seconds over 5 measured seconds are 6 / 6 / 2 =
    // 0.5. A value near 1 would mean the generator itself was the limit.
    const double busy = result.generatorCpuSeconds / (result.seconds + 1.0) / LoadThreads;
    line("healthz run=" + std::to_string(run) + " connections=" + std::to_string(LoadConnections) +
         " requests_per_second=" + fixed(result.perSecond(), 0) + " " + latency + " generator_cpu_share=" +
         fixed(busy, 2) + " " + statusText(result));
    table.add("GET /healthz", "req/s", 0, result.perSecond());
    table.add("GET /healthz p99", "ms", 2, p99);
}

// 1: single submits over 64 keep-alive connections.
void single(const Settings& settings, int run, Table& table) {
    Sim sim(settings.bin, {"--report-delay-ms", std::to_string(ReportDelayMs)});
    Relay relay(settings, settings.dir + "/single", sim.port(), {DeliveryConnections});
    // Interleaves the connections' numbers so that their recipients differ: c = 3 with n = 2 gives
    // 2 * 64 + 3 = 131.
    const LoadResult result = runLoad(relay.http(), timed(settings, LoadConnections), [&](int c, std::uint64_t n) {
        return relay.request("POST", "/v1/messages", singleBody(n * LoadConnections + static_cast<unsigned>(c)));
    });
    double p50 = 0, p99 = 0;
    const std::string latency = latencyText(result.latencyMs, p50, p99);
    // Only 202 counts as accepted; other answers show up in the statuses and do not raise the
    // rate.
    const double rate = static_cast<double>(result.status(202)) / result.seconds;
    line("single run=" + std::to_string(run) + " connections=" + std::to_string(LoadConnections) +
         " accepted_per_second=" + fixed(rate, 0) + " " + latency + " " + statusText(result));
    table.add("1 single POST", "req/s", 0, rate);
    table.add("1 single POST p50", "ms", 2, p50);
    table.add("1 single POST p99", "ms", 2, p99);
}

// kqStoreBench's batched submit into a kqClient store (synchronous FULL,
// as the relay's accounts open theirs), in batches of the relay's size, on
// the same disk; nothing listens, so the messages stay queued.
double storeBatchRate(const std::string& dir, std::size_t messages, std::size_t batch) {
    const std::string path = dir + "/store-bench.outbox";
    kqc_options options;
    kqc_options_init(&options);
    options.port = 9;
    options.user = "bench";
    options.password = "bench";
    // No gateway takes these messages, so the whole run has to fit in the queue.
    options.max_queued = messages + 1;
    // The queue cannot drain without a gateway, so closing is given just 1 ms, and the reconnect
    // delays of a minute keep retries from disturbing the timed loop.
    options.close_drain_ms = 1;
    options.reconnect_min_ms = 60000;
    options.reconnect_max_ms = 60000;
    options.store_path = path.c_str();
    options.store_synchronous_full = 1;
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) throw Failure("cannot open a kqClient store in " + dir);
    // Owns the text that the entries of list point to. It gets its full size at once and must not
    // grow later: a reallocation would move short strings and leave those pointers dangling.
    std::vector<std::string> recipients(batch);
    std::vector<kqc_sms> list(batch);
    for (std::size_t i = 0; i < batch; ++i) {
        recipients[i] = recipient(i);
        list[i] = {recipients[i].c_str(), Text, nullptr, nullptr, nullptr};
    }
    std::vector<char[9]> ids(batch);
    // Started after the store is open and the list is built, so only the submits are timed. The
    // same list goes in again for each batch.
    const auto started = Clock::now();
    // Advances by what was really queued, so a batch taken only in part is followed by one for the
    // rest. 100000 messages in full batches of 1000 take 100 calls.
    for (std::size_t done = 0; done < messages;) {
        std::size_t queued = 0;
        const int status = kqc_submit_many(client, list.data(), std::min(batch, messages - done), ids.data(), &queued);
        if (status != KQC_OK) throw Failure(std::string("store submit failed: ") + kqc_strerror(status));
        done += queued;
    }
    const double rate = static_cast<double>(messages) / kq::bench::seconds(Clock::now() - started);
    kqc_close(client);
    kqc_free(client);
    // The database and the side files SQLite may leave next to it. The next run opens the same
    // path and would otherwise find this run's messages still queued.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
    return rate;
}

// 2: batches of 1000, against kqClient's own batched submit into its store.
void batch(const Settings& settings, int run, Table& table) {
    // Declared outside the block so that they outlive it: the relay and kqSim are stopped at its
    // end, before the store is measured, and do not compete with it for CPU and disk.
    double rate = 0;
    std::string rest;
    {
        Sim sim(settings.bin, {"--report-delay-ms", std::to_string(ReportDelayMs)});
        Relay relay(settings, settings.dir + "/batch", sim.port(), {DeliveryConnections});
        const LoadResult result =
            runLoad(relay.http(), timed(settings, BatchConnections), [&](int c, std::uint64_t n) {
                // The connection and request numbers first give a batch number, then its first
                // message: c = 1 with n = 2 is batch 2 * 4 + 1 = 9, messages 9000 to 9999.
                return relay.request("POST", "/v1/messages",
                                     batchBody((n * BatchConnections + static_cast<unsigned>(c)) * BatchMessages,
                                               BatchMessages));
            });
        double p50 = 0, p99 = 0;
        // A 202 stands for a whole batch, so 500 of them in 5 seconds make 100000 messages per
        // second.
        rate = static_cast<double>(result.status(202)) * BatchMessages / result.seconds;
        rest = latencyText(result.latencyMs, p50, p99) + " " + statusText(result);
    }
    const double store = storeBatchRate(settings.dir, StoreBenchMessages, BatchMessages);
    line("batch run=" + std::to_string(run) + " connections=" + std::to_string(BatchConnections) +
         " batch=" + std::to_string(BatchMessages) + " messages_per_second=" + fixed(rate, 0) +
         " store_batch_per_second=" + fixed(store, 0) + " ratio=" + fixed(rate / store, 2) + " " + rest);
    table.add("2 batch POST", "msg/s", 0, rate);
    table.add("2 kqClient store batch", "msg/s", 0, store);
    table.add("2 batch / store", "ratio", 2, rate / store, ">= 0.7");
}

// 3: 10 000 messages through the relay's 10 gateway connections until the
// last is final, against kqSend sending the same over 10 connections.
void delivery(const Settings& settings, int run, Table& table) {
    // Used for both gateways, so that the relay and kqSend meet the same report delay.
    const std::vector<std::string> simArguments = {"--report-delay-ms", std::to_string(ReportDelayMs)};
    double relaySeconds = 0;
    {
        Sim sim(settings.bin, simArguments);
        Relay relay(settings, settings.dir + "/delivery", sim.port(), {DeliveryConnections});
        // The Relay constructor has already waited for the gateway connections, so this time runs
        // from the first post to the last final message.
        const auto started = Clock::now();
        for (int first = 0; first < DeliveryMessages; first += BatchMessages) {
            const HttpAnswer answer = relay.call("POST", "/v1/messages", batchBody(first, BatchMessages));
            if (answer.status != 202) throw Failure("a batch was answered " + std::to_string(answer.status));
        }
        if (!relay.waitForFinal(DeliveryMessages, std::chrono::seconds(600)))
            throw Failure("the relay's messages did not all end");
        relaySeconds = kq::bench::seconds(Clock::now() - started);
    }
    const std::string input = settings.dir + "/delivery.csv";
    {
        // The block closes the file, and so flushes it, before kqSend opens it. Recipients and
        // text are those of the relay's batches.
        std::ofstream out(input);
        out << "recipient,text\n";
        for (int i = 0; i < DeliveryMessages; ++i) out << recipient(static_cast<unsigned>(i)) << "," << Text << "\n";
    }
    double sendSeconds = 0;
    {
        Sim sim(settings.bin, simArguments);
        ProcessOptions options;
        options.environment["KQ_PASSWORD"] = Password;
        options.output = kq::test::Output::Files;
        // Taken before the process starts, so kqSend's own start, its logins and its wait for the
        // reports are part of its time.
        const auto started = Clock::now();
        Child sender({settings.bin + "/kqSend", "--port", std::to_string(sim.port()), "--connections",
                      std::to_string(DeliveryConnections), "--wait-reports", "600", "--quiet", "--input", input,
                      "--results", settings.dir + "/delivery.results"},
                     options);
        remember(sender.pid());
        const auto ended = sender.wait(std::chrono::seconds(900));
        forget(sender.pid());
        sendSeconds = kq::bench::seconds(Clock::now() - started);
        if (ended.status != 0) throw Failure("kqSend ended with " + std::to_string(ended.status) + ": " + ended.out);
    }
    std::filesystem::remove(input);
    std::filesystem::remove(settings.dir + "/delivery.results");
    line("delivery run=" + std::to_string(run) + " messages=" + std::to_string(DeliveryMessages) +
         " connections=" + std::to_string(DeliveryConnections) + " report_delay_ms=" + std::to_string(ReportDelayMs) +
         " relay_seconds=" + fixed(relaySeconds, 2) + " kqsend_seconds=" + fixed(sendSeconds, 2) +
         " ratio=" + fixed(relaySeconds / sendSeconds, 3));
    table.add("3 relay, 10 000 to final", "s", 2, relaySeconds);
    table.add("3 kqSend, 10 000", "s", 2, sendSeconds);
    table.add("3 relay / kqSend", "ratio", 3, relaySeconds / sendSeconds, "<= 1.02");
}

// 4: the relay's memory once --records messages have ended and are kept in
// its records. They are posted as fast as the gateway takes them (the
// outbox kept at most RecordsBacklog deep), so what is measured is the
// records' share, not a million messages waiting in kqClient's memory.
void records(const Settings& settings, int run, Table& table) {
    // Reports without delay and several gateway threads shorten the making of the records, whose
    // speed is not the figure here.
    Sim sim(settings.bin, {"--report-delay-ms", "0", "--threads", std::to_string(RecordsSimThreads)});
    Relay relay(settings, settings.dir + "/records", sim.port(), {RecordsConnections});
    const long before = statusKiB(relay.pid(), "VmRSS");
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(3600);
    long submitted = 0;
    long mostQueued = 0;
    while (submitted < settings.records) {
        if (Clock::now() > deadline) throw Failure("the records were not made within an hour");
        // The labels are part of the name searched for and must match the relay's text exactly,
        // including their order. A missing line reads as 0 and lets the next batch go.
        const long queued = relay.metric("kq_messages{account=\"bench\",stage=\"queued\"}");
        mostQueued = std::max(mostQueued, queued);
        if (queued > RecordsBacklog) {
            std::this_thread::sleep_for(FinalPoll);
            continue;
        }
        // The last batch takes what is left: --records 2500 is posted as 1000, 1000 and 500.
        const int count = static_cast<int>(std::min<long>(BatchMessages, settings.records - submitted));
        const HttpAnswer answer =
            relay.call("POST", "/v1/messages", batchBody(static_cast<std::uint64_t>(submitted), count));
        if (answer.status != 202) throw Failure("a batch was answered " + std::to_string(answer.status));
        submitted += count;
    }
    const double submitSeconds = kq::bench::seconds(Clock::now() - started);
    if (!relay.waitForFinal(submitted, std::chrono::seconds(1800))) throw Failure("the records did not all end");
    const double endSeconds = kq::bench::seconds(Clock::now() - started);
    std::this_thread::sleep_for(SettleTime);
    // VmRSS is what the process holds now, with the records at rest; VmHWM is its highest level
    // since it started, including the time under load.
    const long rss = statusKiB(relay.pid(), "VmRSS");
    const long peak = statusKiB(relay.pid(), "VmHWM");
    std::uintmax_t dbBytes = 0;
    // Pages written lately may still be in the write-ahead log, so it is counted with the
    // database. On an error file_size returns the largest possible value, which must not be added;
    // a missing file therefore counts as nothing.
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ignored;
        const auto size = std::filesystem::file_size(relay.dataDir() + "/relay.db" + suffix, ignored);
        if (!ignored) dbBytes += size;
    }
    line("records run=" + std::to_string(run) + " records=" + std::to_string(submitted) + " gateway_connections=" +
         std::to_string(RecordsConnections) + " rss_before_mb=" + fixed(mib(before), 1) + " rss_mb=" +
         fixed(mib(rss), 1) + " hwm_mb=" + fixed(mib(peak), 1) + " relay_db_mb=" +
         fixed(static_cast<double>(dbBytes) / 1048576.0, 1) + " submit_seconds=" + fixed(submitSeconds, 1) +
         " all_final_seconds=" + fixed(endSeconds, 1) + " most_queued=" + std::to_string(mostQueued));
    table.add("4 RSS, records kept", "MB", 1, mib(rss), "<= 100");
    table.add("4 VmHWM while they were made", "MB", 1, mib(peak));
}

// 5: the relay's memory per idle keep-alive connection.
void idle(const Settings& settings, int run, Table& table) {
    Sim sim(settings.bin, {"--report-delay-ms", std::to_string(ReportDelayMs)});
    // The relay's limit is set above the idle count, so that the held connections leave room for
    // the request made while they are open.
    Relay relay(settings, settings.dir + "/idle", sim.port(), {1, settings.idle + 1024});
    const std::string request = httpRequest("GET", "/healthz", "127.0.0.1");
    // The first connections and answers grow buffers that every later one
    // reuses: they are in the baseline.
    runLoad(relay.http(), timed(settings, LoadConnections), [&](int, std::uint64_t) { return request; });
    std::this_thread::sleep_for(SettleTime);
    const long before = statusKiB(relay.pid(), "VmRSS");
    // May return fewer sockets than asked for, so the division below uses the number held, not the
    // setting.
    std::vector<int> open = openIdle(relay.http(), settings.idle, request, std::chrono::seconds(300));
    std::this_thread::sleep_for(SettleTime);
    const long after = statusKiB(relay.pid(), "VmRSS");
    // Asked while the idle connections are still open, to show that the relay answers under that
    // load. Both this and the memory reading have to come before closeAll().
    const bool serves = httpCall(relay.http(), request).status == 200;
    const long held = static_cast<long>(open.size());
    closeAll(open);
    // Only the growth over the baseline is shared out: 120000 KiB more with 10000 connections held
    // is 12 KiB each. With none held the figure is 0 instead of a division by zero.
    const double perConnection = held > 0 ? static_cast<double>(after - before) / static_cast<double>(held) : 0;
    const bool refused = relay.log().find("connection was refused") != std::string::npos;
    line("idle run=" + std::to_string(run) + " connections=" + std::to_string(held) + " of " +
         std::to_string(settings.idle) + " rss_before_mb=" + fixed(mib(before), 1) + " rss_after_mb=" +
         fixed(mib(after), 1) + " kib_per_connection=" + fixed(perConnection, 2) +
         " still_serving=" + (serves ? "yes" : "no") + " refused_logged=" + (refused ? "yes" : "no"));
    table.add("5 RSS per idle connection", "KiB", 2, perConnection, "<= 16");
}

// ---- the peer ---------------------------------------------------------------

struct PeerUrl {
    // Holds the host without the brackets of an IPv6 address, while hostHeader keeps them and the
    // port as they were given.
    HttpTarget target;
    std::string hostHeader;
    std::string pathTemplate;
};

std::optional<PeerUrl> parsePeer(const std::string& url) {
    static const std::regex form(R"(http://(\[[^\]]+\]|[^/:?#]+)(?::([0-9]+))?(/[^#]*)?)");
    std::smatch match;
    if (!std::regex_match(url, match, form)) return std::nullopt;
    PeerUrl peer;
    std::string host = match[1];
    peer.hostHeader = host + (match[2].matched ? ":" + std::string(match[2]) : "");
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    peer.target.host = host;
    peer.target.port = static_cast<std::uint16_t>(match[2].matched ? std::stoi(match[2]) : 80);
    peer.pathTemplate = match[3].matched ? std::string(match[3]) : "/";
    return peer;
}

// Keeps the characters a URL may carry as they are and writes other bytes as %XX. This matters for
// the recipient's plus sign, which many servers read as a space in a query: +49 becomes %2B49. The
// loop uses unsigned char because isalnum is undefined for negative values.
std::string urlEncoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Another gateway's HTTP send URL, driven by the same generator.
void peer(const Settings& settings, int run, Table& table) {
    // Without a URL this is no failure; main prints a note after the table.
    if (settings.peerUrl.empty()) return;
    const auto url = parsePeer(settings.peerUrl);
    if (!url) throw Failure("--peer-url must be http://HOST[:PORT]/PATH?QUERY with {to} and {text}");
    const LoadResult result = runLoad(url->target, timed(settings, LoadConnections), [&](int c, std::uint64_t n) {
        // The recipient goes in first, then the text. Encoding turns braces into %7B and %7D, so
        // an inserted value cannot be taken for a placeholder.
        const std::string path = replaced(replaced(url->pathTemplate, "{to}", urlEncoded(recipient(
                                                                                  n * LoadConnections + static_cast<unsigned>(c)))),
                                          "{text}", urlEncoded(Text));
        return httpRequest("GET", path, url->hostHeader);
    });
    double p50 = 0, p99 = 0;
    const std::string latency = latencyText(result.latencyMs, p50, p99);
    // Counts the whole 2xx range, since another gateway need not answer with the relay's 202.
    std::uint64_t good = 0;
    for (const auto& [code, count] : result.statuses)
        if (code >= 200 && code < 300) good += count;
    const double rate = static_cast<double>(good) / result.seconds;
    line("peer run=" + std::to_string(run) + " connections=" + std::to_string(LoadConnections) +
         " ok_per_second=" + fixed(rate, 0) + " " + latency + " " + statusText(result));
    table.add("peer GET send URL", "req/s", 0, rate);
    table.add("peer p50", "ms", 2, p50);
    table.add("peer p99", "ms", 2, p99);
}

// ---- command line -----------------------------------------------------------

void usage(std::FILE* to) {
    std::fprintf(
        to,
        "usage: kqRelayBench [--runs N] [--seconds N] [--records N] [--idle N] [--only FIGURE,...]\n"
        "                    [--peer-url URL] [--dir PATH] [--help]\n"
        "Runs kqSim and kqRelay as processes and drives the relay over HTTP/1.1 keep-alive\n"
        "connections; prints each run's figures, then a table of them all.\n"
        "  --runs N         runs of each figure (3)\n"
        "  --seconds N      measured seconds of each timed load, after 1 s of warm-up (5)\n"
        "  --records N      message records made for the memory figure (1000000)\n"
        "  --idle N         idle keep-alive connections held open (10000)\n"
        "  --only FIGURE    a comma list of: healthz, single, batch, delivery, records,\n"
        "                   idle, peer (all)\n"
        "  --peer-url URL   another gateway's HTTP send URL, http://HOST[:PORT]/PATH?QUERY\n"
        "                   with {to} and {text}, measured as the single submits (none)\n"
        "  --dir PATH       folder for the data directories and files (a new one in /tmp)\n");
}

// Every option handled here takes a value, so one that stands last without it is an error. That is
// why main looks for --help before calling this.
bool parse(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--runs") settings.runs = std::atoi(value.c_str());
        else if (arg == "--seconds") settings.seconds = std::atoi(value.c_str());
        else if (arg == "--records") settings.records = std::atol(value.c_str());
        else if (arg == "--idle") settings.idle = std::atoi(value.c_str());
        else if (arg == "--peer-url") settings.peerUrl = value;
        else if (arg == "--dir") settings.dir = value;
        else if (arg == "--only") {
            std::istringstream names(value);
            // Repeated --only options add up, and an unknown name makes the whole command line
            // invalid instead of being skipped.
            for (std::string name; std::getline(names, name, ',');) {
                if (std::find(std::begin(FigureNames), std::end(FigureNames), name) == std::end(FigureNames))
                    return false;
                settings.only.insert(name);
            }
        } else {
            return false;
        }
    }
    // atoi and atol give 0 for text that is no number, so this check also rejects "--runs abc".
    return settings.runs > 0 && settings.seconds > 0 && settings.records > 0 && settings.idle > 0;
}

// Works from the path as typed: ./build/kqRelayBench gives ./build, and a bare name without a
// slash gives the current directory. The other programs are started from there.
std::string besideMe(const char* argv0) {
    const std::string self = argv0;
    const auto slash = self.rfind('/');
    return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

}  // namespace

// Exits with 0 when no run failed, 1 when at least one did and 2 for a wrong command line. A
// missed target does not change the status.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
    }
    Settings settings;
    if (!parse(argc, argv, settings)) {
        usage(stderr);
        return 2;
    }
    settings.bin = besideMe(argv[0]);
    // Remembers who made the directory: only one made here is removed at the end, never one given
    // with --dir.
    const bool ownDir = settings.dir.empty();
    if (ownDir) settings.dir = kq::test::makeTempDir();
    // Installed before the first child is started, so there is no moment in which an interrupt
    // would leave one running.
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) std::signal(number, onSignal);
    // The idle connections and the children's sockets; the relay inherits
    // the raised limit too.
    const rlimit files = raiseFileLimit();
    // Only a note: the idle figure still runs and reports how many connections it really held. The
    // 1024 leaves room for descriptors other than the idle sockets.
    if (settings.wants("idle") && files.rlim_cur < static_cast<rlim_t>(settings.idle) + 1024)
        line("note: the open-file limit is " + std::to_string(files.rlim_cur) + ", fewer than --idle " +
             std::to_string(settings.idle) + " connections can be held");
    line("kqRelayBench: runs=" + std::to_string(settings.runs) + " seconds=" + std::to_string(settings.seconds) +
         " records=" + std::to_string(settings.records) + " idle=" + std::to_string(settings.idle) + " cores=" +
         std::to_string(std::thread::hardware_concurrency()) + " dir=" + settings.dir);

    using Figure = void (*)(const Settings&, int, Table&);
    // Sets the order of the runs and with it the order of the table's rows.
    const std::pair<const char*, Figure> figures[] = {{"healthz", healthz}, {"single", single},   {"batch", batch},
                                                      {"delivery", delivery}, {"records", records}, {"idle", idle},
                                                      {"peer", peer}};
    Table table;
    int status = 0;
    for (const auto& [name, figure] : figures) {
        if (!settings.wants(name)) continue;
        for (int run = 1; run <= settings.runs; ++run) {
            // Keeps a failure to its own run. By the time it is caught, unwinding has stopped that
            // run's relay and kqSim, so the next run can start its own, and the values already in
            // the table are kept.
            try {
                figure(settings, run, table);
            } catch (const std::exception& failure) {
                line(std::string(name) + " run=" + std::to_string(run) + " failed: " + failure.what());
                status = 1;
            }
        }
    }
    table.print(settings.runs);
    if (settings.peerUrl.empty() && settings.wants("peer")) line("peer: not measured (no --peer-url given)");
    if (ownDir) {
        std::error_code ignored;
        std::filesystem::remove_all(settings.dir, ignored);
    }
    return status;
}
