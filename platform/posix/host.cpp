// POSIX implementation of the host layer: loading a library, the console,
// ending on request (signals) and files.
#include "host.h"
#include "stdio_lines.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iterator>
#include <string>

namespace kq::platform {

std::string executableDirectory() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "./";
    std::string directory(path, static_cast<std::size_t>(length));
    return directory.substr(0, directory.rfind('/') + 1);
}

const char* libraryFileName() { return "libkqApi.so"; }

LibraryHandle loadLibrary(const std::string& path) {
    // dlopen would search the system path for a bare name but, through an
    // empty RPATH entry, possibly the current directory too: a bare name is
    // made absolute in the executable's folder first.
    if (path.find('/') == std::string::npos) {
        if (void* handle = ::dlopen((executableDirectory() + path).c_str(), RTLD_NOW | RTLD_LOCAL))
            return handle;
    }
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* findSymbol(LibraryHandle library, const char* name) {
    return library ? ::dlsym(library, name) : nullptr;
}

void unloadLibrary(LibraryHandle library) {
    if (library) ::dlclose(library);
}

void pauseConsole() {
    detail::writeStandard(stdout, "Press Enter to continue . . .\n");
    std::string line;
    detail::readStandardLine(line);
}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

namespace {

// The terminal's settings while echo is off, for the handler below.
termios echoingTerminal{};

// A signal that ends the process at the prompt would leave the terminal
// silent: put echo back, then end as the signal would have.
extern "C" void restoreEchoAndReraise(int signal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &echoingTerminal);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

constexpr int EndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

}  // namespace

bool readSecret(const std::string& prompt, std::string& secret) {
    detail::writeStandard(stderr, prompt);
    termios saved{};
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    struct sigaction previous[std::size(EndingSignals)] = {};
    if (terminal) {
        echoingTerminal = saved;
        struct sigaction restore = {};
        restore.sa_handler = restoreEchoAndReraise;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(EndingSignals); ++i)
            ::sigaction(EndingSignals[i], &restore, &previous[i]);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool got = detail::readStandardLine(secret);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        for (std::size_t i = 0; i < std::size(EndingSignals); ++i)
            ::sigaction(EndingSignals[i], &previous[i], nullptr);
    }
    detail::writeStandard(stderr, "\n");
    return got;
}

bool environmentVariable(const char* name, std::string& value) {
    const char* found = std::getenv(name);
    if (!found) return false;
    value = found;
    return true;
}

Redraw redrawOf(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1 ? Redraw::Sequences : Redraw::None; }

std::size_t consoleColumns(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

namespace {

void (*endRequested)() = nullptr;

extern "C" void onEndSignal(int) {
    if (endRequested) endRequested();
}

}  // namespace

void onEndRequest(void (*handler)()) {
    endRequested = handler;
    struct sigaction ending {};
    ending.sa_handler = onEndSignal;
    sigemptyset(&ending.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &ending, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

void endNow(int status) { ::_exit(status); }

std::FILE* openFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::FILE* temporaryFile() { return std::tmpfile(); }

bool sameFile(const std::string& first, const std::string& second) {
    struct stat a {}, b {};
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

void makeBinary(std::FILE*) {}

}  // namespace kq::platform
