// kqClient against a hostile or a slow gateway, through its public API only:
// its resident set during a flood of inbound SMS on one connection (and how
// many SMS it still got written meanwhile), the bytes each message costs it
// while it waits for its report and while it waits to be written, and the
// delay from the gateway's write of an acceptance or a report to the
// client's acknowledgement of it, with and without a store. Prints one line
// per figure; nothing is asserted.
//
//   kqHostileBench [--only NAME,...] [--flood-seconds N] [--flood-rate N] [--messages N]
//                  [--connections N] [--ack-messages N] [--ack-connections N]
//                  [--ack-rate N] [--report-delay-ms N] [--dir PATH] [--help]
//
// Each figure runs in a process of its own, so one's heap is not the next
// one's baseline, and the gateway (raw_gateway.h) in a child of that, so the
// resident set measured is the client's and the application's alone.
#include "kqClient.h"
#include "load_common.h"
#include "raw_gateway.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kq::bench::Clock;
using kq::bench::Failure;
using kq::bench::fixed;
using kq::bench::GatewayFigures;
using kq::bench::line;
using kq::bench::RawGateway;
using kq::bench::RawGatewaySettings;

// The raw gateway is given the same constant as the client, so logins keep working only while both
// sides take it from here.
constexpr char Password[] = "bench";
// At 74 plain characters this stays within the 160 of a single SMS, so one submitted message means
// one SMS to write and acknowledge.
constexpr char Text[] = "Your parcel 4711 arrives today between 10:00 and 12:00. Reply STOP to end.";
constexpr char Originator[] = "kqShop";
// Both the most messages handed over in one kqc_submit_many call and the number of different
// recipients; queuedMemory also uses one batch of it as its warm-up.
constexpr std::size_t SubmitBatch = 1000;
// Warm-up messages per connection before the baseline of the awaiting run,
// so buffers that grow with the first traffic are in it.
constexpr std::size_t WarmUpPerConnection = 4;
// A flood that drives the client beyond this is stopped early.
constexpr long FloodCeilingMiB = 4096;
// The acknowledgement runs keep about this many messages queued, fed in
// batches of this size.
constexpr std::size_t FeedQueued = 50;
// A batch is added only while fewer than FeedQueued messages are queued, so with 50 and 20 the
// outbox holds at most 49 + 20 = 69.
constexpr std::size_t FeedBatch = 20;
constexpr auto FeedPause = 2ms;
// Also the error of any time that ends in waitUntil: the condition may have come true up to about
// this long before it is noticed.
constexpr auto PollPeriod = 10ms;
// Turns KiB into MiB by division and into bytes by multiplication. Being a double, it keeps the
// fractions in both.
constexpr double KiB = 1024.0;

// The default of --only as well as the list parse checks names against. A new figure needs its
// name here and a branch of its own in main.
const std::set<std::string> FigureNames = {"flood", "memory", "acks"};

// The defaults are repeated as text in usage(), so a change to one belongs in both. parse()
// enforces the ranges the figures rely on, such as at least one flood second and one connection.
struct Settings {
    std::set<std::string> only = FigureNames;
    int floodSeconds = 10;
    // 0 is allowed and means that nothing is submitted during the flood.
    double floodRate = 20;
    std::size_t messages = 200000;
    int connections = 500;
    std::size_t ackMessages = 3000;
    int ackConnections = 4;
    double ackRate = 10;
    int reportDelayMs = 50;
    // Empty makes main create a temporary folder and remove it after the acks runs.
    std::string dir;
};

// What the callback saw, counted from the loop thread.
struct Tally {
    // Counts changes to KQC_UP and never goes down, so a connection that logs in twice counts
    // twice. The waits therefore compare with >=.
    std::atomic<int> ups{0};
    // Atomic because the figure's own thread polls these while the client's loop thread raises
    // them.
    std::atomic<std::uint64_t> inbound{0}, accepted{0}, rejected{0}, delivered{0};

