// kqSim as a child process on a free port, so what the parent measures of
// itself is the client's alone. Its output goes to an unlinked file rather
// than a pipe: nothing needs a thread to drain it, and a thousand session
// lines never block it.
#pragma once

#include "load_common.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kq::bench {

class SimProcess {
public:
    // `binary` is run with --port 0 --quiet and `extra`, KQ_PASSWORD set.
    SimProcess(const std::string& binary, const std::string& password, const std::vector<std::string>& extra) {
        char name[] = "/tmp/kqLoad-sim-XXXXXX";
        output = ::mkstemp(name);
        if (output < 0) throw Failure("cannot create kqSim's output file");
        ::unlink(name);
        std::vector<std::string> args{binary, "--port", "0", "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::fflush(stdout);
        child = ::fork();
        if (child < 0) throw Failure("fork failed");
        if (child == 0) {
            ::dup2(output, STDOUT_FILENO);
            ::setenv("KQ_PASSWORD", password.c_str(), 1);
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (listening == 0 && Clock::now() < deadline) {
            const std::string text = contents();
            const auto end = text.find('\n');
            const auto colon = text.rfind(':', end);
            if (end != std::string::npos && text.rfind("listening on ", 0) == 0 && colon != std::string::npos)
                listening = static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1));
            else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (listening == 0) {
            stop();
            throw Failure("kqSim (" + binary + ") did not start");
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() { stop(); }

    std::uint16_t port() const { return listening; }

    // Ends it with SIGTERM; returns everything it printed, the summary last.
    std::string stop() {
        if (child > 0) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
            child = -1;
        }
        std::string text = contents();
        if (output >= 0) ::close(output);
        output = -1;
        return text;
    }

private:
    std::string contents() const {
        std::string text;
        char chunk[65536];
        off_t at = 0;
        for (ssize_t n; output >= 0 && (n = ::pread(output, chunk, sizeof chunk, at)) > 0; at += n)
            text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }

    int output = -1;
    pid_t child = -1;
    std::uint16_t listening = 0;
};

// The number after `key` in kqSim's output (its summary's counts), or -1.
inline long long countAfter(const std::string& text, const std::string& key) {
    const auto at = text.rfind(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

}  // namespace kq::bench
