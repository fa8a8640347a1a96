// simLoad: drives kqSim as a process with many raw connections on a few epoll
// threads. Each connection writes one PDU every interval, as a client paced
// like kqApi does: an acknowledgement of the gateway's acceptances and
// reports when one is due, else a new SMS (with --sms-every-tick, an SMS
// every interval and each acknowledgement at once). It prints what kqSim
// sustained: SMS in, reports out, its CPU and its memory before and after a
// given number of client PDUs.
//
//   simLoad [--sessions N] [--pdus N] [--interval-ms N] [--client-threads N]
//           [--sim-threads N] [--report-delay-ms N] [--sms-every-tick 0|1] [--sim PATH]
//           [--help]
#include "support/sim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr char STX = '\x02';
constexpr char ETX = '\x03';
constexpr char Password[] = "load-password";
constexpr int MaxEvents = 256;

struct Settings {
    int sessions = 1000;
    long long pdus = 1000000;
    int intervalMs = 10;
    int clientThreads = 4;
    int simThreads = 0;  // 0: kqSim's own default
    int reportDelayMs = 50;
    bool smsEveryTick = false;
    std::string sim;
};

// Shared by all client threads and read by main while they run, hence the atomics. The two sent
// counts go up when a PDU is queued on its connection, which may be before its bytes have left.
struct Counters {
    std::atomic<long long> smsSent{0}, acksSent{0}, acceptances{0}, reports{0}, loggedIn{0}, failures{0};
};

// The receiving loop in clientThread relies on the same two bytes to cut the stream into PDUs.
std::string frame(const std::string& body) { return STX + body + ETX; }

// The value of `key` in a body, as written.
std::string_view valueIn(std::string_view body, std::string_view key) {
    // Walks the pieces between ampersands and wants the key at the start of a piece with '=' right
    // after it: in "transactionid=7&action=deliveryreport" the key "action" gives
    // "deliveryreport", while "id" gives nothing. The result points into body, so it must be
    // copied before that buffer changes. A missing key and an empty value look alike.
    std::size_t at = 0;
    while (at <= body.size()) {
        const std::size_t end = std::min(body.find('&', at), body.size());
        const std::string_view piece = body.substr(at, end - at);
        if (piece.size() > key.size() && piece.substr(0, key.size()) == key && piece[key.size()] == '=')
            return piece.substr(key.size() + 1);
        at = end + 1;
    }
    return {};
}

// The state of one session, used by a single client thread and so without locks. Bytes received
// collect in `in` until a PDU is complete; bytes to send collect in `out` until the socket takes
// them.
class Connection {
public:
    int fd = -1;
    int stage = 0;  // 0 version sent, 1 login sent, 2 logged in
    std::string in, out;
    std::deque<std::string> acks;  // paced: written one per tick, ahead of SMS
    std::int64_t transactionId = 1;
    std::uint64_t messageNumber = 0;
    // Mirrors whether EPOLLOUT is registered for fd, so that watchOut calls epoll_ctl only when
    // this changes.
    bool wantsOut = false;

    void queue(const std::string& pdu) { out += pdu; }

    // False when the connection failed.
    bool flush() {
        while (!out.empty()) {
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A full socket buffer is no failure: the rest stays in `out`, and the caller must
                // then call watchOut so that EPOLLOUT brings the connection back here.
                if (errno == EAGAIN) return true;
                return false;
            }
            // send may take only part of the buffer; dropping just that part keeps the next
            // attempt from repeating or skipping bytes.
            out.erase(0, static_cast<std::size_t>(n));
        }
        return true;
    }

    std::string submission() {
        char id[9];
        std::uint64_t number = messageNumber++;
        // Writes the number in base 26 from the right, padded with A: 0 gives AAAAAAAA and 27
        // gives AAAAAABB. Each connection counts for itself, so the same ids occur on other
        // connections.
        for (int i = 7; i >= 0; --i, number /= 26) id[i] = static_cast<char>('A' + number % 26);
        id[8] = 0;
        // The step comes before the use, so the first SMS carries 3, the next 5, and the ids stay
        // odd.
        const std::string body = "transactionid=" + std::to_string(transactionId += 2) +
                                 "&action=sendmessage&responseformat=urlencoded&originator=&recipient=0011111"
                                 "&messagetype=SMS:TEXT&messagedata=load&messageid=" + id + "&serviceprovider=";
        return frame(body);
    }
};