    // The client gets this as a plain function pointer, with the Tally passed as its context. The
    // Tally must therefore outlive the client, which is why each figure declares it before calling
    // open().
    static void callback(const kqc_event* event, void* context) {
        auto& self = *static_cast<Tally*>(context);
        if (event->type == KQC_EVENT_STATE && event->state == KQC_UP) ++self.ups;
        if (event->type == KQC_EVENT_INBOUND) ++self.inbound;
        // Each outcome raises its own counter, so a message that is first accepted and later
        // delivered counts in both. awaitingMemory waits on accepted, acknowledgementDelay on
        // delivered.
        if (event->type != KQC_EVENT_OUTCOME) return;
        if (event->outcome == KQC_ACCEPTED) ++self.accepted;
        if (event->outcome == KQC_REJECTED) ++self.rejected;
        if (event->outcome == KQC_DELIVERED) ++self.delivered;
    }
};

// Settings shared by every figure; callers add their queue, drain, reconnect and store settings
// before open(). The result holds a pointer to `tally`, not a copy of it.
kqc_options optionsFor(std::uint16_t port, int connections, Tally& tally) {
    kqc_options options;
    // Must come before the assignments: the struct starts out uninitialized, and the fields not
    // set below need a defined value.
    kqc_options_init(&options);
    options.host = "127.0.0.1";
    options.port = port;
    options.user = "admin";
    options.password = Password;
    options.connections = connections;
    options.callback = &Tally::callback;
    options.context = &tally;
    return options;
}

// Success means only that the client exists, not that it has logged in. Callers that need live
// connections wait for tally.ups afterwards.
kqc_client* open(const kqc_options& options) {
    kqc_client* client = nullptr;
    const int status = kqc_open(&options, &client);
    if (status != KQC_OK) throw Failure(std::string("kqc_open: ") + kqc_strerror(status));
    return client;
}

// The client is gone after this, so statistics have to be read first. The figures also call it
// before gateway.finish(), so that the gateway's counts include what the client still sends while
// closing.
void close(kqc_client* client) {
    kqc_close(client);
    kqc_free(client);
}

// Polls on the calling thread. The condition is tested before the deadline, so one that already
// holds gives true even with no time left; false means it did not hold at the last look.
bool waitUntil(const std::function<bool()>& done, Clock::duration deadline) {
    const auto until = Clock::now() + deadline;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(PollPeriod);
    }
    return true;
}

kqc_stats statsOf(kqc_client* client) {
    kqc_stats stats{};
    kqc_stats_get(client, &stats);
    return stats;
}

// Takes KiB, the unit of the resident set figures: 1536 gives "1.5 MiB".
std::string mib(long kib) { return fixed(static_cast<double>(kib) / KiB, 1) + " MiB"; }

// The kernel's high-water mark of the resident set in KiB. It catches peaks that fall between the
// one-second samples.
long peakKiB() { return kq::bench::statusValue("/proc/self/status", "VmHWM"); }

std::string count(double value) { return fixed(value, 0); }

// Messages of ordinary size, each with its own recipient, submitted in batches.
class Batches {
public:
    // `list` keeps pointers into the strings of `recipients`, so that vector gets its full size up
    // front and its strings are not touched again once their entry is made.
    Batches() : recipients(SubmitBatch), list(SubmitBatch), ids(SubmitBatch) {
        for (std::size_t i = 0; i < SubmitBatch; ++i) {
            // Gives +4915110000000 to +4915110000999, all of the same length, so each message
            // costs the same.
            recipients[i] = "+49151" + std::to_string(10000000 + i);
            list[i] = {recipients[i].c_str(), Text, Originator, nullptr, nullptr};
        }
    }

    // Submits `total` messages; throws on the first refusal.
    void submit(kqc_client* client, std::size_t total) {
        // Advances by what was really queued, not by what was asked for, so a call that takes only
        // part of a batch is followed by one for the rest. A total of 2500 goes out as 1000, 1000
        // and 500. Every call starts again at the first recipient.
        for (std::size_t done = 0; done < total;) {
            std::size_t queued = 0;
            const int status =
                kqc_submit_many(client, list.data(), std::min(SubmitBatch, total - done), ids.data(), &queued);
            if (status != KQC_OK) throw Failure(std::string("kqc_submit_many: ") + kqc_strerror(status));
            done += queued;
        }
    }

private:
    std::vector<std::string> recipients;
    std::vector<kqc_sms> list;
    std::vector<char[9]> ids;
};

