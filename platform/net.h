// The network seam between kq and the operating system: sockets, readiness
// and the wake channel. posix/net.cpp and win32/net.cpp implement it with
// identical signatures; CMake compiles one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kq::platform {

// A socket (or, for the wake channel, a pipe end). Wide enough for SOCKET.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle InvalidSocket = -1;

// ---- Socket library -------------------------------------------------------

// Start-up state of the socket library (WSAStartup on Windows, nothing on
// POSIX). Every successful startSockets is paired with one stopSockets.
struct SocketLibrary {
    bool started = false;
};

// 0, or the start-up error code.
int startSockets(SocketLibrary& library);
void stopSockets(SocketLibrary& library);

// The last socket error of this thread (errno / WSAGetLastError).
int lastSocketError();

// ---- Sockets --------------------------------------------------------------

// An IPv4 endpoint in network byte order.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool valid = false;  // false when the host text was not numeric IPv4
};

// Reads dotted-decimal IPv4 text only; a host name is not looked up.
Ipv4Endpoint makeEndpoint(const std::string& host, std::uint16_t port);

// A blocking TCP socket with TCP_NODELAY, close-on-exec where that exists.
// InvalidSocket on failure.
SocketHandle createTcpSocket();

// Blocking connect; false on failure (an invalid endpoint included).
bool connectSocket(SocketHandle socket, const Ipv4Endpoint& endpoint);

// One send call: the number of bytes sent, or -1. Never raises SIGPIPE.
long sendBytes(SocketHandle socket, const char* data, std::size_t length);

// One recv call: bytes received, 0 at the peer's orderly close, -1 on error.
long receiveBytes(SocketHandle socket, char* buffer, std::size_t capacity);

// Readiness of one socket, mapped as select reports it: readable includes a
// hang-up or an error, so the following recv tells which.
struct Readiness {
    bool readable = false;
    bool writable = false;
    bool exceptional = false;
    bool woken = false;  // the wake channel was signalled
};

// Waits until `socket` is readable, writable (asked only when `wantWrite`),
// exceptional, or `wake` (when valid) is signalled, or until `timeoutMs`
// passes. Returns the number of ready conditions, 0 on time-out, -1 on error.
int waitReady(SocketHandle socket, bool wantWrite, SocketHandle wake, int timeoutMs,
              Readiness& ready);

// Ends both directions, so a send or recv blocked on the socket returns.
void shutdownSocket(SocketHandle socket);

// Closes the socket and leaves the handle invalid.
void closeSocket(SocketHandle& socket);

// ---- Wake channel ---------------------------------------------------------

// A pair of handles: signalling the write end makes the read end readable in
// waitReady, so a thread waiting on its socket can be woken at once.
struct WakeChannel {
    SocketHandle readEnd = InvalidSocket;
    SocketHandle writeEnd = InvalidSocket;
};

bool openWakeChannel(WakeChannel& channel);
// Never blocks; signals that are already pending merge into one.
void signalWake(const WakeChannel& channel);
// Consumes every pending signal.
void drainWake(const WakeChannel& channel);
void closeWakeChannel(WakeChannel& channel);

}  // namespace kq::platform
