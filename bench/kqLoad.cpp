// End-to-end load program. kqApi: the gateway simulator runs in this process
// and the real shared library is loaded beside the executable and driven only
// through CreateSmsConnection. kqClient, and kqApi for comparison with it:
// kqSim runs as another process, so the CPU, threads and memory counted are
// the client's. Prints one line per figure; nothing is asserted here.
//
//   kqLoad [--only NAME,...] [--quick] [--drain-messages N]
//          [--connections N,...] [--messages N] [--clients K] [--loop-threads N]
//          [--idle-connections N] [--tls-certs DIR] [--key]
//          [--throttle-messages N] [--account-rate N] [--help]
//
// Everything runs on loopback and stops by itself (an alarm ends a run that
// hangs).
#include "client_load.h"
#include "engine.h"
#include "kqApi.h"
#include "load_common.h"
#include "protocol.h"
#include "sim_process.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sim = kq::sim;
using namespace kq::bench;
using namespace std::chrono_literals;

constexpr char Host[] = "127.0.0.1";
constexpr char User[] = "admin";

// ---- Sizes ----------------------------------------------------------------

struct Sizes {
    int handshakes = 50;
    int drainMessages = 1000;
    int sendCalls = 100000;
    int ackReports = 200;
    int pickupMessages = 100;
    int idleSeconds = 10;
    int connections = 100;
    int stallMessages = 2000;
    int stallMs = 5000;
};

// Overwrites the sizes one by one, so a field added to Sizes but not here would keep its full-run
// value under --quick.
Sizes quickSizes() {
    Sizes s;
    s.handshakes = 10;
    s.drainMessages = 200;
    s.sendCalls = 10000;
    s.ackReports = 40;
    s.pickupMessages = 20;
    s.idleSeconds = 2;
    s.connections = 10;
    s.stallMessages = 300;
    s.stallMs = 1500;
    return s;
}

// ---- Small helpers ---------------------------------------------------------

std::string spread(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    // Checked before front and back are used, which are undefined on an empty vector. The samples
    // are sorted by now, as the minimum and maximum read from the two ends require.
    if (ms.empty()) return "no samples";
    return "p50=" + fixed(percentile(ms, 0.50), 3) + " ms p99=" + fixed(percentile(ms, 0.99), 3) +
           " ms min=" + fixed(ms.front(), 3) + " ms max=" + fixed(ms.back(), 3) + " ms";
}

std::string randomPassword() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::string password;
    // sizeof counts the terminating zero, so subtracting 1 leaves the 62 letters and digits to
    // choose from.
    for (int i = 0; i < 20; ++i) password += letters[device() % (sizeof letters - 1)];
    return password;
}

// One generator for the whole process, seeded on the first call, so successive gaps differ instead
// of restarting the same series.
std::mt19937& spacingEngine() {
    static std::mt19937 engine(std::random_device{}());
    return engine;
}

// A pause of 20-50 ms between samples, so each one meets an idle queue.
void spaceSamples() {
    // A varying gap spreads the samples over the phases of a loop with a fixed period; an even gap
    // could meet such a loop at the same point each time.
    std::uniform_int_distribution<int> gap(20, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(spacingEngine())));
}

// A PDU that carries a status code is an answer, even when its action matches. Leaving those out
// keeps a count of requests from including the replies to them.
bool isRequest(const sim::Pdu& pdu, const std::string& action) {
    const auto found = pdu.fields.find("action");
    return found != pdu.fields.end() && found->second == action &&
           pdu.fields.count("acceptreport.statuscode") == 0;
}

// A missing key and an empty value look the same to the caller: both give an empty string.
std::string field(const sim::Pdu& pdu, const std::string& key) {
    const auto found = pdu.fields.find(key);
    return found == pdu.fields.end() ? std::string() : found->second;
}

// ---- /proc -----------------------------------------------------------------

struct ThreadUsage {
    // Both figures are totals for the thread's life so far, so a caller takes two readings and
    // subtracts.
    double cpuNs = 0;
    long switches = 0;
};

