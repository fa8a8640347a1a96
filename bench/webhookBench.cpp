// kqWebhookBench: kqRelay's webhooks end to end. kqRelay and kqSim run as
// processes; the receivers are keep-alive HTTP servers in this process that
// answer 200 (or, for a dead URL, never). Five runs, each on a fresh data
// directory, each a campaign of --messages SMS (two events each: accepted,
// delivered):
//   alone     one receiver: events per second, lag from the outcome's record
//             to the receiver (p50, p99)
//   outage    the receiver down for --outage seconds during the campaign, then
//             back: all delivered, each message's events in order, the drain
//             rate, the tries during the outage per event
//   kill      the receiver down, kill -9 of the relay with events pending, a
//             restart, the receiver up: events lost (0 expected), repeats
//   dead      a receiver that never answers beside a healthy one: the healthy
//             one's lag against its lag alone
// Nothing is asserted; the figures are printed.
//
//   kqWebhookBench [--messages N] [--outage S] [--only NAME] [--relay PATH] [--sim PATH] [--help]
#include "http_client.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "webhook_receiver.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kq::test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char Password[] = "bench-password";
constexpr char Secret[] = "bench-webhook-secret";
constexpr std::size_t BatchSize = 1000;
constexpr auto Poll = 100ms;
constexpr auto Deadline = 600s;

struct Settings {
    int messages = 2000;
    int outageSeconds = 300;
    std::string only;
    std::string relay = binDir() + "/kqRelay";
    std::string sim = binDir() + "/kqSim";
};

// Thrown where a run cannot go on. main prints it and returns 1; on the way a Relay already built
// is destroyed and stops its processes.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: kqWebhookBench [--messages N] [--outage S] [--only NAME] [--relay PATH] [--sim PATH] [--help]\n"
                 "\n"
                 "kqRelay's webhooks against receivers in this process, kqRelay and kqSim as processes.\n"
                 "\n"
                 "  --messages N   SMS of each campaign, two events each (2000)\n"
                 "  --outage S     seconds the receiver is down in the outage run (300)\n"
                 "  --only NAME    one run: alone, outage, kill or dead (all)\n"
                 "  --relay PATH   the kqRelay to run (beside this program)\n"
                 "  --sim PATH     the kqSim to run (beside this program)\n"
                 "  --help         this text\n");
}

// "2027-01-04T10:18:38.123Z" as Unix ms.
std::int64_t parseTime(const std::string& text) {
    // A text of another form gives 0. The fraction is read as a whole number, so it is in ms only
    // with three digits: .123 gives 123.
    std::tm parts{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms) != 7)
        return 0;
    // tm counts years from 1900 and months from 0: 2027-01 becomes 127 and 0. timegm takes the
    // parts as UTC, as the Z says; mktime would shift them by the local zone.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&parts)) * 1000 + ms;
}

