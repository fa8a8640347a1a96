/*
 * Binds the configured addresses, accepts connections on one shared asio io_context and hands each
 * to the ConnectionRegistry, which makes the HttpConnection that carries on from there. start()
 * prepares TLS and the signal wait, binds the listeners, queues a first accept on each and then
 * launches the threads that run the context; after that accept() re-arms itself. stop() takes
 * things down in order: the listeners, the connections, a bounded wait for the registry to empty,
 * then the threads. The atomic `stopping` flag is set by stop() and read by the accept handlers,
 * which end their chain when they see it.
 */
#include "http_server.h"

#include "http_connection.h"
#include "log.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kq::relay {

namespace {

using asio::ip::tcp;

// After a failed accept (out of descriptors, say) the listener waits this
// long before it tries again, rather than spinning.
constexpr auto AcceptRetryDelay = std::chrono::milliseconds(100);
// How long stop() lets the closed connections finish their handlers.
constexpr auto StopGrace = std::chrono::seconds(5);

// TLS 1.2 and later, from the configured PEM files.
std::unique_ptr<asio::ssl::context> makeTlsContext(const HttpSettings& settings) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // An idle connection then holds no record buffers of OpenSSL's.
    SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // These overloads throw when a file cannot be read or parsed; start() catches that and turns
    // it into its error text.
    context->use_certificate_chain_file(settings.tlsCert);
    context->use_private_key_file(settings.tlsKey, asio::ssl::context::pem);
    return context;
}

// A bound address with the timer for its accept retries. Pending handlers keep a reference to it,
// so it lives behind a unique_ptr and stays in place when the vector of listeners grows.
struct Listener {
    Listener(asio::io_context& io, ListenAddress address) : address(std::move(address)), acceptor(io), retry(io) {}
    ListenAddress address;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
};

}  // namespace

struct HttpServer::Inside {
    const HttpSettings& settings;
    // Declared before the I/O context: connections still held by its
    // handlers are destroyed with it, and leave the registry as they go.
    ConnectionRegistry registry;
    std::unique_ptr<asio::ssl::context> tls;
    // The listeners and the signal set are built on this context; declared after it, they are
    // destroyed before it.
    asio::io_context io;
    // Keeps io.run() from returning while no handler is pending, until stop() releases it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::unique_ptr<asio::signal_set> signals;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    // These two totals also thin out the log: the 1st, 1000th, 2000th and so on are reported.
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> acceptFailures{0};

    Inside(const HttpSettings& settings, Api& api, Metrics& metrics) : settings(settings), registry(settings, api, metrics) {}

    // Binds and listens, but accepts nothing yet. Each step is skipped once `code` is set, so the
    // message carries the error of the step that failed.
    bool open(const ListenAddress& address, std::string& error) {
        asio::error_code code;
        const auto ip = asio::ip::make_address(address.host, code);
        if (code) {
            error = "http: listen " + address.text() + ": not an IP address";
            return false;
        }
        auto listener = std::make_unique<Listener>(io, address);
        tcp::acceptor& acceptor = listener->acceptor;
        const tcp::endpoint endpoint(ip, address.port);
        acceptor.open(endpoint.protocol(), code);
        if (!code) acceptor.set_option(tcp::acceptor::reuse_address(true), code);
        if (!code && ip.is_v6()) acceptor.set_option(asio::ip::v6_only(true), code);
        if (!code) acceptor.bind(endpoint, code);
        if (!code) acceptor.listen(asio::socket_base::max_listen_connections, code);
        if (code) {
            error = "http: listen " + address.text() + ": " + code.message();
            return false;
        }
        // With port 0 the system picks one, so the log line takes the port from the socket.
        ListenAddress bound = address;
        bound.port = acceptor.local_endpoint(code).port();
        logLine(LogLevel::Info, "http: listening on " + bound.text() + (tls ? " (HTTPS)" : ""));
        listeners.push_back(std::move(listener));
        return true;
    }