// ---- flood ----------------------------------------------------------------------

// RSS each second while the gateway floods one connection with inbound SMS
// and the application submits at a steady rate.
void flood(const Settings& settings) {
    // The gateway is started before the baseline is read, so whatever it costs this process is not
    // counted as growth of the client.
    RawGatewaySettings gatewaySettings;
    gatewaySettings.password = Password;
    gatewaySettings.floodMs = settings.floodSeconds * 1000;
    RawGateway gateway(gatewaySettings);
    if (gateway.port() == 0) throw Failure("the gateway did not start");

    // Read before the client exists, so the growth reported later includes its creation and login,
    // not just the flood.
    const long before = kq::bench::residentKiB();
    Tally tally;
    kqc_options options = optionsFor(gateway.port(), 1, tally);
    // Far more than the run submits at ordinary rates, so SMS that cannot be written during the
    // flood pile up in the queue and show in the figures instead of being refused.
    options.max_queued = 1000000;
    options.close_drain_ms = 1000;
    kqc_client* client = open(options);
    if (!waitUntil([&] { return tally.ups >= 1; }, 30s)) throw Failure("the client did not log in");

    const kqc_sms sms{"+4915112345678", Text, Originator, nullptr, nullptr};
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(settings.floodSeconds);
    // A rate of 20 gives 50 ms. For a rate of 0 the huge value only avoids a division by zero, as
    // both uses of the schedule check the rate first.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings.floodRate > 0 ? 1.0 / settings.floodRate : 1e9));
    // Both schedules are absolute times moved on by a fixed step, so a late wake-up does not shift
    // the later ones. After a delay, the missed submits follow one another without a sleep until
    // the schedule is met again.
    auto nextSubmit = start;
    auto nextSample = start + 1s;
    std::vector<long> samples;
    std::uint64_t submitted = 0, refused = 0;
    int stoppedAt = 0;
    while (true) {
        const auto now = Clock::now();
        if (now >= nextSample) {
            samples.push_back(kq::bench::residentKiB());
            nextSample += 1s;
            // Samples are in KiB, hence the division. The zero test makes stopFlood run once;
            // sampling goes on to the full count, so later samples show what the client holds
            // after the flood was stopped.
            if (stoppedAt == 0 && samples.back() / 1024 > FloodCeilingMiB) {
                gateway.stopFlood();
                // One sample is taken per second, so their number is the elapsed time in seconds.
                stoppedAt = static_cast<int>(samples.size());
            }
            if (samples.size() >= static_cast<std::size_t>(settings.floodSeconds)) break;
        }
        // A refusal is only counted here, where the other figures throw, because how many SMS
        // still get through under the flood is part of the result.
        if (settings.floodRate > 0 && now >= nextSubmit && now < end) {
            (kqc_submit(client, &sms, nullptr) == KQC_OK ? submitted : refused) += 1;
            nextSubmit += period;
        }
        // Sleeps to whichever is due first. Without submits only the sample counts, since
        // nextSubmit never moves on and would turn this into a busy loop.
        std::this_thread::sleep_until(settings.floodRate > 0 ? std::min(nextSubmit, nextSample) : nextSample);
    }
    // Counters, statistics and peak are taken before close(), because closing can still deliver
    // events and would blur what happened during the flood.
    const std::uint64_t inbound = tally.inbound, accepted = tally.accepted;
    const kqc_stats stats = statsOf(client);
    const long peak = peakKiB();
    close(client);
    GatewayFigures got = gateway.finish();

    line("flood: " + std::to_string(settings.floodSeconds) + " s of inbound SMS on one connection, " +
         fixed(settings.floodRate, 0) + " SMS/s submitted meanwhile");
    line("flood: RSS before kqc_open: " + mib(before));
    for (std::size_t i = 0; i < samples.size(); ++i)
        line("flood: RSS at " + std::to_string(i + 1) + " s: " + mib(samples[i]));
    // max_element and back() need at least one sample, which parse() ensures by requiring
    // floodSeconds above zero.
    line("flood: RSS max of those " + mib(*std::max_element(samples.begin(), samples.end())) + ", at the end " +
         mib(samples.back()) + ", peak (VmHWM) " + mib(peak));
    if (stoppedAt > 0)
        line("flood: stopped after " + std::to_string(stoppedAt) + " s, beyond " + std::to_string(FloodCeilingMiB) +
             " MiB");
    // The lower bound keeps the rate finite should the gateway report a flood of no length.
    line("flood: inbound PDUs written by the gateway: " + count(got["inbound_written"]) + " (" +
         count(got["inbound_written"] / std::max(got["flood_seconds"], 1e-3)) + " per second)");
    line("flood: inbound PDUs acknowledged: " + count(got["inbound_acked_in_flood"]) + " during the flood, " +
         count(got["inbound_acked"]) + " by the end of kqc_close");
    line("flood: INBOUND events passed on during the flood: " + std::to_string(inbound));
    // Events the application received minus acknowledgements the gateway saw during the flood.
    // With 50000 events, 10000 acknowledged and 100 MiB of growth, 104857600 / 40000 gives 2621
    // bytes each. When nothing is owed, the line is left out and no division by zero arises.
    const double owed = static_cast<double>(inbound) - got["inbound_acked_in_flood"];
    if (owed > 0)
        line("flood: RSS growth per inbound PDU not yet acknowledged at the end: " +
             fixed(static_cast<double>(samples.back() - before) * KiB / owed, 0) + " bytes");
    line("flood: SMS submitted " + std::to_string(submitted) + " (refused " + std::to_string(refused) +
         "), written to the gateway during the flood " + count(got["sms_in_flood"]) + ", accepted during it " +
         std::to_string(accepted) + ", still queued at its end " + std::to_string(stats.queued));
}