// Takes a copy, as it sorts. The result is the value at index p * size, rounded down: of 4 values
// p 0.5 gives index 2, of 50 values p 0.99 gives 49, the largest. The min keeps p = 1 on the last
// one; no values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// kqRelay in front of kqSim, with the webhooks given, on a data directory of its own.
class Relay {
public:
    // The order counts: the simulator's port and the secret's path go into the configuration,
    // start() needs that file, and the token is added once the relay serves.
    Relay(const Settings& settings, const std::vector<std::string>& urls)
        : settings(settings), sim({"--quiet", "--keep-reports"}, {settings.sim, std::string(Password)}) {
        if (!sim.started()) throw Failure("kqSim did not start: " + sim.stop().err);
        dir = makeTempDir();
        writeFile(dir + "/secret", Secret);
        ::chmod((dir + "/secret").c_str(), 0600);
        // One entry per URL, in the order given. The runs look webhooks up by that position:
        // runDead puts the dead URL first and then waits on index 1.
        std::string hooks;
        for (const auto& url : urls)
            hooks += "[[webhook]]\nurl = \"" + url + "\"\nevents = [\"*\"]\nsecret_file = \"" + dir + "/secret\"\n";
        config = dir + "/relay.toml";
        // Port 0 has the system choose a free one, which start() reads from the log. The password
        // itself stays out of the file, which names the variable that start() sets.
        writeFile(config, "data_dir = \"" + dir + "/data\"\n" + hooks + "[http]\nlisten = [\"127.0.0.1:0\"]\n" +
                              "[[account]]\nname = \"bench\"\ngateways = [\"127.0.0.1:" + std::to_string(sim.port()) +
                              "\"]\nuser = \"admin\"\npassword_env = \"KQ_PASSWORD_BENCH\"\nconnections = 4\n" +
                              "max_queued = 1000000\n");
        start();
        const ProcessResult added = runProcess({settings.relay, "token", "add", "bench", "--scope", "send,read,admin",
                                                "--config", config});
        if (added.status != 0) throw Failure("kqRelay token add failed: " + added.err);
        token = added.out.substr(0, added.out.find('\n'));
    }
    // The relay is told to end before its gateway is. After kill() there is no process left to
    // signal unless start() has run again, which is what ended records.
    ~Relay() {
        if (relay && !ended) {
            relay->sendSignal(SIGTERM);
            relay->wait(60s);
        }
        sim.stop();
    }

    // SIGKILL gives the relay no chance to write anything more, so a later start() works from what
    // the data directory held at that moment. The wait lets the old process go before another
    // opens the same directory.
    void kill() {
        relay->sendSignal(SIGKILL);
        relay->wait(30s);
        ended = true;
    }

