// A bare loopback listener for transport tests: accepts one client and lets
// the test read what it wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kq::test {

class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return boundPort; }
    // Accepts the pending client; false after the deadline.
    bool accept(std::chrono::milliseconds deadline = std::chrono::seconds(5));
    // Reads until `count` bytes have arrived or the deadline passes.
    std::string read(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5));
    // Reads until the client closes or the deadline passes.
    std::string readAll(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    bool write(const std::string& bytes, bool urgent = false);
    void closeClient();

private:
    int listenFd = -1;
    int clientFd = -1;
    std::uint16_t boundPort = 0;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
std::uint16_t unusedPort();

}  // namespace kq::test