// ---- memory ---------------------------------------------------------------------

// A loopback port bound but not listening, so every connection attempt is
// refused at once; held for as long as the object lives.
class RefusingPort {
public:
    // Port 0 lets the kernel pick a free port, which getsockname then reads back. As listen is
    // never called, TCP answers a connection attempt with a refusal, and keeping the socket bound
    // stops others from taking the port.
    RefusingPort() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw Failure("no port to refuse connections on");
        number = ntohs(address.sin_port);
    }
    // The object owns its descriptor; a copy would close it a second time.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort() { ::close(fd); }
    std::uint16_t port() const { return number; }

private:
    int fd;
    std::uint16_t number = 0;
};

// Growth from 100000 to 300000 KiB over 200000 messages gives 1024 bytes each. `messages` must not
// be zero, which parse() rules out.
double bytesPer(long beforeKiB, long afterKiB, std::size_t messages) {
    return static_cast<double>(afterKiB - beforeKiB) * KiB / static_cast<double>(messages);
}

// Messages that no connection can write: the outbox alone.
void queuedMemory(const Settings& settings) {
    // Declared before the client is opened and released after it is closed, so the port keeps
    // refusing for the whole measurement.
    const RefusingPort nowhere;
    Tally tally;
    kqc_options options = optionsFor(nowhere.port(), 1, tally);
    // Nothing ever leaves this queue, so it must hold the warm-up batch and all measured messages
    // together: 201001 by default.
    options.max_queued = settings.messages + SubmitBatch + 1;
    // With both limits at a minute, hardly any reconnect attempt falls into the measurement to
    // disturb memory or timing.
    options.reconnect_min_ms = 60000;
    options.reconnect_max_ms = 60000;
    // These messages can never be written, so there is nothing for the close to wait for.
    options.close_drain_ms = 0;
    kqc_client* client = open(options);
    Batches batches;
    // One batch before the baseline, so memory taken by the first submits does not count against
    // the measured messages. It stays queued, which is why the printed queue length is larger than
    // the number of messages measured.
    batches.submit(client, SubmitBatch);
    const long before = kq::bench::residentKiB();
    const auto start = Clock::now();
    batches.submit(client, settings.messages);
    const double took = kq::bench::seconds(Clock::now() - start);
    const long after = kq::bench::residentKiB();
    const kqc_stats stats = statsOf(client);
    close(client);
    line("memory: bytes per queued message (never written): " + fixed(bytesPer(before, after, settings.messages), 0) +
         " over " + std::to_string(settings.messages) + " (RSS " + mib(before) + " to " + mib(after) + ", " +
         std::to_string(stats.queued) + " queued, submitted in " + fixed(took, 2) + " s)");
}

