// Checks of the Windows platform layer, run under wine by run_wine.sh: the
// behaviour the connection relies on, with deadlines on everything that can
// block. Prints PASS or FAIL per check; the exit status is the failure count.
#include "host.h"
#include "net.h"

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace platform = kq::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A blocked call that has not returned by then has failed.
constexpr auto Deadline = 5s;
// For waits that are meant to run out: each of them spends this time in full, so a larger value
// slows every good run.
constexpr int QuietWaitMs = 300;

// A plain int, because check() is called from the main thread alone; the worker threads hand their
// results back instead.
int failures = 0;

// Flushes each line because _Exit, used below when a call hangs, does not write out buffered
// output. It returns void so that a check function can leave with "return check(...)".
void check(const std::string& name, bool good, const std::string& detail = {}) {
    std::printf("%s: %s%s%s\n", good ? "PASS" : "FAIL", name.c_str(), detail.empty() ? "" : " -- ",
                detail.c_str());
    std::fflush(stdout);
    if (!good) ++failures;
}

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs `work` on its own thread; false when it is still blocked after the
// deadline (the thread is then left behind and the process ends with a failure).
template <typename Work>
bool finishesInTime(Work work) {
    // The future of std::async waits for its thread when destroyed. Returning false after a
    // time-out would therefore hang here, so the process is ended instead and callers can ignore
    // the result.
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(Deadline) == std::future_status::ready) return true;
    std::printf("FAIL: a blocked call did not return within the deadline\n");
    std::fflush(stdout);
    // The extra 1 stands for the failure just printed, which did not go through check().
    std::_Exit(failures + 1);
}

// A connected pair of TCP sockets made through the layer itself.
struct Pair {
    platform::SocketHandle client = platform::InvalidSocket;
    platform::SocketHandle server = platform::InvalidSocket;
    // Also runs for a pair that makePair left half made, so either handle may still be
    // InvalidSocket.
    ~Pair() {
        platform::closeSocket(client);
        platform::closeSocket(server);
    }
};

// Needs the socket library to be started. The address keeps port 0, so the system picks a free one
// and getsockname writes it back into address for the client to connect to.
bool makePair(Pair& pair) {
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    const bool listening =
        listener != INVALID_SOCKET &&
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (listening) {
        pair.client = platform::createTcpSocket();
        const auto endpoint = platform::makeEndpoint("127.0.0.1", ntohs(address.sin_port));
        // One thread can do both ends: the system completes the connection into the listen queue,
        // so the connect returns before accept is called.
        if (platform::connectSocket(pair.client, endpoint)) {
            const SOCKET accepted = ::accept(listener, nullptr, nullptr);
            if (accepted != INVALID_SOCKET) pair.server = static_cast<platform::SocketHandle>(accepted);
        }
    }
    if (listener != INVALID_SOCKET) ::closesocket(listener);
    // The server end is set last, after connect and accept have both succeeded, so it alone tells
    // whether the pair is complete.
    return pair.server != platform::InvalidSocket;
}

// Lets the system choose a port, reads its number and gives it back. The answer holds for that
// moment, so the caller connects to it at once.
std::uint16_t unusedPort() {
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::closesocket(probe);
    return ntohs(address.sin_port);
}

// Runs before anything else starts the socket library, so the count of
// WSAStartup calls is the layer's alone.
void checkSocketLibrary() {
    platform::SocketLibrary first;
    platform::SocketLibrary second;
    check("startSockets starts the socket library",
          platform::startSockets(first) == 0 && first.started);
    check("a second start succeeds", platform::startSockets(second) == 0 && second.started);
    platform::stopSockets(second);
    platform::stopSockets(second);  // must not undo the first start
    // Creating a socket shows whether the library is still running. Two starts and one effective
    // stop leave a count of 1; had the repeated stop counted too, it would be 0 and this would
    // fail.
    platform::SocketHandle socket = platform::createTcpSocket();
    check("stopping one start twice leaves the other in force",
          !second.started && socket != platform::InvalidSocket,
          "error " + std::to_string(platform::lastSocketError()));
    platform::closeSocket(socket);
    platform::stopSockets(first);
    check("stopSockets clears the start", !first.started);
}