// CPU time of one thread in ns (schedstat when the kernel has it, else the
// tick counts of stat) and its context switches, i.e. how often it slept.
ThreadUsage threadUsage(long tid) {
    ThreadUsage usage;
    const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
    std::ifstream schedstat(dir + "schedstat");
    double runNs = -1;
    // The first number in schedstat is the time spent running, in ns. If the file is missing or
    // empty the extraction fails and the tick counts below are used.
    if (schedstat >> runNs) {
        usage.cpuNs = runNs;
    } else {
        std::ifstream stat(dir + "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The thread's name stands in parentheses and may itself hold blanks or parentheses, so
        // splitting starts after the last one. That puts the 3rd field at index 0 and the 14th and
        // 15th at 11 and 12.
        std::istringstream rest(all.substr(all.rfind(')') + 2));
        std::vector<std::string> fields;
        for (std::string f; rest >> f;) fields.push_back(f);
        // utime and stime are the 14th and 15th fields; state is the 3rd.
        if (fields.size() > 12)
            usage.cpuNs = (std::stod(fields[11]) + std::stod(fields[12])) * 1e9 /
                          static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    usage.switches = statusValue(dir + "status", "voluntary_ctxt_switches") +
                     statusValue(dir + "status", "nonvoluntary_ctxt_switches");
    return usage;
}

// Covers all threads of the process, so where the simulator runs in this process its CPU time is
// included.
double processCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// ---- The library -----------------------------------------------------------

// A file in the executable's own folder.
std::string besideSelf(const std::string& name) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw Failure("cannot find the executable's folder");
    // readlink writes no terminating zero, so the string is built from the length it returned.
    const std::string path(self, static_cast<std::size_t>(n));
    // Cuts after the last slash, which stays: from /a/b/kqLoad the folder part is /a/b/.
    return path.substr(0, path.rfind('/') + 1) + name;
}

class Library {
public:
    Library() {
        const std::string path = besideSelf("libkqApi.so");
        // RTLD_NOW resolves the library's functions while loading, so a missing one fails here and
        // not in the middle of a figure. RTLD_LOCAL keeps its symbols from serving later loads,
        // leaving dlsym on this handle as the way in.
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw Failure("cannot load " + path + ": " + ::dlerror());
        factory = reinterpret_cast<CreateSmsConnectionFn>(::dlsym(handle, "CreateSmsConnection"));
        if (!factory) throw Failure(path + " has no CreateSmsConnection");
    }
    // Never unloaded: connections live until the process ends.

    kqApi* create() const {
        // Turns a null from the factory into a Failure, so the figures can use the pointer without
        // a check of their own.
        kqApi* connection = factory();
        if (!connection) throw Failure("CreateSmsConnection returned no connection");
        return connection;
    }

private:
    void* handle = nullptr;
    CreateSmsConnectionFn factory = nullptr;
};

// The connections of one figure, closed together (never deleted) before their
// gateway stops: a gateway that goes away first would end this process.
class Connections {
public:
    Connections() = default;
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    // Closing from the destructor also covers a figure that throws. It comes before the gateway's
    // end only if the Connections object is declared after the gateway, since locals are destroyed
    // in reverse order; each figure has to keep that order.
    ~Connections() { closeAll(); }

    kqApi* add(kqApi* connection) {
        open.push_back(connection);
        return connection;
    }
    std::size_t size() const { return open.size(); }

    // In parallel: each close waits for its own worker.
    void closeAll() {
        // One thread per connection makes the wait about as long as the slowest close, not the sum
        // of them all.
        std::vector<std::thread> closers;
        for (kqApi* connection : open) closers.emplace_back([connection] { connection->close(); });
        for (auto& closer : closers) closer.join();
        // After an explicit closeAll the destructor finds nothing left, so no connection is closed
        // a second time.
        open.clear();
    }

private:
    std::vector<kqApi*> open;
};

// The library is loaded while this is constructed, and a failure to do so throws out of the
// constructor. Figures get the object as const, so none can change the sizes the next one will
// use.
struct Context {
    Library library;
    std::string password = randomPassword();
    Sizes sizes;
    ClientSizes client;
};

sim::Options gatewayOptions(const Context& context) {
    sim::Options options;
    options.host = Host;
    options.user = User;
    options.password = context.password;
    // No automatic delivery reports: each figure sends what it measures.
    options.reportDelayMs = -1;
    return options;
}

class Gateway {
public:
    // Construction succeeds only with a started simulator, so a figure can ask for engine.port()
    // straight away.
    explicit Gateway(sim::Options options) : engine(std::move(options)) {
        if (!engine.start()) throw Failure("simulator: " + engine.lastError());
    }
    sim::Engine engine;
};

// The connection is registered before connect is tried, so when connect or login throws it is
// still closed with the others.
kqApi* connectAndLogin(const Context& context, std::uint16_t port, Connections& connections) {
    kqApi* connection = connections.add(context.library.create());
    if (connection->connect(Host, port) != 0) throw Failure("connect failed");
    if (!connection->login(User, context.password)) throw Failure("login refused");
    return connection;
}

// The client's login can return before the caller has looked at the simulator's side, so this
// waits up to 5 s for the session. Index 0 is the one connection of most figures that use it.
std::shared_ptr<sim::Session> sessionOf(const Gateway& gateway, std::size_t index) {
    auto session = gateway.engine.waitForSession(index, 5s);
    if (!session) throw Failure("the simulator saw no client");
    return session;
}

// Returns the id the library gave the message; idlePickup and stalledGateway look for it in the
// messageid field of what the gateway received.
std::string sendOne(kqApi* connection, const std::string& text) {
    return connection->sendMessage("0011111", text, "", "SMS:TEXT", "");
}

// ---- Figures ---------------------------------------------------------------

void queueDrain(const Context& context) {
    const int n = context.sizes.drainMessages;
    Gateway gateway(gatewayOptions(context));
    Connections connections;
    kqApi* connection = connectAndLogin(context, gateway.engine.port(), connections);
    auto session = sessionOf(gateway, 0);

    const auto start = Clock::now();
    // Everything is queued before the first wait, so the library's pacing and not this loop sets
    // the speed of arrival.
    for (int i = 0; i < n; ++i) sendOne(connection, "drain " + std::to_string(i));
    // Three times the 10 ms pacing per message plus 10 s: 1000 messages get 40 s.
    const auto deadline = std::chrono::milliseconds(n * 10 * 3 + 10000);
    if (!session->waitForAction("sendmessage", static_cast<std::size_t>(n), deadline))
        throw Failure("only " + std::to_string(session->countAction("sendmessage")) + " of " +
                      std::to_string(n) + " arrived");

    // Uses the time stamped on each PDU, so a delay in waking this thread does not distort the
    // gaps.
    std::vector<Clock::time_point> arrivals;
    for (const auto& pdu : session->received())
        if (isRequest(pdu, "sendmessage")) arrivals.push_back(pdu.time);
    // Starts beyond any gap to be expected, so the first one measured replaces it.
    double minGap = 1e9, maxGap = 0;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        const double gap = millis(arrivals[i] - arrivals[i - 1]);
        minGap = std::min(minGap, gap);
        maxGap = std::max(maxGap, gap);
    }
    const double took = seconds(arrivals.back() - start);
    // n messages have n - 1 gaps between them: 1000 give 9.99 s. A single message would make the
    // floor 0 and the ratio a division by zero, which is why main takes only counts above 1.
    const double floor = (n - 1) * 0.010;
    line("queue drain: N=" + std::to_string(n) + " time=" + fixed(took, 2) + " s floor=" + fixed(floor, 2) +
         " s ratio=" + fixed(took / floor, 3) + " min-gap=" + fixed(minGap, 2) + " ms mean-gap=" +
         fixed(millis(arrivals.back() - arrivals.front()) / static_cast<double>(arrivals.size() - 1), 2) +
         " ms max-gap=" + fixed(maxGap, 2) + " ms first=" + fixed(millis(arrivals.front() - start), 2) +
         " ms");
    // The acknowledgements of the acceptances are still queued; close gives
    // up on them after its bound and says how many were left.
}