// Messages accepted by a gateway that sends no reports.
void awaitingMemory(const Settings& settings) {
    RawGatewaySettings gatewaySettings;
    gatewaySettings.password = Password;
    RawGateway gateway(gatewaySettings);
    if (gateway.port() == 0) throw Failure("the gateway did not start");
    Tally tally;
    const auto connections = static_cast<std::size_t>(settings.connections);
    // 500 connections give 2000 messages. They are never reported on, so they are still among
    // those awaiting at the end, but they are part of the baseline and so not of the bytes per
    // message.
    const std::size_t warmUp = WarmUpPerConnection * connections;
    kqc_options options = optionsFor(gateway.port(), settings.connections, tally);
    // Room for everything at once, so submitting does not depend on how fast the connections
    // write.
    options.max_queued = settings.messages + warmUp + 1;
    options.close_drain_ms = 1000;
    kqc_client* client = open(options);
    if (!waitUntil([&] { return tally.ups >= settings.connections; }, 120s))
        throw Failure("not every connection logged in");
    Batches batches;
    batches.submit(client, warmUp);
    if (!waitUntil([&] { return tally.accepted >= warmUp; }, 120s)) throw Failure("the warm-up was not accepted");
    // Acceptance is counted when the client sees it; the pause gives the acknowledgements of the
    // warm-up time to leave before the baseline.
    std::this_thread::sleep_for(200ms);
    const long before = kq::bench::residentKiB();
    const auto start = Clock::now();
    batches.submit(client, settings.messages);
    // Read without waiting, while most messages are still in the outbox, to show the cost before
    // they become awaiting ones.
    const long queuedTop = kq::bench::residentKiB();
    // A minute plus three times what 50 messages per second and connection would need. By default
    // that is 60 + 600000 / 25000 = 84 seconds, in whole numbers.
    const auto deadline = std::chrono::seconds(60 + 3 * settings.messages / (connections * 50));
    // Running out of time does not end the figure: the line is still printed, marked as not
    // complete.
    const bool all = waitUntil([&] { return tally.accepted >= warmUp + settings.messages; }, deadline);
    const double took = kq::bench::seconds(Clock::now() - start);
    // Their acknowledgements leave too.
    std::this_thread::sleep_for(500ms);
    const long after = kq::bench::residentKiB();
    const kqc_stats stats = statsOf(client);
    close(client);
    gateway.finish();

    line("memory: bytes per awaiting message (accepted, no report): " +
         fixed(bytesPer(before, after, settings.messages), 0) + " over " + std::to_string(settings.messages) +
         " on " + std::to_string(settings.connections) + " connections (RSS " + mib(before) + " to " + mib(after) +
         ", " + std::to_string(stats.awaiting_report) + " awaiting" + (all ? "" : ", NOT all accepted") + ", in " +
         fixed(took, 1) + " s)");
    line("memory: RSS right after submitting them, most still queued: " + mib(queuedTop) + " (" +
         fixed(bytesPer(before, queuedTop, settings.messages), 0) + " bytes per message)");
}

// ---- acks -----------------------------------------------------------------------

struct AckMode {
    const char* name;
    bool store;
    // Read only when `store` is set.
    bool full;
};

