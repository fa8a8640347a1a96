// One HTTP/1.1 connection of the relay's server: requests parsed as they
// arrive, handed to the API, answered in their order; the request time
// limit, the header and body bounds, and the connection's close.
#pragma once

#include "api.h"
#include "config.h"
#include "metrics.h"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kq::relay {

class HttpConnection {
public:
    virtual ~HttpConnection() = default;
    // Begins with the TLS handshake, if any, then reads requests.
    virtual void start() = 0;
    // Closes the connection on its own strand; from any thread.
    virtual void close() = 0;
};

// What every connection of one server shares: the settings, the API, the
// metrics, the TLS context, and the open connections (counted for
// max_connections and closed at a stop).
class ConnectionRegistry {
public:
    ConnectionRegistry(const HttpSettings& settings, Api& api, Metrics& metrics)
        : settings(settings), api(api), metrics(metrics) {}

    // A connection over `socket` (whose executor is its strand), counted
    // until it is destroyed; plain, or TLS when `tls` is set.
    std::shared_ptr<HttpConnection> open(asio::ip::tcp::socket socket, asio::ssl::context* tls);
    std::size_t count();
    void closeAll();
    void forget(std::uint64_t id);

    const HttpSettings& settings;
    Api& api;
    Metrics& metrics;

private:
    std::mutex lock;
    std::uint64_t nextId = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<HttpConnection>> connections;
};

}  // namespace kq::relay
