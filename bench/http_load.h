// An HTTP/1.1 keep-alive load generator on a few epoll threads: each
// connection writes one request, reads its whole answer, and writes the
// next, so the figures are those of a closed loop of `connections` clients.
// Also a blocking one-request client and a way to hold connections open idle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kq::bench {

struct HttpTarget {
    std::string host = "127.0.0.1";  // an IPv4 or IPv6 address, or a name looked up once
    std::uint16_t port = 0;
};

// The bytes of the `sequence`th request of connection `connection`.
using RequestMaker = std::function<std::string(int connection, std::uint64_t sequence)>;

struct LoadSettings {
    int connections = 64;
    int threads = 2;
    std::chrono::milliseconds warmUp{1000};  // answers in it are not counted
    std::chrono::milliseconds duration{5000};
    // When positive, each connection makes this many requests (the warm-up is
    // then skipped) and the run ends when all have been answered.
    std::uint64_t requestsPerConnection = 0;
    std::chrono::milliseconds deadline{600000};  // a run never lasts longer
};

struct LoadResult {
    std::uint64_t answered = 0;   // counted answers, whatever their status
    std::uint64_t failures = 0;   // connections lost, refused or unparsable answers
    std::map<int, std::uint64_t> statuses;
    std::vector<double> latencyMs;  // of each counted answer
    double seconds = 0;             // of the counted part
    double generatorCpuSeconds = 0; // the generator's threads, user + system
    double perSecond() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
    std::uint64_t status(int code) const {
        const auto found = statuses.find(code);
        return found == statuses.end() ? 0 : found->second;
    }
};

LoadResult runLoad(const HttpTarget& target, const LoadSettings& settings, const RequestMaker& request);

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
};

// One request on a new connection; waits at most `timeout`.
HttpAnswer httpCall(const HttpTarget& target, const std::string& request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A request's bytes: `extra` are whole header lines without their CRLF.
std::string httpRequest(const std::string& method, const std::string& target, const std::string& host,
                        const std::vector<std::string>& extra = {}, const std::string& body = "");

// Opens `count` connections, has each make one request and read its answer,
// and leaves them open; the descriptors of those that got an answer.
std::vector<int> openIdle(const HttpTarget& target, int count, const std::string& request,
                          std::chrono::milliseconds timeout);
void closeAll(std::vector<int>& descriptors);

}  // namespace kq::bench
