// kqTest: loads the kq library at run time and drives one scripted run
// against a gateway: connect, log in, queue one test SMS, wait for Enter,
// close.
#include "kqApi.h"
#include "host.h"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace platform = kq::platform;

namespace {

enum ExitStatus : int {
    RunCompleted = 0,
    UsageError = 2,
    LibraryUnusable = 3,
    LoginFailed = 4,
};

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

void printLine(std::string_view line) { std::cout << line << std::endl; }

[[noreturn]] void usageError(std::string_view problem) {
    std::cerr << "kqTest: " << problem << "\n" << "Try 'kqTest --help'." << std::endl;
    std::exit(UsageError);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Settings parseCommandLine(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help") {
            std::cout << Usage << std::flush;
            std::exit(RunCompleted);
        }
        if (option == "--version") {
            printLine("kqTest " KQ_VERSION);
            std::exit(RunCompleted);
        }
        if (i + 1 >= argc) usageError("unknown option or missing value: " + std::string(option));
        const std::string value = argv[++i];
        if (option == "--host") settings.host = value;
        else if (option == "--user") settings.user = value;
        else if (option == "--library") settings.library = value;
        else if (option == "--recipient") settings.recipient = value;
        else if (option == "--text") settings.text = value;
        else if (option == "--port") {
            const auto port = parsePort(value);
            if (!port) usageError("bad port: " + value);
            settings.port = *port;
        } else {
            usageError("unknown option: " + std::string(option));
        }
    }
    // Never from the command line, where other local users can read it.
    if (const char* fromEnvironment = std::getenv("KQ_PASSWORD")) {
        settings.password = fromEnvironment;
    } else if (!platform::stdinIsTerminal()) {
        usageError("no password: set KQ_PASSWORD or run on a terminal");
    } else if (!platform::readSecret("Password: ", settings.password)) {
        usageError("no password given");
    }
    return settings;
}

// The connection is never destroyed: it lives, reachable from here, until the
// process ends.
kqApi* liveConnection = nullptr;

kqApi* loadConnection(const std::string& library) {
    const platform::LibraryHandle module = platform::loadLibrary(library);
    if (!module) return nullptr;
    const auto factory = reinterpret_cast<CreateSmsConnectionFn>(
        platform::findSymbol(module, "CreateSmsConnection"));
    if (!factory) {
        platform::unloadLibrary(module);
        return nullptr;
    }
    // The library stays loaded from here on: the connection lives until the
    // process ends.
    return factory();
}

}  // namespace

int main(int argc, char** argv) {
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
    const bool loggedIn = connection->login(settings.user, settings.password);
    if (loggedIn) {
        connection->sendMessage(settings.recipient, settings.text, "", "SMS:TEXT", "");
    } else {
        printLine("Bad usename or password");
    }
    printLine("OK");

    std::cin.get();

    printLine("Closing connection...");
    connection->close();
    printLine("Done");
    return loggedIn ? RunCompleted : LoginFailed;
}