// How the application submits: the outbox kept full (rate 0), or a steady
// rate that leaves each connection idle most of the time, so an
// acknowledgement need not wait for the pacing behind an SMS.
struct AckLoad {
    // Not owned. For the steady load it points into a string in main, which has to outlive the
    // runs.
    const char* name;
    std::size_t messages;
    // In SMS per second over all connections together; 0 selects keepFed, anything above it
    // submitSteadily.
    double rate;
};

// Returns once the last message is queued, not when it is delivered; the caller waits for that.
// The short queue keeps an SMS ready to write without building up a long backlog.
void keepFed(kqc_client* client, std::size_t messages) {
    const kqc_sms sms{"+4915112345678", Text, Originator, nullptr, nullptr};
    std::vector<kqc_sms> batch(FeedBatch, sms);
    std::vector<char[9]> ids(FeedBatch);
    for (std::size_t submitted = 0; submitted < messages;) {
        // Looks at the queue before each batch and submits nothing while enough is waiting, so the
        // pace is set by how fast the client writes.
        if (statsOf(client).queued >= FeedQueued) {
            std::this_thread::sleep_for(FeedPause);
            continue;
        }
        std::size_t queued = 0;
        const int status =
            kqc_submit_many(client, batch.data(), std::min(FeedBatch, messages - submitted), ids.data(), &queued);
        if (status != KQC_OK) throw Failure(std::string("kqc_submit_many: ") + kqc_strerror(status));
        submitted += queued;
    }
}

// `rate` must be above zero, as it is divided by. It also sleeps after the last message, so 300
// messages at 10 per second take about 30 seconds.
void submitSteadily(kqc_client* client, std::size_t messages, double rate) {
    const kqc_sms sms{"+4915112345678", Text, Originator, nullptr, nullptr};
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = Clock::now();
    for (std::size_t i = 0; i < messages; ++i) {
        const int status = kqc_submit(client, &sms, nullptr);
        if (status != KQC_OK) throw Failure(std::string("kqc_submit: ") + kqc_strerror(status));
        next += period;
        std::this_thread::sleep_until(next);
    }
}

// The gateway's write of each acceptance and report to the arrival of its
// acknowledgement, a few thousand messages over a few connections.
void acknowledgementDelay(const Settings& settings, const AckLoad& load, const AckMode& mode,
                          const std::string& dir) {
    RawGatewaySettings gatewaySettings;
    gatewaySettings.password = Password;
    gatewaySettings.reports = true;
    gatewaySettings.reportDelayMs = settings.reportDelayMs;
    RawGateway gateway(gatewaySettings);
    if (gateway.port() == 0) throw Failure("the gateway did not start");
    // Each run has a process of its own, so the pid gives it a store file apart from the others in
    // the same folder. The string must outlive the client's opening, since the options only point
    // to it.
    const std::string path = dir + "/kqHostileBench." + std::to_string(::getpid()) + ".db";
    Tally tally;
    kqc_options options = optionsFor(gateway.port(), settings.ackConnections, tally);
    options.max_queued = load.messages + 1;
    if (mode.store) {
        options.store_path = path.c_str();
        options.store_synchronous_full = mode.full ? 1 : 0;
    }
    kqc_client* client = open(options);
    if (!waitUntil([&] { return tally.ups >= settings.ackConnections; }, 60s))
        throw Failure("not every connection logged in");

    const auto start = Clock::now();
    if (load.rate > 0) submitSteadily(client, load.messages, load.rate);
    else keepFed(client, load.messages);
    // Starts after submitting has ended: a minute plus the time needed at 10 messages per second
    // and connection. 3000 messages on 4 connections get 60 + 75 = 135 seconds.
    const auto deadline =
        std::chrono::seconds(60 + load.messages / (static_cast<std::size_t>(settings.ackConnections) * 10));
    const bool all = waitUntil([&] { return tally.delivered >= load.messages; }, deadline);
    const double took = kq::bench::seconds(Clock::now() - start);
    close(client);
    GatewayFigures got = gateway.finish();
    // The suffixes are those of the files SQLite keeps beside a database. It runs after close(),
    // when the store is no longer in use; names that do not exist, as in the runs without a store,
    // just fail to unlink.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());

    const std::string label = std::string("acks ") + load.name + ", " + mode.name + ": ";
    line(label + std::to_string(load.messages) + " messages on " + std::to_string(settings.ackConnections) +
         " connections in " + fixed(took, 1) + " s, " + std::to_string(tally.delivered.load()) + " delivered" +
         (all ? "" : " (NOT all)"));
    // Builds the gateway's figure names from a prefix, for example acceptance_ack_us_p50, so the
    // prefixes below must match what the gateway reports.
    const auto delays = [&](const std::string& what, const std::string& key) {
        line(label + what + " written to its acknowledgement: p50 " + count(got[key + "_p50"]) + " us, p99 " +
             count(got[key + "_p99"]) + " us, max " + count(got[key + "_max"]) + " us over " +
             count(got[key + "_count"]));
    };
    delays("acceptance", "acceptance_ack_us");
    delays("delivery report", "report_ack_us");
    if (got["unmatched_acks"] > 0) line(label + "acknowledgements matching nothing: " + count(got["unmatched_acks"]));
}