// Connects while the socket is still blocking, so the caller gets a finished connection or -1, and
// switches to non-blocking only afterwards, as the epoll loop needs.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Without TCP_NODELAY the kernel could hold back a small PDU until earlier data is
    // acknowledged, which would blur the pacing by ticks.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// One client thread: its connections on one epoll, an SMS each per tick.
void clientThread(std::uint16_t port, int count, const Settings& settings, Counters& counters,
                  const std::atomic<bool>& sending, const std::atomic<bool>& stop) {
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    const int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec tick{};
    tick.it_interval.tv_nsec = static_cast<long>(settings.intervalMs) * 1000000;
    // The first expiry must be non-zero, since a zero it_value would leave the timer disarmed.
    tick.it_value = tick.it_interval;
    ::timerfd_settime(timerFd, 0, &tick, nullptr);
    epoll_event event{};
    event.events = EPOLLIN;
    // The null pointer marks the timer; events of connections carry the address of their
    // Connection.
    event.data.ptr = nullptr;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, timerFd, &event);

    // epoll keeps raw pointers to these objects, so each lives on the heap, where growth of the
    // vector does not move it.
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < count; ++i) {
        auto connection = std::make_unique<Connection>();
        connection->fd = connectTo(port);
        if (connection->fd < 0) {
            // Counted so that main's wait for logins, which adds up successes and failures, need
            // not run to its deadline for this session.
            ++counters.failures;
            continue;
        }
        event.events = EPOLLIN;
        event.data.ptr = connection.get();
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, connection->fd, &event);
        connection->queue(frame("transactionid=1&action=getversion&responseformat=urlencoded"));
        connection->flush();
        connections.push_back(std::move(connection));
    }

    // Asks for EPOLLOUT only while output is waiting. epoll is level-triggered here, so a writable
    // socket with nothing to send would otherwise wake the loop again and again.
    const auto watchOut = [&](Connection& c) {
        const bool want = !c.out.empty();
        if (want == c.wantsOut) return;
        c.wantsOut = want;
        epoll_event change{};
        change.events = EPOLLIN | (want ? EPOLLOUT : 0u);
        change.data.ptr = &c;
        ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &change);
    };
    const auto fail = [&](Connection& c) {
        ++counters.failures;
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        // The object stays in the vector with fd -1, because later events of the same batch may
        // still point to it; the loops test fd before using a connection.
        c.fd = -1;
    };

    epoll_event events[MaxEvents];
    char chunk[65536];
    while (!stop) {
        // The 100 ms limit lets the loop see `stop` even when no event arrives.
        const int ready = ::epoll_wait(epollFd, events, MaxEvents, 100);
        for (int i = 0; i < ready; ++i) {
            auto* c = static_cast<Connection*>(events[i].data.ptr);
            if (!c) {
                std::uint64_t expirations;
                // Reading clears the timer's readiness, without which epoll would report it at
                // once again. The number of expirations is not used: after a late wake-up each
                // connection still writes one PDU, and missed ticks are not made up.
                [[maybe_unused]] auto drained = ::read(timerFd, &expirations, sizeof expirations);
                for (auto& each : connections)
                    if (each->fd >= 0 && each->stage == 2) {
                        // An acknowledgement takes the tick that an SMS would have had. With one
                        // acceptance and one report for each SMS, a session in balance sends one
                        // SMS in three ticks: 1000 sessions at 10 ms write 100000 PDUs a second,
                        // about 33000 of them SMS.
                        if (each->acks.empty()) {
                            // Only new SMS depend on `sending`; queued acknowledgements still go
                            // out after main has cleared it, which its final wait relies on.
                            if (!sending) continue;
                            each->queue(each->submission());
                            ++counters.smsSent;
                        } else {
                            each->queue(each->acks.front());
                            each->acks.pop_front();
                            ++counters.acksSent;
                        }
                        if (!each->flush()) fail(*each);
                        else watchOut(*each);
                    }
                continue;
            }
            // An earlier event of this batch, such as the timer's, may have closed the connection
            // already.
            if (c->fd < 0) continue;
            if (events[i].events & EPOLLOUT) {
                if (!c->flush()) {
                    fail(*c);
                    continue;
                }
                watchOut(*c);
            }
            // Hang-ups and errors go on to recv as well, whose result of 0 or less then ends the
            // connection in one place.
            if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
            // The peer closing the connection (0) counts as a failure too, since the client is the
            // one that ends a session in a normal run.
            if (n <= 0) {
                if (n < 0 && errno == EAGAIN) continue;
                fail(*c);
                continue;
            }
            c->in.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0, end;
            // Handles every complete PDU in the buffer. For STX abc ETX STX de, the first ETX is
            // at 4, so body is the 3 bytes from index 1 and start becomes 5; no further ETX is
            // found, and the erase below leaves STX de for the next read. `in` must not change
            // inside this loop, because body points into it.
            while ((end = c->in.find(ETX, start)) != std::string::npos) {
                const std::string_view body(c->in.data() + start + 1, end - start - 1);
                start = end + 1;
                // The first PDU received is taken as the answer to getversion, whatever it says,
                // and triggers the login.
                if (c->stage == 0) {
                    c->queue(frame("transactionid=3&action=login&username=admin&password=" + std::string(Password) +
                                   "&responseformat=urlencoded"));
                    c->stage = 1;
                    continue;
                }
                if (c->stage == 1) {
                    // After a refused login the stage stays 1, so the ticks pass this connection
                    // over and it sends no SMS.
                    if (body.find("statusmessage=active+account") == std::string_view::npos) {
                        ++counters.failures;
                    } else {
                        c->stage = 2;
                        ++counters.loggedIn;
                    }
                    continue;
                }
                const std::string_view action = valueIn(body, "action");
                if (action == "sendmessage") ++counters.acceptances;
                else if (action == "deliveryreport") ++counters.reports;
                else continue;
                // Repeats the transaction id and action of the PDU it answers. It is a string of
                // its own because it may wait in acks long after the input buffer has been erased.
                std::string ack = frame("transactionid=" + std::string(valueIn(body, "transactionid")) +
                                        "&action=" + std::string(action) +
                                        "&acceptreport.statuscode=0&acceptreport.statusmessage=acknowledged");
                if (settings.smsEveryTick) {
                    c->queue(ack);
                    ++counters.acksSent;
                } else {
                    c->acks.push_back(std::move(ack));
                }
            }
            c->in.erase(0, start);
            // One flush for all that this read produced: the login, or with --sms-every-tick the
            // acknowledgements of every PDU in it.
            if (!c->flush()) fail(*c);
            else watchOut(*c);
        }
    }
    for (auto& c : connections)
        if (c->fd >= 0) ::close(c->fd);
    ::close(timerFd);
    ::close(epollFd);
}

