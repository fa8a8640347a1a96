#include "loop.h"

#include "timer_resolution.h"

#include <exception>
#include <system_error>

namespace kq::client {
namespace {

// The loop whose thread this is, if any.
thread_local const Loop* runningLoop = nullptr;

// About a microsecond or two of asking before a waiter sleeps.
constexpr int LockSpins = 2000;

#if defined(__x86_64__) || defined(__i386__)
inline void relax() { __builtin_ia32_pause(); }
#else
inline void relax() {}
#endif

}  // namespace

void ClientLock::acquire() {
    for (int i = 0; i < LockSpins; ++i) {
        int expected = 0;
        if (state.load(std::memory_order_relaxed) == 0 &&
            state.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        relax();
    }
    // Marked as waited for, so the holder wakes one sleeper when it lets go.
    while (state.exchange(2, std::memory_order_acquire) != 0) state.wait(2, std::memory_order_relaxed);
}

Shard::Shard(Loop& loop, asio::io_context* resolvingContext)
    : owner(loop), resolving(resolvingContext), retimer(io) {}

bool Shard::start() {
    keepRunning.emplace(io.get_executor());
    try {
        thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        keepRunning.reset();
        return false;
    }
    threadId = thread.get_id();
    return true;
}

void Shard::run() {
    threadId = std::this_thread::get_id();
    runningLoop = &owner;
    const FineTimers fineTimers;
    // Each client's handlers report their own failures; one that escapes
    // them (memory, most likely) leaves the loop going: the process never
    // ends because of the client.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception&) {
        }
    }
}

void Shard::retime() {
    if (onThread()) retimeHere();
    else asio::post(io, [this] { retimeHere(); });
}

void Shard::retimeHere() {
    // Asio leaves its timer descriptor set for a cancelled wait, so an idle
    // loop would still wake at the handshake or keep-alive time-out it no
    // longer needs. A wait that is already due is the earliest of all:
    // scheduling it makes Asio set the descriptor again from what is left.
    retimer.expires_at(asio::steady_timer::clock_type::now());
    retimer.async_wait([](const asio::error_code&) {});
}

Loop::Loop(int threads) {
    const auto count = static_cast<std::size_t>(threads < 1 ? 1 : threads);
    shards.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        shards.push_back(std::make_unique<Shard>(*this, i == 0 ? nullptr : &shards.front()->context()));
}

Loop::~Loop() {
    stop();
    join();
}

bool Loop::start() {
    for (const auto& shard : shards)
        if (!shard->start()) {
            stop();
            join();
            return false;
        }
    return true;
}

Shard& Loop::nextShard() { return *shards[next++ % shards.size()]; }

bool Loop::onLoopThread() const { return runningLoop == this; }

void Loop::stop() {
    for (const auto& shard : shards) {
        shard->keepRunning.reset();
        shard->io.stop();
    }
}

void Loop::join() {
    std::lock_guard lock(joinLock);
    for (const auto& shard : shards)
        if (shard->thread.joinable()) shard->thread.join();
}

void Pending::enter() {
    std::lock_guard guard(lock);
    ++count;
}

void Pending::leave() {
    std::lock_guard guard(lock);
    if (--count == 0) none.notify_all();
}

void Pending::awaitNone() {
    std::unique_lock guard(lock);
    none.wait(guard, [this] { return count == 0; });
}

}  // namespace kq::client