void checkEndpoints() {
    // Both fields are compared in network order: 9500 is 0x251C, so the port is held as the bytes
    // 25 1C.
    const auto local = platform::makeEndpoint("127.0.0.1", 9500);
    check("dotted-decimal text gives a network-order endpoint",
          local.valid && local.address == htonl(INADDR_LOOPBACK) && local.port == htons(9500));
    // Port 1 is in range, so the text alone must decide. A name, three parts, a part above 255,
    // nothing at all and a trailing space are each refused; the classic inet_addr would take
    // "1.2.3".
    for (const char* host : {"localhost", "1.2.3", "256.1.1.1", "", "127.0.0.1 "})
        check(std::string("'") + host + "' is not an endpoint", !platform::makeEndpoint(host, 1).valid);
}

void checkSocketOptions() {
    platform::SocketHandle socket = platform::createTcpSocket();
    DWORD flags = 0;
    // A failed query counts as inheritable, so the check cannot pass without an answer. noDelay
    // below starts as FALSE for the same reason.
    const bool inheritable =
        ::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags) == 0 ||
        (flags & HANDLE_FLAG_INHERIT) != 0;
    BOOL noDelay = FALSE;
    int length = sizeof noDelay;
    ::getsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY,
                 reinterpret_cast<char*>(&noDelay), &length);
    check("a new socket is not inherited by child processes", socket != platform::InvalidSocket && !inheritable);
    check("a new socket has TCP_NODELAY", noDelay != FALSE);

    check("connect to a refused port fails",
          !platform::connectSocket(socket, platform::makeEndpoint("127.0.0.1", unusedPort())));
    check("connect to an invalid endpoint fails",
          !platform::connectSocket(socket, platform::makeEndpoint("localhost", 9500)));
    platform::closeSocket(socket);
    // closeSocket has to reset the caller's own variable. The checks that follow use that reset
    // handle as their invalid one.
    check("a closed socket handle is invalid", socket == platform::InvalidSocket);
    char byte = 0;
    check("send and recv on an invalid handle fail",
          platform::sendBytes(socket, "x", 1) == -1 && platform::receiveBytes(socket, &byte, 1) == -1);

    platform::Readiness ready;
    // The limit of 1000 ms lies below the time-out of 2000 ms, so a call that waits its time out
    // before it fails is caught.
    const auto start = Clock::now();
    check("waitReady on an invalid handle fails at once",
          platform::waitReady(socket, true, platform::InvalidSocket, 2000, ready) == -1 &&
              millisecondsSince(start) < 1000);
}

void checkReadiness() {
    Pair pair;
    // Without a pair nothing below can run, so this reports one failure and leaves the function.
    if (!makePair(pair)) return check("a loopback pair connects", false);
    platform::Readiness ready;

    auto start = Clock::now();
    // Writability is not asked for: an idle connected socket is writable, which would end the wait
    // at once.
    int count = platform::waitReady(pair.client, false, platform::InvalidSocket, QuietWaitMs, ready);
    const long long waited = millisecondsSince(start);
    // The lower bound allows for coarse timers: with 300 ms asked for, 280 to 2999 ms pass.
    check("a quiet socket times out with 0 after the time-out", count == 0 && !ready.readable &&
                                                                     waited >= QuietWaitMs - 20 && waited < 3000,
          std::to_string(waited) + " ms");

    count = platform::waitReady(pair.client, true, platform::InvalidSocket, QuietWaitMs, ready);
    check("a connected socket is writable when asked", count == 1 && ready.writable && !ready.readable);

    // The length is given because the text holds a zero byte; without it the string would end
    // after three of its six bytes.
    const std::string pdu("\x02x=\0\xff\x03", 6);
    check("sendBytes sends every byte", platform::sendBytes(pair.server, pdu.data(), pdu.size()) == 6);
    count = platform::waitReady(pair.client, false, platform::InvalidSocket, 2000, ready);
    char buffer[16];
    const long received = platform::receiveBytes(pair.client, buffer, sizeof buffer);
    // The socket could take data now as well, yet writable must stay false because the call did
    // not ask for it.
    check("data makes the socket readable", count == 1 && ready.readable && !ready.writable);
    check("receiveBytes returns the bytes as sent",
          received == 6 && std::string(buffer, 6) == pdu);

    // Urgent data is the exceptional condition that ends the I/O worker.
    const char urgent = '!';
    ::send(static_cast<SOCKET>(pair.server), &urgent, 1, MSG_OOB);
    // The urgent byte is read with MSG_OOB after the check, so that the next wait, which expects a
    // count of exactly 1, sees the shutdown alone.
    count = platform::waitReady(pair.client, false, platform::InvalidSocket, 2000, ready);
    check("urgent data makes the socket exceptional", count >= 1 && ready.exceptional);
    ::recv(static_cast<SOCKET>(pair.client), buffer, 1, MSG_OOB);

    platform::shutdownSocket(pair.server);
    count = platform::waitReady(pair.client, false, platform::InvalidSocket, 2000, ready);
    check("the peer's close reads as readable, then 0 bytes",
          count == 1 && ready.readable && platform::receiveBytes(pair.client, buffer, sizeof buffer) == 0);
}

