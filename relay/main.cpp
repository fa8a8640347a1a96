// kqRelay: the HTTP face of one or more gateway accounts.
#include "config.h"
#include "daemon.h"
#include "data_dir.h"
#include "log.h"
#include "tokens.h"
#include "clock.h"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace kq::relay;

// `Stopped` is also the plain success value: openDataDir() returns it to mean "go on", and the
// token commands return it when done.
enum ExitStatus : int { Stopped = 0, Failure = 1, UsageError = 2, DataDirRefused = 3 };

constexpr const char* DefaultConfig = "/etc/kqrelay/relay.toml";

// The exit statuses listed at the end restate ExitStatus, so the two must be changed together.
constexpr const char* Usage =
    "Usage: kqRelay --config FILE           serve; SIGTERM or SIGINT drain and stop\n"
    "       kqRelay --check-config FILE     read and check FILE, print what would run\n"
    "       kqRelay token add NAME --scope SCOPES [--config FILE]\n"
    "       kqRelay token list [--config FILE]\n"
    "       kqRelay token revoke NAME [--config FILE]\n"
    "       kqRelay --version | --help\n"
    "\n"
    "An HTTP API in front of SMS gateway accounts (kqClient underneath, its\n"
    "durable outbox always on). FILE is TOML (default /etc/kqrelay/relay.toml);\n"
    "see docs/kqrelay.md.\n"
    "\n"
    "  --config FILE        the configuration to serve, or whose data directory\n"
    "                       the token commands use\n"
    "  --check-config FILE  check FILE and its secrets, print what would run\n"
    "                       (never a secret) and exit 0, or 2 with each problem\n"
    "  token add NAME       make a token and print it once; only its hash is\n"
    "                       kept. --scope: a comma list of send, read, admin\n"
    "  token list           each token's name, scopes and creation time\n"
    "  token revoke NAME    the token stops working at once\n"
    "\n"
    "Exit status: 0 stopped cleanly, 2 usage or configuration error, 3 the data\n"
    "directory is locked by another kqRelay or is not kqRelay's, 1 anything else.\n";

// Returns the status as well as printing, so that callers can write `return usageError(...)`.
int usageError(const std::string& problem) {
    std::fprintf(stderr, "kqRelay: %s\n%s", problem.c_str(), "Try 'kqRelay --help'.\n");
    return UsageError;
}

// Reads `file`; on problems prints each and returns false.
bool readConfig(const std::string& file, Config& config, bool withSecrets) {
    std::vector<std::string> errors;
    const Environment environment = processEnvironment();
    // The environment is passed on only when `withSecrets` is set. Serving and --check-config ask
    // for it; the token commands do not, so they run without the environment in which the relay is
    // started.
    if (loadConfig(file, config, errors, withSecrets ? &environment : nullptr)) return true;
    for (const auto& error : errors) std::fprintf(stderr, "kqRelay: %s\n", error.c_str());
    return false;
}

// Returns `Stopped` when the directory is open, otherwise the exit status to leave with, after
// printing the reason.
int openDataDir(const Config& config, DataDir& dataDir) {
    DataDirProblem problem;
    if (dataDir.open(config.dataDir, problem)) return Stopped;
    std::fprintf(stderr, "kqRelay: %s\n", problem.reason.c_str());
    return problem.lockedOrForeign ? DataDirRefused : Failure;
}