// connect and login (version and login exchange) on fresh connections.
void handshake(const Context& context) {
    Gateway gateway(gatewayOptions(context));
    Connections connections;
    std::vector<double> ms;
    for (int i = 0; i < context.sizes.handshakes; ++i) {
        // The time includes creating the connection object, as connectAndLogin does that too.
        // Earlier connections stay open until the figure ends, so later logins are made beside
        // them.
        const auto start = Clock::now();
        connectAndLogin(context, gateway.engine.port(), connections);
        ms.push_back(millis(Clock::now() - start));
    }
    line("handshake: logins=" + std::to_string(ms.size()) + " connect+login " + spread(ms));
}

// Times every call; `label` says on which connection.
void measureSendCost(kqApi* connection, int calls, const std::string& label) {
    // These calls are not counted; they let the allocator and caches settle before the timing
    // starts.
    for (int i = 0; i < 1000; ++i) sendOne(connection, "warm-up");
    std::vector<double> ns;
    // Reserved up front so that the vector does not grow, and copy its contents, inside the
    // measured loop.
    ns.reserve(static_cast<std::size_t>(calls));
    const std::string text = "a typical short text message of some forty bytes";
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        const auto before = Clock::now();
        const std::string id = sendOne(connection, text);
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - before).count());
        // Guards the figure: a call that returned something other than an 8-character id would be
        // timing a refusal. The check comes after the clock has been read, so it is not in the
        // sample.
        if (id.size() != 8) throw Failure("sendMessage returned \"" + id + "\"");
    }
    // The mean is taken over the whole loop, with its clock reads and bookkeeping, while the
    // percentiles cover the single calls. The mean can therefore lie somewhat above what the
    // percentiles suggest.
    const double total = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::sort(ns.begin(), ns.end());
    line("sendMessage cost (" + label + "): calls=" + std::to_string(calls) + " mean=" +
         fixed(total / calls, 0) + " ns p50=" + fixed(percentile(ns, 0.5), 0) + " ns p99=" +
         fixed(percentile(ns, 0.99), 0) + " ns max=" + fixed(ns.back() / 1000.0, 1) + " us");
}

