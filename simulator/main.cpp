// kqSim: the gateway simulator as a program. It serves on one address until
// SIGINT or SIGTERM (or, with --once, until the first client leaves), logs
// every PDU in one line and ends with a summary.
#include "cli.h"
#include "engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace cli = kq::cli;

namespace {

// Also the status for an unusable accounts file, a password that is not set and bad TLS files;
// `--help`, `--version` and a normal end return 0.
constexpr int UsageStatus = 2;
// Covers a failed pipe or signal setup too, not just a failed `engine.start()`.
constexpr int ListenFailedStatus = 1;
constexpr std::uint16_t DefaultPort = 9500;
// One hour, 3,600,000 ms, which fits the `int` that `numberInto` writes to.
constexpr long MaxDelayMs = 3600L * 1000;
// Kept below 2,147,483,647, the largest 32-bit `int`, so the cast in `numberInto` cannot lose
// digits. A higher bound would need wider option fields.
constexpr long MaxCount = 1000L * 1000 * 1000;
constexpr long MaxThreads = 64;
// Two loops keep a thousand clients at full pace served with room to spare.
constexpr int DefaultThreads = 2;

// Printed after each usage error and again ahead of `Help`, which is why `Help` opens with a blank
// line. A new switch needs an entry here, one in `Help` and a row in the table of
// `parseArguments`.
constexpr char Usage[] =
    "usage: kqSim [--host ADDR] [--port N] [--user NAME | --accounts FILE] [--once] [--quiet]\n"
    "             [--report-delay-ms N] [--refuse-login] [--refuse-logins K] [--silent]\n"
    "             [--split-replies] [--close-after-login] [--stall-ms N] [--reject-prefix P]\n"
    "             [--fail-prefix P] [--defer-prefix P] [--drop-after N] [--mute-after N]\n"
    "             [--duplicate-reports] [--keep-reports] [--inbound-every-ms N] [--accept-delay-ms N]\n"
    "             [--max-rate N [--throttle-code C]] [--window N] [--threads N]\n"
    "             [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]] [--help] [--version]\n";

// The defaults in parentheses are plain text, not built from the constants: changing `DefaultPort`
// or `DefaultThreads` means editing them here as well.
constexpr char Help[] =
    "\n"
    "A gateway simulator: answers the version and login requests, accepts each SMS,\n"
    "sends its delivery report and logs every PDU, one line each, with the password\n"
    "shown as ***. The account's password comes from the environment variable\n"
    "KQ_PASSWORD, or the accounts from --accounts. Every switch combines with the others.\n"
    "\n"
    "  --host ADDR            IPv4 or IPv6 address to listen on (127.0.0.1)\n"
    "  --port N               port, 0 for a free one (9500)\n"
    "  --user NAME            the account's user name (admin)\n"
    "  --accounts FILE        accounts as user:password lines instead of --user and\n"
    "                         KQ_PASSWORD; only its owner may have access to the file\n"
    "  --once                 end when the first client leaves\n"
    "  --quiet                no line per PDU: only sessions, faults and the summary\n"
    "  --report-delay-ms N    delay before each delivery report, -1 for no reports (50)\n"
    "  --refuse-login         refuse every login\n"
    "  --refuse-logins K      refuse the first K logins over all sessions, accept later ones\n"
    "  --silent               answer nothing at all\n"
    "  --split-replies        send each reply in two segments\n"
    "  --close-after-login    close the connection right after accepting a login\n"
    "  --stall-ms N           stop reading for N ms after a login\n"
    "  --reject-prefix P      reject each SMS whose recipient starts with P (no report)\n"
    "  --fail-prefix P        accept each SMS whose recipient starts with P, report it failed\n"
    "  --defer-prefix P       answer each SMS whose recipient starts with P, every time, as\n"
    "                         a throttled one (--throttle-code, \"throttled\"): try later\n"
    "  --drop-after N         close each session cleanly once it has written the\n"
    "                         acceptance of its Nth accepted SMS\n"
    "  --mute-after N         after its Nth accepted SMS a session reads and answers\n"
    "                         nothing more, its connection left open\n"
    "                         (the open reports of a dropped or muted session go to the\n"
    "                         account's next session once it has logged in)\n"
    "  --duplicate-reports    send every delivery report twice\n"
    "  --keep-reports         the open reports of a session its client ended go to the\n"
    "                         account's next session as well\n"
    "  --inbound-every-ms N   send each logged-in session an inbound SMS every N ms\n"
    "  --accept-delay-ms N    wait N ms before each acceptance\n"
    "  --max-rate N           accept at most N SMS in any second for each account, over all\n"
    "                         its sessions; an SMS beyond is answered, where its acceptance\n"
    "                         would be, with --throttle-code and \"throttled\"\n"
    "  --throttle-code C      the status code of a throttled or deferred SMS (88)\n"
    "  --window N             answer N SMS of a session at a time; those read beyond wait,\n"
    "                         and are answered in order once earlier ones are; each session\n"
    "                         logs the most it had unanswered at once\n"
    "  --threads N            event-loop threads serving the sessions (2)\n"
    "  --tls-cert FILE        speak TLS (1.2 or newer) with this PEM certificate (chain)\n"
    "  --tls-key FILE         and this PEM private key\n"
    "  --tls-client-ca FILE   clients must show a certificate signed by this PEM CA\n"
    "  --help, --version      this text, the version\n";

// Written by the signal handler and by the end of the first session with
// --once; the main thread waits on its read end.
int wakePipe[2] = {-1, -1};

// Runs inside a signal handler as well as from the session-end callback, so it keeps to `write`,
// which is async-signal-safe: no locks, no allocation, no stdio.
void wakeMain(char why) {
    // A signal can land between a failing call and the code that reads its errno; restoring the
    // value keeps the interrupted code from seeing the one left by `write`.
    const int saved = errno;
    // The write end is non-blocking, so a full pipe drops the byte instead of hanging the handler.
    // Nothing is lost by that: main needs just one byte to wake, and a full pipe has plenty.
    [[maybe_unused]] const auto written = ::write(wakePipe[1], &why, 1);
    errno = saved;
}

// The letter only marks the source of the wake-up; main ends on whichever byte it reads.
void onSignal(int) { wakeMain('s'); }

// What the command line yields: `options` goes to the engine, the rest steers main itself. main
// declares it before the engine, so it is destroyed after it.
struct Settings {
    kq::sim::Options options;
    std::string accountsFile;
    bool once = false;
    bool help = false;
    bool version = false;
};

// Returns the status so that a caller can report and leave in one statement, `return
// usageError(...)`.
int usageError(const std::string& problem) {
    std::fprintf(stderr, "kqSim: %s\n%s", problem.c_str(), Usage);
    return UsageStatus;
}

// A text value; an empty one is refused like a missing one.
cli::Take textInto(std::string& into, std::string_view name) {
    // An empty string means the value was taken, anything else is the line to report. `into` is
    // held by reference and `name` as a view, so the target and the name's characters must outlive
    // the returned function; the callers pass string literals as names.
    return [&into, name](std::string_view value) {
        if (value.empty()) return "--" + std::string(name) + " needs a value";
        into = value;
        return std::string();
    };
}

// A whole number within [lowest, highest], else `refused`.
cli::Take numberInto(int& into, long long lowest, long long highest, std::string refused) {
    // `refused` is copied into the function because callers build it from temporaries such as
    // `"--stall-ms" + milliseconds`.
    return [&into, lowest, highest, refused](std::string_view value) {
        const auto parsed = cli::number(value, lowest, highest);
        if (!parsed) return refused;
        // Reached only for a value within the bounds, so a refused one leaves the target at its
        // earlier value.
        into = static_cast<int>(*parsed);
        return std::string();
    };
}

// 0 when the arguments are good, else the status to end with.
int parseArguments(int argc, char** argv, Settings& settings) {
    kq::sim::Options& options = settings.options;
    options.port = DefaultPort;
    options.threads = DefaultThreads;
    // `numberInto` writes through an `int&`, which the 16-bit `options.port` cannot bind to, so
    // the port is parsed here and copied back once the arguments have passed.
    int port = options.port;
    // Remembers that the switch was used, which the code's value alone cannot show once it has a
    // default.
    bool throttleCodeGiven = false;
    const std::string milliseconds = " needs a number of milliseconds";
    // Each row ties a switch to a function that writes straight into `settings` or a local above,
    // so checks that involve two switches have to wait until the whole line is parsed. `--silent`
    // and `--quiet` clear a flag where the others set one.
    const cli::Option table[] = {
        {"help", cli::Flag, cli::set(settings.help), 'h'},
        {"version", cli::Flag, cli::set(settings.version)},
        {"once", cli::Flag, cli::set(settings.once)},
        {"refuse-login", cli::Flag, cli::set(options.refuseLogin)},
        {"silent", cli::Flag, cli::set(options.autoRespond, false)},
        {"split-replies", cli::Flag, cli::set(options.splitReplies)},
        {"close-after-login", cli::Flag, cli::set(options.closeAfterLogin)},
        {"quiet", cli::Flag, cli::set(options.logPdus, false)},
        {"duplicate-reports", cli::Flag, cli::set(options.duplicateReports)},
        {"keep-reports", cli::Flag, cli::set(options.keepReports)},
        {"host", cli::Value,
         [&options](std::string_view value) {
             // Wrapped in `std::string` because a lambda without a declared return type needs the
             // same type from each of its returns.
             if (value.empty()) return std::string("--host needs a value");
             options.host = value;
             // Scratch space only: the 16 bytes of an IPv6 address also hold the 4 that `AF_INET`
             // writes, and the result is dropped. Host names such as `localhost` fail both calls
             // and are refused.
             in6_addr address{};
             if (::inet_pton(AF_INET, options.host.c_str(), &address) != 1 &&
                 ::inet_pton(AF_INET6, options.host.c_str(), &address) != 1)
                 return "--host needs an IPv4 or IPv6 address, not " + options.host;
             return std::string();
         }},
        {"user", cli::Value, textInto(options.user, "user")},
        {"accounts", cli::Value, textInto(settings.accountsFile, "accounts")},
        {"reject-prefix", cli::Value, textInto(options.rejectPrefix, "reject-prefix")},
        {"fail-prefix", cli::Value, textInto(options.failPrefix, "fail-prefix")},
        {"defer-prefix", cli::Value, textInto(options.deferPrefix, "defer-prefix")},
        {"tls-cert", cli::Value, textInto(options.tlsCertFile, "tls-cert")},
        {"tls-key", cli::Value, textInto(options.tlsKeyFile, "tls-key")},
        {"tls-client-ca", cli::Value, textInto(options.tlsClientCaFile, "tls-client-ca")},
        {"port", cli::Value, numberInto(port, 0, 65535, "--port needs a number from 0 to 65535")},
        {"report-delay-ms", cli::Value,
         numberInto(options.reportDelayMs, -1, MaxDelayMs, "--report-delay-ms needs a number of milliseconds, or -1")},
        {"stall-ms", cli::Value, numberInto(options.stallMs, 0, MaxDelayMs, "--stall-ms" + milliseconds)},
        {"inbound-every-ms", cli::Value,
         numberInto(options.inboundEveryMs, 0, MaxDelayMs, "--inbound-every-ms" + milliseconds)},
        {"accept-delay-ms", cli::Value,
         numberInto(options.acceptDelayMs, 0, MaxDelayMs, "--accept-delay-ms" + milliseconds)},
        {"drop-after", cli::Value, numberInto(options.dropAfter, 0, MaxCount, "--drop-after needs a count")},
        {"mute-after", cli::Value, numberInto(options.muteAfter, 0, MaxCount, "--mute-after needs a count")},
        {"refuse-logins", cli::Value,
         numberInto(options.refuseLogins, 0, MaxCount, "--refuse-logins needs a count")},
        {"max-rate", cli::Value,
         numberInto(options.maxRate, 1, MaxCount, "--max-rate needs a positive number of SMS per second")},
        {"throttle-code", cli::Value,
         [&options, &throttleCodeGiven](std::string_view value) {
             // 0 would say the SMS was accepted.
             const auto code = cli::number(value, 1, MaxCount);
             if (!code) return std::string("--throttle-code needs a status code from 1 to ") + std::to_string(MaxCount);
             // Stored as text made from the parsed number, not as the argument was typed.
             options.throttleCode = std::to_string(*code);
             throttleCodeGiven = true;
             return std::string();
         }},
        {"window", cli::Value, numberInto(options.window, 1, MaxCount, "--window needs a positive count")},
        {"threads", cli::Value,
         numberInto(options.threads, 1, MaxThreads, "--threads needs a number from 1 to " + std::to_string(MaxThreads))},
    };
    const cli::Parsed parsed = cli::parse(table, argc, argv);
    // `problem` refers into `parsed`, which therefore has to be a named local that lives through
    // this block.
    if (const auto& problem = parsed.problem) {
        // A missing value reads as an empty one, which each option refuses
        // with its own line, as kqSim always has.
        if (problem->kind == cli::Problem::MissingValue) return usageError(problem->option->take(""));
        return usageError(problem->line);
    }
    // The program takes no positional arguments, so the first one found is reported as an unknown
    // option.
    if (!parsed.positional.empty()) return usageError("unknown option " + parsed.positional.front());
    // True when exactly one of the two is empty: a certificate without a key gives `false != true`
    // and is refused, while both or neither pass.
    if (options.tlsCertFile.empty() != options.tlsKeyFile.empty())
        return usageError("--tls-cert and --tls-key go together");
    // Testing the certificate alone is enough, since the check above has made sure that the key is
    // there whenever it is.
    if (!options.tlsClientCaFile.empty() && options.tlsCertFile.empty())
        return usageError("--tls-client-ca needs --tls-cert and --tls-key");
    // `--max-rate` accepts nothing below 1, so a rate of 0 means that the switch was not given.
    if (throttleCodeGiven && options.maxRate == 0 && options.deferPrefix.empty())
        return usageError("--throttle-code needs --max-rate or --defer-prefix");
    // Cannot truncate: the table limits `port` to 0 through 65535.
    options.port = static_cast<std::uint16_t>(port);
    return 0;
}

// Reads `user:password` lines; "" when they are good, else the problem. A
// file that group or others may read, write or run is refused: it holds
// passwords.
std::string readAccounts(const std::string& path, std::map<std::string, std::string>& accounts) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return path + ": " + std::strerror(errno);
    // The two masks together are octal 077. Mode 0640 leaves 040 and is refused; 0600 leaves 0 and
    // passes.
    if (status.st_mode & (S_IRWXG | S_IRWXO)) {
        // Room for the four octal digits that the 07777 mask allows, plus the terminating NUL.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return path + ": group or others have access (mode " + mode + "); allow only its owner (chmod 600)";
    }
    std::ifstream file(path);
    if (!file) return path + ": cannot be read";
    std::string line;
    // Counts blank and comment lines too, so the number in a message matches the one an editor
    // shows.
    for (int number = 1; std::getline(file, line); ++number) {
        // Files with CRLF line ends would otherwise carry the `\r` into the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        // The first colon splits the line, so a password may contain more: `ann:a:b` gives user
        // `ann` and password `a:b`. An empty name is refused, an empty password is accepted, and a
        // user listed twice keeps the later password.
        const auto colon = line.find(':');
        if (colon == 0 || colon == std::string::npos)
            return path + " line " + std::to_string(number) + ": not user:password";
        accounts[line.substr(0, colon)] = line.substr(colon + 1);
    }
    // Also catches a file holding nothing but comments and blank lines.
    if (accounts.empty()) return path + ": no accounts";
    return {};
}

