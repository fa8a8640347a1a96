// A small HTTP/1.1 client over a raw socket for the relay's tests: one
// request per connection, the bytes of each under the test's control.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kq::test {

struct HttpReply {
    int status = 0;  // 0: no answer (refused, closed or timed out)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    nlohmann::json json() const;
    std::string header(const std::string& name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The header lines of a request's or an answer's head, its first line left
// out; names in lower case, values without their leading spaces.
std::map<std::string, std::string> headerLines(const std::string& head);

// Polls `check` until it holds; false at the deadline.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = std::chrono::seconds(30));

HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& path,
                      const Headers& headers = {}, const std::string& body = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Takes one whole answer from the front of `received`; false while it is not all there.
bool takeReply(std::string& received, HttpReply& reply);

// Reads the answers of one connection in turn, pipelined ones included.
class ReplyReader {
public:
    explicit ReplyReader(int fd) : fd(fd) {}
    // The next answer; status 0 when none came whole within `timeout`.
    HttpReply next(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    int fd;
    std::string received;
};

bool sendAll(int fd, const std::string& bytes);

// A socket connected to the port; -1 when the connect failed.
int connectTo(std::uint16_t port);
// Whether the peer closes `fd` (or resets it) within `timeout`, reading and
// dropping whatever comes before.
bool closedByPeer(int fd, std::chrono::milliseconds timeout);

}  // namespace kq::test