void sendCost(const Context& context) {
    {
        // The inner scope ends the first connection and its gateway before the second measurement,
        // so neither takes CPU from it.
        Gateway gateway(gatewayOptions(context));
        Connections connections;
        kqApi* connection = connectAndLogin(context, gateway.engine.port(), connections);
        measureSendCost(connection, context.sizes.sendCalls, "logged in");
    }
    // Before login the queue only grows; nothing is sent.
    Connections connections;
    measureSendCost(connections.add(context.library.create()), context.sizes.sendCalls, "before login");
}

void ackLatency(const Context& context) {
    const int n = context.sizes.ackReports;
    Gateway gateway(gatewayOptions(context));
    Connections connections;
    connectAndLogin(context, gateway.engine.port(), connections);
    auto session = sessionOf(gateway, 0);
    // The reports name newly made ids that belong to no message sent here; the figure needs only
    // their acknowledgement.
    kq::protocol::IdGenerator ids;

    std::vector<std::string> transactions;
    for (int i = 0; i < n; ++i) {
        transactions.push_back(session->sendDeliveryReport(ids.generateMessageId()));
        // The count is cumulative, so i + 1 means this report too has been acknowledged. Only one
        // is outstanding at a time, and no sample waits behind another.
        if (!session->waitForAcknowledgements(static_cast<std::size_t>(i) + 1, 5s))
            throw Failure("report " + std::to_string(i + 1) + " was not acknowledged within 5 s");
        spaceSamples();
    }
    // Both times of each pair come from the simulator's record, so the wake-up of this thread
    // plays no part. Keying by transaction id ties each acknowledgement to its own report.
    std::map<std::string, double> latency;
    for (const auto& awaited : session->awaitedAcks())
        if (awaited.acknowledged) latency[awaited.transactionId] = millis(awaited.acknowledgedAt - awaited.sentAt);
    std::vector<double> ms;
    for (const auto& id : transactions)
        if (latency.count(id)) ms.push_back(latency[id]);
    line("ack latency: reports=" + std::to_string(n) + " acknowledged=" + std::to_string(ms.size()) + " " +
         spread(ms));
}

void idlePickup(const Context& context) {
    const int n = context.sizes.pickupMessages;
    Gateway gateway(gatewayOptions(context));
    Connections connections;
    kqApi* connection = connectAndLogin(context, gateway.engine.port(), connections);
    auto session = sessionOf(gateway, 0);

    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        // Taken before the call, so the cost of sendMessage itself is part of the sample.
        const auto before = Clock::now();
        const std::string id = sendOne(connection, "pickup " + std::to_string(i));
        // Matches by id, since messages of earlier samples are still in the list.
        const auto carries = [&](const sim::Pdu& pdu) {
            return isRequest(pdu, "sendmessage") && field(pdu, "messageid") == id;
        };
        if (!session->waitFor([&](const std::vector<sim::Pdu>& pdus) {
                // Searches from the end, where the newest PDU stands, so the search does not
                // lengthen as the list grows.
                return std::any_of(pdus.rbegin(), pdus.rend(), carries);
            }, 5s))
            throw Failure("message " + std::to_string(i + 1) + " did not arrive within 5 s");
        const auto pdus = session->received();
        // waitFor has just seen this PDU, so the search finds it. Its own time stamp is used, not
        // the moment the wait returned.
        ms.push_back(millis(std::find_if(pdus.rbegin(), pdus.rend(), carries)->time - before));
        // The acceptance's acknowledgement goes out too before the next sample.
        if (!session->waitForAcknowledgements(static_cast<std::size_t>(i) + 1, 5s))
            throw Failure("acceptance " + std::to_string(i + 1) + " was not acknowledged");
        spaceSamples();
    }
    line("queued on idle connection: messages=" + std::to_string(n) + " sendMessage to gateway " + spread(ms));
}

