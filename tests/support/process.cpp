/*
 * Forks a child, wires its standard streams to pipes, unlinked files, a pseudo-terminal or the
 * parent's own, and gathers its output until it ends or a deadline passes. Both constructors go
 * through start(), which leaves the parent with non-blocking descriptors. The waiting methods then
 * alternate pump(), which moves available output into `out` and `err`, with reaped(), which
 * collects the exit status once and sets `finished`. That flag guards the pid: once it is set, no
 * signal goes to a number the system may have reused.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <tuple>

extern char** environ;

namespace kq::test {

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A file with no name: gone with its last descriptor, whatever way the test ends.
int unlinkedFile() {
    // A writable array, because mkostemp replaces the X's in place and unlink needs the resulting
    // name.
    char name[] = "/tmp/kqchild.XXXXXX";
    const int fd = ::mkostemp(name, O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("mkostemp failed");
    ::unlink(name);
    return fd;
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137. A plain exit with 137
// looks the same here; the separate `signal` field tells them apart.
int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

std::string binDir() { return KQ_BIN_DIR; }

// A final newline adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string makeTempDir() {
    char pattern[] = "/tmp/kqtest.XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

Child::Child(const std::vector<std::string>& argv, const ProcessOptions& options) {
    start(options, [&argv] {
        // execve wants a null-terminated array of non-const pointers but does not write through
        // them; the strings stay owned by argv. Passing environ hands on the variables start()
        // changed.
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
    });
}

Child::Child(const std::function<int()>& body, const ProcessOptions& options) {
    start(options, [&body] {
        // Only the low eight bits of the result reach the parent: 256 would arrive as 0.
        const int status = body();
        // Threads the body left running and static destructors are not the
        // child's business: its status is the body's.
        std::fflush(nullptr);
        ::_exit(status);
    });
}

namespace {

// The descriptors a child's standard streams come from; -1 where unused.
struct Streams {
    // Index 0 is the read end and 1 the write end: the child uses in[0], out[1] and err[1], the
    // parent the others.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int terminal = -1;  // the pseudo-terminal's own side; out[0] is its other side
};

Streams openStreams(Output output, bool withInput) {
    Streams s;
    switch (output) {
    case Output::Pipes:
        // Close-on-exec keeps these ends out of programs started later; the copies dup2 makes in
        // the child lose the flag and survive its exec.
        if (::pipe2(s.out, O_CLOEXEC) || ::pipe2(s.err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
        break;
    case Output::Files:
        // Both slots hold one descriptor, whose file offset parent and child share after the fork.
        // That is why pump() reads with pread at a position of its own, leaving the child's write
        // position alone.
        s.out[1] = s.out[0] = unlinkedFile();
        s.err[1] = s.err[0] = unlinkedFile();
        break;
    case Output::Terminal:
        // openpty takes no close-on-exec flag, so both sides get it afterwards. The `err` pair
        // stays -1: standard error goes to the terminal too and ends up in `out`.
        if (::openpty(&s.out[0], &s.terminal, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        ::fcntl(s.out[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(s.terminal, F_SETFD, FD_CLOEXEC);
        return s;
    case Output::Inherited:
        break;
    }
    if (withInput && ::pipe2(s.in, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    return s;
}

// In the child, before it runs anything.
void takeStreams(const Streams& s, Output output) {
    // setsid must come first: only a session leader without a terminal can acquire a controlling
    // one.
    if (output == Output::Terminal) {
        ::setsid();
        ::ioctl(s.terminal, TIOCSCTTY, 0);
        for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(s.terminal, stream);
        return;
    }
    ::dup2(s.in[0] >= 0 ? s.in[0] : ::open("/dev/null", O_RDONLY), STDIN_FILENO);
    if (output != Output::Inherited) {
        ::dup2(s.out[1], STDOUT_FILENO);
        ::dup2(s.err[1], STDERR_FILENO);
    }
    // A child that runs a function instead of a program keeps every
    // descriptor: without this it would hold the write end of its own input
    // and never see that input end.
    for (const int fd : {s.in[0], s.in[1], s.out[0], s.out[1], s.err[0], s.err[1]})
        if (fd > STDERR_FILENO) ::close(fd);
}

}  // namespace

void Child::start(const ProcessOptions& options, const std::function<void()>& inChild) {
    output = options.output;
    const Streams streams = openStreams(output, options.input.has_value());
    // Nothing buffered is written twice, once by each process.
    std::fflush(nullptr);
    childPid = ::fork();
    if (childPid < 0) throw std::runtime_error("fork failed");
    if (childPid == 0) {
        takeStreams(streams, output);
        // Applied after the fork, so the parent's own environment stays as it was.
        for (const auto& [name, value] : options.environment) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // 126 tells a failed chdir from a failed exec, which ends with 127.
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0)
            ::_exit(126);
        inChild();
        ::_exit(127);
    }
    // While the parent held these write ends, the pipes would not report their end. With
    // Output::Files the same slots are the descriptors pump() still reads, so they stay open.
    if (output == Output::Pipes) {
        ::close(streams.out[1]);
        ::close(streams.err[1]);
    }
    if (streams.in[0] >= 0) ::close(streams.in[0]);
    // Stays -1 unless options.input was set, and writeInput() then fails outside Output::Terminal.
    // An empty string is enough to get the pipe.
    inFd = streams.in[1];
    outFd = streams.out[0];
    errFd = streams.err[0];
    terminalFd = streams.terminal;
    // pump() reads until nothing is left; on a blocking descriptor that last read would hang while
    // the child is silent.
    if (outFd >= 0) setNonBlocking(outFd);
    if (errFd >= 0) setNonBlocking(errFd);
    // Inputs in tests are small: they fit the pipe (or the terminal) at once.
    if (options.input) writeInput(*options.input);
}

Child::~Child() {
    // The waitpid after the kill keeps the child from remaining as a zombie.
    if (!finished && childPid > 0) {
        ::kill(childPid, SIGKILL);
        ::waitpid(childPid, nullptr, 0);
    }
    closeInput();
    for (const int fd : {outFd, errFd, terminalFd})
        if (fd >= 0) ::close(fd);
}

void Child::closeInput() {
    if (inFd >= 0) ::close(inFd);
    inFd = -1;
}

bool Child::writeInput(const std::string& bytes) {
    // The pseudo-terminal's descriptor works both ways: what is written to outFd arrives as typed
    // keys, and their echo can show up in `out`.
    const int fd = output == Output::Terminal ? outFd : inFd;
    return fd >= 0 && (bytes.empty() || ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()));
}

bool Child::terminalEchoes() const {
    termios settings{};
    return terminalFd >= 0 && ::tcgetattr(terminalFd, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

// Takes everything available now, waiting up to timeoutMs for the first of it; with 0 it does not
// wait.
void Child::pump(int timeoutMs) {
    char buffer[4096];
    if (output == Output::Files) {
        // A file is always readable: nothing to poll, so the wait is a pause.
        bool grew = false;
        for (auto [fd, taken, text] : {std::tuple{outFd, &outRead, &out}, std::tuple{errFd, &errRead, &err}}) {
            ssize_t n;
            while ((n = ::pread(fd, buffer, sizeof buffer, *taken)) > 0) {
                text->append(buffer, std::size_t(n));
                *taken += n;
                grew = true;
            }
        }
        // Naps of at most 5 ms, even when 20 were asked for, keep the delay before new output or
        // an exit is noticed short.
        if (!grew && timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 5)));
        return;
    }
    // poll ignores negative descriptors, so the terminal's missing errFd needs no case of its own.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    // Output::Inherited leaves nothing to read; the pause keeps the callers' loops from spinning.
    if (outFd < 0 && errFd < 0) {
        if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 5)));
        return;
    }
    ::poll(fds, 2, timeoutMs);
    for (auto [fd, text] : {std::pair{outFd, &out}, std::pair{errFd, &err}}) {
        if (fd < 0) continue;
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, std::size_t(n));
    }
}

// Returns true once the child has ended, and on later calls without another waitpid, since the
// system gives out the status once. The drain is a fixed number of rounds instead of a wait for
// end of stream, because a process the child left behind may still hold the pipe open.
bool Child::reaped(bool block) {
    if (finished) return true;
    int raw = 0;
    if (::waitpid(childPid, &raw, block ? 0 : WNOHANG) != childPid) return false;
    finished = true;
    status = decodeStatus(raw);
    signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    // Drain what is left after the exit.
    for (int i = 0; i < 5; ++i) pump(10);
    return true;
}

void Child::sendSignal(int number) {
    // A child that has ended but is not yet reaped keeps its pid, so the signal cannot hit another
    // process.
    if (childPid > 0 && !finished) ::kill(childPid, number);
}

std::string Child::outputSoFar() {
    pump(0);
    return out;
}

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump(20);
        if (out.find(text) != std::string::npos) return true;
        // reaped() drains the last output, so text printed just before the exit is still found by
        // this second search.
        if (reaped(false)) return out.find(text) != std::string::npos;
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
}

ProcessResult Child::wait(std::chrono::milliseconds timeout) {
    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Pumping while waiting matters with pipes: a child that filled one would block in its write
    // and not reach its end.
    while (!reaped(false)) {
        pump(20);
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(childPid, SIGKILL);
            // Blocks until the kill has taken effect and sets `finished`, which ends the loop. The
            // result is then normally status 137 and signal 9, but a child that exited just before
            // the kill keeps its own status beside timedOut.
            reaped(true);
            result.timedOut = true;
        }
    }
    result.status = status;
    result.signal = signal;
    result.out = out;
    result.err = err;
    return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Child child(argv, options);
    // A program that reads its input to the end would otherwise wait until the timeout.
    child.closeInput();
    return child.wait(options.timeout);
}

ProcessResult runInChild(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    // Default options give the body /dev/null as input, so there is no pipe to close here.
    Child child(body);
    return child.wait(timeout);
}

}  // namespace kq::test
