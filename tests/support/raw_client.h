// A client that speaks bytes to a loopback gateway: the test decides every
// byte it writes and reads what comes back PDU by PDU.
#pragma once

#include "protocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace kq::test {

class RawClient {
public:
    static constexpr std::chrono::milliseconds Deadline{5000};

    explicit RawClient(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return connected; }

    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // The bytes of one recv call (empty at the peer's close or the deadline).
    std::string receiveSome(std::chrono::milliseconds deadline = Deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(deadline.count())) <= 0) return {};
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            peerClosed = true;
            if (n < 0) closeError = errno;
            return {};
        }
        return std::string(chunk, static_cast<std::size_t>(n));
    }

    // The next PDU, STX to ETX; empty if none comes before the deadline.
    std::string readPdu(std::chrono::milliseconds deadline = Deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        std::size_t end;
        while ((end = pending.find(protocol::ETX)) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0) || peerClosed) return {};
            pending += receiveSome(left);
        }
        std::string pdu = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        return pdu;
    }

    // True once the gateway has closed the connection; any bytes before the
    // close are kept in `pending`.
    bool waitPeerClosed(std::chrono::milliseconds deadline = Deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!peerClosed && std::chrono::steady_clock::now() < until)
            pending += receiveSome(std::chrono::milliseconds(100));
        return peerClosed;
    }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    std::string pending;
    // 0 when the gateway's close came as an end of stream, else the error
    // (ECONNRESET for a reset).
    int closeError = 0;

private:
    int fd = -1;
    bool connected = false;
    bool peerClosed = false;
};

}  // namespace kq::test
