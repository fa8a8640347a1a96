#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kq::test {

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

std::string binDir() { return KQ_BIN_DIR; }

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
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
    });
}

Child::Child(const std::function<int()>& body, const ProcessOptions& options) {
    start(options, [&body] {
        const int status = body();
        // Threads the body left running and static destructors are not the
        // child's business: its status is the body's.
        std::fflush(nullptr);
        ::_exit(status);
    });
}

void Child::start(const ProcessOptions& options, const std::function<void()>& inChild) {
    int in[2], outPipe[2], errPipe[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (options.input) {
            ::dup2(in[0], STDIN_FILENO);
        } else {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
        }
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        for (const auto& [name, value] : options.environment) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0)
            ::_exit(126);
        inChild();
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    inFd = in[1];
    outFd = outPipe[0];
    errFd = errPipe[0];
    setNonBlocking(outFd);
    setNonBlocking(errFd);
    if (options.input) {
        // Inputs in tests are small: they fit the pipe at once.
        const std::string& text = *options.input;
        if (!text.empty() && ::write(inFd, text.data(), text.size()) < 0) {
        }
    } else {
        closeInput();
    }
}

Child::~Child() {
    if (!finished && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    closeInput();
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
}

void Child::closeInput() {
    if (inFd >= 0) ::close(inFd);
    inFd = -1;
}

void Child::pump(int timeoutMs) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    ::poll(fds, 2, timeoutMs);
    char buffer[4096];
    for (auto [fd, text] : {std::pair{outFd, &out}, std::pair{errFd, &err}}) {
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, std::size_t(n));
    }
}

void Child::sendSignal(int number) {
    if (pid > 0 && !finished) ::kill(pid, number);
}

std::string Child::outputSoFar() {
    pump(0);
    return out;
}

ProcessResult Child::wait(std::chrono::milliseconds timeout) {
    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!finished) {
        pump(20);
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
            finished = true;
            status = decodeStatus(raw);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            finished = true;
            result.timedOut = true;
            status = decodeStatus(raw);
        }
    }
    // Drain what is left in the pipes after the exit.
    for (int i = 0; i < 5; ++i) pump(10);
    result.status = status;
    result.out = out;
    result.err = err;
    return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Child child(argv, options);
    child.closeInput();
    return child.wait(options.timeout);
}

ProcessResult runInChild(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    Child child(body);
    return child.wait(timeout);
}

}  // namespace kq::test
