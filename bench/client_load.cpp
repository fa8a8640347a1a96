// kqClient under load against kqSim in another process: throughput against
// the pacing ceiling, CPU, threads and memory per connection, submit cost,
// latencies, reconnect time and the wake-ups of an idle client.
#include "client_load.h"

#include "client_figures.h"
#include "kqClient.h"
#include "load_common.h"
#include "sim_process.h"
#include "support/process.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <ctime>
#include <fstream>
#include <mutex>
#include <memory>
#include <set>
#include <thread>

namespace kq::bench {
namespace {

using namespace std::chrono_literals;

// One connection writes a PDU every 10 ms at most.
constexpr double PdusPerSecond = 100.0;
// Accepted SMS/s is measured between these shares of the run, so neither
// the start nor the tail of the last connections counts.
constexpr double WindowStart = 0.10;
constexpr double WindowEnd = 0.90;

// A callback cheap enough for a hundred thousand events a second: counts,
// and the clock read only at the edges of the measuring window.
// One for all the clients of a run: their callbacks may run at once.
struct LoadCounters {
    std::atomic<int> ups{0};
    std::atomic<long long> accepted{0}, delivered{0}, other{0};
    long long windowFrom = 0, windowTo = 0, total = 0;
    std::atomic<Clock::rep> windowFromAt{0}, windowToAt{0}, lastAcceptedAt{0}, lastDeliveredAt{0};
    std::atomic<Clock::rep> firstUpAt{0}, lastUpAt{0};

    static Clock::rep now() { return Clock::now().time_since_epoch().count(); }

