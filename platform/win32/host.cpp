// Windows implementation of the host layer: loading a library and the console.
#include "host.h"
#include "stdio_lines.h"

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <string>

namespace kq::platform {

namespace {

// GetModuleFileNameA gives up past the longest path Windows can hold.
constexpr std::size_t LongestPath = 32768;

// Keeps a missing or broken DLL from raising an error box: the caller reports it.
class QuietLoadErrors {
public:
    QuietLoadErrors() {
        ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &saved_);
    }
    QuietLoadErrors(const QuietLoadErrors&) = delete;
    QuietLoadErrors& operator=(const QuietLoadErrors&) = delete;
    ~QuietLoadErrors() { ::SetThreadErrorMode(saved_, nullptr); }

private:
    DWORD saved_ = 0;
};

// A path as LoadLibraryExA needs it for LOAD_WITH_ALTERED_SEARCH_PATH: absolute.
std::string absolutePath(const std::string& path) {
    const DWORD needed = ::GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::string full(needed, '\0');
    const DWORD length = ::GetFullPathNameA(path.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return path;
    full.resize(length);
    return full;
}

HANDLE standardInput() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    return input == INVALID_HANDLE_VALUE ? nullptr : input;
}

}  // namespace

std::string executableDirectory() {
    std::string path(MAX_PATH, '\0');
    while (true) {
        const DWORD length =
            ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        // The name was cut short: try again with more room.
        if (path.size() >= LongestPath) return {};
        path.resize(path.size() * 4);
    }
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

const char* libraryFileName() { return "kqApi.dll"; }

LibraryHandle loadLibrary(const std::string& path) {
    const QuietLoadErrors quiet;
    if (path.find_first_of("\\/:") == std::string::npos) {
        // A bare name is made absolute in the executable's folder, so the
        // current directory is never searched; then System32 alone.
        const std::string directory = executableDirectory();
        if (!directory.empty()) {
            if (HMODULE module = ::LoadLibraryExA((directory + path).c_str(), nullptr,
                                                  LOAD_WITH_ALTERED_SEARCH_PATH))
                return module;
        }
        return ::LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    return ::LoadLibraryExA(absolutePath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void* findSymbol(LibraryHandle library, const char* name) {
    if (!library) return nullptr;
    const FARPROC symbol = ::GetProcAddress(static_cast<HMODULE>(library), name);
    // Copied, not cast: a function pointer becomes an object pointer without
    // relying on a conditionally-supported conversion.
    void* address = nullptr;
    static_assert(sizeof address == sizeof symbol);
    std::memcpy(&address, &symbol, sizeof address);
    return address;
}

void unloadLibrary(LibraryHandle library) {
    if (library) ::FreeLibrary(static_cast<HMODULE>(library));
}

void pauseConsole() {
    detail::writeStandard(stdout, "Press Enter to continue . . .\n");
    std::string line;
    detail::readStandardLine(line);
}

// _isatty is true for NUL too; only a real console has a console mode.
bool stdinIsTerminal() {
    const HANDLE input = standardInput();
    DWORD mode = 0;
    return input != nullptr && ::GetConsoleMode(input, &mode) != 0;
}

namespace {

// The console's mode while echo is off, for the handler below.
HANDLE quietConsole = nullptr;
DWORD echoingMode = 0;

// Ctrl+C or a closing console at the prompt would leave the console silent:
// put echo back, then let the default handler end the process.
BOOL WINAPI restoreEcho(DWORD) {
    if (quietConsole) ::SetConsoleMode(quietConsole, echoingMode);
    return FALSE;
}

}  // namespace

bool readSecret(const std::string& prompt, std::string& secret) {
    detail::writeStandard(stderr, prompt);
    const HANDLE input = standardInput();
    DWORD saved = 0;
    const bool console = input != nullptr && ::GetConsoleMode(input, &saved) != 0;
    if (console) {
        echoingMode = saved;
        quietConsole = input;
        ::SetConsoleCtrlHandler(restoreEcho, TRUE);
        ::SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    const bool got = detail::readStandardLine(secret);
    if (console) {
        ::SetConsoleMode(input, saved);
        ::SetConsoleCtrlHandler(restoreEcho, FALSE);
        quietConsole = nullptr;
    }
    detail::writeStandard(stderr, "\n");
    return got;
}

}  // namespace kq::platform
