// The gateway's door: binds and listens, accepts clients on its loop, and the
// registry that keeps the sessions (all of them for tests, else the live ones
// with the counts of those that ended).
#pragma once

#include "clock.h"
#include "loop.h"
#include "options.h"
#include "summary.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kq::sim {

class Session;

class Listener : private Loop::Watcher {
public:
    using Accepted = std::function<void(int socket, std::string peer)>;

    Listener(Loop& loop, Accepted accepted, std::function<void(const std::string&)> log);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens; false with a reason when the address cannot be used.
    bool open(const Options& options, std::string& error);
    std::uint16_t port() const { return boundPort; }
    // On the loop's thread: start and stop accepting.
    void begin();
    void close();

private:
    void onReady(std::uint32_t events) override;

    Loop& loop;
    const Accepted accepted;
    const std::function<void(const std::string&)> log;
    int listenFd = -1;
    std::uint16_t boundPort = 0;
    bool accepting = false;
};

class Registry {
public:
    // With `keepAll` every session stays reachable by its index; without it
    // an ended session is folded into the totals and let go.
    explicit Registry(bool keepAll) : keepAll(keepAll) {}

    void add(std::shared_ptr<Session> session);
    void ended(Session& session);
    std::shared_ptr<Session> waitFor(std::size_t index, Millis deadline) const;
    // Every session with keepAll, else the live ones.
    std::vector<std::shared_ptr<Session>> list() const;
    std::vector<std::shared_ptr<Session>> live() const;
    Summary summary() const;

private:
    const bool keepAll;
    mutable std::mutex lock;
    mutable std::condition_variable added;
    std::vector<std::shared_ptr<Session>> all;
    std::map<int, std::shared_ptr<Session>> running;
    std::size_t total = 0;
    std::size_t peak = 0;
    Summary folded;
};

}  // namespace kq::sim