    static void callback(const kqc_event* e, void* context) {
        auto& self = *static_cast<LoadCounters*>(context);
        if (e->type == KQC_EVENT_STATE && e->state == KQC_UP) {
            const Clock::rep at = now();
            if (++self.ups == 1) self.firstUpAt = at;
            self.lastUpAt = at;
        }
        if (e->type != KQC_EVENT_OUTCOME) return;
        if (e->outcome == KQC_DELIVERED) {
            if (++self.delivered == self.total) self.lastDeliveredAt = now();
        } else if (e->outcome == KQC_ACCEPTED) {
            const long long n = ++self.accepted;
            if (n == self.windowFrom) self.windowFromAt = now();
            if (n == self.windowTo) self.windowToAt = now();
            if (n == self.total) self.lastAcceptedAt = now();
        } else {
            ++self.other;
        }
    }
};

Clock::time_point at(Clock::rep rep) { return Clock::time_point(Clock::duration(rep)); }

// Time the thread has run, from the scheduler's own count.
double threadCpuSeconds(long tid) {
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    schedstat >> ns;
    return ns / 1e9;
}

// The threads started since `before`: the loop threads.
std::vector<long> newThreads(const std::set<long>& before) {
    std::vector<long> started;
    for (long tid : taskIds())
        if (!before.count(tid)) started.push_back(tid);
    if (started.empty()) throw Failure("no loop thread found");
    return started;
}

// ---- The floor: what the kernel charges the sender for one send -------------

constexpr std::size_t FloorPduBytes = 110;
constexpr int FloorTicks = 100;  // of 10 ms: a second of sends

// Reads and drops whatever arrives on `poller`'s connections until killed.
[[noreturn]] void drain(int poller) {
    std::vector<epoll_event> ready(256);
    char buffer[65536];
    for (;;) {
        const int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[static_cast<std::size_t>(i)].data.fd;
            if (::read(fd, buffer, sizeof buffer) <= 0) ::close(fd);
        }
    }
}

// Accepts `listener`'s connections and hands them round-robin to `threads`
// threads that read and drop what arrives, until killed.
[[noreturn]] void sink(int listener, int threads) {
    std::vector<int> pollers;
    for (int t = 0; t < threads; ++t) pollers.push_back(::epoll_create1(0));
    for (int t = 1; t < threads; ++t) std::thread([poller = pollers[static_cast<std::size_t>(t)]] { drain(poller); }).detach();
    const int first = pollers.front();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(first, EPOLL_CTL_ADD, listener, &event);
    std::vector<epoll_event> ready(256);
    char buffer[65536];
    std::size_t next = 0;
    for (;;) {
        const int n = ::epoll_wait(first, ready.data(), static_cast<int>(ready.size()), -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[static_cast<std::size_t>(i)].data.fd;
            if (fd == listener) {
                const int accepted = ::accept(listener, nullptr, nullptr);
                if (accepted < 0) continue;
                epoll_event add{};
                add.events = EPOLLIN;
                add.data.fd = accepted;
                ::epoll_ctl(pollers[next++ % pollers.size()], EPOLL_CTL_ADD, accepted, &add);
            } else if (::read(fd, buffer, sizeof buffer) <= 0) {
                ::close(fd);
            }
        }
    }
}

// With `connections` TCP connections open over loopback to another process,
// the sender's CPU per 110-byte send: one send on each connection every
// 10 ms for a second. By default the sends of a round go out in one burst
// to a process that reads them on one thread, which the burst keeps awake.
// With `readers` > 0 they go out one by one, evenly over the 10 ms, as a
// paced client writes them, to a process that reads them on that many
// threads, as kqSim does: a send then often finds its reader asleep, and
// the sender pays for waking it (and for its own sleep between sends, where
// they are far enough apart).
double floorMicrosPerSend(int connections, int readers = 0) {
    const bool spread = readers > 0;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw Failure("floor: no listener");
    const pid_t child = ::fork();
    if (child < 0) throw Failure("floor: fork failed");
    if (child == 0) sink(listener, spread ? readers : 1);
    ::close(listener);
    std::vector<int> sockets;
    const auto closeAll = [&] {
        for (int fd : sockets) ::close(fd);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    };
    for (int i = 0; i < connections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            closeAll();
            throw Failure("floor: connect failed");
        }
        sockets.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);  // every connection accepted
    const std::string pdu(FloorPduBytes, 'x');
    timespec cpuBefore{}, cpuAfter{}, tick{};
    ::clock_gettime(CLOCK_MONOTONIC, &tick);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
    long long sends = 0;
    // A round is one burst, or one send at a time, each after its share of
    // the 10 ms.
    const std::size_t perWake = spread ? 1 : sockets.size();
    const long step = 10'000'000 / static_cast<long>(sockets.size() / perWake);
    for (int t = 0; t < FloorTicks; ++t) {
        for (std::size_t from = 0; from < sockets.size(); from += perWake) {
            for (std::size_t i = from; i < from + perWake; ++i)
                if (::send(sockets[i], pdu.data(), pdu.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pdu.size()))
                    ++sends;
            tick.tv_nsec += step;
            if (tick.tv_nsec >= 1'000'000'000) {
                tick.tv_nsec -= 1'000'000'000;
                ++tick.tv_sec;
            }
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
        }
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
    closeAll();
    if (sends == 0) throw Failure("floor: nothing sent");
    const double ns = static_cast<double>(cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e9 +
                      static_cast<double>(cpuAfter.tv_nsec - cpuBefore.tv_nsec);
    return ns / 1000.0 / static_cast<double>(sends);
}

bool waitUntil(const std::function<bool()>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

kqc_options optionsFor(std::uint16_t port, const ClientSizes& sizes) {
    kqc_options options;
    kqc_options_init(&options);
    options.host = "127.0.0.1";
    options.port = port;
    options.user = "admin";
    options.password = sizes.password.c_str();
    return options;
}

// The client, closed and freed however the figure ends.
struct OpenClient {
    kqc_client* client = nullptr;
    explicit OpenClient(const kqc_options& options) {
        if (kqc_open(&options, &client) != KQC_OK) throw Failure("kqc_open failed");
    }
    OpenClient(const OpenClient&) = delete;
    OpenClient& operator=(const OpenClient&) = delete;
    ~OpenClient() {
        kqc_close(client);
        kqc_free(client);
    }
};

// The shared loop of a run, or none; freed after its clients.
struct SharedLoop {
    kqc_loop* loop = nullptr;
    explicit SharedLoop(int threads) {
        if (threads > 0 && kqc_loop_open(threads, &loop) != KQC_OK) throw Failure("kqc_loop_open failed");
    }
    SharedLoop(const SharedLoop&) = delete;
    SharedLoop& operator=(const SharedLoop&) = delete;
    ~SharedLoop() { kqc_loop_free(loop); }
};

// The clients of a run, closed in parallel: each close waits for its own.
struct OpenClients {
    std::vector<std::unique_ptr<OpenClient>> list;
    ~OpenClients() {
        std::vector<std::thread> closers;
        for (auto& client : list) closers.emplace_back([&client] { client.reset(); });
        for (auto& closer : closers) closer.join();
    }
};

std::string threadsLabel(const ClientSizes& sizes) {
    return " clients=" + std::to_string(sizes.clients) + " loop_threads=" +
           (sizes.loopThreads > 0 ? std::to_string(sizes.loopThreads) : std::string("own"));
}

const kqc_sms LoadSms{"0011111", "a typical short text message of some forty bytes", nullptr, nullptr, nullptr};

// `n` connections for each of sizes.clients clients, each submitting its
// share of the batch at once.
void loadRun(const ClientSizes& sizes, int n, bool reports) {
    const bool tls = !sizes.tlsCerts.empty();
    const int clients = sizes.clients;
    const int connections = n * clients;
    // The floor first, while nothing else of the run is there.
    const double floorUs = floorMicrosPerSend(connections);
    // And the same sends as the pacing spreads them, to as many reading
    // threads as kqSim's.
    const double pacedFloorUs = floorMicrosPerSend(connections, sizes.simThreads);
    // kqSim's threads are not what is measured: enough that it answers at once.
    std::vector<std::string> simArgs = {"--report-delay-ms", reports ? "50" : "-1", "--threads",
                                        std::to_string(sizes.simThreads)};
    if (tls) simArgs.insert(simArgs.end(), {"--tls-cert", sizes.tlsCerts + "/server.crt", "--tls-key",
                                            sizes.tlsCerts + "/server.key"});
    SimProcess sim(sizes.simBinary, sizes.password, simArgs);
    const std::string caFile = sizes.tlsCerts + "/ca.crt";
    const long long perClient = static_cast<long long>(n) * sizes.messages;
    const long long total = perClient * clients;
    LoadCounters counters;
    counters.total = total;
    counters.windowFrom = std::max<long long>(1, static_cast<long long>(total * WindowStart));
    counters.windowTo = std::max<long long>(counters.windowFrom + 1, static_cast<long long>(total * WindowEnd));
    kqc_options options = optionsFor(sim.port(), sizes);
    options.connections = n;
    options.max_queued = static_cast<std::size_t>(perClient) + 1;
    if (tls) {
        options.tls = 1;
        options.tls_ca_file = caFile.c_str();
    }
    options.callback = &LoadCounters::callback;
    options.context = &counters;

    const long rssBefore = residentKiB();
    const std::set<long> threadsBefore = taskIds();
    const auto opened = Clock::now();
    SharedLoop shared(sizes.loopThreads);
    options.loop = shared.loop;
    OpenClients open;
    for (int c = 0; c < clients; ++c) open.list.push_back(std::make_unique<OpenClient>(options));
    if (!waitUntil([&] { return counters.ups.load() >= connections; }, 60s))
        throw Failure(std::to_string(counters.ups.load()) + " of " + std::to_string(connections) + " connections up");
    const double loginMs = millis(Clock::now() - opened);
    std::this_thread::sleep_for(300ms);  // the logins' acknowledgements and first reads are done
    const long rssUp = residentKiB();
    const std::vector<long> loops = newThreads(threadsBefore);
    std::vector<double> loopBefore;
    for (long tid : loops) loopBefore.push_back(threadCpuSeconds(tid));

    const double cpuBefore = processCpuSeconds();
    const auto start = Clock::now();
    // Round by round, each client's connections' worth at once, so every
    // client has its share queued within moments of the start.
    const std::vector<kqc_sms> batch(static_cast<std::size_t>(n), LoadSms);
    for (int m = 0; m < sizes.messages; ++m)
        for (const auto& client : open.list) {
            std::size_t queued = 0;
            if (const int status = kqc_submit_many(client->client, batch.data(), batch.size(), nullptr, &queued);
                status != KQC_OK)
                throw Failure(std::string("kqc_submit_many: ") + kqc_strerror(status));
        }
    const long threads = static_cast<long>(taskIds().size());
    const auto pduPerSms = reports ? 3.0 : 2.0;
    const auto expected = std::chrono::duration<double>(sizes.messages * pduPerSms / PdusPerSecond);
    const auto limit = std::chrono::duration_cast<Clock::duration>(expected * 3) + 30s;
    const bool done = waitUntil(
        [&] {
            return counters.accepted.load() + counters.other.load() >= total &&
                   (!reports || counters.delivered.load() + counters.other.load() >= total);
        },
        limit);
    const double elapsed = seconds(Clock::now() - start);
    const double cpu = processCpuSeconds() - cpuBefore;
    double busiest = 0, busy = 0;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        const double share = (threadCpuSeconds(loops[i]) - loopBefore[i]) / elapsed;
        busiest = std::max(busiest, share);
        busy += share;
    }
    if (!done || counters.other.load() != 0)
        throw Failure("accepted " + std::to_string(counters.accepted.load()) + " delivered " +
                      std::to_string(counters.delivered.load()) + " other outcomes " +
                      std::to_string(counters.other.load()) + " of " + std::to_string(total));

    const double window = seconds(at(counters.windowToAt) - at(counters.windowFromAt));
    const double rate = static_cast<double>(counters.windowTo - counters.windowFrom) / window;
    const double ceiling = connections * PdusPerSecond / pduPerSms;
    // The batch: every connection writes all its PDUs back to back at best,
    // and the last outcome (acceptance, or report) ends it.
    const double batchFloor = sizes.messages * pduPerSms / PdusPerSecond;
    const double batchTook = seconds(at(reports ? counters.lastDeliveredAt : counters.lastAcceptedAt) - start);
    const double cpuUs = cpu * 1e6 / static_cast<double>(total);
    line("kqclient_load connections=" + std::to_string(n) + threadsLabel(sizes) + " reports=" +
         (reports ? "1" : "0") + " tls=" + (tls ? "1" : "0") + " messages=" + std::to_string(total) +
         " sms_per_s=" + fixed(rate, 1) + " ceiling_sms_per_s=" + fixed(ceiling, 1) + " ratio=" +
         fixed(rate / ceiling, 4) + " batch_s=" + fixed(batchTook, 3) + " batch_floor_s=" + fixed(batchFloor, 3) +
         " batch_ratio=" + fixed(batchFloor / batchTook, 4) + " cpu_us_per_msg=" + fixed(cpuUs, 2) +
         " floor_us_per_send=" + fixed(floorUs, 2) + " cpu_per_msg_x_floor=" +
         fixed(cpuUs / (pduPerSms * floorUs), 3) + " paced_floor_us_per_send=" + fixed(pacedFloorUs, 2) +
         " cpu_per_msg_x_paced_floor=" + fixed(cpuUs / (pduPerSms * pacedFloorUs), 3) + " loop_threads_busy=" + fixed(busy, 2) +
         " busiest_loop_thread=" + fixed(busiest, 2) + " threads=" + std::to_string(threads) +
         " rss_kib_per_conn=" + fixed(static_cast<double>(rssUp - rssBefore) / connections, 1) + " login_ms=" +
         fixed(loginMs, 0) + " run_s=" + fixed(elapsed, 2));
}

// Every call timed on its own; `threads` submit at once from a common start.
void submitRun(const ClientSizes& sizes, int threads) {
    // A gateway that answers nothing: the client never logs in, so every
    // submit only queues and the outbox grows.
    SimProcess sim(sizes.simBinary, sizes.password, {"--silent"});
    constexpr int WarmUp = 1000;
    kqc_options options = optionsFor(sim.port(), sizes);
    options.max_queued = static_cast<std::size_t>(threads) * (sizes.submitCalls + WarmUp) + 1;
    options.close_drain_ms = 0;
    OpenClient client(options);

    std::vector<std::vector<double>> perThread(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, failed{false};
    // Keys are made before the clock starts: the figure is the client's
    // cost of a key, not the caller's.
    const auto keysFor = [&](std::size_t thread) {
        std::vector<std::string> keys;
        if (!sizes.key) return keys;
        keys.reserve(static_cast<std::size_t>(WarmUp + sizes.submitCalls));
        for (int i = 0; i < WarmUp + sizes.submitCalls; ++i)
            keys.push_back("load-" + std::to_string(thread) + "-" + std::to_string(i));
        return keys;
    };
    const auto submitter = [&](std::size_t thread) {
        std::vector<double>& ns = perThread[thread];
        const std::vector<std::string> keys = keysFor(thread);
        kqc_submit_options choice;
        kqc_submit_options_init(&choice);
        std::size_t next = 0;
        const auto submit = [&](char* id) {
            if (!sizes.key) return kqc_submit(client.client, &LoadSms, id);
            choice.key = keys[next++].c_str();
            return kqc_submit_ex(client.client, &LoadSms, &choice, id);
        };
        char id[9];
        for (int i = 0; i < WarmUp; ++i) submit(id);
        ns.reserve(static_cast<std::size_t>(sizes.submitCalls));
        ++ready;
        while (!go) {
        }
        for (int i = 0; i < sizes.submitCalls; ++i) {
            const auto before = Clock::now();
            const int status = submit(id);
            ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - before).count());
            if (status != KQC_OK) failed = true;
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t thread = 0; thread < perThread.size(); ++thread) workers.emplace_back(submitter, thread);
    while (ready < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto& worker : workers) worker.join();
    const double wallNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (failed) throw Failure("a kqc_submit failed");
    std::vector<double> all;
    for (auto& ns : perThread) all.insert(all.end(), ns.begin(), ns.end());
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double ns : all) sum += ns;
    line("kqclient_submit threads=" + std::to_string(threads) + " key=" + (sizes.key ? "1" : "0") +
         " calls=" + std::to_string(all.size()) +
         " mean_ns=" + fixed(sum / static_cast<double>(all.size()), 0) + " p50_ns=" + fixed(percentile(all, 0.5), 0) +
         " p99_ns=" + fixed(percentile(all, 0.99), 0) + " submits_per_s=" +
         fixed(static_cast<double>(all.size()) * 1e9 / wallNs, 0));
}

}  // namespace

