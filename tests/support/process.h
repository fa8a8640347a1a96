// Child processes for tests and benchmarks: a program or a function run with
// arguments, environment changes and standard input; its output collected,
// its end awaited with a deadline, and the child killed if it outlives its
// owner.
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
    int signal = 0;         // the signal that ended it; 0 when it exited
    bool timedOut = false;  // killed after the deadline
    std::string out;
    std::string err;
};

// Where a child's standard output and error go.
enum class Output {
    Pipes,      // collected through pipes, read while the parent waits
    Files,      // collected in unlinked files: a child that writes a lot never waits for a reader
    Inherited,  // the parent's own streams
    Terminal,   // a new pseudo-terminal, also its standard input and controlling terminal; collected as `out`
};

struct ProcessOptions {
    // Variables to set (a value) or remove (std::nullopt) in the child.
    std::map<std::string, std::optional<std::string>> environment;
    std::optional<std::string> input;  // fed to standard input; none: /dev/null (Terminal: nothing typed)
    std::chrono::milliseconds timeout{20000};
    std::string workingDirectory;
    Output output = Output::Pipes;
};

// Runs argv (argv[0] a path) with standard input closed after `input`.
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
    // More standard input; with Output::Terminal, keys typed on the terminal.
    bool writeInput(const std::string& bytes);
    // Waits for the end and collects the output.
    ProcessResult wait(std::chrono::milliseconds timeout);
    // Output read so far (non-blocking).
    std::string outputSoFar();
    // Waits until the output holds `text`; false when the child ends or the
    // timeout passes first.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Sends `number` (SIGINT, SIGKILL, ...) to the child while it runs.
    void sendSignal(int number);
    int pid() const { return childPid; }
    // Output::Terminal: whether the terminal echoes what is typed on it.
    bool terminalEchoes() const;

private:
    void start(const ProcessOptions& options, const std::function<void()>& inChild);
    void pump(int timeoutMs);
    bool reaped(bool block);
    int childPid = -1;
    Output output = Output::Pipes;
    int inFd = -1, outFd = -1, errFd = -1;
    int terminalFd = -1;  // the terminal's own side, kept so its settings and output stay readable
    long long outRead = 0, errRead = 0;  // Output::Files: bytes taken so far
    std::string out, err;
    bool finished = false;
    int status = -1;
    int signal = 0;
};

std::string binDir();
std::vector<std::string> splitLines(const std::string& text);
std::string makeTempDir();

}  // namespace kq::test
