/*
 * Runs an accept thread and one serving thread per connection, which share the request log, the
 * counters and the stop flag under one mutex. A serving thread gathers bytes until a whole request
 * can be cut off the front, asks the test's callback for a status, records the request, wakes the
 * waiters and only then answers. Waits for a connection or for more request bytes are short polls,
 * so an idle thread soon sees the stop flag. Stopping depends on that: it raises the flag, joins
 * the threads, and frees sockets and TLS state last.
 */
#include "webhook_receiver.h"

#include "http_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>

namespace kq::test {

namespace {

// Milliseconds one poll may last, and so about how long an idle thread can take to notice the
// stop.
constexpr int PollMs = 50;

// One request from the front of `bytes`, taken off it; false while incomplete.
bool takeRequest(std::string& bytes, ReceivedRequest& request) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = bytes.substr(0, end);
    const std::string first = head.substr(0, head.find("\r\n"));
    const std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    // For "POST /hook HTTP/1.1" the spaces are at 4 and 10, so the path is the 10 - 4 - 1 = 5
    // characters from index 5.
    request.path = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
    request.headers = headerLines(head);
    // A request without content-length counts as having no body.
    const std::size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    // Nothing has been erased yet, so the next call parses the same head again with more bytes
    // behind it.
    if (bytes.size() < end + 4 + length) return false;
    request.body = bytes.substr(end + 4, length);
    // Bytes past this request stay in front for the next call, which keeps pipelined requests
    // intact.
    bytes.erase(0, end + 4 + length);
    return true;
}

}  // namespace

// The lookup is exact and the keys are in lower case, so ask in lower case. A missing header and
// an empty one both give "".
std::string ReceivedRequest::header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
}

WebhookReceiver::WebhookReceiver(Decide decide, std::uint16_t port) : decide(std::move(decide)) { listenOn(port); }

WebhookReceiver::WebhookReceiver(const std::string& certFile, const std::string& keyFile) {
    // SSL_write has no MSG_NOSIGNAL: a client gone mid-answer must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    tls = SSL_CTX_new(TLS_server_method());
    // On failure listenFd stays -1, so started() is false, and stop() still frees the context.
    if (SSL_CTX_use_certificate_chain_file(tls, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
    // Comes after the context is complete, because the threads it leads to read tls without the
    // lock.
    listenOn(0);
}

void WebhookReceiver::listenOn(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return;
    }
    // With port 0 the kernel picks the port, and only getsockname tells which one.
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    boundPort = ntohs(address.sin_port);
    listenFd = fd;
    acceptor = std::thread([this] { acceptLoop(); });
}

WebhookReceiver::~WebhookReceiver() { stop(); }

// Later calls return at the flag, so a test may stop the receiver before the destructor does.
void WebhookReceiver::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) return;
        stopping = true;
        for (int fd : clients) ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    // The acceptor goes first: once it has ended nothing appends to threads or clients, so both
    // can be walked without the lock.
    if (acceptor.joinable()) acceptor.join();
    for (auto& thread : threads) thread.join();
    // Closed only now, so no descriptor is shut down after its number was reused.
    for (int fd : clients) ::close(fd);
    if (listenFd >= 0) ::close(listenFd);
    if (tls) SSL_CTX_free(tls);
    tls = nullptr;
}

void WebhookReceiver::acceptLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) return;
        }
        pollfd ready{listenFd, POLLIN, 0};
        if (::poll(&ready, 1, PollMs) <= 0) continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> guard(lock);
        clients.push_back(fd);
        const int connection = ++connectionCount;
        threads.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void WebhookReceiver::serve(int fd, int connection) {
    {
        std::lock_guard<std::mutex> guard(lock);
        most = std::max(most, ++open);
    }
    struct Closed {
        WebhookReceiver& receiver;
        ~Closed() {
            std::lock_guard<std::mutex> guard(receiver.lock);
            --receiver.open;
        }
    } closed{*this};
    std::string bytes;
    char chunk[16384];
    SSL* ssl = nullptr;
    // Holds a reference to the pointer, so it also frees a session assigned after this point, on
    // every return.
    struct Session {
        SSL*& ssl;
        ~Session() {
            if (ssl) SSL_free(ssl);
        }
    } session{ssl};
    if (tls) {
        // A refused handshake (the client did not trust us) ends the connection.
        ssl = SSL_new(tls);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) return;
    }
    const auto receive = [&]() -> long {
        return ssl ? SSL_read(ssl, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
    };
    for (;;) {
        ReceivedRequest request;
        while (!takeRequest(bytes, request)) {
            int polled = 1;
            // Bytes OpenSSL has already decrypted do not make the socket readable, so polling for
            // them would only wait.
            if (!ssl || SSL_pending(ssl) == 0) {
                pollfd ready{fd, POLLIN, 0};
                polled = ::poll(&ready, 1, PollMs);
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) return;
            }
            if (polled <= 0) continue;
            const long n = receive();
            if (n <= 0) return;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        request.at = std::chrono::steady_clock::now();
        request.wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        request.connection = connection;
        int status = 200;
        {
            // The callback runs under the lock and before this request is added. It must not call
            // requests() or another locking method of this receiver, which would deadlock.
            std::lock_guard<std::mutex> guard(lock);
            if (decide) status = decide(request, received);
            request.answered = status;
            received.push_back(request);
        }
        // Waiters wake before the answer is sent, so a test can see a request that its sender does
        // not yet count as delivered.
        changed.notify_all();
        if (status == 0) {
            // Held: read on (and drop) until the peer leaves or the stop, never answering.
            for (;;) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, PollMs) > 0 && receive() <= 0) return;
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) return;
            }
        }
        const std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n";
        const long sent = ssl ? SSL_write(ssl, answer.data(), static_cast<int>(answer.size()))
                              : ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (sent != static_cast<long>(answer.size())) return;
    }
}

std::vector<ReceivedRequest> WebhookReceiver::requests() {
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

int WebhookReceiver::mostOpen() {
    std::lock_guard<std::mutex> guard(lock);
    return most;
}

int WebhookReceiver::connections() {
    std::lock_guard<std::mutex> guard(lock);
    return connectionCount;
}

// The predicate runs under the lock, so it must not call back into the receiver. If it already
// holds, the wait returns at once.
bool WebhookReceiver::waitFor(const std::function<bool(const std::vector<ReceivedRequest>&)>& done,
                              std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] { return done(received); });
}

}  // namespace kq::test
