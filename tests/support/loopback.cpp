#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kq::test {

namespace {

int bindLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("bind failed");
    // sin_port was left 0, so bind picked a free port; getsockname is the way to learn which.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

bool waitReadable(int fd, std::chrono::milliseconds deadline) {
    pollfd watched{fd, POLLIN, 0};
    // A hang-up or error also counts as ready, so the recv or accept that follows reports it.
    return ::poll(&watched, 1, static_cast<int>(deadline.count())) == 1;
}

}  // namespace

LoopbackListener::LoopbackListener() {
    listenFd = bindLoopback(boundPort);
    ::listen(listenFd, 4);
}

LoopbackListener::~LoopbackListener() {
    closeClient();
    ::close(listenFd);
}

bool LoopbackListener::accept(std::chrono::milliseconds deadline) {
    if (!waitReadable(listenFd, deadline)) return false;
    clientFd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    return clientFd >= 0;
}

// May return more than `count`: asked for 10 with 25 bytes waiting, one recv takes all 25.
std::string LoopbackListener::read(std::size_t count, std::chrono::milliseconds deadline) {
    std::string data;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[4096];
    while (data.size() < count) {
        // Recomputed each round, so a client that trickles bytes cannot stretch the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(clientFd, left)) break;
        const ssize_t n = ::recv(clientFd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, std::size_t(n));
    }
    return data;
}

std::string LoopbackListener::readAll(std::chrono::milliseconds deadline) {
    // npos is the largest size_t, so the size check in read() does not end the loop.
    return read(std::string::npos, deadline);
}

bool LoopbackListener::write(const std::string& bytes, bool urgent) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false return instead of SIGPIPE.
    return ::send(clientFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | (urgent ? MSG_OOB : 0)) ==
           static_cast<ssize_t>(bytes.size());
}

void LoopbackListener::closeClient() {
    if (clientFd >= 0) ::close(clientFd);
    clientFd = -1;
}

std::uint16_t unusedPort() {
    std::uint16_t port = 0;
    ::close(bindLoopback(port));
    return port;
}

}  // namespace kq::test
