// kqTest: loads the kq library at run time and drives one scripted run
// against a gateway: connect, log in, queue one test SMS, wait for Enter,
// close.
#include "cli.h"
#include "host.h"
#include "kqApi.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace cli = kq::cli;
namespace platform = kq::platform;

namespace {

// The statuses this program chooses itself. Usage also lists 1 and 255 for a lost connection and a
// failed send, so new values here should keep clear of those.
enum ExitStatus : int {
    RunCompleted = 0,
    UsageError = 2,
    LibraryUnusable = 3,
    LoginFailed = 4,
};

// Everything but the password has a usable default, so kqTest runs without options once a password
// is supplied. Usage repeats these defaults by hand.
struct Settings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 9500;
    std::string user = "admin";
    std::string password;
    std::string library;  // empty: the platform's file name beside kqTest
    std::string recipient = "0011111";
    std::string text = "Helloooo";
};

constexpr std::string_view Usage =
    "Usage: kqTest [--host ADDR] [--port N] [--user NAME] [--library PATH]\n"
    "              [--recipient NUM] [--text TEXT] [--help] [--version]\n"
    "\n"
    "Connects to an SMS gateway, logs in, queues one test SMS, waits for Enter\n"
    "and closes the connection.\n"
    "\n"
    "  --host ADDR       gateway IPv4 address (default 127.0.0.1)\n"
    "  --port N          gateway port, 1-65535 (default 9500)\n"
    "  --user NAME       account name (default admin)\n"
    "  --library PATH    the kq library to load (default: the one beside kqTest)\n"
    "  --recipient NUM   recipient of the test SMS (default 0011111)\n"
    "  --text TEXT       text of the test SMS (default Helloooo)\n"
    "\n"
    "The password is read from the environment variable KQ_PASSWORD or, when\n"
    "standard input is a terminal, asked for without echo.\n"
    "\n"
    "Exit status: 0 run completed, 2 usage error, 3 library unusable,\n"
    "4 login refused or unanswered; 1 connection lost, 255 send failed.\n";

// endl flushes every line, so progress is visible before the next call blocks or the library ends
// the process.
void printLine(std::string_view line) { std::cout << line << std::endl; }

// Callers rely on this not returning: code after a call needs no branch of its own. std::exit does
// not unwind the stack, so destructors of locals in the calling functions do not run.
[[noreturn]] void usageError(std::string_view problem) {
    std::cerr << "kqTest: " << problem << "\n" << "Try 'kqTest --help'." << std::endl;
    std::exit(UsageError);
}

// The problem in kqTest's words: a missing value keeps the line it has always had.
std::string describe(const cli::Problem& problem) {
    if (problem.kind == cli::Problem::MissingValue)
        return "unknown option or missing value: " + problem.argument;
    return problem.line;
}

// Returns only when the run should go ahead; usage problems, --help and --version end the process
// in here. The password is fetched last, so the returned Settings are complete.
Settings parseCommandLine(int argc, char** argv) {
    Settings settings;
    bool help = false;
    bool version = false;
    const cli::Option options[] = {
        {"help", cli::Flag, cli::set(help), 'h', cli::Stop},
        {"version", cli::Flag, cli::set(version), 0, cli::Stop},
        {"host", cli::Value, cli::store(settings.host)},
        {"port", cli::Value,
         [&settings](std::string_view value) {
             // The range check comes before the narrowing to 16 bits; without it 65537 would turn
             // into port 1.
             const auto port = cli::number(value, 1, 65535);
             if (!port) return "bad port: " + std::string(value);
             settings.port = static_cast<std::uint16_t>(*port);
             return std::string();
         }},
        {"user", cli::Value, cli::store(settings.user)},
        {"library", cli::Value, cli::store(settings.library)},
        {"recipient", cli::Value, cli::store(settings.recipient)},
        {"text", cli::Value, cli::store(settings.text)},
    };
    const cli::Parsed parsed = cli::parse(options, argc, argv);
    if (parsed.problem) usageError(describe(*parsed.problem));
    // Handled before the password is fetched, so --help and --version work without KQ_PASSWORD and
    // without a prompt.
    if (help) {
        std::cout << Usage << std::flush;
        std::exit(RunCompleted);
    }
    if (version) {
        printLine("kqTest " KQ_VERSION);
        std::exit(RunCompleted);
    }
    // kqTest takes no positional arguments, so a leftover word is reported as an unknown option;
    // only the first one is named.
    if (!parsed.positional.empty()) usageError("unknown option " + parsed.positional.front());

    // Prompting is allowed because standard input carries no data here; main reads it only later,
    // for Enter. The two failing cases need no break, as usageError does not return.
    switch (cli::readPassword(settings.password, true)) {
    case cli::Password::Given: break;
    case cli::Password::NoSource: usageError("no password: set KQ_PASSWORD or run on a terminal");
    case cli::Password::NothingTyped: usageError("no password given");
    }
    return settings;
}

// The connection is never destroyed: it lives, reachable from here, until the
// process ends.
kqApi* liveConnection = nullptr;

// Gives null when the library does not load, when it lacks the factory, or when the factory itself
// returns null; main reports all three with the same line.
kqApi* loadConnection(const std::string& library) {
    const platform::LibraryHandle module = platform::loadLibrary(library);
    if (!module) return nullptr;
    // The symbol is found by name alone and the cast is unchecked, so CreateSmsConnectionFn has to
    // match the library's export exactly; the compiler cannot notice a mismatch.
    const auto factory = reinterpret_cast<CreateSmsConnectionFn>(
        platform::findSymbol(module, "CreateSmsConnection"));
    if (!factory) {
        // Unloading is possible only at this point, while no object or code from the library is in
        // use.
        platform::unloadLibrary(module);
        return nullptr;
    }
    // The library stays loaded from here on: the connection lives until the
    // process ends.
    return factory();
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first so that a usage error or --help ends the run before the library is loaded.
    const Settings settings = parseCommandLine(argc, argv);
    const std::string library =
        settings.library.empty() ? platform::libraryFileName() : settings.library;

    kqApi* connection = liveConnection = loadConnection(library);
    if (!connection) {
        printLine("Unable to load " + library);
        platform::pauseConsole();
        return LibraryUnusable;
    }
    printLine("Loaded");

    // A failed connect is reported by the library; the login's first send
    // then ends the run with the library's own status.
    connection->connect(settings.host, settings.port);
    // Decides both whether the test SMS is queued and, at the end, the exit status.
    const bool loggedIn = connection->login(settings.user, settings.password);
    if (loggedIn) {
        connection->sendMessage(settings.recipient, settings.text, "", "SMS:TEXT", "");
    } else {
        printLine("Bad usename or password");
    }
    // Printed after a refused login as well; the outcome is in the exit status, not in this line.
    printLine("OK");

    // Holds the connection open until Enter. With standard input at its end it returns at once,
    // and the run goes straight on to closing.
    std::cin.get();

    printLine("Closing connection...");
    connection->close();
    printLine("Done");
    // A refused login still goes through the wait and the close, and only then gives 4.
    return loggedIn ? RunCompleted : LoginFailed;
}
