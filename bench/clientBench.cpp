// kqClient's figures: threads with 1 and 1000 connections, submit cost per
// call, submit-to-wire and report-to-callback latency on an idle connection,
// and the time from a dropped connection to UP again. Prints one line per
// figure; nothing is asserted.
//
//   kqClientBench [--quick] [--help]
//
// The thread counts come from a process of their own, with the gateway in a
// child process, so only the client's threads are counted.
#include "client_figures.h"
#include "engine.h"
#include "kqClient.h"
#include "load_common.h"
#include "sim_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Given to both the simulated gateway and the client; the two must match for a login to succeed.
constexpr char Password[] = "bench";

using kq::bench::micros;
using kq::bench::raiseFileLimit;

// Threads of this process, as /proc lists them.
std::size_t threadCount() { return kq::bench::taskIds().size(); }

using kq::bench::Events;

kqc_options optionsFor(std::uint16_t port, Events& events) { return kq::bench::clientOptions(port, Password, events); }

// Takes its own copy to sort, so the caller's samples keep their order. The result is a measured
// sample, not an interpolation between two.
std::string percentile(std::vector<double> values, double p) {
    // Without this, size() - 1 would wrap around for an empty vector and the index would run far
    // out of range.
    if (values.empty()) return "n/a";
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank: 200 samples at p 0.99 give 197.01 + 0.5, so index 197. With p
    // 1.0 it is the last index, which is how reconnectTime gets its maximum.
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%.0f us", values[at]);
    return text;
}

// ---- Threads: the gateway in a child process ---------------------------------

void threadsWith(int connections) {
    kq::sim::Options gateway;
    gateway.password = Password;
    gateway.reportDelayMs = -1;
    const kq::bench::EngineProcess child(gateway);
    const std::uint16_t port = child.port();
    if (port == 0) return;

    // Counted before kqc_open, so the subtraction below leaves out the main thread and whatever
    // else already runs here.
    const std::size_t before = threadCount();
    Events events;
    kqc_options options = optionsFor(port, events);
    options.connections = connections;
    options.reconnect_min_ms = 100;
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return;
    // A time-out does not end the figure: the line is still printed, marked as not all up.
    const bool allUp = events.waitFor([&] { return events.ups >= connections; }, 120s);
    // Must come before kqc_close, while the client's threads still exist.
    const std::size_t during = threadCount();
    kqc_close(client);
    kqc_free(client);
    std::printf("threads of a client with %4d connection(s): %zu (%s)\n", connections, during - before,
                allUp ? "all up" : "NOT all up");
}

// ---- The rest: the gateway in-process ----------------------------------------

void submitCost(int calls) {
    kq::sim::Options gateway;
    gateway.password = Password;
    gateway.handshake = kq::sim::Options::Handshake::None;  // nothing leaves: the outbox only grows
    kq::sim::Engine engine(gateway);
    if (!engine.start()) return;
    Events events;
    kqc_options options = optionsFor(engine.port(), events);
    // No message leaves the outbox, so it must hold every call of the loop: 10000 calls need 10000
    // places, and one is spare. The loop ignores the status of kqc_submit, so a smaller limit
    // would mix refused calls into the mean.
    options.max_queued = static_cast<std::size_t>(calls) + 1;
    // The outbox is still full at the close and cannot be sent, so no time is given to draining
    // it.
    options.close_drain_ms = 0;
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return;
    const kqc_sms sms{"0011111", "a message of ordinary length for the figure", nullptr, nullptr, nullptr};
    char id[9];
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) kqc_submit(client, &sms, id);
    // Only the loop is timed; the mean hides single slow calls.
    const auto spent = Clock::now() - start;
    std::printf("kqc_submit: %.2f us per call over %d calls (one thread)\n", micros(spent) / calls, calls);
    kqc_close(client);
    kqc_free(client);
}

// The two sample counts are printed separately because each latency is matched by message id on
// its own and may miss some.
void latencies(int samples) {
    const kq::bench::Latencies measured = kq::bench::measureLatencies(samples);
    std::printf("submit to wire (idle connection, gateway's read): p50 %s, p99 %s over %zu\n",
                percentile(measured.submitToWireUs, 0.5).c_str(), percentile(measured.submitToWireUs, 0.99).c_str(),
                measured.submitToWireUs.size());
    std::printf("report to callback (gateway's write to DELIVERED): p50 %s, p99 %s over %zu\n",
                percentile(measured.reportToCallbackUs, 0.5).c_str(),
                percentile(measured.reportToCallbackUs, 0.99).c_str(), measured.reportToCallbackUs.size());
}

// Each round closes the session from the gateway's side and times the client until its next UP, so
// the figure covers noticing the drop, the back-off and the new login.
void reconnectTime(int drops, int reconnectMinMs) {
    kq::sim::Options gateway;
    gateway.password = Password;
    kq::sim::Engine engine(gateway);
    if (!engine.start()) return;
    Events events;
    kqc_options options = optionsFor(engine.port(), events);
    options.reconnect_min_ms = reconnectMinMs;
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) return;
    std::vector<double> times;
    for (int i = 0; i < drops; ++i) {
        // UPs are counted over the client's whole life. Round 0 waits for the first login; later
        // rounds find this already met by the wait that ended the round before.
        if (!events.waitFor([&] { return events.ups >= i + 1; })) break;
        // Sessions are numbered from 0 in step with the UPs: round 2 closes session 2, the one
        // opened after two drops.
        const auto session = engine.waitForSession(static_cast<std::size_t>(i), 10s);
        const auto start = Clock::now();
        session->close();
        // A time-out ends the run early, and the line then reports only the drops that were
        // measured.
        if (!events.waitFor([&] { return events.ups >= i + 2; })) break;
        times.push_back(micros(Clock::now() - start));
    }
    std::printf("drop to UP again (reconnect_min_ms %d): p50 %s, max %s over %zu drops\n", reconnectMinMs,
                percentile(times, 0.5).c_str(), percentile(times, 1.0).c_str(), times.size());
    kqc_close(client);
    kqc_free(client);
}

void usage() {
    std::printf(
        "usage: kqClientBench [--quick] [--help]\n"
        "Prints kqClient's figures, one line each: threads of a client with 1 and 1000\n"
        "connections, kqc_submit cost per call, submit-to-wire and report-to-callback\n"
        "latency, and a dropped connection to UP again (reconnect_min_ms 1 and 1000).\n"
        "  --quick  smaller runs: 100 connections instead of 1000, fewer calls and samples\n");
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        }
    // Unlike --help, which is found in any position, --quick counts only as the first argument.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // Comes before the first figure, since each of the 1000 connections needs a descriptor, and a
    // child process inherits the limit in force when it starts.
    raiseFileLimit();
    // The thread figures run before any in-process gateway has been started here.
    threadsWith(1);
    threadsWith(quick ? 100 : 1000);
    submitCost(quick ? 10000 : 100000);
    latencies(quick ? 50 : 200);
    reconnectTime(quick ? 5 : 20, 1);
    reconnectTime(quick ? 3 : 10, 1000);
    return 0;
}
