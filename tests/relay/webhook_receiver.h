// A webhook receiver inside the test: a small keep-alive HTTP/1.1 server on
// 127.0.0.1 that records every request and answers what the test decides.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace kq::test {

struct ReceivedRequest {
    std::string method, path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::chrono::steady_clock::time_point at;
    std::int64_t wallMs = 0;  // the same moment, Unix ms
    int connection = 0;  // which connection it came on, from 1
    int answered = 0;    // the status answered; 0: none
    std::string header(const std::string& name) const;
};

class WebhookReceiver {
public:
    // The status to answer a request with; 0 holds it unanswered until the stop.
    using Decide = std::function<int(const ReceivedRequest& request, const std::vector<ReceivedRequest>& before)>;

    // `port` 0 takes a free one.
    explicit WebhookReceiver(Decide decide = {}, std::uint16_t port = 0);
    // HTTPS with this certificate and key (PEM files).
    WebhookReceiver(const std::string& certFile, const std::string& keyFile);
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    bool started() const { return listenFd >= 0; }
    std::uint16_t port() const { return boundPort; }
    std::string url() const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(boundPort) + "/hook";
    }

    std::vector<ReceivedRequest> requests();
    int connections();
    // The most connections that were open at once.
    int mostOpen();
    // Waits until `done` holds for the requests so far; false at the timeout.
    bool waitFor(const std::function<bool(const std::vector<ReceivedRequest>&)>& done,
                 std::chrono::milliseconds timeout);
    void stop();

private:
    void listenOn(std::uint16_t port);
    void acceptLoop();
    void serve(int fd, int connection);

    Decide decide;
    ssl_ctx_st* tls = nullptr;
    int listenFd = -1;
    std::uint16_t boundPort = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<ReceivedRequest> received;
    std::vector<int> clients;
    std::vector<std::thread> threads;
    int connectionCount = 0;
    int open = 0, most = 0;
    bool stopping = false;
    std::thread acceptor;
};

}  // namespace kq::test
