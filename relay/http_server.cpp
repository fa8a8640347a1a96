#include "http_server.h"

#include "log.h"

#include <restinio/all.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <unordered_set>
#include <thread>
#include <vector>

namespace kq::relay {

namespace {

// Header bounds: RESTinio closes a connection that passes one, without an answer.
constexpr std::size_t MostUrlBytes = 8192;
constexpr std::size_t MostHeaderNameBytes = 256;
constexpr std::size_t MostHeaderValueBytes = 16384;
constexpr std::size_t MostHeaderCount = 100;
// A body this much past max_body_bytes (or max_body_bytes past it, if less)
// is still read, to be answered 413; beyond that the connection is closed
// unread. The margin bounds what a connection may make the relay hold.
constexpr std::size_t MostBodyMargin = 1 << 20;
constexpr std::size_t MostPipelined = 16;

// Counts the open connections and turns away those beyond the limit at
// accept: they are closed at once, and the server goes on.
class ConnectionGate {
public:
    explicit ConnectionGate(std::size_t most) : most(most) {}

    restinio::ip_blocker::inspection_result_t inspect(const restinio::ip_blocker::incoming_info_t&) noexcept {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (open.size() < most) return restinio::ip_blocker::allow();
        }
        if (refused.fetch_add(1) == 0 || refused.load() % 1000 == 0)
            logLine(LogLevel::Warning, "http: a connection was refused: max_connections (" + std::to_string(most) +
                                           ") are open; refused so far: " + std::to_string(refused.load()));
        return restinio::ip_blocker::deny();
    }

    // A connection may be told closed more than once (a time-out, then its
    // read's end), so the open ones are counted by id, not by notices.
    void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
        const auto cause = notice.cause();
        std::lock_guard<std::mutex> guard(lock);
        if (restinio::holds_alternative<restinio::connection_state::accepted_t>(cause)) open.insert(notice.connection_id());
        else if (restinio::holds_alternative<restinio::connection_state::closed_t>(cause)) open.erase(notice.connection_id());
    }

private:
    const std::size_t most;
    std::mutex lock;
    std::unordered_set<restinio::connection_id_t> open;
    std::atomic<std::uint64_t> refused{0};
};

struct RelayTraits : public restinio::default_traits_t {
    using ip_blocker_t = ConnectionGate;
    using connection_state_listener_t = ConnectionGate;
};

using Server = restinio::http_server_t<RelayTraits>;

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

HttpRequest requestOf(const restinio::request_t& request) {
    HttpRequest converted;
    converted.method = request.header().method().c_str();
    converted.path = std::string(request.header().path());
    converted.query = std::string(request.header().query());
    request.header().for_each_field([&](const restinio::http_header_field_t& field) {
        converted.headers[lowered(std::string(field.name()))] = std::string(field.value());
    });
    converted.body = request.body();
    return converted;
}

}  // namespace

struct HttpServer::Inside {
    const HttpSettings& settings;
    Api& api;
    Metrics& metrics;
    restinio::asio_ns::io_context io;
    std::optional<restinio::asio_ns::executor_work_guard<restinio::asio_ns::io_context::executor_type>> work;
    std::shared_ptr<ConnectionGate> gate;
    std::vector<std::unique_ptr<Server>> servers;
    std::unique_ptr<restinio::asio_ns::signal_set> signals;
    std::vector<std::thread> threads;

    Inside(const HttpSettings& settings, Api& api, Metrics& metrics)
        : settings(settings), api(api), metrics(metrics), gate(std::make_shared<ConnectionGate>(settings.maxConnections)) {}