void inChild(const std::function<void()>& body) {
    test::ProcessOptions run;
    run.output = test::Output::Inherited;  // its figures go where the parent's do
    test::Child child(
        [&body] {
            try {
                body();
            } catch (const std::exception& failure) {
                line(std::string("FAIL ") + failure.what());
                return 1;
            }
            return 0;
        },
        run);
    const auto result = child.wait(std::chrono::seconds(600));
    if (result.status != 0) throw Failure("the figure's child process failed");
}

void clientLoad(const ClientSizes& sizes) {
    for (const int n : sizes.connections)
        for (const bool reports : {false, true}) inChild([&] { loadRun(sizes, n, reports); });
}

void clientSubmitCost(const ClientSizes& sizes) {
    for (const int threads : {1, 8}) inChild([&] { submitRun(sizes, threads); });
}

// Against the in-process gateway, which stamps each PDU as it reads it.
void clientLatency(const ClientSizes& sizes) {
    inChild([&] {
        const Latencies measured = measureLatencies(sizes.latencySamples);
        if (measured.submitToWireUs.empty() || measured.reportToCallbackUs.empty()) throw Failure("no samples");
        const auto ms = [](std::vector<double> us) {
            for (double& value : us) value /= 1000;
            return us;
        };
        line("kqclient_latency samples=" + std::to_string(measured.submitToWireUs.size()) +
             quantiles("submit_to_wire_ms", ms(measured.submitToWireUs), 3) +
             quantiles("report_to_callback_ms", ms(measured.reportToCallbackUs), 3));
    });
}

