#include "settings.h"

#include "host.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kq::send {

namespace {

constexpr std::string_view Usage =
    "Usage: kqSend [--host ADDR] [--port N] [--user NAME] [--connections N]\n"
    "              [--from ORIGINATOR] [--type TYPE] [--input FILE|-] [--results FILE|-]\n"
    "              [--journal FILE] [--wait-reports SECONDS] [--give-up-after SECONDS]\n"
    "              [--quiet] [--help] [--version] [RECIPIENT TEXT]\n"
    "\n"
    "Sends one SMS (RECIPIENT TEXT) or every row of a CSV file through an SMS\n"
    "gateway and reports what became of each.\n"
    "\n"
    "  --host ADDR             gateway IPv4 address (default 127.0.0.1)\n"
    "  --port N                gateway port, 1-65535 (default 9500)\n"
    "  --user NAME             account name (default admin)\n"
    "  --connections N         parallel logins of the account, 1-1000 (default 1)\n"
    "  --from ORIGINATOR       sender shown to recipients (default none)\n"
    "  --type TYPE             message type (default SMS:TEXT)\n"
    "  --input FILE|-          CSV with a header row: recipient and text columns,\n"
    "                          originator, type and service_provider optional\n"
    "  --results FILE|-        one CSV row per message as its outcome is known\n"
    "  --journal FILE          keep the run in FILE (and FILE.outbox); running again\n"
    "                          with the same input sends only what did not get through\n"
    "  --wait-reports SECONDS  wait this long for delivery reports after the last\n"
    "                          acceptance; 0: do not wait (default 60)\n"
    "  --give-up-after SECONDS end the run when no connection is up this long\n"
    "                          (default 60)\n"
    "  --quiet                 errors only: no progress, no summary\n"
    "\n"
    "The password is read from the environment variable KQ_PASSWORD or, when\n"
    "standard input is a terminal, asked for without echo.\n"
    "\n"
    "Exit status: 0 every message accepted (and delivered, when reports were\n"
    "awaited), 5 some other outcome, 2 usage error or bad input file, 4 login\n"
    "refused, 6 no connection up for --give-up-after seconds, 130 interrupted.\n";

int usageError(std::string_view problem) {
    std::fprintf(stderr, "kqSend: %.*s\nTry 'kqSend --help'.\n", static_cast<int>(problem.size()),
                 problem.data());
    return UsageError;
}

std::optional<int> parseNumber(std::string_view text, int lowest, int highest) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < lowest ||
        value > highest)
        return std::nullopt;
    return value;
}

bool isIpv4(std::string_view text) {
    int parts = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3 || !parseNumber(part, 0, 255)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

}  // namespace

std::optional<int> parseCommandLine(int argc, char** argv, Settings& settings) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help") {
            std::fwrite(Usage.data(), 1, Usage.size(), stdout);
            return AllAccepted;
        }
        if (option == "--version") {
            std::printf("kqSend %s\n", KQ_VERSION);
            return AllAccepted;
        }
        if (option == "--quiet") {
            settings.quiet = true;
            continue;
        }
        if (option.size() < 2 || option.substr(0, 2) != "--" || option == "-") {
            positional.emplace_back(option);
            continue;
        }
        if (option == "--") {
            for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
            break;
        }
        if (i + 1 >= argc) return usageError("unknown option or missing value: " + std::string(option));
        const std::string value = argv[++i];
        const auto number = [&](int lowest, int highest, int& into) -> bool {
            const auto parsed = parseNumber(value, lowest, highest);
            if (parsed) into = *parsed;
            return parsed.has_value();
        };
        if (option == "--host") {
            if (!isIpv4(value)) return usageError("bad host (an IPv4 address): " + value);
            settings.host = value;
        } else if (option == "--port") {
            int port = 0;
            if (!number(1, 65535, port)) return usageError("bad port: " + value);
            settings.port = static_cast<std::uint16_t>(port);
        } else if (option == "--user") {
            settings.user = value;
        } else if (option == "--connections") {
            if (!number(1, 1000, settings.connections)) return usageError("bad connections: " + value);
        } else if (option == "--from") {
            settings.originator = value;
        } else if (option == "--type") {
            if (value.empty() || value.find_first_of("&\x02\x03") != std::string::npos)
                return usageError("bad type: " + value);
            settings.type = value;
        } else if (option == "--input") {
            settings.input = value;
        } else if (option == "--results") {
            settings.results = value;
        } else if (option == "--journal") {
            settings.journal = value;
        } else if (option == "--wait-reports") {
            if (!number(0, 86400, settings.waitReportsSeconds))
                return usageError("bad --wait-reports: " + value);
        } else if (option == "--give-up-after") {
            if (!number(1, 86400, settings.giveUpAfterSeconds))
                return usageError("bad --give-up-after: " + value);
        } else {
            return usageError("unknown option: " + std::string(option));
        }
    }
    if (settings.input.empty()) {
        if (positional.size() != 2) return usageError("give RECIPIENT TEXT or --input FILE");
        if (positional[0].empty()) return usageError("empty recipient");
        settings.recipient = positional[0];
        settings.text = positional[1];
    } else if (!positional.empty()) {
        return usageError("RECIPIENT TEXT and --input exclude each other");
    }
    return std::nullopt;
}

bool readPassword(Settings& settings) {
    // Never from the command line, where other local users can read it.
    if (const char* fromEnvironment = std::getenv("KQ_PASSWORD")) {
        settings.password = fromEnvironment;
        return true;
    }
    if (settings.input != "-" && platform::stdinIsTerminal() &&
        platform::readSecret("Password: ", settings.password))
        return true;
    usageError("no password: set KQ_PASSWORD or run on a terminal");
    return false;
}

}  // namespace kq::send