struct ProcessFigures {
    double cpuSeconds = 0;
    long rssKiB = 0;
};

// Reads CPU time and resident memory from /proc. If the process is gone the files do not open and
// the figures stay 0.
ProcessFigures figuresOf(pid_t pid) {
    ProcessFigures figures;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may itself hold spaces or parentheses, so
    // fields are counted from the last one; two characters on, the state field begins.
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
        long long user = 0, system = 0;
        fields >> user >> system;
        // The kernel counts in clock ticks: at 100 a second, 180 user and 70 system ticks make 2.5
        // s.
        figures.cpuSeconds = static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) figures.rssKiB = std::atol(line.c_str() + 6);
    return figures;
}

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: simLoad [--sessions N] [--pdus N] [--interval-ms N] [--client-threads N]\n"
                 "               [--sim-threads N] [--report-delay-ms N] [--sms-every-tick 0|1] [--sim PATH]\n"
                 "               [--help]\n"
                 "Starts kqSim --quiet and drives it with raw connections; prints SMS/s in,\n"
                 "acceptances and reports/s out, and kqSim's CPU and memory.\n"
                 "  --sessions N         raw connections, each logged in (1000)\n"
                 "  --pdus N             client PDUs to write over all sessions (1000000)\n"
                 "  --interval-ms N      each session writes one PDU this often (10)\n"
                 "  --client-threads N   epoll threads carrying the sessions (4)\n"
                 "  --sim-threads N      kqSim's --threads (kqSim's own default)\n"
                 "  --report-delay-ms N  kqSim's --report-delay-ms, -1 for no reports (50)\n"
                 "  --sms-every-tick 0|1 1: an SMS every interval, each acknowledgement at once (0)\n"
                 "  --sim PATH           the kqSim to start (the one beside simLoad)\n");
}

