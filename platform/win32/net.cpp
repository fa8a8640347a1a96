// Windows implementation of the network layer, on Winsock 2.
#include "net.h"

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstring>

namespace kq::platform {

namespace {

// The wake channel is two connected loopback sockets; a stranger that
// connects to the short-lived listener first is turned away this many times.
constexpr int WakeAcceptAttempts = 4;
// Pending wake signals are single bytes. The bound on reads is far above
// what a loopback socket can hold, and only keeps a drain racing an endless
// signaller finite.
constexpr int WakeDrainChunk = 512;
constexpr int WakeDrainReads = 4096;

SOCKET native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

SocketHandle handleOf(SOCKET socket) {
    return socket == INVALID_SOCKET ? InvalidSocket : static_cast<SocketHandle>(socket);
}

int clampLength(std::size_t length) {
    return length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

// A child process started by the host must not keep the gateway connection open.
void makeNonInheritable(SOCKET socket) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

void setNoDelay(SOCKET socket) {
    const BOOL on = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

bool setNonBlocking(SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

SOCKET openTcpSocket() {
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket != INVALID_SOCKET) makeNonInheritable(socket);
    return socket;
}

// Closes its socket unless released, so every early return cleans up.
class OwnedSocket {
public:
    explicit OwnedSocket(SOCKET socket) : socket_(socket) {}
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    ~OwnedSocket() { reset(INVALID_SOCKET); }

    SOCKET get() const { return socket_; }
    bool valid() const { return socket_ != INVALID_SOCKET; }
    void reset(SOCKET socket) {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        socket_ = socket;
    }
    SOCKET release() {
        const SOCKET socket = socket_;
        socket_ = INVALID_SOCKET;
        return socket;
    }

private:
    SOCKET socket_;
};

bool localAddressOf(SOCKET socket, sockaddr_in& address) {
    int length = sizeof address;
    return ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           address.sin_family == AF_INET;
}

bool sameEndpoint(const sockaddr_in& left, const sockaddr_in& right) {
    return left.sin_port == right.sin_port && left.sin_addr.s_addr == right.sin_addr.s_addr;
}

// Accepts the connection that comes from `client`, closing any other.
SOCKET acceptFrom(SOCKET listener, const sockaddr_in& client) {
    for (int attempt = 0; attempt < WakeAcceptAttempts; ++attempt) {
        sockaddr_in peer{};
        int length = sizeof peer;
        OwnedSocket accepted(::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length));
        if (!accepted.valid()) return INVALID_SOCKET;
        if (peer.sin_family == AF_INET && sameEndpoint(peer, client)) return accepted.release();
    }
    return INVALID_SOCKET;
}

}  // namespace

int startSockets(SocketLibrary& library) {
    if (library.started) return 0;
    WSADATA data;
    const int result = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) return result;
    library.started = true;
    return 0;
}

void stopSockets(SocketLibrary& library) {
    if (!library.started) return;
    ::WSACleanup();
    library.started = false;
}

int lastSocketError() { return ::WSAGetLastError(); }

Ipv4Endpoint makeEndpoint(const std::string& host, std::uint16_t port) {
    Ipv4Endpoint endpoint;
    in_addr address{};
    endpoint.valid = ::inet_pton(AF_INET, host.c_str(), &address) == 1;
    endpoint.address = address.s_addr;
    endpoint.port = htons(port);
    return endpoint;
}

SocketHandle createTcpSocket() {
    const SOCKET socket = openTcpSocket();
    if (socket == INVALID_SOCKET) return InvalidSocket;
    // Each PDU leaves when it is sent instead of waiting for the peer's
    // delayed ACK, which would merge PDUs and undo the pacing.
    setNoDelay(socket);
    return handleOf(socket);
}

bool connectSocket(SocketHandle socket, const Ipv4Endpoint& endpoint) {
    if (!endpoint.valid || socket == InvalidSocket) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = endpoint.port;
    address.sin_addr.s_addr = endpoint.address;
    return ::connect(native(socket), reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) == 0;
}

long sendBytes(SocketHandle socket, const char* data, std::size_t length) {
    if (socket == InvalidSocket) {
        ::WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    const int sent = ::send(native(socket), data, clampLength(length), 0);
    return sent == SOCKET_ERROR ? -1 : sent;
}

long receiveBytes(SocketHandle socket, char* buffer, std::size_t capacity) {
    if (socket == InvalidSocket) {
        ::WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    const int received = ::recv(native(socket), buffer, clampLength(capacity), 0);
    return received == SOCKET_ERROR ? -1 : received;
}

int waitReady(SocketHandle socket, bool wantWrite, SocketHandle wake, int timeoutMs,
              Readiness& ready) {
    ready = Readiness{};
    // select with no valid socket fails at once, and a caller looping on it would spin.
    if (socket == InvalidSocket) {
        ::WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    fd_set readSet;
    fd_set writeSet;
    fd_set exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    FD_SET(native(socket), &readSet);
    if (wantWrite) FD_SET(native(socket), &writeSet);
    FD_SET(native(socket), &exceptSet);
    if (wake != InvalidSocket) FD_SET(native(wake), &readSet);

    timeval timeout{};
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    const int result = ::select(0, &readSet, wantWrite ? &writeSet : nullptr, &exceptSet,
                                timeoutMs < 0 ? nullptr : &timeout);
    if (result == SOCKET_ERROR) return -1;
    if (result == 0) return 0;

    ready.readable = FD_ISSET(native(socket), &readSet) != 0;
    ready.writable = wantWrite && FD_ISSET(native(socket), &writeSet) != 0;
    ready.exceptional = FD_ISSET(native(socket), &exceptSet) != 0;
    ready.woken = wake != InvalidSocket && FD_ISSET(native(wake), &readSet) != 0;
    return int(ready.readable) + int(ready.writable) + int(ready.exceptional) + int(ready.woken);
}

void shutdownSocket(SocketHandle socket) {
    if (socket == InvalidSocket) return;
    ::shutdown(native(socket), SD_BOTH);
    // shutdown alone leaves a send or recv that another thread is blocked in
    // waiting; cancelling the socket's pending I/O makes it return.
    ::CancelIoEx(reinterpret_cast<HANDLE>(native(socket)), nullptr);
}

void closeSocket(SocketHandle& socket) {
    if (socket == InvalidSocket) return;
    ::closesocket(native(socket));
    socket = InvalidSocket;
}

// Windows has no pipe that select can watch, so the channel is a connected
// pair of loopback sockets; both ends are non-blocking.
bool openWakeChannel(WakeChannel& channel) {
    OwnedSocket listener(openTcpSocket());
    if (!listener.valid()) return false;
    const BOOL exclusive = TRUE;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 || !localAddressOf(listener.get(), address))
        return false;

    OwnedSocket writer(openTcpSocket());
    sockaddr_in writerAddress{};
    if (!writer.valid() ||
        ::connect(writer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !localAddressOf(writer.get(), writerAddress))
        return false;
    OwnedSocket reader(acceptFrom(listener.get(), writerAddress));
    listener.reset(INVALID_SOCKET);
    if (!reader.valid() || !setNonBlocking(reader.get()) || !setNonBlocking(writer.get()))
        return false;
    // A second signal must not wait for the first one's delayed ACK.
    setNoDelay(writer.get());

    channel.readEnd = handleOf(reader.release());
    channel.writeEnd = handleOf(writer.release());
    return true;
}

void signalWake(const WakeChannel& channel) {
    if (channel.writeEnd == InvalidSocket) return;
    const char signal = 1;
    // A full buffer already holds a pending signal, so a failed send loses nothing.
    ::send(native(channel.writeEnd), &signal, 1, 0);
}

void drainWake(const WakeChannel& channel) {
    if (channel.readEnd == InvalidSocket) return;
    char sink[WakeDrainChunk];
    for (int read = 0; read < WakeDrainReads; ++read) {
        if (::recv(native(channel.readEnd), sink, sizeof sink, 0) <= 0) return;
    }
}

void closeWakeChannel(WakeChannel& channel) {
    closeSocket(channel.readEnd);
    closeSocket(channel.writeEnd);
}

}  // namespace kq::platform
