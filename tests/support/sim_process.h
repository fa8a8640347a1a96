// kqSim as a child process on a free port, the one way tests and benchmarks
// start it: run with --port 0 and the caller's arguments, its port read from
// its first line "listening on HOST:PORT". Its output goes to unlinked files,
// so a long log never holds it up while nobody reads.
#pragma once

#include "support/process.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kq::test {

struct SimOptions {
    std::string binary = binDir() + "/kqSim";
    std::optional<std::string> password;  // KQ_PASSWORD; none: removed from its environment
    std::chrono::milliseconds startTimeout{10000};
};

class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& arguments = {}, const SimOptions& options = {});

    // False when kqSim ended or printed no "listening on" line in time;
    // stop() then returns what it said.
    bool started() const { return listeningPort != 0; }
    std::uint16_t port() const { return listeningPort; }
    const std::string& host() const { return listeningHost; }
    int pid() const { return child.pid(); }

    // Its standard output so far.
    std::string output() { return child.outputSoFar(); }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        return child.waitForOutput(text, timeout);
    }
    // SIGTERM, on which kqSim prints its summary and ends; then its end.
    ProcessResult stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Its end by itself, as with --once.
    ProcessResult wait(std::chrono::milliseconds timeout) { return child.wait(timeout); }

private:
    Child child;
    std::string listeningHost;
    std::uint16_t listeningPort = 0;
};

}  // namespace kq::test