// close relies on this: the I/O worker may be blocked in either call.
void checkShutdownFreesBlockedCalls() {
    Pair pair;
    if (!makePair(pair)) return check("a loopback pair connects", false);
    // Starts at 1, a value the check refuses, so the result can come only from the receive call.
    long received = 1;
    auto reading = std::async(std::launch::async, [&] {
        char byte;
        received = platform::receiveBytes(pair.client, &byte, 1);
    });
    // Gives the other thread time to block in the receive before the socket is shut down under it.
    std::this_thread::sleep_for(200ms);
    platform::shutdownSocket(pair.client);
    const bool returned = reading.wait_for(Deadline) == std::future_status::ready;
    // received is a plain variable shared with the thread. It is read only when returned is true,
    // that is, after the thread has finished.
    check("shutdownSocket ends a recv blocked on another thread", returned && received <= 0);
    // Leaving normally would wait in the future's destructor for the blocked thread. check() has
    // already counted this failure, so nothing is added.
    if (!returned) std::_Exit(failures);

    // The peer never reads, so the sender fills both buffers and blocks.
    Pair stalled;
    if (!makePair(stalled)) return check("a loopback pair connects", false);
    // Atomic because it is sampled while the sender runs; lastResult need not be, as it is read
    // only after the sender has ended.
    std::atomic<long long> sentTotal{0};
    long lastResult = 0;
    auto sending = std::async(std::launch::async, [&] {
        const std::vector<char> block(64 * 1024, 'x');
        // The bound ends the thread even if no send ever blocks: 4096 rounds of 64 KiB are 256
        // MiB.
        for (int round = 0; round < 4096; ++round) {
            lastResult = platform::sendBytes(stalled.client, block.data(), block.size());
            if (lastResult < 0) return;
            sentTotal += lastResult;
        }
    });
    long long before = -1;
    // Runs until the total has stood still for one 200 ms sample, for at most 20 samples or about
    // 4 seconds. The start value of -1 forces a first sample even while the total is 0.
    for (int sample = 0; sample < 20 && before != sentTotal; ++sample) {
        before = sentTotal;
        std::this_thread::sleep_for(200ms);
    }
    // A still total is not enough, since it is also still when the sender has finished or failed;
    // the thread must be running too.
    const bool blocked = sentTotal == before && sending.wait_for(0ms) != std::future_status::ready;
    platform::shutdownSocket(stalled.client);
    const bool freed = sending.wait_for(Deadline) == std::future_status::ready;
    check("shutdownSocket frees a send blocked on a peer that does not read",
          blocked && freed && lastResult < 0,
          std::to_string(sentTotal) + " bytes sent before the block");
    if (!freed) std::_Exit(failures);
}

