// The gateway in another process, so what the parent measures of itself is
// the client's alone: kqSim as a program, or the simulator's engine in a
// forked child. Both start through the tests' child-process helpers.
#pragma once

#include "engine.h"
#include "load_common.h"
#include "support/process.h"
#include "support/sim_process.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kq::bench {

// kqSim run with --quiet and `extra`, KQ_PASSWORD set; a Failure when it
// does not start.
class SimProcess : public test::SimProcess {
public:
    SimProcess(const std::string& binary, const std::string& password, std::vector<std::string> extra)
        : test::SimProcess(quiet(std::move(extra)), {binary, password}) {
        if (!started()) throw Failure("kqSim (" + binary + ") did not start: " + stop().err);
    }

private:
    static std::vector<std::string> quiet(std::vector<std::string> extra) {
        extra.insert(extra.begin(), "--quiet");
        return extra;
    }
};

// The engine with `options` in a forked child that serves until this object
// goes; port() is 0 when it did not start.
class EngineProcess {
public:
    explicit EngineProcess(const sim::Options& options) : child([options] { return serve(options); }, keepInputOpen()) {
        if (child.waitForOutput("\n", std::chrono::seconds(30)))
            listening = static_cast<std::uint16_t>(std::atoi(child.outputSoFar().c_str()));
    }
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;
    // Its standard input closed: it stops its engine and ends.
    ~EngineProcess() {
        child.closeInput();
        child.wait(std::chrono::seconds(30));
    }

    std::uint16_t port() const { return listening; }

private:
    static test::ProcessOptions keepInputOpen() {
        test::ProcessOptions run;
        run.input = "";
        return run;
    }

    // In the child: its port on the first line, then serve until the parent
    // closes its end of standard input.
    static int serve(const sim::Options& options) {
        raiseFileLimit();
        sim::Engine engine(options);
        if (!engine.start()) return 1;
        std::printf("%u\n", static_cast<unsigned>(engine.port()));
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        engine.stop();
        return 0;
    }

    test::Child child;
    std::uint16_t listening = 0;
};

// The number after `key` in kqSim's output (its summary's counts), or -1.
inline long long countAfter(const std::string& text, const std::string& key) {
    const auto at = text.rfind(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

}  // namespace kq::bench