// kqSim drops each session after its first acceptance; the client submits
// one SMS per session and the time runs from DOWN to UP again.
void clientReconnect(const ClientSizes& sizes) {
    inChild([&] {
        SimProcess sim(sizes.simBinary, sizes.password, {"--report-delay-ms", "-1", "--drop-after", "1"});
        Events events;
        kqc_options options = optionsFor(sim.port(), sizes);
        options.reconnect_min_ms = 1;  // the smallest back-off there is
        options.callback = &Events::callback;
        options.context = &events;
        OpenClient client(options);
        std::vector<double> ms;
        for (int i = 0; i < sizes.drops; ++i) {
            if (!events.waitFor([&] { return events.ups >= i + 1; }, 10s)) throw Failure("not up again");
            if (kqc_submit(client.client, &LoadSms, nullptr) != KQC_OK) throw Failure("kqc_submit failed");
            if (!events.waitFor([&] { return events.ups >= i + 2; }, 10s)) throw Failure("not up after a drop");
            std::lock_guard guard(events.lock);
            ms.push_back(millis(events.upAt.back() - events.downAt.back()));
        }
        line("kqclient_reconnect drops=" + std::to_string(ms.size()) + " reconnect_min_ms=1" +
             quantiles("down_to_up_ms", ms, 2) + " max_ms=" + fixed(*std::max_element(ms.begin(), ms.end()), 2));
    });
}

