// The loop thread of one client: the io_context its connections, timers and
// callbacks run on, the thread that runs it, and the end of both.
#pragma once

#include "asio.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kq::client {

class Loop {
public:
    // Told of a failure that escaped a handler; the loop goes on after it.
    using FailureHandler = std::function<void(const std::string& what)>;

    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    asio::io_context& context() { return io; }

    // Starts the thread, which runs `first` before any handler; false when
    // no thread could be started.
    bool start(std::function<void()> first, FailureHandler onFailure);
    bool onLoopThread() const { return std::this_thread::get_id() == threadId.load(); }
    // The loop ends at once, whatever handlers are still waiting.
    void stop();
    // Waits for the thread to end; never from the loop thread itself.
    void join();

    // After a wait that would have been the loop's next wake-up is cancelled.
    void retime();

private:
    void run(const std::function<void()>& first, const FailureHandler& onFailure);

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    asio::steady_timer retimer;
    std::thread thread;
    std::atomic<std::thread::id> threadId{};
    std::mutex joinLock;
};

}  // namespace kq::client