// Checks the whole command line before it reads the configuration or touches the data directory,
// so a usage error changes nothing. For `token add ci --scope send,read` the loop leaves `words`
// as {add, ci} and `scope` as "send,read"; options may stand before, between or after the words.
int tokenCommand(const std::vector<std::string>& args) {
    std::string configFile = DefaultConfig, scope, name;
    std::vector<std::string> words;
    // Starts at 1 because args[0] is the word "token".
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--config" || args[i] == "--scope") {
            if (i + 1 >= args.size()) return usageError(args[i] + " needs a value");
            std::string& value = args[i] == "--config" ? configFile : scope;
            // The value is taken as it stands, even if it begins with "--"; when an option is
            // repeated the last one wins.
            value = args[++i];
        } else if (args[i].rfind("--", 0) == 0) {
            return usageError("unknown option " + args[i]);
        } else {
            words.push_back(args[i]);
        }
    }
    if (words.empty()) return usageError("token needs add, list or revoke");
    const std::string& verb = words[0];
    const bool named = verb == "add" || verb == "revoke";
    // From here on the verb is add, list or revoke, which is why the final branch below can take
    // revoke for granted.
    if (!named && verb != "list") return usageError("unknown token command " + verb);
    if (words.size() != (named ? 2u : 1u)) return usageError("token " + verb + (named ? " needs one NAME" : " takes no NAME"));
    if (named) name = words[1];
    if (verb != "add" && !scope.empty()) return usageError("--scope goes with token add");
    std::optional<unsigned> scopes;
    if (verb == "add") {
        if (scope.empty()) return usageError("token add needs --scope (send, read, admin)");
        // An empty result means that the list was not understood. For add, `scopes` is set once
        // these checks have passed, so it can be dereferenced further down.
        scopes = parseScopes(scope);
        if (!scopes) return usageError("--scope takes a comma list of send, read, admin");
        if (name.empty() || name.size() > 64) return usageError("a token's NAME has 1 to 64 characters");
    }

    Config config;
    if (!readConfig(configFile, config, false)) return UsageError;
    DataDir dataDir;
    // Unlike serveCommand(), this does not go on to call lock() on the directory.
    if (const int status = openDataDir(config, dataDir); status != Stopped) return status;
    TokenFile tokens;
    std::string error;
    if (!tokens.open(dataDir.tokensFile(), error)) {
        std::fprintf(stderr, "kqRelay: %s\n", error.c_str());
        return DataDirRefused;
    }
    if (verb == "add") {
        // An empty string means failure, with the reason in `error`.
        const std::string token = tokens.add(name, *scopes, error);
        if (token.empty()) {
            std::fprintf(stderr, "kqRelay: %s\n", error.c_str());
            return Failure;
        }
        // The token goes to standard output by itself and the remark to standard error, so a
        // script can capture the token alone.
        std::printf("%s\n", token.c_str());
        std::fprintf(stderr, "kqRelay: token \"%s\" (%s) made; it is shown this once\n", name.c_str(),
                     scopeText(*scopes).c_str());
    } else if (verb == "list") {
        // One line per token with tab-separated fields: name, scopes, creation time.
        for (const auto& info : tokens.list())
            std::printf("%s\t%s\t%s\n", info.name.c_str(), scopeText(info.scopes).c_str(),
                        rfc3339(info.createdMs).c_str());
    } else if (!tokens.revoke(name, error)) {
        std::fprintf(stderr, "kqRelay: %s\n", error.c_str());
        return Failure;
    }
    return Stopped;
}

// The directory is opened, then locked, and only then served from. `config` and `dataDir` are
// locals here, so they outlive the call to serve().
int serveCommand(const std::string& file) {
    Config config;
    if (!readConfig(file, config, true)) return UsageError;
    DataDir dataDir;
    if (const int status = openDataDir(config, dataDir); status != Stopped) return status;
    DataDirProblem problem;
    if (!dataDir.lock(problem)) {
        std::fprintf(stderr, "kqRelay: %s\n", problem.reason.c_str());
        // A lock held elsewhere or a foreign directory gives status 3, other problems 1, the same
        // split as in openDataDir().
        return problem.lockedOrForeign ? DataDirRefused : Failure;
    }
    return serve(config, dataDir);
}

}  // namespace

// Picks the command from the first argument and returns its ExitStatus as the process's status.
// The umask is set before anything else so that it covers files created by any of the commands.
int main(int argc, char** argv) {
    // Its files hold token hashes and messages: none of them is for other users.
    ::umask(077);
    // Leaves out the program name, so args[0] is the first real argument.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usageError("nothing to do: give --config FILE");
    if (args[0] == "--help" || args[0] == "-h") {
        std::fputs(Usage, stdout);
        return Stopped;
    }
    if (args[0] == "--version") {
        std::printf("kqRelay %s\n", KQ_VERSION);
        return Stopped;
    }
    // Gets the full list, since tokenCommand() parses its own options; the two commands below
    // insist on exactly two arguments, and anything extra ends in the usage error.
    if (args[0] == "token") return tokenCommand(args);
    if (args.size() == 2 && args[0] == "--check-config") {
        Config config;
        // Reads the secrets as serving would, so a problem with them shows up here, but does not
        // open the data directory.
        if (!readConfig(args[1], config, true)) return UsageError;
        std::fputs(describe(config).c_str(), stdout);
        return Stopped;
    }
    if (args.size() == 2 && args[0] == "--config") return serveCommand(args[1]);
    return usageError("unknown command line: give --config FILE, --check-config FILE or token ...");
}