// The loop thread's voluntary context switches while nothing happens but
// the keep-alives: two and a half rounds of them, with the handshake and
// reply time-outs inside a round, so that a wake-up left over from a
// cancelled time-out would show between two rounds.
void clientIdle(const ClientSizes& sizes) {
    inChild([&] {
        SimProcess sim(sizes.simBinary, sizes.password, {"--report-delay-ms", "-1"});
        LoadCounters counters;
        const int period = sizes.idleSeconds * 1000 * 2 / 5;
        const int connections = sizes.idleConnections * sizes.clients;
        kqc_options options = optionsFor(sim.port(), sizes);
        options.connections = sizes.idleConnections;
        options.keepalive_ms = period;
        options.reply_timeout_ms = period / 2;
        options.handshake_timeout_ms = period * 3 / 4;
        options.callback = &LoadCounters::callback;
        options.context = &counters;
        const std::set<long> before = taskIds();
        SharedLoop shared(sizes.loopThreads);
        options.loop = shared.loop;
        OpenClients open;
        for (int c = 0; c < sizes.clients; ++c) open.list.push_back(std::make_unique<OpenClient>(options));
        if (!waitUntil([&] { return counters.ups.load() >= connections; }, 60s))
            throw Failure("not every connection came up");
        const std::vector<long> loops = newThreads(before);
        // A round of keep-alives runs from the first connection's UP plus a
        // period to the last one's plus a period, each connection's on its
        // own timer; its replies follow at once.
        const auto firstUp = at(counters.firstUpAt);
        const double spreadMs = millis(at(counters.lastUpAt) - firstUp);
        std::this_thread::sleep_for(std::chrono::milliseconds(period / 5));  // the logins' acknowledgements are out
        const auto switches = [&] {
            long sum = 0;
            for (long tid : loops) sum += statusValue("/proc/self/task/" + std::to_string(tid) + "/status",
                                                      "voluntary_ctxt_switches");
            return sum;
        };
        const auto cpu = [&] {
            double sum = 0;
            for (long tid : loops) sum += threadCpuSeconds(tid);
            return sum;
        };
        const long first = switches();
        const double cpuBefore = cpu();
        const auto start = Clock::now();
        // Looked at every 20 ms, to say when (from the first UP) any wake-up
        // came and whether it was part of a keep-alive round.
        std::string when;
        int between = 0;
        for (long seen = first; Clock::now() - start < std::chrono::seconds(sizes.idleSeconds);) {
            std::this_thread::sleep_for(20ms);
            const long now = switches();
            if (now != seen) {
                const double atS = seconds(Clock::now() - firstUp);
                const double intoRound = std::fmod(atS * 1000, period);
                if (intoRound > spreadMs + 250 && intoRound < period - 50) ++between;
                when += (when.empty() ? "" : ",") + fixed(atS, 2);
            }
            seen = now;
        }
        const double elapsed = seconds(Clock::now() - start);
        const long wakeUps = switches() - first;
        line("kqclient_idle connections=" + std::to_string(sizes.idleConnections) + threadsLabel(sizes) +
             " loop_thread_count=" + std::to_string(loops.size()) + " keepalive_ms=" + std::to_string(period) +
             " up_spread_ms=" + fixed(spreadMs, 0) + " seconds=" + fixed(elapsed, 1) +
             " loop_wakeups=" + std::to_string(wakeUps) + " wakeups_per_s=" +
             fixed(static_cast<double>(wakeUps) / elapsed, 2) + " wakeups_between_rounds=" + std::to_string(between) +
             " wakeups_at_s=" + (when.empty() ? "none" : when) + " loop_cpu_ms=" + fixed((cpu() - cpuBefore) * 1e3, 3));
    });
}

