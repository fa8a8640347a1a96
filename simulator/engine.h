// The gateway simulator's engine: a TCP server that speaks the gateway's side
// of the protocol on a few event-loop threads, keeps what each client sent,
// and lets a test script what the gateway sends back. kqSim wraps it; the
// integration tests run it in-process on a free port. POSIX only.
//
// Its parts: the listener and session registry (listener.h), the gateway's
// behaviour (gateway.h) driving each client's wire (session.h), the record of
// what was said (ledger.h) and, beneath them, the simulator's own reading of
// the wire (wire.h).
#pragma once

#include "gateway.h"
#include "ledger.h"
#include "listener.h"
#include "loop.h"
#include "options.h"
#include "protocol.h"
#include "session.h"
#include "summary.h"
#include "tls.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kq::sim {

class Engine {
public:
    explicit Engine(Options options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Binds and starts serving; false (with lastError()) when the address
    // cannot be bound or a TLS file cannot be used.
    bool start();
    std::uint16_t port() const { return boundPort; }
    std::string lastError() const { return error; }
    // Closes every session and joins all threads. Idempotent.
    void stop();

    // Session `index` (0 for the first client), once it has connected; only
    // while PDUs are kept (Options::keepPdus).
    std::shared_ptr<Session> waitForSession(std::size_t index, Millis deadline) const;
    // Every session, or only the live ones when PDUs are not kept.
    std::vector<std::shared_ptr<Session>> sessions() const;
    Summary summary() const;

private:
    void accepted(int socket, std::string peer);
    void log(const std::string& text) const;

    Options options;
    Gateway gateway;
    Registry registry;
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::thread> threads;
    std::unique_ptr<Listener> listener;
    std::shared_ptr<const TlsContext> tls;
    std::uint16_t boundPort = 0;
    std::string error;
    bool started = false;
    int sessionCount = 0;  // loop 0 only

    mutable std::mutex logLock;
};

}  // namespace kq::sim
