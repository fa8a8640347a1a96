#include "settings.h"

#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kq::send {

namespace {

constexpr std::string_view Usage =
    "Usage: kqSend [--host HOST] [--port N] [--gateway HOST:PORT]... [--user NAME]\n"
    "              [--connections N] [--rate N] [--window N] [--retry-codes LIST]\n"
    "              [--tls] [--ca-file FILE] [--server-name NAME]\n"
    "              [--cert FILE --key FILE]\n"
    "              [--from ORIGINATOR] [--type TYPE] [--input FILE|-] [--results FILE|-]\n"
    "              [--journal FILE [--resume-edited]] [--wait-reports SECONDS]\n"
    "              [--give-up-after SECONDS]\n"
    "              [--delimiter C] [--ignore-columns] [--raw-recipients] [--dedup]\n"
    "              [--max-segments N] [--at-most-once] [--dry-run] [--quiet]\n"
    "              [--help] [--version]\n"
    "              [RECIPIENT TEXT]\n"
    "\n"
    "Sends one SMS (RECIPIENT TEXT) or every row of a CSV file through an SMS\n"
    "gateway and reports what became of each.\n"
    "\n"
    "  --host HOST             gateway host name, IPv4 or IPv6 address, looked up\n"
    "                          on every connect (default 127.0.0.1)\n"
    "  --port N                gateway port, 1-65535 (default 9500)\n"
    "  --gateway HOST:PORT     a gateway to try, in the order given (IPv6 as\n"
    "                          [ADDR]:PORT); repeat it for a failover list, used\n"
    "                          instead of --host and --port: each connection stays\n"
    "                          on the first that works and returns to the first\n"
    "                          given when it is back\n"
    "  --tls                   speak TLS (1.2 or newer) to the gateway; its\n"
    "                          certificate is always verified, its name included\n"
    "  --ca-file FILE          the CA certificates to verify it with (default the\n"
    "                          system's)\n"
    "  --server-name NAME      the name its certificate must carry, also sent as\n"
    "                          SNI (default the host of each gateway)\n"
    "  --cert FILE, --key FILE a client certificate and its key, if the gateway\n"
    "                          asks for one\n"
    "  --user NAME             account name (default admin)\n"
    "  --connections N         parallel logins of the account, 1-1000 (default 1);\n"
    "                          each carries about 50 SMS/s, 33 when reports come\n"
    "  --rate N                send at most N SMS per second over all connections,\n"
    "                          e.g. 20 or 0.5 (default: as fast as they go)\n"
    "  --window N              at most N SMS written and not yet answered on each\n"
    "                          connection, 1-100000 (default no limit)\n"
    "  --retry-codes LIST      the gateway's status codes that mean \"try later\",\n"
    "                          e.g. 88,89: such a line is written again after a\n"
    "                          pause, the run slowing down meanwhile (default none)\n"
    "  --from ORIGINATOR       sender shown to recipients (default none)\n"
    "  --type TYPE             message type (default SMS:TEXT)\n"
    "  --input FILE|-          CSV with a header row: recipient and text columns,\n"
    "                          originator, type, service_provider, priority (high\n"
    "                          or normal) and key optional (names in any case);\n"
    "                          rows of separators only skipped\n"
    "  --results FILE|-        one CSV row per message as its outcome is known\n"
    "                          (default none)\n"
    "  --journal FILE          keep the run in FILE (and FILE.outbox); running again\n"
    "                          with the same input sends only what did not get through\n"
    "  --resume-edited         the input was edited since the journal was kept: carry\n"
    "                          over the outcome of each line whose recipient and text\n"
    "                          are unchanged (wherever it moved) and send only the\n"
    "                          lines that are new or changed\n"
    "  --wait-reports SECONDS  wait this long for delivery reports after the last\n"
    "                          acceptance, 0-86400; 0: do not wait (default 60)\n"
    "  --give-up-after SECONDS end the run when no connection is up this long, or\n"
    "                          when messages wait and the gateway has accepted,\n"
    "                          answered or reported none this long, 1-86400\n"
    "                          (default 60)\n"
    "  --delimiter C           the input's separator: , ; | or tab (default ,)\n"
    "  --ignore-columns        skip input columns other than those above instead\n"
    "                          of refusing the file\n"
    "  --raw-recipients        send recipients as written, unchecked\n"
    "  --dedup                 send a line that repeats an earlier line's recipient\n"
    "                          and text once; its results row gets that line's outcome\n"
    "  --max-segments N        refuse texts longer than N SMS parts, 1-255\n"
    "  --at-most-once          never write a message again once it was written: one\n"
    "                          unanswered when its connection dropped ends\n"
    "                          `unconfirmed` unless its report comes, and a later run\n"
    "                          does not send it (a gateway that took it after all\n"
    "                          cannot get it twice)\n"
    "  --dry-run               check the input and print what would be sent: rows,\n"
    "                          recipients, duplicates, texts by encoding, segments;\n"
    "                          connect to nothing\n"
    "  --quiet                 errors only: no progress, no summary\n"
    "\n"
    "The whole input is checked before anything is sent, and every problem is\n"
    "shown with its line; lines that repeat an earlier line's recipient and text\n"
    "are counted and named (and sent unless --dedup). A line with an earlier\n"
    "line's key is not sent and gets that line's outcome; a line without a key\n"
    "is keyed by the input and its line, so no run of the same journal sends it\n"
    "twice. A recipient is trimmed, loses its spaces, dashes, dots and\n"
    "parentheses and a \"(0)\" right after its country code, and must then be\n"
    "\"+\" or \"00\" and digits (a country code never starts with 0), or digits:\n"
    "3 to 15 of them; a spreadsheet's 4.91511E+12 or 4915112345678.00 is refused.\n"
    "A text must hold more than white space; it takes one SMS part up to 160\n"
    "characters of the GSM 03.38 alphabet (each of ^{}\\[~]|€ counts two), 153\n"
    "per part beyond; any other character makes it UCS-2: 70, then 67 per part\n"
    "(an emoji counts two). 255 parts at most.\n"
    "\n"
    "The password is read from the environment variable KQ_PASSWORD or, when\n"
    "standard input is a terminal, asked for without echo.\n"
    "\n"
    "Exit status: 0 every message accepted (and delivered, when reports were\n"
    "awaited), 5 some other outcome, 2 usage error or bad input file, 4 login\n"
    "refused, 6 gave up after --give-up-after seconds or every connection failed\n"
    "its TLS handshake, 130 interrupted (Ctrl+C, SIGTERM or SIGHUP: the summary\n"
    "and every line's result still follow).\n";

// A concatenated SMS counts its parts in one byte.
constexpr int MostSegments = 255;
// Far beyond what any account allows; a bound keeps the value a sane number.
constexpr double MostRate = 1000000;
// Usage spells this bound out as 1-100000. The range starts at 1, so the 0 that means "no limit"
// in Settings is reached only by leaving --window out.
constexpr int MostWindow = 100000;
// Nine digits make 999999999 at most, which still fits a 32-bit int. Leading zeros count towards
// the nine.
constexpr std::size_t MostCodeDigits = 9;

// The test for empty is needed: find_first_not_of finds nothing in an empty view either, so ""
// would pass as all digits. rateOf and isCodeList lean on this to refuse "5." and "88,".
bool allDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A plain decimal, "20" or "0.5": no sign, exponent or spaces.
std::optional<double> rateOf(std::string_view value) {
    // Without a dot this is npos, and substr(0, npos) then gives the whole value.
    const std::size_t dot = value.find('.');
    const std::string_view whole = value.substr(0, dot);
    // Both sides of a dot need digits, so ".5" and "5." are refused. "1.2.3" is too, because
    // everything after the first dot, "2.3", is tested as one piece.
    if (!allDigits(whole) || (dot != std::string_view::npos && !allDigits(value.substr(dot + 1)))) return std::nullopt;
    // Seven digits are enough for MostRate, 1000000. Leading zeros count, so "00000020" is
    // refused; the digits after the dot are not limited.
    if (whole.size() > 7) return std::nullopt;
    // strtod needs a terminating zero, which a string_view does not promise, hence the copy. It
    // also follows the locale's decimal point: under a setlocale that uses a comma, "0.5" would
    // stop at the dot, read as 0 and be refused.
    const double rate = std::strtod(std::string(value).c_str(), nullptr);
    // Catches what the digit checks let through: "0" and "0.0", and values just over the bound
    // such as "1000000.5". 1000000 itself is accepted.
    if (!(rate > 0) || rate > MostRate) return std::nullopt;
    return rate;
}

// "88" or "88,89": status codes, each digits only.
bool isCodeList(std::string_view value) {
    // For "88,89" the first turn takes "88" and cuts the view to "89"; the second finds no comma
    // and accepts. "88," leaves an empty last piece and "88,,89" an empty middle one, and both
    // fail in allDigits, as does an empty list.
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view code = value.substr(0, comma);
        if (!allDigits(code) || code.size() > MostCodeDigits) return false;
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

// The whole value is compared, so "||" or an empty value gives nullopt. The word tab is accepted
// because a real tab character is awkward to type in a shell.
std::optional<char> delimiterOf(std::string_view value) {
    if (value == "tab" || value == "\t") return '\t';
    if (value == "," || value == ";" || value == "|") return value[0];
    return std::nullopt;
}

// Returns the status so that a caller can print and leave in one statement. The length goes along
// as the precision because a string_view need not end in a zero; printf wants that precision as an
// int.
int usageError(std::string_view problem) {
    std::fprintf(stderr, "kqSend: %.*s\nTry 'kqSend --help'.\n", static_cast<int>(problem.size()),
                 problem.data());
    return UsageError;
}

// Declared ahead because isHost calls it before its definition.
bool isIpv4(std::string_view text);

// Digits and dots only: meant as an IPv4 address, not a name.
bool looksDotted(std::string_view text) { return text.find_first_not_of("0123456789.") == std::string_view::npos; }

// A host the library can look up; it checks the rest (an IPv6 literal).
bool isHost(std::string_view text) {
    // Brackets belong to the --gateway form only: --host takes an IPv6 address bare, so ::1 passes
    // here and [::1] does not.
    if (text.empty() || text.find_first_of(" \t,&[]") != std::string_view::npos) return false;
    return !looksDotted(text) || isIpv4(text);
}

// Cuts one part per turn at the next dot and leaves the loop at the part that has none after it. A
// trailing dot, as in "1.2.3.", leaves an empty part and is refused.
bool isIpv4(std::string_view text) {
    int parts = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // 010 would be read as octal by a resolver: refused, as kqClient does.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') || !cli::number(part, 0, 255))
            return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    // The loop does not cap the count, so "42" arrives here with 1 and "1.2.3.4.5" with 5, and
    // both are turned down.
    return parts == 4;
}

// The problem in kqSend's words: a missing value keeps the line it has always had.
std::string describe(const cli::Problem& problem) {
    if (problem.kind == cli::Problem::MissingValue)
        return "unknown option or missing value: " + problem.argument;
    return problem.line;
}

// Takes a whole number within [lowest, highest] into `into`; else `refused`
// followed by the value.
cli::Take numberInto(int& into, int lowest, int highest, std::string refused) {
    // `into` is captured by reference, so the variable must outlive the callback; `refused` is
    // copied because the parameter is gone once this function returns.
    return [&into, lowest, highest, refused](std::string_view value) {
        const auto parsed = cli::number(value, lowest, highest);
        // A refused value leaves `into` as it was.
        if (!parsed) return refused + std::string(value);
        into = static_cast<int>(*parsed);
        return std::string();
    };
}

}  // namespace

std::optional<int> parseCommandLine(int argc, char** argv, Settings& settings) {
    bool help = false;
    bool version = false;
    int port = settings.port;
    const cli::Option options[] = {
        {"help", cli::Flag, cli::set(help), 'h', cli::Stop},
        {"version", cli::Flag, cli::set(version), 0, cli::Stop},
        {"quiet", cli::Flag, cli::set(settings.quiet)},
        {"host", cli::Value,
         [&settings](std::string_view value) {
             if (!isHost(value)) return "bad host: " + std::string(value);
             settings.host = value;
             return std::string();
         }},
        {"tls", cli::Flag, cli::set(settings.tls)},
        {"ca-file", cli::Value, cli::store(settings.caFile)},
        {"server-name", cli::Value, cli::store(settings.serverName)},
        {"cert", cli::Value, cli::store(settings.certFile)},
        {"key", cli::Value, cli::store(settings.keyFile)},
        {"gateway", cli::Value,
         [&settings](std::string_view value) {
             const std::size_t colon = value.rfind(':');
             const bool bracketed = !value.empty() && value.front() == '[';
             const std::string_view host =
                 colon == std::string_view::npos ? std::string_view() : value.substr(0, colon);
             const bool hostGood = bracketed ? host.size() > 2 && host.back() == ']'
                                             : host.find(':') == std::string_view::npos && isHost(host);
             if (!hostGood || !cli::number(value.substr(colon + 1), 1, 65535))
                 return "bad gateway (HOST:PORT): " + std::string(value);
             settings.gateways.emplace_back(value);
             return std::string();
         }},
        {"port", cli::Value, numberInto(port, 1, 65535, "bad port: ")},
        {"user", cli::Value, cli::store(settings.user)},
        {"connections", cli::Value, numberInto(settings.connections, 1, 1000, "bad connections: ")},
        {"rate", cli::Value,
         [&settings](std::string_view value) {
             const auto rate = rateOf(value);
             if (!rate) return "bad --rate (SMS per second, more than 0): " + std::string(value);
             settings.rate = *rate;
             return std::string();
         }},
        {"window", cli::Value, numberInto(settings.window, 1, MostWindow, "bad --window: ")},
        {"retry-codes", cli::Value,
         [&settings](std::string_view value) {
             if (!isCodeList(value)) return "bad --retry-codes (status codes, e.g. 88,89): " + std::string(value);
             settings.retryCodes = value;
             return std::string();
         }},
        {"from", cli::Value, cli::store(settings.originator)},
        {"type", cli::Value,
         [&settings](std::string_view value) {
             if (value.empty() || value.find_first_of("&\x02\x03") != std::string_view::npos)
                 return "bad type: " + std::string(value);
             settings.type = value;
             return std::string();
         }},
        {"input", cli::Value, cli::store(settings.input)},
        {"results", cli::Value, cli::store(settings.results)},
        {"journal", cli::Value, cli::store(settings.journal)},
        {"resume-edited", cli::Flag, cli::set(settings.resumeEdited)},
        {"wait-reports", cli::Value, numberInto(settings.waitReportsSeconds, 0, 86400, "bad --wait-reports: ")},
        {"give-up-after", cli::Value, numberInto(settings.giveUpAfterSeconds, 1, 86400, "bad --give-up-after: ")},
        {"dry-run", cli::Flag, cli::set(settings.dryRun)},
        {"raw-recipients", cli::Flag, cli::set(settings.rawRecipients)},
        {"dedup", cli::Flag, cli::set(settings.dedup)},
        {"ignore-columns", cli::Flag, cli::set(settings.ignoreColumns)},
        {"at-most-once", cli::Flag, cli::set(settings.atMostOnce)},
        {"max-segments", cli::Value, numberInto(settings.maxSegments, 1, MostSegments, "bad --max-segments: ")},
        {"delimiter", cli::Value,
         [&settings](std::string_view value) {
             const auto separator = delimiterOf(value);
             if (!separator) return "bad --delimiter (, ; | or tab): " + std::string(value);
             settings.delimiter = *separator;
             return std::string();
         }},
    };
    const cli::Parsed parsed = cli::parse(options, argc, argv);
    if (parsed.problem) return usageError(describe(*parsed.problem));
    if (help) {
        std::fwrite(Usage.data(), 1, Usage.size(), stdout);
        return AllAccepted;
    }
    if (version) {
        std::printf("kqSend %s\n", KQ_VERSION);
        return AllAccepted;
    }
    settings.port = static_cast<std::uint16_t>(port);
    if (settings.certFile.empty() != settings.keyFile.empty()) return usageError("--cert and --key go together");
    const bool tlsDetail = !settings.caFile.empty() || !settings.serverName.empty() || !settings.certFile.empty();
    if (tlsDetail && !settings.tls) return usageError("--ca-file, --server-name, --cert and --key need --tls");
    if (settings.resumeEdited && settings.journal.empty()) return usageError("--resume-edited needs --journal");

    const std::vector<std::string>& positional = parsed.positional;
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

// Call this after parseCommandLine, since it depends on settings.input. Every result other than
// Given, an empty answer at the prompt included, ends in the same message.
bool readPassword(Settings& settings) {
    // Standard input that holds the CSV cannot be asked for a password too.
    if (cli::readPassword(settings.password, settings.input != "-") == cli::Password::Given) return true;
    // The status usageError returns is dropped here; the caller learns of the failure from the
    // false and chooses how to exit.
    usageError("no password: set KQ_PASSWORD or run on a terminal");
    return false;
}

}  // namespace kq::send
