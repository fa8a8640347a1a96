#include "loop.h"

#include "timer_resolution.h"

#include <exception>
#include <system_error>

namespace kq::client {

Loop::Loop() : retimer(io) {}

// The client has stopped the loop by now; the thread is only waited for.
Loop::~Loop() { join(); }

bool Loop::start(std::function<void()> first, FailureHandler onFailure) {
    keepRunning.emplace(io.get_executor());
    try {
        thread = std::thread([this, first = std::move(first), onFailure = std::move(onFailure)] {
            run(first, onFailure);
        });
    } catch (const std::system_error&) {
        keepRunning.reset();
        return false;
    }
    threadId = thread.get_id();
    return true;
}

void Loop::run(const std::function<void()>& first, const FailureHandler& onFailure) {
    threadId = std::this_thread::get_id();
    const FineTimers fineTimers;
    first();
    // A failure inside one handler (memory, most likely) is reported and the
    // loop goes on: the process never ends because of the client.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& error) {
            onFailure(error.what());
        }
    }
}

void Loop::stop() {
    keepRunning.reset();
    io.stop();
}

void Loop::join() {
    std::lock_guard lock(joinLock);
    if (thread.joinable()) thread.join();
}

void Loop::retime() {
    // Asio leaves its timer descriptor set for a cancelled wait, so an idle
    // loop would still wake at the handshake or keep-alive time-out it no
    // longer needs. A wait that is already due is the earliest of all:
    // scheduling it makes Asio set the descriptor again from what is left.
    retimer.expires_at(asio::steady_timer::clock_type::now());
    retimer.async_wait([](const asio::error_code&) {});
}

}  // namespace kq::client