void checkWakeChannel() {
    platform::WakeChannel wake;
    check("openWakeChannel opens both ends", platform::openWakeChannel(wake) &&
                                                 wake.readEnd != platform::InvalidSocket &&
                                                 wake.writeEnd != platform::InvalidSocket);
    Pair pair;
    if (!makePair(pair)) return check("a loopback pair connects", false);
    platform::Readiness ready;

    // More signals than the drain takes in one read, with the default buffers.
    constexpr int ManySignals = 20000;
    // Under the deadline because a signal that blocks on a full channel would otherwise hang the
    // whole run.
    finishesInTime([&] {
        for (int signal = 0; signal < ManySignals; ++signal) platform::signalWake(wake);
    });
    // The pair's client end is connected but quiet, so nothing except the wake channel can end the
    // wait. The count is of ready sockets, so 20000 signals still give 1.
    int count = platform::waitReady(pair.client, false, wake.readEnd, 2000, ready);
    check("a signal wakes the wait", count == 1 && ready.woken && !ready.readable);
    finishesInTime([&] { platform::drainWake(wake); });
    count = platform::waitReady(pair.client, false, wake.readEnd, QuietWaitMs, ready);
    check("drainWake consumes every pending signal", count == 0 && !ready.woken);

    // With small buffers the same signals overflow them: none may block.
    const int small = 1024;
    ::setsockopt(static_cast<SOCKET>(wake.writeEnd), SOL_SOCKET, SO_SNDBUF,
                 reinterpret_cast<const char*>(&small), sizeof small);
    ::setsockopt(static_cast<SOCKET>(wake.readEnd), SOL_SOCKET, SO_RCVBUF,
                 reinterpret_cast<const char*>(&small), sizeof small);
    finishesInTime([&] {
        for (int signal = 0; signal < ManySignals; ++signal) platform::signalWake(wake);
    });
    count = platform::waitReady(pair.client, false, wake.readEnd, 2000, ready);
    finishesInTime([&] { platform::drainWake(wake); });
    // Taken after the drain and expected to run out. Together with the count before it, this shows
    // that a wake was still pending after the overflow and that one drain cleared it; the number
    // of signals is not checked.
    const int afterDrain = platform::waitReady(pair.client, false, wake.readEnd, QuietWaitMs, ready);
    check("signals into full buffers neither block nor get lost", count == 1 && afterDrain == 0);

    const auto start = Clock::now();
    auto signaller = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms);
        platform::signalWake(wake);
    });
    // The signal comes after about 200 ms. The limit of 2000 ms leaves room for a slow machine yet
    // is far below the 10000 ms of a wait that missed it.
    count = platform::waitReady(pair.client, false, wake.readEnd, 10000, ready);
    const long long waited = millisecondsSince(start);
    // The thread must be done with wake before the channel is drained and closed below.
    signaller.wait();
    check("a signal from another thread ends a long wait at once",
          count == 1 && ready.woken && waited < 2000, std::to_string(waited) + " ms");
    platform::drainWake(wake);

    platform::closeWakeChannel(wake);
    check("closeWakeChannel leaves both ends invalid",
          wake.readEnd == platform::InvalidSocket && wake.writeEnd == platform::InvalidSocket);
    // No check follows: both calls merely have to return when the two ends are invalid.
    platform::signalWake(wake);
    platform::drainWake(wake);
}

void checkLoading() {
    const std::string directory = platform::executableDirectory();
    char path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    // The rest of the path must hold no further backslash, so a parent folder is refused: for
    // C:\a\b.exe, "C:\a\" passes but "C:\" leaves "a\b.exe".
    check("executableDirectory is this program's folder with a trailing backslash",
          !directory.empty() && directory.back() == '\\' &&
              std::string(path, length).rfind(directory, 0) == 0 &&
              std::string(path, length).find('\\', directory.size()) == std::string::npos,
          directory);
    check("the library file is kqApi.dll", std::string(platform::libraryFileName()) == "kqApi.dll");

    // run_wine.sh puts kqApi.dll beside this program and starts it elsewhere.
    const platform::LibraryHandle library = platform::loadLibrary(platform::libraryFileName());
    check("a bare name loads from the program's folder", library != nullptr);
    check("findSymbol finds CreateSmsConnection",
          platform::findSymbol(library, "CreateSmsConnection") != nullptr);
    // The second call asks for a name the library does have, so the null handle alone must give
    // nullptr, as after a failed load.
    check("findSymbol finds no other name", platform::findSymbol(library, "SplitPdu") == nullptr &&
                                                platform::findSymbol(nullptr, "CreateSmsConnection") == nullptr);
    platform::unloadLibrary(library);
    check("a missing library gives nullptr", platform::loadLibrary("kqMissing.dll") == nullptr &&
                                                 platform::loadLibrary("C:\\kq\\kqMissing.dll") == nullptr);
}

// Reads from the current position to the end and leaves the file open for its caller. A null file
// gives an empty string, so a failed open shows up as wrong content.
std::string contentOf(std::FILE* file) {
    std::string content;
    if (!file) return content;
    char part[256];
    for (std::size_t got; (got = std::fread(part, 1, sizeof part, file)) > 0;) content.append(part, got);
    return content;
}

bool exists(const wchar_t* name) { return ::GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES; }

