// The server that carries the API: listeners on the configured addresses,
// a few threads shared by every connection, the connection limit and the
// time limits of the configuration.
#pragma once

#include "api.h"
#include "config.h"
#include "metrics.h"

#include <functional>
#include <memory>
#include <string>

namespace kq::relay {

class HttpServer {
public:
    HttpServer(const HttpSettings& settings, Api& api, Metrics& metrics);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens every listener and starts the threads; false with `error` when
    // an address cannot be had. `onSignal` runs (on a server thread) when
    // SIGTERM or SIGINT arrives.
    bool start(std::function<void(int signal)> onSignal, std::string& error);
    // Closes the listeners and the connections, then joins the threads.
    void stop();

private:
    struct Inside;
    std::unique_ptr<Inside> inside;
};

}  // namespace kq::relay