// ---- the program ----------------------------------------------------------------

void usage() {
    // Printed for --help and also when the arguments are turned down.
    std::printf(
        "usage: kqHostileBench [--only NAME,...] [--flood-seconds N] [--flood-rate N] [--messages N]\n"
        "                      [--connections N] [--ack-messages N] [--ack-connections N]\n"
        "                      [--ack-rate N] [--report-delay-ms N] [--dir PATH] [--help]\n"
        "Prints kqClient's figures against a gateway of its own, one line each:\n"
        "  flood: RSS each second while one connection is flooded with inbound SMS, the\n"
        "         inbound PDUs acknowledged and the SMS written and accepted meanwhile;\n"
        "  memory: bytes per message waiting for its report, and per message queued;\n"
        "  acks: the gateway's write of an acceptance or report to its acknowledgement,\n"
        "        without a store and with one (synchronous NORMAL and FULL), the outbox\n"
        "        kept full and at a steady rate.\n"
        "  --only NAME,...       figures to run: flood, memory, acks (all)\n"
        "  --flood-seconds N     length of the flood (10)\n"
        "  --flood-rate N        SMS per second submitted during the flood (20)\n"
        "  --messages N          messages of the memory figures (200000)\n"
        "  --connections N       connections that get them accepted (500)\n"
        "  --ack-messages N      messages of each acks run with the outbox full (3000);\n"
        "                        a tenth of them at the steady rate\n"
        "  --ack-connections N   connections of each acks run (4)\n"
        "  --ack-rate N          SMS per second in all of the steady acks runs (10)\n"
        "  --report-delay-ms N   the gateway's delay from an acceptance to its report (50)\n"
        "  --dir PATH            folder for the store file (a new one in /tmp, removed at the end)\n");
}

// Empty parts are skipped and repeats merge, so "flood,,acks,flood" gives acks and flood.
std::set<std::string> namesIn(const std::string& list) {
    std::set<std::string> names;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ',');)
        if (!name.empty()) names.insert(name);
    return names;
}

