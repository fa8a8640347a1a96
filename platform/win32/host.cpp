// Windows implementation of the host layer: loading a library, the console,
// ending on request and files named in UTF-8 (by their wide names).
#include "host.h"
#include "stdio_lines.h"
#include "utf16.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

// One line typed at the console, read in UTF-16 and given in UTF-8, so a
// password in any script arrives as on Linux whatever the console's code
// page. False at the end of input (Ctrl+Z first, as the C runtime takes it).
bool readConsoleLine(HANDLE input, std::string& line) {
    std::wstring typed;
    wchar_t part[256];
    DWORD got = 0;
    while (::ReadConsoleW(input, part, static_cast<DWORD>(std::size(part)), &got, nullptr) && got > 0) {
        typed.append(part, got);
        if (typed.back() == L'\n') break;
    }
    if (typed.empty() || typed.front() == L'\x1a') return false;
    while (!typed.empty() && (typed.back() == L'\n' || typed.back() == L'\r')) typed.pop_back();
    line = detail::narrowed(typed);
    ::SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
    ::SecureZeroMemory(part, sizeof part);
    return true;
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
    const bool got = console ? readConsoleLine(input, secret) : detail::readStandardLine(secret);
    if (console) {
        ::SetConsoleMode(input, saved);
        ::SetConsoleCtrlHandler(restoreEcho, FALSE);
        quietConsole = nullptr;
    }
    detail::writeStandard(stderr, "\n");
    return got;
}

bool environmentVariable(const char* name, std::string& value) {
    const wchar_t* found = ::_wgetenv(detail::widened(name).c_str());
    if (!found) return false;
    value = detail::narrowed(found);
    return true;
}

namespace {

// The console's own output code page, put back at exit and by endNow, so
// the shell the program was started from gets the console as it gave it;
// 0 while unchanged.
UINT savedOutputCodePage = 0;

void restoreConsole() {
    if (savedOutputCodePage != 0) ::SetConsoleOutputCP(savedOutputCodePage);
}

HANDLE consoleOf(std::FILE* stream) {
    const intptr_t handle = ::_get_osfhandle(::_fileno(stream));
    DWORD mode = 0;
    if (handle == -1 || !::GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode)) return nullptr;
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

void detail::useUtf8ConsoleOutput() {
    if (!consoleOf(stdout) && !consoleOf(stderr)) return;
    const UINT codePage = ::GetConsoleOutputCP();
    if (codePage == CP_UTF8 || !::SetConsoleOutputCP(CP_UTF8)) return;
    savedOutputCodePage = codePage;
    std::atexit(restoreConsole);
}

// Only a console has a console mode: NUL, which _isatty takes for one, has
// none. Spaces rather than ESC[K, which needs virtual terminal processing:
// wine's console accepts that mode and still shows the sequence as text.
Redraw redrawOf(std::FILE* stream) { return consoleOf(stream) ? Redraw::Spaces : Redraw::None; }

std::size_t consoleColumns(std::FILE* stream) {
    const HANDLE console = consoleOf(stream);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!console || !::GetConsoleScreenBufferInfo(console, &info)) return 0;
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

namespace {

void (*endRequested)() = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (!endRequested) return FALSE;
    endRequested();
    // Windows ends the process as soon as this returns from these three:
    // waiting here lets the run finish, until main returns or the system's
    // time is up.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

// A write to a closed pipe fails on Windows anyway: there is no SIGPIPE.
void onEndRequest(void (*handler)()) {
    endRequested = handler;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void endNow(int status) {
    restoreConsole();
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);
}

std::FILE* openFile(const std::string& path, const char* mode) {
    return ::_wfopen(detail::widened(path).c_str(), detail::widened(mode).c_str());
}

std::FILE* temporaryFile() {
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(std::size(folder)), folder);
    if (length == 0 || length >= std::size(folder) || ::GetTempFileNameW(folder, L"kq", 0, name) == 0) {
        errno = ENOENT;
        return nullptr;
    }
    // D: removed when closed, also when the process ends; T: kept in memory
    // while it can be.
    std::FILE* file = ::_wfopen(name, L"w+bTD");
    if (!file) {
        const int error = errno;
        ::DeleteFileW(name);
        errno = error;
    }
    return file;
}

namespace {

// The volume and the file's index on it: what names one file, as a device
// and inode number do on POSIX (_wstat's st_ino is always 0 here).
bool identityOf(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE file = ::CreateFileW(detail::widened(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    return known;
}

}  // namespace

bool sameFile(const std::string& first, const std::string& second) {
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    return identityOf(first, a) && identityOf(second, b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

void makeBinary(std::FILE* stream) { ::_setmode(::_fileno(stream), _O_BINARY); }

}  // namespace kq::platform
