// kqSim: the gateway simulator as a program. It serves on one address until
// SIGINT or SIGTERM (or, with --once, until the first client leaves), logs
// every PDU in one line and ends with a summary.
#include "engine.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int UsageStatus = 2;
constexpr int ListenFailedStatus = 1;
constexpr std::uint16_t DefaultPort = 9500;
constexpr long MaxDelayMs = 3600L * 1000;
constexpr char PasswordVariable[] = "KQ_PASSWORD";

constexpr char Usage[] =
    "usage: kqSim [--host ADDR] [--port N] [--user NAME] [--once] [--report-delay-ms N]\n"
    "             [--refuse-login] [--silent] [--split-replies] [--close-after-login]\n"
    "             [--stall-ms N] [--help] [--version]\n";

constexpr char Help[] =
    "\n"
    "A gateway simulator: answers the version and login requests, accepts each SMS,\n"
    "sends its delivery report and logs every PDU, one line each, with the password\n"
    "shown as ***. The account's password comes from the environment variable\n"
    "KQ_PASSWORD.\n"
    "\n"
    "  --host ADDR            IPv4 address to listen on (127.0.0.1)\n"
    "  --port N               port, 0 for a free one (9500)\n"
    "  --user NAME            the account's user name (admin)\n"
    "  --once                 end when the first client leaves\n"
    "  --report-delay-ms N    delay before each delivery report (50)\n"
    "  --refuse-login         refuse every login\n"
    "  --silent               answer nothing at all\n"
    "  --split-replies        send each reply in two segments\n"
    "  --close-after-login    close the connection right after accepting a login\n"
    "  --stall-ms N           stop reading for N ms after a login\n"
    "  --help, --version      this text, the version\n";

// Written by the signal handler and by the end of the first session with
// --once; the main thread waits on its read end.
int wakePipe[2] = {-1, -1};

void wakeMain(char why) {
    const int saved = errno;
    [[maybe_unused]] const auto written = ::write(wakePipe[1], &why, 1);
    errno = saved;
}

void onSignal(int) { wakeMain('s'); }

struct Settings {
    kq::sim::Options options;
    bool once = false;
    bool help = false;
    bool version = false;
};

std::optional<long> parseNumber(std::string_view text, long lowest, long highest) {
    long value = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (problem != std::errc() || end != text.data() + text.size() || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

int usageError(const std::string& problem) {
    std::fprintf(stderr, "kqSim: %s\n%s", problem.c_str(), Usage);
    return UsageStatus;
}

// 0 when the arguments are good, else the status to end with.
int parseArguments(int argc, char** argv, Settings& settings) {
    kq::sim::Options& options = settings.options;
    options.port = DefaultPort;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        const auto number = [&](long lowest, long highest) -> std::optional<long> {
            const auto text = value();
            return text ? parseNumber(*text, lowest, highest) : std::nullopt;
        };

        if (arg == "--help") {
            settings.help = true;
        } else if (arg == "--version") {
            settings.version = true;
        } else if (arg == "--once") {
            settings.once = true;
        } else if (arg == "--refuse-login") {
            options.refuseLogin = true;
        } else if (arg == "--silent") {
            options.autoRespond = false;
        } else if (arg == "--split-replies") {
            options.splitReplies = true;
        } else if (arg == "--close-after-login") {
            options.closeAfterLogin = true;
        } else if (arg == "--host" || arg == "--user") {
            const auto text = value();
            if (!text || text->empty()) return usageError(std::string(arg) + " needs a value");
            (arg == "--host" ? options.host : options.user) = std::string(*text);
        } else if (arg == "--port") {
            const auto port = number(0, 65535);
            if (!port) return usageError("--port needs a number from 0 to 65535");
            options.port = static_cast<std::uint16_t>(*port);
        } else if (arg == "--report-delay-ms" || arg == "--stall-ms") {
            const auto ms = number(0, MaxDelayMs);
            if (!ms) return usageError(std::string(arg) + " needs a number of milliseconds");
            (arg == "--stall-ms" ? options.stallMs : options.reportDelayMs) = static_cast<int>(*ms);
        } else {
            return usageError("unknown option " + std::string(arg));
        }
    }
    return 0;
}

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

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
    if (settings.help) {
        std::printf("%s%s", Usage, Help);
        return 0;
    }
    if (settings.version) {
        std::printf("kqSim %s\n", kq::sim::Version);
        return 0;
    }
    const char* password = std::getenv(PasswordVariable);
    if (!password) return usageError(std::string(PasswordVariable) + " is not set (the account's password)");
    settings.options.password = password;

    if (::pipe2(wakePipe, O_CLOEXEC) != 0 || ::fcntl(wakePipe[1], F_SETFL, O_NONBLOCK) != 0 ||
        !installSignalHandlers()) {
        std::fprintf(stderr, "kqSim: cannot set up signal handling: %s\n", std::strerror(errno));
        return ListenFailedStatus;
    }

    // Held until the "listening on" line is out, so that line is always first.
    std::mutex output;
    std::unique_lock firstLine(output);
    settings.options.log = [&output](const std::string& line) {
        std::lock_guard lock(output);
        printLine(line);
    };
    if (settings.once)
        settings.options.onSessionEnd = [](int sessionId) {
            if (sessionId == 1) wakeMain('e');
        };

    kq::sim::Engine engine(settings.options);
    maskStopSignals(SIG_BLOCK);
    const bool listening = engine.start();
    maskStopSignals(SIG_UNBLOCK);
    if (!listening) {
        std::fprintf(stderr, "kqSim: %s\n", engine.lastError().c_str());
        return ListenFailedStatus;
    }
    printLine("listening on " + settings.options.host + ":" + std::to_string(engine.port()));
    firstLine.unlock();

    char why = 0;
    while (::read(wakePipe[0], &why, 1) < 0 && errno == EINTR) {
    }
    engine.stop();

    std::lock_guard lock(output);
    for (const auto& line : kq::sim::formatSummary(engine.summary())) printLine(line);
    return 0;
}