// Every option here takes a value, as main has already dealt with --help. On false, `settings` may
// be partly filled and main does not go on to use it.
bool parse(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Tested before stepping to the value, so an option at the very end is turned down instead
        // of reading past the arguments.
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--only") settings.only = namesIn(value);
        else if (arg == "--flood-seconds") settings.floodSeconds = std::atoi(value.c_str());
        else if (arg == "--flood-rate") settings.floodRate = std::atof(value.c_str());
        else if (arg == "--messages") settings.messages = std::strtoul(value.c_str(), nullptr, 10);
        else if (arg == "--connections") settings.connections = std::atoi(value.c_str());
        else if (arg == "--ack-messages") settings.ackMessages = std::strtoul(value.c_str(), nullptr, 10);
        else if (arg == "--ack-connections") settings.ackConnections = std::atoi(value.c_str());
        else if (arg == "--ack-rate") settings.ackRate = std::atof(value.c_str());
        else if (arg == "--report-delay-ms") settings.reportDelayMs = std::atoi(value.c_str());
        else if (arg == "--dir") settings.dir = value;
        else return false;
    }
    for (const auto& name : settings.only)
        if (!FigureNames.count(name)) return false;
    // The conversions above turn text that is no number into 0, which is caught here for the
    // options that must be above zero. The positive counts also keep the figures' divisions and
    // sample lists valid.
    return settings.floodSeconds > 0 && settings.floodRate >= 0 && settings.messages > 0 &&
           settings.connections > 0 && settings.ackMessages > 0 && settings.ackConnections > 0 &&
           settings.ackRate > 0 && settings.reportDelayMs >= 0;
}

// Runs `figure` in a child process of its own, its lines on our output.
bool inChild(const std::string& name, const std::function<void()>& figure) {
    kq::test::ProcessOptions run;
    run.output = kq::test::Output::Inherited;
    // Capturing by reference works because the child is waited for before this function returns.
    kq::test::Child child(
        [&figure, &name] {
            // Turns a thrown Failure into a message and an exit status, the only result the parent
            // looks at.
            try {
                figure();
                return 0;
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "kqHostileBench: %s: %s\n", name.c_str(), failure.what());
                return 1;
            }
        },
        run);
    const kq::test::ProcessResult result = child.wait(std::chrono::hours(1));
    if (result.status != 0) std::fprintf(stderr, "kqHostileBench: %s ended with status %d\n", name.c_str(), result.status);
    return result.status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Looks through all arguments before parsing, so --help wins even beside options that parse()
    // would turn down.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        }
    Settings settings;
    if (!parse(argc, argv, settings)) {
        usage();
        return 2;
    }
    // Done before the figures are started because child processes inherit the limit, and the
    // memory figure alone opens 500 connections by default.
    kq::bench::raiseFileLimit();
    bool fine = true;
    // &= always evaluates its right side, so a figure that fails does not keep the later ones from
    // running; it only makes the exit status 1.
    if (settings.only.count("flood")) fine &= inChild("flood", [&] { flood(settings); });
    if (settings.only.count("memory")) {
        // The two memory figures run in separate processes, as heap left by the first would
        // otherwise be reused by the second and hide its growth.
        fine &= inChild("memory", [&] { queuedMemory(settings); });
        fine &= inChild("memory", [&] { awaitingMemory(settings); });
    }
    if (settings.only.count("acks")) {
        // Created by the parent because all the acks runs share the folder; a child could not
        // remove it while others follow.
        const bool ownDir = settings.dir.empty();
        const std::string dir = ownDir ? kq::test::makeTempDir() : settings.dir;
        const AckMode modes[] = {{"without a store", false, false},
                                 {"with a store (NORMAL)", true, false},
                                 {"with a store (FULL)", true, true}};
        // Kept in a variable of its own because the load below stores only a pointer to its
        // characters.
        const std::string steady = "steady " + fixed(settings.ackRate, 0) + " SMS/s";
        // The steady run uses a tenth of the messages to stay short: 300 at 10 per second last
        // about 30 seconds. The lower bound of 1 covers counts below ten.
        const AckLoad loads[] = {{"outbox full", settings.ackMessages, 0},
                                 {steady.c_str(), std::max<std::size_t>(settings.ackMessages / 10, 1), settings.ackRate}};
        // Two loads times three modes make six runs, each with a new gateway, client and store
        // file.
        for (const AckLoad& load : loads)
            for (const AckMode& mode : modes)
                fine &= inChild("acks", [&] { acknowledgementDelay(settings, load, mode, dir); });
        // A folder named with --dir is left in place; only the store files the runs made in it are
        // removed.
        if (ownDir) std::filesystem::remove_all(dir);
    }
    return fine ? 0 : 1;
}
