// Runs a program as a child process for tests: given arguments, environment
// changes and standard input; collects its output and exit status.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kq::test {

struct ProcessResult {
    int status = -1;        // exit status, or 128 + signal number
    bool timedOut = false;  // killed after the deadline
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Variables to set (a value) or remove (std::nullopt) in the child.
    std::map<std::string, std::optional<std::string>> environment;
    std::optional<std::string> input;  // fed to standard input, then closed; none: /dev/null
    std::chrono::milliseconds timeout{20000};
    std::string workingDirectory;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs `body` in a forked child whose exit status is body's result; standard
// output and error are collected. A body that hangs, aborts or ends the
// process fails the caller's check instead of taking the test program with it.
ProcessResult runInChild(const std::function<int()>& body, std::chrono::milliseconds timeout);

// A started child whose standard input stays open until closeInput().
class Child {
public:
    Child(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    // Forks and runs `body` in the child, which then exits with its result.
    Child(const std::function<int()>& body, const ProcessOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void closeInput();
    // Waits for the end and collects the output.
    ProcessResult wait(std::chrono::milliseconds timeout);
    // Output read so far (non-blocking).
    std::string outputSoFar();
    // Sends `number` (SIGINT, SIGKILL, ...) to the child while it runs.
    void sendSignal(int number);

private:
    void start(const ProcessOptions& options, const std::function<void()>& inChild);
    void pump(int timeoutMs);
    int pid = -1;
    int inFd = -1, outFd = -1, errFd = -1;
    std::string out, err;
    bool finished = false;
    int status = -1;
};

std::string binDir();
std::vector<std::string> splitLines(const std::string& text);
std::string makeTempDir();

}  // namespace kq::test
