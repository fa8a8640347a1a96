/*
 * Sends HTTP/1.1 requests to a port on the loopback address and turns the bytes that come back
 * into HttpReply values. httpRequest does a whole exchange: it connects, sends the request, reads
 * one answer through a ReplyReader and closes the socket. The reader gathers bytes in a buffer
 * that takeReply cuts whole answers from, so several answers on one connection come out in order.
 * Failures to connect, send or read come back as a reply with status 0, not as exceptions.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace kq::test {

namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Parses what arrived; the length of the whole answer once it is there, else 0.
std::size_t parseReply(const std::string& bytes, HttpReply& reply) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    const std::string head = bytes.substr(0, end);
    const std::string statusLine = head.substr(0, head.find("\r\n"));
    // "HTTP/1.1 200 OK" has its code at offsets 9 to 11, so a line under 12 characters cannot hold
    // one.
    if (statusLine.size() < 12) return 0;
    reply.headers = headerLines(head);
    // Without a Content-Length the body counts as empty and the answer ends at the blank line.
    const std::size_t length = reply.headers.count("content-length") ? std::stoul(reply.headers["content-length"]) : 0;
    // With the blank line at 40 and a length of 5, 49 bytes must be there. Until then status stays
    // unset, though headers are already filled in.
    if (bytes.size() < end + 4 + length) return 0;
    reply.status = std::stoi(statusLine.substr(9, 3));
    reply.body = bytes.substr(end + 4, length);
    return end + 4 + length;
}

}  // namespace

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a connection closed by the peer an error here instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool takeReply(std::string& received, HttpReply& reply) {
    const std::size_t length = parseReply(received, reply);
    if (length == 0) return false;
    // Bytes after this answer stay, as they may begin the next pipelined one.
    received.erase(0, length);
    return true;
}

HttpReply ReplyReader::next(std::chrono::milliseconds timeout) {
    HttpReply reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    // The buffer is tried before the socket, since an earlier read may have brought this answer
    // too.
    while (!takeReply(received, reply)) {
        if (std::chrono::steady_clock::now() >= deadline) return HttpReply();
        pollfd ready{fd, POLLIN, 0};
        // Waits in slices of 50 ms so that the deadline is looked at again on a silent connection.
        if (::poll(&ready, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return takeReply(received, reply) ? reply : HttpReply();
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return reply;
}

nlohmann::json HttpReply::json() const {
    // Without exceptions: a body that is not JSON gives a discarded value.
    return nlohmann::json::parse(body, nullptr, false);
}

std::string HttpReply::header(const std::string& name) const {
    const auto found = headers.find(lowered(name));
    return found == headers.end() ? "" : found->second;
}

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and closes it.
    return fd;
}

bool closedByPeer(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At least 1 ms, because a negative timeout would make poll wait without end.
        if (::poll(&ready, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return true;
    }
    return false;
}

HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& path, const Headers& headers,
                      const std::string& body, std::chrono::milliseconds timeout) {
    const int fd = connectTo(port);
    if (fd < 0) return HttpReply();
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // A POST states its length even when that is 0.
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (!sendAll(fd, request)) {
        ::close(fd);
        return HttpReply();
    }
    HttpReply reply = ReplyReader(fd).next(timeout);
    ::close(fd);
    return reply;
}

std::map<std::string, std::string> headerLines(const std::string& head) {
    std::map<std::string, std::string> headers;
    for (std::size_t lineEnd = head.find("\r\n"); lineEnd != std::string::npos;) {
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // For a value that is empty or all spaces the search gives npos, and the erase clears
            // it whole.
            value.erase(0, value.find_first_not_of(' '));
            // A repeated name keeps its last value.
            headers[lowered(line.substr(0, colon))] = value;
        }
        lineEnd = next;
    }
    return headers;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for a condition that came true during the final sleep; with a zero timeout it
    // is the only one.
    return check();
}

}  // namespace kq::test