void idleCost(const Context& context) {
    const int secs = context.sizes.idleSeconds;
    Gateway gateway(gatewayOptions(context));
    Connections connections;
    kqApi* connection = connections.add(context.library.create());
    if (connection->connect(Host, gateway.engine.port()) != 0) throw Failure("connect failed");
    // The simulator serves it on its loop threads, already running, so the
    // threads that appear at login are the library's.
    sessionOf(gateway, 0);
    // The set of threads before login; those not in it afterwards are taken to be the library's.
    const auto beforeLogin = taskIds();
    if (!connection->login(User, context.password)) throw Failure("login refused");
    std::vector<long> libraryThreads;
    for (long tid : taskIds())
        if (!beforeLogin.count(tid)) libraryThreads.push_back(tid);
    std::this_thread::sleep_for(200ms);  // let the login's traffic settle

    // Read in the order of libraryThreads, as the second reading below pairs the two vectors by
    // index.
    std::vector<ThreadUsage> first;
    for (long tid : libraryThreads) first.push_back(threadUsage(tid));
    const double processFirst = processCpuNs();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    const double elapsedNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    const double processNs = processCpuNs() - processFirst;
    double libraryNs = 0;
    long switches = 0;
    for (std::size_t i = 0; i < libraryThreads.size(); ++i) {
        const ThreadUsage now = threadUsage(libraryThreads[i]);
        // Only the difference counts, so the CPU time spent on the login stays out of the idle
        // figure.
        libraryNs += now.cpuNs - first[i].cpuNs;
        switches += now.switches - first[i].switches;
    }
    // Context switches of both kinds stand for wake-ups here. As an example of the percentage, 2
    // ms of CPU over 10 s is 0.02% of one core.
    line("idle cost: " + fixed(elapsedNs / 1e9, 1) + " s, library threads=" + std::to_string(libraryThreads.size()) +
         " cpu=" + fixed(libraryNs / 1e6, 3) + " ms (" + fixed(100.0 * libraryNs / elapsedNs, 4) +
         "% of one core) wake-ups=" + fixed(static_cast<double>(switches) * 1e9 / elapsedNs, 1) +
         "/s; whole process cpu=" + fixed(processNs / 1e6, 3) + " ms (" +
         fixed(100.0 * processNs / elapsedNs, 4) + "%)");
}

// The gateway runs in a child process here, so the figures are the library's
// alone: the parent holds only the connections.
void memoryPerConnection(const Context& context) {
    const int n = context.sizes.connections;
    const EngineProcess gateway(gatewayOptions(context));
    const std::uint16_t port = gateway.port();
    if (port == 0) throw Failure("the simulator did not start");

    // Declared after the gateway, so closed before it stops.
    Connections connections;
    const long rssBefore = residentKiB();
    const long threadsBefore = threadCount();
    const auto start = Clock::now();
    // The logins run one after another, so the time printed is their sum, not that of one login.
    for (int i = 0; i < n; ++i) connectAndLogin(context, port, connections);
    const double loginMs = millis(Clock::now() - start);
    std::this_thread::sleep_for(500ms);  // every worker has run a few passes
    // The growth of the whole process is divided by n below, so what is set up once for all
    // connections is spread over them: the more connections, the less it shows.
    const long rss = residentKiB() - rssBefore;
    const long threads = threadCount() - threadsBefore;
    line("memory: connections=" + std::to_string(n) + " logged in (" + fixed(loginMs, 0) +
         " ms) rss-delta=" + std::to_string(rss) + " KiB (" + fixed(static_cast<double>(rss) / n, 1) +
         " KiB per connection) threads-delta=" + std::to_string(threads) + " (" +
         fixed(static_cast<double>(threads) / n, 2) + " per connection; simulator in a child process)");
}

void stalledGateway(const Context& context) {
    const int n = context.sizes.stallMessages;
    sim::Options options = gatewayOptions(context);
    // A small window, so the stall backs the client's sends up quickly.
    options.receiveBufferBytes = 4096;
    Gateway gateway(options);
    Connections connections;
    kqApi* connection = connectAndLogin(context, gateway.engine.port(), connections);
    auto session = sessionOf(gateway, 0);

    // The pause begins before the first message is queued, so the backlog builds up from the
    // start.
    session->pauseReading(std::chrono::milliseconds(context.sizes.stallMs));
    const auto start = Clock::now();
    std::vector<std::string> queued;
    // Texts of 8 KB fill the socket buffers within the pause, so the
    // worker's send blocks until the gateway reads again.
    const std::string padding(8 * 1024, 'x');
    for (int i = 0; i < n; ++i) queued.push_back(sendOne(connection, "stall " + std::to_string(i) + " " + padding));
    // The pause, three times the pacing and 30 s to spare: 5000 + 2000 * 30 + 30000 gives 95 s.
    const auto deadline = std::chrono::milliseconds(context.sizes.stallMs + n * 10 * 3 + 30000);
    // A timeout is noted and not thrown here, so that the line with the counts is still printed
    // and shows what is missing.
    const bool all = session->waitForAction("sendmessage", static_cast<std::size_t>(n), deadline);

    std::vector<std::string> arrived;
    // Both start at `start`, so with no arrivals the two times print as 0 instead of something
    // meaningless.
    Clock::time_point first = start, last = start;
    for (const auto& pdu : session->received())
        if (isRequest(pdu, "sendmessage")) {
            if (arrived.empty()) first = pdu.time;
            arrived.push_back(field(pdu, "messageid"));
            last = pdu.time;
        }
    const std::set<std::string> distinct(arrived.begin(), arrived.end());
    const std::set<std::string> expected(queued.begin(), queued.end());
    std::size_t missing = 0;
    // Adds 1 for each queued id that never arrived, the comparison being worth 0 or 1.
    for (const auto& id : expected) missing += distinct.count(id) == 0;
    // If a, b and c were queued and a, b, b arrived, there are 2 distinct ids, 1 came twice and 1
    // is missing.
    const std::size_t twice = arrived.size() - distinct.size();
    // Comparing the whole lists already catches loss, repetition and a wrong order; the separate
    // counts say which of them it was.
    const bool inOrder = arrived == queued;
    // The last condition demands that the ids handed out were all different, since two messages
    // sharing one would make the sets unable to show a loss.
    const bool pass = all && inOrder && twice == 0 && missing == 0 && expected.size() == queued.size();
    line(std::string("stalled gateway: ") + (pass ? "PASS" : "FAIL") + " N=" + std::to_string(n) +
         " pause=" + fixed(context.sizes.stallMs / 1000.0, 1) + " s arrived=" + std::to_string(arrived.size()) +
         " distinct=" + std::to_string(distinct.size()) + " missing=" + std::to_string(missing) +
         " twice=" + std::to_string(twice) + " in-order=" + (inOrder ? "yes" : "no") + " time=" +
         fixed(seconds(last - start), 2) + " s pacing-floor=" + fixed((n - 1) * 0.010, 2) + " s first-arrival=" +
         fixed(seconds(first - start), 2) + " s");
    // Thrown only after the line is out; main adds a FAIL line and lets the exit status show it.
    if (!pass) throw Failure("messages lost, repeated or out of order");
}