    // Used by the constructor and again after kill(), on the same configuration and data. exec
    // puts the relay in the shell's place, so a signal sent to the child reaches the relay itself.
    // The paths go in as $0 and $1 and need no quoting.
    void start() {
        ProcessOptions options;
        options.environment["KQ_PASSWORD_BENCH"] = Password;
        options.output = Output::Files;
        // Its log is on standard error; read through standard output.
        relay = std::make_unique<Child>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --config \"$1\" 2>&1", settings.relay, config},
            options);
        ended = false;
        if (!relay->waitForOutput("serving", 30s)) throw Failure("kqRelay did not start: " + relay->outputSoFar());
        std::smatch match;
        const std::string output = relay->outputSoFar();
        if (!std::regex_search(output, match, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")))
            throw Failure("kqRelay named no port: " + output);
        // Read at each start, as a restarted relay may get another port; the requests use this
        // field.
        port = static_cast<std::uint16_t>(std::stoi(match[1]));
    }

    HttpReply get(const std::string& path) {
        return httpRequest(port, "GET", path, {{"Authorization", "Bearer " + token}}, "", 30s);
    }

    // The campaign: every message queued, in batches.
    void submit(int messages, int offset = 0) {
        // The inner loop counts i within the batch and done over the campaign: 2500 messages go as
        // 1000, 1000 and 500. The number is built from offset + done, so no two messages of a
        // campaign share a recipient.
        for (int done = 0; done < messages;) {
            json batch = {{"messages", json::array()}};
            for (std::size_t i = 0; i < BatchSize && done < messages; ++i, ++done) {
                char to[32];
                std::snprintf(to, sizeof to, "+49151%08d", offset + done);
                batch["messages"].push_back({{"to", to}, {"text", "bench"}});
            }
            const HttpReply reply = httpRequest(port, "POST", "/v1/messages",
                                                {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                                batch.dump(), 60s);
            if (reply.status != 202) throw Failure("submit answered " + std::to_string(reply.status) + ": " + reply.body);
        }
    }

    json webhooks() { return get("/v1/webhooks").json()["webhooks"]; }

    // A counter of /metrics, 0 when absent.
    double metric(const std::string& line) {
        // The text searched for is the sample's name with its labels plus a space, so the number
        // starts right after it: a line ending in result="failed"} 12 gives 12.
        const std::string text = get("/metrics").body;
        const auto at = text.find(line + " ");
        return at == std::string::npos ? 0 : std::atof(text.c_str() + at + line.size() + 1);
    }

    // Each message's id with the steps that raise an event.
    std::map<std::string, std::vector<std::string>> steps() {
        std::map<std::string, std::vector<std::string>> found;
        std::string cursor;
        // Follows next_cursor from page to page until it is null. A message queued, sent, accepted
        // and delivered yields message.accepted and message.delivered, the form in which events
        // name their type.
        for (;;) {
            const json page = get("/v1/messages?limit=1000" + (cursor.empty() ? "" : "&cursor=" + cursor)).json();
            for (const auto& message : page["messages"])
                for (const auto& step : message["history"])
                    if (step["status"] != "queued" && step["status"] != "sent")
                        found[message["id"].get<std::string>()].push_back("message." + step["status"].get<std::string>());
            if (page["next_cursor"].is_null()) return found;
            cursor = page["next_cursor"];
        }
    }

    // Waits until the account has nothing left to send or hear of and the
    // backlog of webhook `index` is 0, twice in a row: an outcome the account
    // reported may still be on its way to the records the first time.
    void waitDrained(std::size_t index = 0) {
        const auto until = Clock::now() + Deadline;
        int quiet = 0;
        while (Clock::now() < until) {
            const json account = get("/v1/accounts").json()["accounts"][0];
            const bool idle = account["queued"] == 0 && account["in_flight"] == 0 && account["awaiting_report"] == 0;
            quiet = idle && webhooks()[index]["backlog"] == 0 ? quiet + 1 : 0;
            if (quiet == 2) return;
            // Half a second between looks, so the time a caller measures around waitDrained holds
            // at least this much of waiting.
            std::this_thread::sleep_for(5 * Poll);
        }
        throw Failure("the webhook's backlog did not drain in time");
    }

    const Settings& settings;
    SimProcess sim;
    std::unique_ptr<Child> relay;
    std::string dir, config, token;
    std::uint16_t port = 0;
    bool ended = false;
};

// requests counts the deliveries answered 200 and distinct the event ids among them, so their
// difference is the repeats. events is keyed by message id and type, as steps() gives no event ids
// for lost() to compare.
struct Received {
    std::vector<double> lagMs;
    std::size_t requests = 0, distinct = 0, outOfOrder = 0;
    std::set<std::pair<std::string, std::string>> events;  // message id, type
    std::int64_t firstMs = 0, lastMs = 0;
};

// What the receivers got, answered 200.
Received summarize(const std::vector<ReceivedRequest>& requests) {
    // Reads the requests as a sequence: the order check, firstMs and lastMs mean something only if
    // they come in order of arrival.
    Received out;
    std::set<std::string> ids;
    std::map<std::string, std::string> lastType;
    for (const auto& request : requests) {
        if (request.answered != 200) continue;
        const json event = json::parse(request.body, nullptr, false);
        if (!event.is_object()) continue;
        ++out.requests;
        const bool fresh = ids.insert(event["id"].get<std::string>()).second;
        const std::string message = event["data"]["id"];
        const std::string type = event["type"];
        out.events.insert({message, type});
        // Just the first arrival gives a lag, so a repeat does not count its event twice. Both
        // times are wall-clock, as created_at comes from another process.
        if (fresh) out.lagMs.push_back(static_cast<double>(request.wallMs - parseTime(event["created_at"])));
        // A message's delivered before its accepted was taken is out of order.
        if (type == "message.delivered") lastType[message] = type;
        // Delivered and then accepted counts 1. Accepted, delivered, accepted again counts 0: the
        // last is a repeat, so fresh is false.
        if (type == "message.accepted" && lastType[message] == "message.delivered" && fresh) ++out.outOfOrder;
        if (out.firstMs == 0) out.firstMs = request.wallMs;
        out.lastMs = request.wallMs;
    }
    out.distinct = ids.size();
    return out;
}

// Measures against the relay's own records: a recorded step is missing when no event of that
// message and type was answered 200. Repeats cannot hide a loss, as the set holds each pair once.
std::size_t lost(const std::map<std::string, std::vector<std::string>>& steps, const Received& got) {
    std::size_t missing = 0;
    for (const auto& [id, types] : steps)
        for (const auto& type : types)
            if (!got.events.count({id, type})) ++missing;
    return missing;
}

std::size_t eventCount(const std::map<std::string, std::vector<std::string>>& steps) {
    std::size_t count = 0;
    for (const auto& [id, types] : steps) count += types.size();
    return count;
}

std::vector<ReceivedRequest> joined(const std::vector<ReceivedRequest>& a, const std::vector<ReceivedRequest>& b) {
    std::vector<ReceivedRequest> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// The receiver is declared before the relay, so it is destroyed after it and stays up while the
// relay shuts down. The 99th percentile returned is what runDead prints for comparison.
double runAlone(const Settings& settings) {
    WebhookReceiver receiver;
    Relay relay(settings, {receiver.url()});
    const auto started = Clock::now();
    relay.submit(settings.messages);
    relay.waitDrained();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const Received got = summarize(receiver.requests());
    // From the first delivery to the last, without the submit before and the quiet looks after, so
    // the rate is that of the flow.
    const double spanSeconds = static_cast<double>(got.lastMs - got.firstMs) / 1000;
    std::printf("alone   %zu events in %.1f s (campaign): %.0f events/s delivered while the SMS went out; "
                "lag p50 %.1f ms, p99 %.1f ms; %zu lost, %zu repeats\n",
                got.distinct, seconds, spanSeconds > 0 ? static_cast<double>(got.distinct) / spanSeconds : 0,
                percentile(got.lagMs, 0.5), percentile(got.lagMs, 0.99), lost(relay.steps(), got),
                got.requests - got.distinct);
    return percentile(got.lagMs, 0.99);
}

// The receiver sits in a pointer so that it can go and come back on the same port, which the URL
// in the relay's configuration names. Its requests and the metric's name, which holds that URL,
// are taken before it goes.
void runOutage(const Settings& settings) {
    auto receiver = std::make_unique<WebhookReceiver>();
    const std::uint16_t port = receiver->port();
    Relay relay(settings, {receiver->url()});
    const std::string failedLine = "kq_webhook_deliveries_total{url=\"" + receiver->url() + "\",result=\"failed\"}";
    std::vector<ReceivedRequest> before = receiver->requests();
    receiver.reset();  // down
    const auto down = Clock::now();
    // The counter may hold earlier failures, so the outage's tries are a difference. 40 tries with
    // 4000 events pending print as 0.010 per event.
    const double failedBefore = relay.metric(failedLine);
    relay.submit(settings.messages);
    // Counted from down, so the submit is part of the outage: if it took 20 s of 300, 280 s of
    // sleep are left.
    std::this_thread::sleep_until(down + std::chrono::seconds(settings.outageSeconds));
    const double tries = relay.metric(failedLine) - failedBefore;
    const int pending = relay.webhooks()[0]["backlog"];
    receiver = std::make_unique<WebhookReceiver>(WebhookReceiver::Decide{}, port);
    if (!receiver->started()) throw Failure("the receiver could not listen on its port again");
    const auto up = Clock::now();
    relay.waitDrained();
    const double drainSeconds = std::chrono::duration<double>(Clock::now() - up).count();
    const auto after = receiver->requests();
    const double firstSeconds =
        after.empty() ? 0 : std::chrono::duration<double>(after.front().at - up).count();
    const double flowSeconds =
        after.empty() ? 0 : std::chrono::duration<double>(after.back().at - after.front().at).count();
    const Received got = summarize(joined(before, after));
    std::printf("outage  %d s down, %d events pending when it came back, %.3f tries per pending event during it; "
                "first delivery %.1f s after, drained in %.1f s (%.0f events/s once flowing); %zu lost, "
                "%zu out of order, %zu repeats\n",
                settings.outageSeconds, pending, pending > 0 ? tries / pending : 0, firstSeconds, drainSeconds,
                flowSeconds > 0 ? static_cast<double>(after.size()) / flowSeconds : 0, lost(relay.steps(), got),
                got.outOfOrder, got.requests - got.distinct);
}

// The receiver is gone before the first message, so events pile up, and it listens again before
// the relay restarts. The records are read from the restarted relay: an event is lost when they
// hold its step but the receiver did not get it.
void runKill(const Settings& settings) {
    auto receiver = std::make_unique<WebhookReceiver>();
    const std::uint16_t port = receiver->port();
    Relay relay(settings, {receiver->url()});
    receiver.reset();
    relay.submit(settings.messages);
    // Killed mid-campaign, with at least a quarter of the events pending.
    const auto until = Clock::now() + Deadline;
    // Each SMS makes two events: 2000 SMS make 4000, and the wait ends at a backlog of 1000, a
    // quarter. Past the deadline the run goes on with what is pending.
    while (Clock::now() < until && relay.webhooks()[0]["backlog"].get<int>() < settings.messages / 2)
        std::this_thread::sleep_for(Poll);
    const int pending = relay.webhooks()[0]["backlog"];
    relay.kill();
    receiver = std::make_unique<WebhookReceiver>(WebhookReceiver::Decide{}, port);
    relay.start();
    relay.waitDrained();
    const Received got = summarize(receiver->requests());
    const auto steps = relay.steps();
    std::printf("kill    kill -9 with %d events pending: %zu events in the records, %zu lost, %zu repeats\n", pending,
                eventCount(steps), lost(steps, got), got.requests - got.distinct);
}

void runDead(const Settings& settings, double aloneP99) {
    // Answer 0 makes this receiver leave its requests open, so its webhook keeps a backlog;
    // waiting on index 1, the healthy one, is what lets the run end.
    WebhookReceiver dead([](const ReceivedRequest&, const std::vector<ReceivedRequest>&) { return 0; });
    WebhookReceiver healthy;
    Relay relay(settings, {dead.url(), healthy.url()});
    relay.submit(settings.messages);
    relay.waitDrained(1);
    const Received got = summarize(healthy.requests());
    std::printf("dead    beside a URL that never answers: healthy lag p50 %.1f ms, p99 %.1f ms (alone p99 %.1f ms); "
                "%zu lost; the dead one's backlog %d\n",
                percentile(got.lagMs, 0.5), percentile(got.lagMs, 0.99), aloneP99, lost(relay.steps(), got),
                relay.webhooks()[0]["backlog"].get<int>());
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the value, by reference, so the loop goes on after it. An option at the
        // end of the line without one exits with 2.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--messages") settings.messages = std::atoi(value().c_str());
        else if (arg == "--outage") settings.outageSeconds = std::atoi(value().c_str());
        else if (arg == "--only") settings.only = value();
        else if (arg == "--relay") settings.relay = value();
        else if (arg == "--sim") settings.sim = value();
        else {
            usage(stderr);
            return 2;
        }
    }
    if (settings.messages < 1 || settings.outageSeconds < 0) {
        usage(stderr);
        return 2;
    }
    // Writing to a connection whose other end is gone raises SIGPIPE, which would end this
    // program; with the signal ignored, the write fails with an error instead. Killing the relay
    // can cut connections in this way.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("kqWebhookBench: %d SMS per run (%d events), outage %d s\n", settings.messages, 2 * settings.messages,
                settings.outageSeconds);
    try {
        const auto wanted = [&](const char* name) { return settings.only.empty() || settings.only == name; };
        double aloneP99 = 0;
        // The dead run needs the lag alone to compare with, so --only dead runs alone first and
        // prints its line too.
        if (wanted("alone") || wanted("dead")) aloneP99 = runAlone(settings);
        if (wanted("outage")) runOutage(settings);
        if (wanted("kill")) runKill(settings);
        if (wanted("dead")) runDead(settings, aloneP99);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "kqWebhookBench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