    restinio::request_handling_status_t serve(const restinio::request_handle_t& request) {
        const auto started = std::chrono::steady_clock::now();
        const HttpRequest converted = requestOf(*request);
        const std::string route = Api::routeOf(converted.path);
        auto respond = [this, request, started, route](HttpResponse response) {
            auto reply = request->create_response(restinio::http_status_line_t{
                restinio::http_status_code_t{static_cast<std::uint16_t>(response.status)},
                reasonPhrase(response.status)});
            reply.append_header(restinio::http_field::content_type, response.contentType);
            reply.append_header("Cache-Control", "no-store");
            reply.append_header("X-Content-Type-Options", "nosniff");
            for (const auto& [name, value] : response.headers) reply.append_header(name, value);
            reply.set_body(std::move(response.body));
            reply.done();
            metrics.countRequest(route, response.status, std::chrono::steady_clock::now() - started);
        };
        try {
            api.handle(converted, respond);
        } catch (const std::exception& failure) {
            logLine(LogLevel::Error, std::string("http: a request failed inside: ") + failure.what());
            respond(errorResponse(500, "internal", "the relay failed to answer this request"));
        }
        return restinio::request_accepted();
    }

    bool open(const ListenAddress& address, std::string& error) {
        restinio::asio_ns::error_code code;
        const auto ip = restinio::asio_ns::ip::make_address(address.host, code);
        if (code) {
            error = "http: listen " + address.text() + ": not an IP address";
            return false;
        }
        const auto timeout = std::chrono::milliseconds(settings.requestTimeoutMs);
        auto serverSettings =
            restinio::server_settings_t<RelayTraits>{}
                .address(ip)
                .port(address.port)
                .protocol(ip.is_v6() ? restinio::asio_ns::ip::tcp::v6() : restinio::asio_ns::ip::tcp::v4())
                .request_handler([this](const restinio::request_handle_t& request) { return serve(request); })
                .read_next_http_message_timelimit(timeout)
                .handle_request_timeout(timeout)
                .write_http_response_timelimit(timeout)
                .max_pipelined_requests(MostPipelined)
                .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                              .max_url_size(MostUrlBytes)
                                              .max_field_name_size(MostHeaderNameBytes)
                                              .max_field_value_size(MostHeaderValueBytes)
                                              .max_field_count(MostHeaderCount)
                                              .max_body_size(settings.maxBodyBytes + std::min(settings.maxBodyBytes, MostBodyMargin)))
                .ip_blocker(gate)
                .connection_state_listener(gate)
                .acceptor_post_bind_hook([address](restinio::asio_ns::ip::tcp::acceptor& acceptor) {
                    ListenAddress bound = address;
                    bound.port = acceptor.local_endpoint().port();
                    logLine(LogLevel::Info, "http: listening on " + bound.text());
                });
        try {
            auto server = std::make_unique<Server>(restinio::external_io_context(io), std::move(serverSettings));
            server->open_sync();
            servers.push_back(std::move(server));
        } catch (const std::exception& failure) {
            error = "http: listen " + address.text() + ": " + failure.what();
            return false;
        }
        return true;
    }
};

HttpServer::HttpServer(const HttpSettings& settings, Api& api, Metrics& metrics)
    : inside(std::make_unique<Inside>(settings, api, metrics)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(std::function<void(int signal)> onSignal, std::string& error) {
    inside->work.emplace(inside->io.get_executor());
    inside->signals = std::make_unique<restinio::asio_ns::signal_set>(inside->io, SIGTERM, SIGINT);
    inside->signals->async_wait([onSignal](const restinio::asio_ns::error_code& code, int number) {
        if (!code) onSignal(number);
    });
    for (const auto& address : inside->settings.listen)
        if (!inside->open(address, error)) return false;
    for (int i = 0; i < inside->settings.threads; ++i) inside->threads.emplace_back([this] { inside->io.run(); });
    return true;
}

void HttpServer::stop() {
    if (!inside) return;
    if (!inside->threads.empty()) {
        // Each server closes on its own executor, while the threads still run.
        for (auto& server : inside->servers) {
            std::promise<void> closed;
            server->close_async([&closed] { closed.set_value(); }, [&closed](std::exception_ptr) { closed.set_value(); });
            closed.get_future().wait();
        }
    }
    inside->servers.clear();
    if (inside->signals) inside->signals->cancel();
    inside->work.reset();
    inside->io.stop();
    for (auto& thread : inside->threads) thread.join();
    inside->threads.clear();
}

}  // namespace kq::relay
