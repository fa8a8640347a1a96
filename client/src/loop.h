// The threads clients run on. A loop has one or more threads, each running
// an io_context of its own (a shard); a client has one of its own, or shares
// one opened by kqc_loop_open with other clients. Each connection lives on
// one shard, so its socket and timers are only ever touched by that thread;
// what a client shares between its connections is guarded by the client.
#pragma once

#include "asio.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kq::client {

class Loop;

class Shard {
public:
    Shard(Loop& loop, asio::io_context* resolving);
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    asio::io_context& context() { return io; }
    // Where host names are looked up: Asio's resolver thread belongs to one
    // io_context, and the loop starts at most one.
    asio::io_context& resolverContext() { return resolving ? *resolving : io; }
    Loop& loop() { return owner; }
    bool onThread() const { return std::this_thread::get_id() == threadId.load(); }

    // After a wait that would have been the shard's next wake-up is
    // cancelled; from any thread.
    void retime();

private:
    friend class Loop;
    bool start();
    void run();
    void retimeHere();

    Loop& owner;
    asio::io_context* const resolving;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    asio::steady_timer retimer;
    std::thread thread;
    std::atomic<std::thread::id> threadId{};
};

class Loop {
public:
    explicit Loop(int threads = 1);
    // Stops and joins its threads, if that has not been done.
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Starts every thread; false when one could not be started (those that
    // did are stopped again).
    bool start();
    std::size_t threads() const { return shards.size(); }
    Shard& shard(std::size_t index) { return *shards[index]; }
    // The first shard's io_context: all of a loop of one thread.
    asio::io_context& context() { return shards.front()->context(); }
    // The shard for the next connection opened on the loop, across every
    // client on it, so that all threads carry about as many.
    Shard& nextShard();
    // The calling thread is one of this loop's.
    bool onLoopThread() const;
    // Each thread ends at once, whatever handlers are still waiting.
    void stop();
    // Waits for the threads to end; never from one of them.
    void join();

    // The clients opened on the loop and not yet freed.
    void attach() { ++clients; }
    void detach() { --clients; }
    bool inUse() const { return clients.load() != 0; }

private:
    std::vector<std::unique_ptr<Shard>> shards;
    std::atomic<std::size_t> next{0};
    std::atomic<int> clients{0};
    std::mutex joinLock;
};

// The handlers one owner (a client, or one of its connections) has waiting
// on a loop, counted, so that the owner is freed only once none is left that
// could still run: a shared loop goes on after the client is gone. A handler
// that throws is told to `onFailure` and the loop goes on.
class Pending {
public:
    using FailureHandler = std::function<void(const std::string& what)>;
    explicit Pending(FailureHandler onFailure = {}) : onFailure(std::move(onFailure)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    class Hold {
    public:
        explicit Hold(Pending* owner) : owner(owner) { owner->enter(); }
        Hold(Hold&& other) noexcept : owner(std::exchange(other.owner, nullptr)) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold() {
            if (owner) owner->leave();
        }
        Pending* get() const { return owner; }

    private:
        Pending* owner;
    };

    // The handler, counted from here until it has run or been dropped.
    template <class Handler>
    auto wrap(Handler handler) {
        return [hold = Hold(this), handler = std::move(handler)](auto&&... args) mutable {
            try {
                handler(std::forward<decltype(args)>(args)...);
            } catch (const std::exception& error) {
                hold.get()->failed(error.what());
            }
        };
    }

    // Blocks until every counted handler has run.
    void awaitNone();

private:
    void enter();
    void leave();
    void failed(const char* what) {
        if (onFailure) onFailure(what);
    }

    const FailureHandler onFailure;
    std::mutex lock;
    std::condition_variable none;
    long count = 0;
};

// A client's lock. Held for a few microseconds at a time by the threads its
// connections sit on, many times per message: a thread that finds it taken
// spins a little before it sleeps, since putting a thread to sleep and
// waking it costs more than the wait, and makes the next slot late. Taken
// again by what a handler calls (a connection on the same thread asking its
// host), so it is recursive.
class ClientLock {
public:
    void lock() {
        const std::thread::id me = std::this_thread::get_id();
        if (owner.load(std::memory_order_relaxed) == me) {
            ++depth;
            return;
        }
        acquire();
        owner.store(me, std::memory_order_relaxed);
        depth = 1;
    }
    void unlock() {
        if (--depth != 0) return;
        owner.store(std::thread::id(), std::memory_order_relaxed);
        // 2: a thread may sleep on it.
        if (state.exchange(0, std::memory_order_release) == 2) state.notify_one();
    }

private:
    void acquire();

    std::atomic<int> state{0};  // 0 free, 1 taken, 2 taken and perhaps waited for
    std::atomic<std::thread::id> owner{};
    int depth = 0;
};

// One client's work: its handlers counted, and each run under the client's
// lock, so none of it runs on two threads at once, and its callbacks never
// overlap.
class Serial {
public:
    explicit Serial(Pending::FailureHandler onFailure) : pending(std::move(onFailure)) {}

    template <class Handler>
    auto wrap(Handler handler) {
        return pending.wrap([this, handler = std::move(handler)](auto&&... args) mutable {
            std::lock_guard guard(lock);
            handler(std::forward<decltype(args)>(args)...);
        });
    }
    ClientLock& mutex() { return lock; }
    void awaitNone() { pending.awaitNone(); }

private:
    ClientLock lock;
    Pending pending;
};

}  // namespace kq::client