    void accept(Listener& listener) {
        // Each accepted socket gets a strand of its own as executor, which keeps one connection's
        // handlers from overlapping although several threads may run the context.
        listener.acceptor.async_accept(asio::make_strand(io), [this, &listener](const asio::error_code& error, tcp::socket socket) {
            if (stopping) return;
            if (error == asio::error::operation_aborted) return;
            if (error) {
                const std::uint64_t count = ++acceptFailures;
                if (count == 1 || count % 1000 == 0)
                    logLine(LogLevel::Warning, "http: accept on " + listener.address.text() + " failed: " + error.message() +
                                                   "; failures so far: " + std::to_string(count));
                listener.retry.expires_after(AcceptRetryDelay);
                // closeListeners() cancels this wait; it then completes with an error and accepts
                // no more.
                listener.retry.async_wait([this, &listener](const asio::error_code& waited) {
                    if (!waited && !stopping) accept(listener);
                });
                return;
            }
            admit(std::move(socket));
            accept(listener);
        });
    }

    // Beyond max_connections a connection is closed at once, and the server goes on.
    void admit(tcp::socket socket) {
        asio::error_code ignored;
        // With a limit of 100, a connection that finds 99 open is admitted and one that finds 100
        // is closed.
        if (registry.count() >= settings.maxConnections) {
            const std::uint64_t count = ++refused;
            if (count == 1 || count % 1000 == 0)
                logLine(LogLevel::Warning, "http: a connection was refused: max_connections (" +
                                               std::to_string(settings.maxConnections) +
                                               ") are open; refused so far: " + std::to_string(count));
            socket.close(ignored);
            return;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        registry.open(std::move(socket), tls.get())->start();
    }

    void closeListeners() {
        asio::error_code ignored;
        for (auto& listener : listeners) {
            listener->acceptor.close(ignored);
            listener->retry.cancel();
        }
    }
};

HttpServer::HttpServer(const HttpSettings& settings, Api& api, Metrics& metrics)
    : inside(std::make_unique<Inside>(settings, api, metrics)) {}

HttpServer::~HttpServer() { stop(); }

// When this returns false no thread has been started; listeners bound before the failing one stay
// open until stop() or the destructor.
bool HttpServer::start(std::function<void(int signal)> onSignal, std::string& error) {
    if (!inside->settings.tlsCert.empty()) {
        try {
            inside->tls = makeTlsContext(inside->settings);
        } catch (const std::exception& failure) {
            error = "http: TLS with " + inside->settings.tlsCert + " and " + inside->settings.tlsKey + ": " + failure.what();
            return false;
        }
    }
    inside->work.emplace(inside->io.get_executor());
    inside->signals = std::make_unique<asio::signal_set>(inside->io, SIGTERM, SIGINT);
    // Armed once, so `onSignal` runs at most once; the cancel in stop() ends the wait with an
    // error and does not call it.
    inside->signals->async_wait([onSignal](const asio::error_code& code, int number) {
        if (!code) onSignal(number);
    });
    for (const auto& address : inside->settings.listen)
        if (!inside->open(address, error)) return false;
    // Accepting begins after all addresses are bound, so one bad address means that no connection
    // is served.
    for (auto& listener : inside->listeners) inside->accept(*listener);
    for (int i = 0; i < inside->settings.threads; ++i) inside->threads.emplace_back([this] { inside->io.run(); });
    return true;
}

// Must not run on a server thread, for instance directly inside `onSignal`, because it waits for
// those threads and joins them. The exchange makes a second call, such as the destructor's after
// an explicit stop, return at once.
void HttpServer::stop() {
    if (!inside || inside->stopping.exchange(true)) return;
    // Without threads a posted handler would not run, and waiting for it would hang.
    if (inside->threads.empty()) {
        inside->closeListeners();
    } else {
        // The listeners are closed on a server thread, not under a running accept.
        std::promise<void> closed;
        asio::post(inside->io, [&] {
            inside->closeListeners();
            closed.set_value();
        });
        closed.get_future().wait();
    }
    inside->registry.closeAll();
    if (inside->signals) {
        asio::post(inside->io, [this] { inside->signals->cancel(); });
    }
    inside->work.reset();
    const auto deadline = std::chrono::steady_clock::now() + StopGrace;
    while (!inside->threads.empty() && inside->registry.count() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Ends run() even if a connection outlasted the grace period; handlers still queued are
    // destroyed with the context.
    inside->io.stop();
    for (auto& thread : inside->threads) thread.join();
    inside->threads.clear();
}

}  // namespace kq::relay