// max_rate against what the gateway sees: accepted SMS/s over a run of three
// seconds' worth, and the most acceptances in any one second.
void clientRate(const ClientSizes& sizes) {
    struct Row {
        double rate;
        int connections;
    };
    for (const Row row : {Row{1, 2}, Row{7, 2}, Row{7, 10}, Row{40, 2}, Row{40, 10}, Row{150, 10}}) {
        inChild([&] {
            SimProcess sim(sizes.simBinary, sizes.password, {"--report-delay-ms", "-1"});
            struct Accepted {
                std::mutex lock;
                std::vector<Clock::time_point> at;
                std::atomic<int> ups{0};
                static void callback(const kqc_event* e, void* context) {
                    auto& self = *static_cast<Accepted*>(context);
                    if (e->type == KQC_EVENT_STATE && e->state == KQC_UP) ++self.ups;
                    if (e->type != KQC_EVENT_OUTCOME || e->outcome != KQC_ACCEPTED) return;
                    std::lock_guard guard(self.lock);
                    self.at.push_back(Clock::now());
                }
            } accepted;
            kqc_options options = optionsFor(sim.port(), sizes);
            options.connections = row.connections;
            options.max_rate = row.rate;
            options.callback = &Accepted::callback;
            options.context = &accepted;
            OpenClient client(options);
            if (!waitUntil([&] { return accepted.ups.load() >= row.connections; }, 30s))
                throw Failure("not every connection came up");
            const int n = std::max(5, static_cast<int>(row.rate * 3));
            std::vector<kqc_sms> batch(static_cast<std::size_t>(n), LoadSms);
            std::size_t queued = 0;
            if (kqc_submit_many(client.client, batch.data(), batch.size(), nullptr, &queued) != KQC_OK)
                throw Failure("kqc_submit_many failed");
            const auto limit = std::chrono::seconds(static_cast<int>(n / row.rate) + 10);
            if (!waitUntil(
                    [&] {
                        std::lock_guard guard(accepted.lock);
                        return accepted.at.size() >= static_cast<std::size_t>(n);
                    },
                    limit))
                throw Failure("not every message accepted");
            std::lock_guard guard(accepted.lock);
            const auto& at = accepted.at;
            std::size_t most = 0;
            for (std::size_t first = 0, last = 0; first < at.size(); ++first) {
                while (last < at.size() && at[last] - at[first] < 1s) ++last;
                most = std::max(most, last - first);
            }
            const double measured = (n - 1) / std::chrono::duration<double>(at.back() - at.front()).count();
            line("kqclient_rate max_rate=" + fixed(row.rate, 0) + " connections=" + std::to_string(row.connections) +
                 " messages=" + std::to_string(n) + " accepted_per_s=" + fixed(measured, 2) +
                 " most_in_one_second=" + std::to_string(most));
        });
    }
}

