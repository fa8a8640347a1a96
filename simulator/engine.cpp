/*
 * Runs the server from start() to stop(): it opens the event loops, binds the listener on the
 * first of them and gives each loop a thread. A connection arrives in accepted(), which deals it
 * to a loop, wraps it in a session and enters it in the registry. The sessions on all loops call
 * back into the one gateway and the one log. stop() works in the opposite direction: accepting
 * ends, then the sessions, then the loops, and last the threads are joined.
 */
#include "engine.h"

#include <signal.h>

#include <algorithm>
#include <future>

namespace kq::sim {

static_assert(DefaultMaxUnframedBytes == protocol::MaxInboundPduBytes,
              "the gateway allows what the client allows for one PDU");

// The gateway and the registry are built from this->options because the parameter of the same name
// has been moved from by then.
Engine::Engine(Options options) : options(std::move(options)), gateway(this->options), registry(this->options.keepPdus) {}

Engine::~Engine() { stop(); }

namespace {

// A write to a connection the client has reset fails with EPIPE instead of
// ending the process: OpenSSL writes with write(), not send(MSG_NOSIGNAL).
// The signal is raised in the writing thread, so blocking it there suffices.
void blockBrokenPipe() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

bool Engine::start() {
    if (started) return true;
    // A client CA file on its own also counts as asking for TLS, so it fails below without a
    // certificate and key.
    if (!options.tlsCertFile.empty() || !options.tlsKeyFile.empty() || !options.tlsClientCaFile.empty()) {
        if (options.tlsCertFile.empty() || options.tlsKeyFile.empty()) {
            error = "TLS needs both a certificate and its key";
            return false;
        }
        tls = TlsContext::make(options, error);
        if (!tls) return false;
    }
    const int count = std::max(1, options.threads);
    loops.clear();
    for (int i = 0; i < count; ++i) {
        loops.push_back(std::make_unique<Loop>());
        if (!loops.back()->open(error)) {
            loops.clear();
            return false;
        }
    }
    listener = std::make_unique<Listener>(
        *loops.front(), [this](int socket, std::string peer) { accepted(socket, std::move(peer)); },
        [this](const std::string& line) { log(line); });
    if (!listener->open(options, error)) {
        listener.reset();
        loops.clear();
        return false;
    }
    boundPort = listener->port();
    started = true;
    for (auto& loop : loops)
        threads.emplace_back([&loop = *loop] {
            blockBrokenPipe();
            loop.run();
        });
    loops.front()->post([this] { listener->begin(); });
    return true;
}

void Engine::accepted(int socket, std::string peer) {
    const int id = ++sessionCount;
    // Sessions go round the loops in turn: with 3 loops, ids 1, 2 and 3 get loops 0, 1 and 2, and
    // id 4 gets loop 0 again.
    Loop& loop = *loops[static_cast<std::size_t>(id - 1) % loops.size()];
    Session::Host host{options,
                       [this](Session& session, const ReceivedFrame& request) { gateway.handle(session, request); },
                       [this](const std::string& line) { log(line); },
                       [this](Session& session) {
                           gateway.ended(session);
                           if (options.onSessionEnd) options.onSessionEnd(session.id());
                           registry.ended(session);
                       },
                       tls};
    auto session = std::make_shared<Session>(id, socket, std::move(peer), loop, std::move(host));
    registry.add(session);
    // If the loop takes no more work, begin() will not run, so the session is marked ended here
    // instead of staying live in the registry.
    if (!loop.post([session] { session->begin(); })) registry.ended(*session);
}

void Engine::stop() {
    if (!started) return;
    started = false;
    // Accepting ends first, so every session there will be is in the registry.
    std::promise<void> closed;
    // The wait happens only if the loop took the job; otherwise nothing would fulfil the promise
    // and stop() would hang.
    if (loops.front()->post([this, &closed] {
            listener->close();
            closed.set_value();
        }))
        closed.get_future().wait();
    for (const auto& session : registry.live()) session->stop();
    for (auto& loop : loops) loop->quit();
    for (auto& thread : threads) thread.join();
    threads.clear();
}

void Engine::log(const std::string& text) const {
    // Loops log from several threads; the lock lets one line at a time into options.log.
    std::lock_guard lock(logLock);
    if (options.log) options.log(text);
}

std::shared_ptr<Session> Engine::waitForSession(std::size_t index, Millis deadline) const {
    return registry.waitFor(index, deadline);
}

std::vector<std::shared_ptr<Session>> Engine::sessions() const { return registry.list(); }

Summary Engine::summary() const {
    Summary summary = registry.summary();
    summary.tls = tls != nullptr;
    summary.flowLimits = options.maxRate > 0 || options.window > 0 || !options.deferPrefix.empty();
    return summary;
}

}  // namespace kq::sim