// kqApi beside kqClient's load figure: the same SMS on 100 connections
// against kqSim in another process, all queued at once, then closed, which
// lets each connection drain its queue first.
void apiLoad(const Context& context) {
    constexpr int Connected = 100;
    // kqApi's close drains for 5 s at most; at 20 ms per SMS that is 250.
    const int perConnection = std::min(context.client.messages, 200);
    inChild([&] {
        // Automatic delivery reports are off, as in gatewayOptions, so the client has only the SMS
        // and their acceptances to deal with. Declared before the connections, so it outlives them
        // if something throws.
        SimProcess gateway(context.client.simBinary, context.password, {"--report-delay-ms", "-1"});
        Connections connections;
        const long rssBefore = residentKiB();
        std::vector<kqApi*> opened;
        for (int i = 0; i < Connected; ++i) opened.push_back(connectAndLogin(context, gateway.port(), connections));
        std::this_thread::sleep_for(300ms);
        // Read before any SMS is queued, so the memory per connection is that of a logged-in
        // connection with an empty queue.
        const long rssUp = residentKiB();
        const long threads = static_cast<long>(taskIds().size());
        // The CPU window opens after the logins and closes after closeAll, so it holds queueing,
        // sending and closing.
        const double cpuBefore = processCpuSeconds();
        const auto start = Clock::now();
        // Goes round the connections once per message, so their queues fill evenly and they drain
        // side by side.
        for (int m = 0; m < perConnection; ++m)
            for (kqApi* connection : opened) sendOne(connection, "a typical short text message of some forty bytes");
        // Each connection writes an SMS and the acknowledgement of its
        // acceptance 10 ms apart: the queue is empty after this.
        std::this_thread::sleep_for(std::chrono::milliseconds(perConnection * 20 + 500));
        // Closed here and not left to the destructor, because stop below would otherwise take
        // kqSim away from connections that are still open.
        connections.closeAll();
        const double cpu = processCpuSeconds() - cpuBefore;
        const double elapsed = seconds(Clock::now() - start);
        // kqSim's own count is read from its output once it has stopped. A count of 0 or less is a
        // failure, which also keeps the division below from being one by zero.
        const long long accepted = countAfter(gateway.stop().out, "SMS accepted ");
        if (accepted <= 0) throw Failure("kqSim accepted nothing");
        line("kqapi_load connections=" + std::to_string(Connected) + " messages=" +
             std::to_string(Connected * perConnection) + " accepted=" + std::to_string(accepted) +
             " cpu_us_per_msg=" + fixed(cpu * 1e6 / static_cast<double>(accepted), 2) + " threads=" +
             std::to_string(threads) + " rss_kib_per_conn=" +
             fixed(static_cast<double>(rssUp - rssBefore) / Connected, 1) + " run_s=" + fixed(elapsed, 2));
    });
}