namespace {

// Outcomes of a throttled run: when each message was accepted, and how
// often the gateway said "try later".
struct ThrottleCounters {
    std::mutex lock;
    std::atomic<int> ups{0};
    std::vector<Clock::time_point> acceptedAt;  // of the messages that are not `deferredId`
    std::string deferredId;
    long long deferrals = 0, deferralsOfDeferredId = 0, other = 0;

    static void callback(const kqc_event* e, void* context) {
        auto& self = *static_cast<ThrottleCounters*>(context);
        if (e->type == KQC_EVENT_STATE && e->state == KQC_UP) ++self.ups;
        if (e->type != KQC_EVENT_OUTCOME) return;
        const auto now = Clock::now();
        std::lock_guard guard(self.lock);
        const bool ofDeferred = self.deferredId == e->message_id;
        if (e->outcome == KQC_ACCEPTED && !ofDeferred) self.acceptedAt.push_back(now);
        else if (e->outcome == KQC_DEFERRED) ++(ofDeferred ? self.deferralsOfDeferredId : self.deferrals);
        else if (e->outcome != KQC_UNSENT) ++self.other;
    }
};

constexpr int ThrottleConnections = 2;
constexpr char DeferredPrefix[] = "0077";
const kqc_sms DeferredSms{"0077000", "a typical short text message of some forty bytes", nullptr, nullptr, nullptr};

// One batch against kqSim limiting the account to sizes.accountRate SMS/s:
// with `maxRate` 0 the client knows no limit and learns it from the
// throttle answers; with `deferredFirst` the batch's first message goes to
// a recipient kqSim defers every time.
void throttleRun(const ClientSizes& sizes, double maxRate, bool deferredFirst) {
    SimProcess sim(sizes.simBinary, sizes.password,
                   {"--report-delay-ms", "-1", "--max-rate", std::to_string(sizes.accountRate), "--defer-prefix",
                    DeferredPrefix});
    ThrottleCounters counters;
    kqc_options options = optionsFor(sim.port(), sizes);
    options.connections = ThrottleConnections;
    options.max_rate = maxRate;
    options.retry_codes = "88";
    options.max_queued = static_cast<std::size_t>(sizes.throttleMessages) + 1;
    options.close_drain_ms = 0;
    options.callback = &ThrottleCounters::callback;
    options.context = &counters;
    OpenClient client(options);
    if (!waitUntil([&] { return counters.ups.load() >= ThrottleConnections; }, 30s))
        throw Failure("not every connection came up");
    std::this_thread::sleep_for(200ms);  // the logins' acknowledgements are out

    std::vector<kqc_sms> batch(static_cast<std::size_t>(sizes.throttleMessages), LoadSms);
    if (deferredFirst) batch.front() = DeferredSms;
    const auto ids = std::make_unique<char[][9]>(batch.size());
    const int rest = sizes.throttleMessages - (deferredFirst ? 1 : 0);
    const auto start = Clock::now();
    {
        // The deferred id is known before its first outcome can come.
        std::lock_guard guard(counters.lock);
        std::size_t queued = 0;
        if (kqc_submit_many(client.client, batch.data(), batch.size(), ids.get(), &queued) != KQC_OK)
            throw Failure("kqc_submit_many failed");
        if (deferredFirst) counters.deferredId = ids[0];
    }
    // The rate the client allows itself, looked at every 50 ms: a fall from
    // no limit, or to less than three quarters of the last look, is a halving.
    double lowest = 0, last = 0;
    bool looked = false;
    std::string halvedAt;
    int halvings = 0;
    const auto floorSeconds = static_cast<double>(sizes.throttleMessages) / sizes.accountRate;
    const auto limit = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(floorSeconds * 4)) + 30s;
    for (;;) {
        {
            std::lock_guard guard(counters.lock);
            if (static_cast<int>(counters.acceptedAt.size()) + counters.other >= rest) break;
        }
        if (Clock::now() > limit) throw Failure("not every message accepted in time");
        kqc_stats stats{};
        kqc_stats_get(client.client, &stats);
        if (stats.rate > 0 && (lowest == 0 || stats.rate < lowest)) lowest = stats.rate;
        if (looked && stats.rate > 0 && (last == 0 || stats.rate < 0.75 * last)) {
            ++halvings;
            halvedAt += (halvedAt.empty() ? "" : ",") + fixed(seconds(Clock::now() - start), 1);
        }
        last = stats.rate;
        looked = true;
        std::this_thread::sleep_for(50ms);
    }
    std::lock_guard guard(counters.lock);
    if (counters.other != 0) throw Failure(std::to_string(counters.other) + " messages ended otherwise");
    const double took = seconds(counters.acceptedAt.back() - start);
    const double restRate = rest / took;
    line("kqclient_throttle account_rate=" + std::to_string(sizes.accountRate) + " max_rate=" + fixed(maxRate, 0) +
         " connections=" + std::to_string(ThrottleConnections) + " messages=" + std::to_string(sizes.throttleMessages) +
         " deferred_recipient=" + (deferredFirst ? "1" : "0") + " batch_s=" + fixed(took, 2) + " floor_s=" +
         fixed(floorSeconds, 2) + " x_floor=" + fixed(took / floorSeconds, 3) + " rest_sms_per_s=" +
         fixed(restRate, 2) + " x_account_rate=" + fixed(restRate / sizes.accountRate, 3) + " deferrals=" +
         std::to_string(counters.deferrals) + " deferrals_of_deferred_recipient=" +
         std::to_string(counters.deferralsOfDeferredId) + " lowest_rate=" + fixed(lowest, 2) + " halvings=" +
         std::to_string(halvings) + " halved_at_s=" + (halvedAt.empty() ? "none" : halvedAt));
}

}  // namespace

void clientThrottle(const ClientSizes& sizes) {
    inChild([&] { throttleRun(sizes, 0, false); });
    inChild([&] { throttleRun(sizes, sizes.accountRate, false); });
    inChild([&] { throttleRun(sizes, 0, true); });
}

}  // namespace kq::bench
