// POSIX implementation of the platform layer.
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kq::platform {

namespace {

// Narrowing loses nothing, because the handles made in this file start out as int descriptors.
int fd(SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

// There is no socket library to start on POSIX; the flag keeps the pairing.
int startSockets(SocketLibrary& library) {
    library.started = true;
    return 0;
}

void stopSockets(SocketLibrary& library) { library.started = false; }

int lastSocketError() { return errno; }

Ipv4Endpoint makeEndpoint(const std::string& host, std::uint16_t port) {
    Ipv4Endpoint endpoint;
    in_addr address{};
    // inet_pton returns 1 only for well-formed dotted-decimal text, so "localhost" leaves valid
    // false and connectSocket then refuses the endpoint without a system call.
    endpoint.valid = ::inet_pton(AF_INET, host.c_str(), &address) == 1;
    endpoint.address = address.s_addr;
    // inet_pton already gives the address in network order, so only the port is converted: 2775
    // (0x0AD7) is stored as the bytes 0A D7.
    endpoint.port = htons(port);
    return endpoint;
}

SocketHandle createTcpSocket() {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (descriptor < 0) return InvalidSocket;
    // Each PDU leaves when it is sent instead of waiting for the peer's
    // delayed ACK, which would merge PDUs and undo the pacing.
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return descriptor;
}

bool connectSocket(SocketHandle socket, const Ipv4Endpoint& endpoint) {
    if (!endpoint.valid || socket == InvalidSocket) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = endpoint.port;
    address.sin_addr.s_addr = endpoint.address;
    int result;
    do {
        result = ::connect(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

long sendBytes(SocketHandle socket, const char* data, std::size_t length) {
    if (socket == InvalidSocket) {
        // No system call sets errno on this path, so it is set here to keep lastSocketError from
        // returning a stale code.
        errno = EBADF;
        return -1;
    }
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a send to a closed peer into -1 with EPIPE. EINTR is reported only
        // when no byte was taken, so the retry cannot send data twice. A short count is returned
        // as it is, and sendPdu compares it with the PDU's size.
        sent = ::send(fd(socket), data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return static_cast<long>(sent);
}

long receiveBytes(SocketHandle socket, char* buffer, std::size_t capacity) {
    if (socket == InvalidSocket) {
        errno = EBADF;
        return -1;
    }
    ssize_t received;
    do {
        received = ::recv(fd(socket), buffer, capacity, 0);
    } while (received < 0 && errno == EINTR);
    return static_cast<long>(received);
}

int waitReady(SocketHandle socket, bool wantWrite, SocketHandle wake, int timeoutMs,
              Readiness& ready) {
    ready = Readiness{};
    if (socket == InvalidSocket) return -1;
    pollfd watched[2] = {};
    watched[0].fd = fd(socket);
    watched[0].events = static_cast<short>(POLLIN | POLLPRI | (wantWrite ? POLLOUT : 0));
    nfds_t count = 1;
    if (wake != InvalidSocket) {
        watched[1].fd = fd(wake);
        watched[1].events = POLLIN;
        count = 2;
    }
    const int result = ::poll(watched, count, timeoutMs);
    // An interrupted wait looks like a time-out: 0 with every flag false, so it may end before
    // timeoutMs has passed.
    if (result < 0) return errno == EINTR ? 0 : -1;
    if (result == 0) return 0;

    const short events = watched[0].revents;
    ready.readable = (events & (POLLIN | POLLHUP | POLLERR)) != 0;
    // poll reports POLLERR even when it was not asked for, hence the test of wantWrite. With it, a
    // socket error counts as writable and the next send can fetch the error.
    ready.writable = wantWrite && (events & (POLLOUT | POLLERR)) != 0;
    ready.exceptional = (events & POLLPRI) != 0;
    if ((events & POLLNVAL) != 0) return -1;
    ready.woken = count == 2 && (watched[1].revents & POLLIN) != 0;
    // Counts conditions, not descriptors: a socket both readable and writable gives 2 where poll
    // returned 1.
    return int(ready.readable) + int(ready.writable) + int(ready.exceptional) + int(ready.woken);
}

void shutdownSocket(SocketHandle socket) {
    // The descriptor stays open, so its number cannot be reused while another thread is still in a
    // call on it.
    if (socket != InvalidSocket) ::shutdown(fd(socket), SHUT_RDWR);
}

void closeSocket(SocketHandle& socket) {
    if (socket == InvalidSocket) return;
    ::close(fd(socket));
    // Clearing the caller's handle makes a repeated close do nothing, rather than close a
    // descriptor that has since been given the same number.
    socket = InvalidSocket;
}

bool openWakeChannel(WakeChannel& channel) {
    int ends[2];
    // O_NONBLOCK serves both ends: signalWake cannot stall on a full pipe, and drainWake's loop
    // ends once the pipe is empty.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    channel.readEnd = ends[0];
    channel.writeEnd = ends[1];
    return true;
}

void signalWake(const WakeChannel& channel) {
    if (channel.writeEnd == InvalidSocket) return;
    const char signal = 1;
    // A full pipe already holds a pending signal, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(fd(channel.writeEnd), &signal, 1);
}

void drainWake(const WakeChannel& channel) {
    if (channel.readEnd == InvalidSocket) return;
    char sink[64];
    // With 100 signals pending the reads return 64, then 36, then -1, which ends the loop.
    while (::read(fd(channel.readEnd), sink, sizeof sink) > 0) {
    }
}

void closeWakeChannel(WakeChannel& channel) {
    closeSocket(channel.readEnd);
    closeSocket(channel.writeEnd);
}

}  // namespace kq::platform
