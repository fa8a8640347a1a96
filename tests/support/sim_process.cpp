/*
 * Starts the child process with a command line and environment built from the options, then takes
 * host and port from the first line it prints. The constructor sets both only after the whole line
 * has passed its checks, so a time-out or a malformed line leaves the port at 0, which the
 * header's started() reads as a failed start. stop() does not look at that: it signals the child
 * and collects its result either way.
 */
#include "support/sim_process.h"

#include <signal.h>

#include <cstdlib>

namespace kq::test {

namespace {

std::vector<std::string> commandLine(const std::vector<std::string>& arguments, const SimOptions& options) {
    std::vector<std::string> argv{options.binary, "--port", "0"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

ProcessOptions processOptions(const SimOptions& options) {
    ProcessOptions run;
    run.environment["KQ_PASSWORD"] = options.password;
    run.output = Output::Files;
    return run;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& arguments, const SimOptions& options)
    : child(commandLine(arguments, options), processOptions(options)) {
    if (!child.waitForOutput("\n", options.startTimeout)) return;
    const std::string text = child.outputSoFar();
    const std::string first = text.substr(0, text.find('\n'));
    const std::string prefix = "listening on ";
    // The last colon is the one before the port, so "listening on ::1:9500" gives host "::1" and
    // port 9500.
    const auto colon = first.rfind(':');
    if (first.rfind(prefix, 0) != 0 || colon == std::string::npos || colon < prefix.size()) return;
    const std::string digits = first.substr(colon + 1);
    // Five digits at most keep strtol far from overflow; 70000 still passes here and falls to the
    // range check below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return;
    const long port = std::strtol(digits.c_str(), nullptr, 10);
    if (port < 1 || port > 65535) return;
    listeningHost = first.substr(prefix.size(), colon - prefix.size());
    listeningPort = static_cast<std::uint16_t>(port);
}

ProcessResult SimProcess::stop(std::chrono::milliseconds timeout) {
    child.sendSignal(SIGTERM);
    return child.wait(timeout);
}

}  // namespace kq::test