enum class Parsed { Run, Help, Bad };

Parsed parse(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return Parsed::Help;
        if (i + 1 >= argc) return Parsed::Bad;
        const char* value = argv[++i];
        long long number = 0;
        const auto [end, problem] = std::from_chars(value, value + std::strlen(value), number);
        // The whole value must be a number, so 10x is refused, while -1 passes, as
        // --report-delay-ms needs.
        const bool numeric = problem == std::errc() && *end == 0;
        // Tested before the numeric check because a path is the one value that need not be a
        // number.
        if (arg == "--sim") settings.sim = value;
        else if (!numeric) return Parsed::Bad;
        else if (arg == "--sessions") settings.sessions = static_cast<int>(number);
        else if (arg == "--pdus") settings.pdus = number;
        else if (arg == "--interval-ms") settings.intervalMs = static_cast<int>(number);
        else if (arg == "--client-threads") settings.clientThreads = static_cast<int>(number);
        else if (arg == "--sim-threads") settings.simThreads = static_cast<int>(number);
        else if (arg == "--report-delay-ms") settings.reportDelayMs = static_cast<int>(number);
        else if (arg == "--sms-every-tick") settings.smsEveryTick = number != 0;
        else return Parsed::Bad;
    }
    // The thread count must be positive because main divides by it. simThreads and reportDelayMs
    // are left out, as 0 and -1 have meanings of their own.
    const bool good = settings.sessions > 0 && settings.pdus > 0 && settings.intervalMs > 0 && settings.clientThreads > 0;
    return good ? Parsed::Run : Parsed::Bad;
}