// The files kqSend opens by UTF-8 names, in the current folder, and what it
// asks of them.
void checkFiles() {
    // The literal is split before the last "e" of the word because e is a hex digit and would
    // otherwise be read as part of \x9f.
    const std::string name = "kq-Gr\xc3\xbc\xc3\x9f" "e-\xe6\x97\xa5\xe6\x9c\xac.txt";  // kq-Grüße-日本.txt
    // Spelled out separately, so the conversion in openFile is checked against a name it did not
    // produce itself.
    const wchar_t* wideName = L"kq-Gr\u00fc\u00dfe-\u65e5\u672c.txt";
    std::FILE* file = platform::openFile(name, "wb");
    // The file has to be closed before it is read back, since closing writes out what is still
    // buffered.
    const bool written = file && std::fputs("a\nb", file) >= 0 && std::fclose(file) == 0;
    std::FILE* back = ::_wfopen(wideName, L"rb");
    check("openFile opens by the UTF-8 name's wide name", written && contentOf(back) == "a\nb");
    if (back) std::fclose(back);

    // Left empty: it just has to exist, as the different file in the cases below.
    std::FILE* other = platform::openFile("kq-other.txt", "wb");
    if (other) std::fclose(other);
    struct SameCase {
        const char* what;
        std::string first, second;
        bool same;
    };
    // The last case gives equal names and still expects false, so comparing names is not enough:
    // both files must exist. The third relies on file names that ignore case.
    const SameCase cases[] = {
        {"the same name", name, name, true},
        {"through another path", name, ".\\" + name, true},
        {"in other letters", "kq-other.txt", "KQ-OTHER.TXT", true},
        {"another file", name, "kq-other.txt", false},
        {"a missing file", name, "kq-missing.txt", false},
        {"two missing files", "kq-missing.txt", "kq-missing.txt", false},
    };
    for (const SameCase& c : cases)
        check(std::string("sameFile: ") + c.what + (c.same ? " is the same" : " is not the same"),
              platform::sameFile(c.first, c.second) == c.same);

    // Text mode would write "a\r\nb".
    std::FILE* text = platform::openFile("kq-binary.txt", "w");
    if (text) {
        // Must come before the first write, since the mode decides how the newline is written.
        platform::makeBinary(text);
        std::fputs("a\nb", text);
        std::fclose(text);
    }
    std::FILE* bytes = platform::openFile("kq-binary.txt", "rb");
    check("makeBinary leaves \\n as it is", contentOf(bytes) == "a\nb");
    if (bytes) std::fclose(bytes);

    // In the user's temporary folder (std::tmpfile would use the drive's
    // root, which a user may not write), and gone once closed.
    std::FILE* temporary = platform::temporaryFile();
    // Zeroed, so a call that fails leaves an empty string and the checks below fail. The temporary
    // folder may be given with short 8.3 names, hence the long form to compare with.
    wchar_t folder[MAX_PATH + 1] = {}, path[MAX_PATH + 1] = {}, longFolder[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, folder);
    ::GetLongPathNameW(folder, longFolder, MAX_PATH + 1);
    // The handle still belongs to temporary and is closed by fclose, not on its own.
    const HANDLE handle = temporary ? reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(temporary))) : nullptr;
    const DWORD length = handle ? ::GetFinalPathNameByHandleW(handle, path, MAX_PATH + 1, 0) : 0;
    // When the buffer is too small the call returns the size it needs, not a length written, so
    // such a result is treated as no path.
    std::wstring where(path, length < MAX_PATH + 1 ? length : 0);
    // The final path comes with a four-character prefix that GetTempPathW does not give:
    // \\?\C:\t\x becomes C:\t\x.
    if (where.rfind(L"\\\\?\\", 0) == 0) where.erase(0, 4);
    const std::wstring expected = longFolder;
    const bool inFolder = !expected.empty() && where.size() > expected.size() &&
                          ::_wcsnicmp(where.c_str(), expected.c_str(), expected.size()) == 0;
    // The comma expression goes back to the start between writing and reading; without it
    // contentOf would begin at the end and find nothing.
    const bool readsBack = temporary && std::fputs("kept", temporary) >= 0 && std::fflush(temporary) == 0 &&
                           (std::rewind(temporary), contentOf(temporary) == "kept");
    check("temporaryFile is in the temporary folder and reads back what was written", inFolder && readsBack);
    if (temporary) std::fclose(temporary);
    // An empty path means the lookup failed, which must not pass as a removed file.
    check("temporaryFile is removed once closed", !where.empty() && !exists(where.c_str()));
}

}  // namespace

int main() {
    checkSocketLibrary();
    // The first check has stopped its own starts again, so the remaining ones run under this
    // start, held until the end.
    platform::SocketLibrary library;
    if (platform::startSockets(library) != 0) {
        std::printf("FAIL: the socket library does not start\n");
        return 1;
    }
    checkEndpoints();
    checkSocketOptions();
    checkReadiness();
    checkShutdownFreesBlockedCalls();
    checkWakeChannel();
    checkLoading();
    checkFiles();
    // Depends on how the program is started: with a console as its standard input this check
    // fails.
    check("standard input redirected from a file is not a terminal", !platform::stdinIsTerminal());
    platform::stopSockets(library);
    std::printf("%d failure(s)\n", failures);
    return failures;
}