// Takes no lock, so callers hold `output` to keep lines from mixing. The flush after each line
// lets a reader on a pipe see it at once, where stdout would otherwise be buffered in blocks.
void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Call only once `wakePipe` is open, since the handler writes to it.
bool installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the main thread's read returns EINTR, and its loop reads again.
    action.sa_flags = 0;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// Blocks (or unblocks) the two stop signals for this thread; threads made
// meanwhile inherit the mask, so the handler only ever runs on main.
void maskStopSignals(int how) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    ::pthread_sigmask(how, &signals, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (const int status = parseArguments(argc, argv, settings)) return status;
    // Answered before the accounts and the password are looked at, so both texts print without
    // `KQ_PASSWORD` set. Bad arguments still win, as parsing comes first.
    if (settings.help) {
        std::printf("%s%s", Usage, Help);
        return 0;
    }
    if (settings.version) {
        std::printf("kqSim %s\n", kq::sim::Version);
        return 0;
    }
    // With an accounts file the environment variable is not read at all.
    if (!settings.accountsFile.empty()) {
        const std::string problem = readAccounts(settings.accountsFile, settings.options.accounts);
        if (!problem.empty()) {
            std::fprintf(stderr, "kqSim: %s\n", problem.c_str());
            return UsageStatus;
        }
    } else {
        // A server is not asked at a prompt: its password comes from the environment only.
        if (cli::readPassword(settings.options.password, false) != cli::Password::Given)
            return usageError(std::string(cli::PasswordVariable) + " is not set (the account's password)");
    }
    if (!settings.options.tlsCertFile.empty()) {
        // Checked here, so a bad file is a usage error rather than a failure to listen.
        std::string problem;
        // Only success matters here; the context made is discarded at once.
        if (!kq::sim::TlsContext::make(settings.options, problem)) {
            std::fprintf(stderr, "kqSim: %s\n", problem.c_str());
            return UsageStatus;
        }
    }
    // A long run keeps counts only, so its memory stays flat.
    settings.options.keepPdus = false;

    // Only the write end is made non-blocking: main must sleep on the read end, while a signal
    // handler must not wait. The handlers go in last, when the pipe is ready for them.
    if (::pipe2(wakePipe, O_CLOEXEC) != 0 || ::fcntl(wakePipe[1], F_SETFL, O_NONBLOCK) != 0 ||
        !installSignalHandlers()) {
        std::fprintf(stderr, "kqSim: cannot set up signal handling: %s\n", std::strerror(errno));
        return ListenFailedStatus;
    }

    // Held until the "listening on" line is out, so that line is always first.
    std::mutex output;
    std::unique_lock firstLine(output);
    // Captures `output` by reference, which holds because the mutex is declared before the engine
    // and so outlives it.
    settings.options.log = [&output](const std::string& line) {
        std::lock_guard lock(output);
        printLine(line);
    };
    if (settings.once)
        settings.options.onSessionEnd = [](int sessionId) {
            // Only the session numbered 1 counts: later clients may come and go without ending the
            // run.
            if (sessionId == 1) wakeMain('e');
        };

    kq::sim::Engine engine(settings.options);
    // A signal that arrives while the engine starts stays pending and reaches main on unblocking,
    // so it is delayed and not lost.
    maskStopSignals(SIG_BLOCK);
    const bool listening = engine.start();
    maskStopSignals(SIG_UNBLOCK);
    if (!listening) {
        std::fprintf(stderr, "kqSim: %s\n", engine.lastError().c_str());
        return ListenFailedStatus;
    }
    // Calls `printLine` directly because this thread already holds `output`, which the log
    // function would try to lock again. The port is asked of the engine since `--port 0` leaves
    // the choice to the system.
    printLine("listening on " + settings.options.host + ":" + std::to_string(engine.port()));
    firstLine.unlock();

    char why = 0;
    // When a signal interrupts the read, its handler has already put a byte in the pipe, so the
    // next read returns at once. A byte written before main gets here waits in the pipe just the
    // same.
    while (::read(wakePipe[0], &why, 1) < 0 && errno == EINTR) {
    }
    engine.stop();

    // Taken only after `stop()`, because sessions ending there may still log and would need this
    // mutex. Held over the loop, it keeps the summary in one piece.
    std::lock_guard lock(output);
    for (const auto& line : kq::sim::formatSummary(engine.summary())) printLine(line);
    return 0;
}