// These wrappers give the kqClient measurements, which take ClientSizes, the signature that
// Figure::run needs.
void clientLoadFigure(const Context& context) { clientLoad(context.client); }
void clientSubmitFigure(const Context& context) { clientSubmitCost(context.client); }
void clientLatencyFigure(const Context& context) { clientLatency(context.client); }
void clientReconnectFigure(const Context& context) { clientReconnect(context.client); }
void clientIdleFigure(const Context& context) { clientIdle(context.client); }
void clientRateFigure(const Context& context) { clientRate(context.client); }
void clientThrottleFigure(const Context& context) { clientThrottle(context.client); }

// `name` is what --only compares with, and usage prints it beside `what`. A figure reports failure
// by throwing. The order of the table below is the order in which they run.
struct Figure {
    const char* name;
    const char* what;
    void (*run)(const Context&);
};

// Memory first: later figures leave freed heap and cached thread stacks that
// would hide part of what new connections cost.
const Figure figures[] = {
    {"client-load", "kqClient: accepted SMS/s against the pacing ceiling, CPU, threads, RSS", clientLoadFigure},
    {"api-load", "kqApi with 100 connections: CPU per SMS, threads, RSS (compare client-load)", apiLoad},
    {"client-submit", "kqClient: kqc_submit cost per call from one thread and from eight", clientSubmitFigure},
    {"client-latency", "kqClient: submit to wire, report to callback", clientLatencyFigure},
    {"client-reconnect", "kqClient: a dropped connection to UP again", clientReconnectFigure},
    {"client-idle", "kqClient: wake-ups of an idle client with 100 connections", clientIdleFigure},
    {"client-rate", "kqClient: max_rate against the SMS/s the gateway accepted, and its busiest second", clientRateFigure},
    {"client-throttle", "kqClient against an account kqSim limits: batch time, the rest's rate beside a deferred recipient", clientThrottleFigure},
    {"memory", "RSS and threads with many connections logged in at once", memoryPerConnection},
    {"handshake", "connect and login on a fresh connection", handshake},
    {"drain", "N messages queued at once: time to the gateway against the pacing floor", queueDrain},
    {"send", "sendMessage cost per call on the caller's thread", sendCost},
    {"latency", "delivery report to its acknowledgement", ackLatency},
    {"pickup", "a message queued on an idle connection to its arrival", idlePickup},
    {"idle", "CPU and wake-ups of an idle logged-in connection", idleCost},
    {"stall", "a gateway that stops reading while messages are queued", stalledGateway},
};

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: kqLoad [--only NAME,...] [--quick] [--drain-messages N]\n"
                 "              [--connections N,...] [--messages N] [--clients K] [--loop-threads N]\n"
                 "              [--idle-connections N] [--tls-certs DIR] [--key]\n"
                 "              [--throttle-messages N] [--account-rate N] [--help]\n"
                 "Prints each figure as lines of key=value pairs; nothing is asserted.\n"
                 "  --only NAME,...     these figures only (default: all, in the order below)\n"
                 "  --quick             smaller sizes: client-load with 1,10,100 connections and\n"
                 "                      50 SMS each, fewer calls and samples, 2 s idle runs\n"
                 "  --drain-messages N  SMS queued at once in the drain figure (1000; --quick 200)\n"
                 "  --connections N,... client-load runs with these connection counts (1,10,100,1000)\n"
                 "  --messages N        SMS per connection in each client-load run (200)\n"
                 "  --clients K         client-load and client-idle: K clients alike, each with\n"
                 "                      the connections given (1)\n"
                 "  --loop-threads N    the clients share one kqc_loop of N threads (default:\n"
                 "                      each client on a loop of its own)\n"
                 "  --idle-connections N connections of each client in client-idle (100)\n"
                 "  --tls-certs DIR     client-load over TLS: kqSim serves DIR/server.crt and\n"
                 "                      DIR/server.key, the client verifies it with DIR/ca.crt\n"
                 "                      (the test certificates are in build/tests/certs)\n"
                 "  --key               client-submit with an idempotency key of its own on every\n"
                 "                      submit (kqc_submit_ex), to set against the figure without\n"
                 "                      (key=1 in its lines)\n"
                 "  --throttle-messages N SMS in each client-throttle run (1000; --quick 200)\n"
                 "  --account-rate N    client-throttle: the SMS/s kqSim allows the account (20)\n"
                 "figures:\n");
    // The list comes from the table, so a figure added there appears in the help without a change
    // here.
    for (const auto& figure : figures) std::fprintf(to, "  %-16s %s\n", figure.name, figure.what);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    // Zero means the option was not given, so the size from the defaults or from --quick stays in
    // force.
    int drainMessages = 0;
    int messages = 0;
    int clients = 1, loopThreads = 0, idleConnections = 0;
    int throttleMessages = 0, accountRate = 0;
    std::vector<int> connectionCounts;
    std::string tlsCerts;
    bool key = false;
    // Left empty, it selects all figures. The order of the names given does not matter, since the
    // run follows the table.
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value but stands last fails its `i + 1 < argc` test and falls
        // through to the final branch, which prints the usage and returns 2.
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--only" && i + 1 < argc) {
            // Empty names between commas are skipped, so "drain,,idle" selects two figures.
            std::stringstream names(argv[++i]);
            for (std::string name; std::getline(names, name, ',');)
                if (!name.empty()) only.insert(name);
        } else if (arg == "--drain-messages" && i + 1 < argc) {
            drainMessages = std::atoi(argv[++i]);
        } else if (arg == "--messages" && i + 1 < argc) {
            messages = std::atoi(argv[++i]);
            // atoi gives 0 for text that is no number, so this one test refuses both such text and
            // counts below 1.
            if (messages < 1) {
                usage(stderr);
                return 2;
            }
        } else if (arg == "--key") {
            key = true;
        } else if ((arg == "--clients" || arg == "--loop-threads" || arg == "--idle-connections" ||
                    arg == "--throttle-messages" || arg == "--account-rate") &&
                   i + 1 < argc) {
            // Checked once for five options and then stored through the chain of conditions below.
            // That chain can be assigned to because all its branches are int variables.
            const int value = std::atoi(argv[++i]);
            if (value < 1) {
                usage(stderr);
                return 2;
            }
            (arg == "--clients"             ? clients
             : arg == "--loop-threads"      ? loopThreads
             : arg == "--idle-connections"  ? idleConnections
             : arg == "--throttle-messages" ? throttleMessages
                                            : accountRate) = value;
        } else if (arg == "--tls-certs" && i + 1 < argc) {
            tlsCerts = argv[++i];
        } else if (arg == "--connections" && i + 1 < argc) {
            std::stringstream counts(argv[++i]);
            for (std::string count; std::getline(counts, count, ',');) {
                // One bad entry refuses the whole list; an empty one counts as bad too, so "1,,10"
                // ends with the usage.
                const int n = std::atoi(count.c_str());
                if (n < 1) {
                    usage(stderr);
                    return 2;
                }
                connectionCounts.push_back(n);
            }
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    // Names are checked before anything is measured, so a misspelt one is reported at once and not
    // after the other figures have run.
    for (const auto& name : only)
        if (std::none_of(std::begin(figures), std::end(figures), [&](const Figure& f) { return name == f.name; })) {
            std::fprintf(stderr, "kqLoad: no figure named %s\n", name.c_str());
            usage(stderr);
            return 2;
        }
    // A run that hangs ends by itself.
    ::alarm(quick ? 300 : 900);

    // Built in a try block of its own so that a library that will not load ends with status 3,
    // apart from 2 for bad arguments and 1 for a failed figure.
    std::unique_ptr<Context> context;
    try {
        context = std::make_unique<Context>();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "kqLoad: %s\n", failure.what());
        return 3;
    }
    // The quick sizes go in first and single options after them, so an option wins: --quick
    // --messages 80 runs 80 SMS per connection on the quick connection counts.
    if (quick) context->sizes = quickSizes();
    // A count of 1 or less is passed over and the size already set is kept, because queueDrain
    // needs at least one gap between two messages.
    if (drainMessages > 1) context->sizes.drainMessages = drainMessages;
    ClientSizes& client = context->client;
    if (quick) {
        client.connections = {1, 10, 100};
        client.messages = 50;
        client.submitCalls = 20000;
        client.latencySamples = 50;
        client.drops = 5;
        client.idleSeconds = 2;
        client.throttleMessages = 200;
    }
    if (throttleMessages > 0) client.throttleMessages = throttleMessages;
    if (accountRate > 0) client.accountRate = accountRate;
    if (!connectionCounts.empty()) client.connections = connectionCounts;
    if (messages > 0) client.messages = messages;
    client.clients = clients;
    client.loopThreads = loopThreads;
    if (idleConnections > 0) client.idleConnections = idleConnections;
    client.simBinary = besideSelf("kqSim");
    // The kqClient figures and the in-process gateway thus use the same password, made anew for
    // each run.
    client.password = context->password;
    client.tlsCerts = tlsCerts;
    client.key = key;

    // A thousand connections need a descriptor each here and in kqSim,
    // which inherits the limit.
    const rlimit files = raiseFileLimit();
    line("open_files soft=" + std::to_string(files.rlim_cur) + " hard=" + std::to_string(files.rlim_max));

    int failed = 0;
    for (const auto& figure : figures) {
        if (!only.empty() && !only.count(figure.name)) continue;
        // A figure that throws is reported on its own line and the rest still run. The count of
        // failures only decides the exit status.
        try {
            figure.run(*context);
        } catch (const std::exception& failure) {
            line(std::string(figure.name) + ": FAIL " + failure.what());
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}