std::string besideMe(const char* argv0, const std::string& name) {
    std::string self = argv0;
    const auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    switch (parse(argc, argv, settings)) {
    case Parsed::Help: usage(stdout); return 0;
    case Parsed::Bad: usage(stderr); return 2;
    case Parsed::Run: break;
    }
    if (settings.sim.empty()) settings.sim = besideMe(argv[0], "kqSim");
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);  // inherited by kqSim too

    std::vector<std::string> simArgs{"--quiet", "--report-delay-ms", std::to_string(settings.reportDelayMs)};
    if (settings.simThreads > 0) simArgs.insert(simArgs.end(), {"--threads", std::to_string(settings.simThreads)});
    kq::test::SimProcess kqSim(simArgs, {settings.sim, Password});
    if (!kqSim.started()) {
        std::fprintf(stderr, "simLoad: kqSim did not start\n%s", kqSim.stop().err.c_str());
        return 1;
    }
    const std::uint16_t port = kqSim.port();
    const pid_t sim = kqSim.pid();

    Counters counters;
    std::atomic<bool> sending{false}, stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < settings.clientThreads; ++t) {
        // The first threads take one session more when the division leaves a rest: 1000 sessions
        // on 3 threads give 334, 333 and 333.
        const int count = settings.sessions / settings.clientThreads + (t < settings.sessions % settings.clientThreads);
        // std::thread copies its arguments, so the shared objects go in by reference wrapper; they
        // have to outlive the threads, which main joins before it returns from this path.
        clients.emplace_back(clientThread, port, count, std::cref(settings), std::ref(counters), std::cref(sending),
                             std::cref(stop));
    }
    const auto loginDeadline = Clock::now() + std::chrono::seconds(30);
    // Each session should end up in one of the two counts; the deadline covers those that get no
    // answer, and the run then goes on with the sessions that did log in.
    while (counters.loggedIn + counters.failures < settings.sessions && Clock::now() < loginDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Taken after the logins and before the first SMS, so the difference at the end leaves out the
    // cost of starting and logging in.
    const ProcessFigures before = figuresOf(sim);
    const auto started = Clock::now();
    sending = true;
    std::printf("sessions logged in: %lld of %d (failures %lld); each writes %s every %d ms\n",
                counters.loggedIn.load(), settings.sessions, counters.failures.load(),
                settings.smsEveryTick ? "an SMS" : "one PDU", settings.intervalMs);
    std::printf("kqSim before: CPU %.2f s, RSS %ld KiB\n", before.cpuSeconds, before.rssKiB);

    const auto pdus = [&] { return counters.smsSent.load() + counters.acksSent.load(); };
    // Memory is printed at each quarter short of the end: for 1000000 PDUs at 250000, 500000 and
    // 750000. The figure printed is the actual count, which may have run past the mark within the
    // 20 ms sleep.
    long long checkpoint = settings.pdus / 4;
    while (pdus() < settings.pdus) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (pdus() >= checkpoint && checkpoint < settings.pdus) {
            std::printf("  after %lld client PDUs: kqSim RSS %ld KiB\n", pdus(), figuresOf(sim).rssKiB);
            checkpoint += settings.pdus / 4;
        }
    }
    const auto ended = Clock::now();
    const ProcessFigures after = figuresOf(sim);
    // Copied before SMS sending is turned off and the drain begins, so the rates below belong to
    // the timed span.
    const long long sms = counters.smsSent, reports = counters.reports, acceptances = counters.acceptances;
    sending = false;

    const double seconds = std::chrono::duration<double>(ended - started).count();
    std::printf("client PDUs written: %lld in %.2f s (SMS %lld, acknowledgements %lld)\n", pdus(), seconds, sms,
                counters.acksSent.load());
    std::printf("SMS/s in: %.0f   acceptances/s out: %.0f   reports/s out: %.0f\n", sms / seconds,
                acceptances / seconds, reports / seconds);
    std::printf("acceptances outstanding at the end: %lld; connection failures: %lld\n", sms - acceptances,
                counters.failures.load());
    // The percentage is of one core, so several busy threads can pass 100: 15 s of CPU in a run of
    // 10 s prints as 150%.
    std::printf("kqSim after: CPU %.2f s (%.0f%% of one core over the run), RSS %ld KiB (%+ld KiB)\n",
                after.cpuSeconds, 100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds, after.rssKiB,
                after.rssKiB - before.rssKiB);

    // Acknowledgements go on until the last reports have come and been
    // acknowledged; then kqSim ends.
    const auto drainUntil = Clock::now() + std::chrono::seconds(5);
    // Leaves early once acceptances, reports and acknowledgements have all caught up, and after 5
    // s in any case. A negative report delay means no reports, so they are not waited for.
    while (Clock::now() < drainUntil &&
           (counters.acceptances < counters.smsSent ||
            (settings.reportDelayMs >= 0 && counters.reports < counters.smsSent) ||
            counters.acksSent < counters.acceptances + counters.reports))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An acknowledgement is counted before its flush, so equal counts do not yet mean that the
    // last bytes have left; this pause gives them time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    // The threads close their sockets as they end, so kqSim sees its clients leave before it is
    // told to stop.
    for (auto& client : clients) client.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const kq::test::ProcessResult finished = kqSim.stop(std::chrono::seconds(60));
    std::printf("kqSim's summary:\n");
    // The added newline lets the search match "summary:" at the start of a line, even when it is
    // the very first; the substr below drops the newline again.
    const std::string output = "\n" + finished.out;
    const auto summary = output.find("\nsummary:");
    if (summary != std::string::npos) {
        std::istringstream lines(output.substr(summary + 1));
        for (std::string text; std::getline(lines, text);) std::printf("  %s\n", text.c_str());
    }
    if (finished.status != 0)
        std::fprintf(stderr, "simLoad: kqSim ended with status %d\n%s", finished.status, finished.err.c_str());
    // Only kqSim's own exit status decides the result; connection failures are printed but do not
    // change it.
    return finished.status == 0 ? 0 : 1;
}
