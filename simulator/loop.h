// One event-loop thread: readiness of many sockets through epoll, timers, and
// tasks posted from other threads. Sessions and the listener live on loops,
// never on threads of their own.
#pragma once

#include "clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kq::sim {

class Loop {
public:
    using Task = std::function<void()>;

    // Told what epoll reported for its descriptor.
    class Watcher {
    public:
        virtual void onReady(std::uint32_t events) = 0;

    protected:
        ~Watcher() = default;
    };

    Loop() = default;
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // False (with a reason) when epoll or the wake descriptor cannot be made.
    bool open(std::string& error);
    // Serves until quit(); call on the loop's own thread.
    void run();
    // Any thread: what is already posted still runs, then run() returns.
    void quit();
    // Any thread; false once the loop is quitting.
    bool post(Task task);
    bool inLoop() const { return owner.load() == std::this_thread::get_id(); }

    // ---- Loop thread only ---------------------------------------------------
    // Adds the descriptor or changes what it waits for.
    void watch(int fd, std::uint32_t events, Watcher* watcher);
    void forget(int fd);
    void at(Clock::time_point due, Task task);
    // Runs `task` once this pass has handled everything ready in it.
    void atPassEnd(Task task);
    // Keeps an object alive until the current pass ends, so an event already
    // reported for it never meets a destroyed watcher.
    void keepThroughPass(std::shared_ptr<void> object);

private:
    struct Timer {
        Clock::time_point due;
        std::uint64_t order;
        Task task;
    };
    static bool later(const Timer& a, const Timer& b);
    int waitMs();
    void runTimers();
    bool runTasks();

    int epollFd = -1;
    int wakeFd = -1;
    std::atomic<std::thread::id> owner{};

    std::mutex tasksLock;
    std::vector<Task> tasks;
    bool quitting = false;
    bool wakePending = false;

    std::vector<Timer> timers;  // a min-heap on due time, then order
    std::uint64_t timerOrder = 0;
    std::vector<Task> passEnd;
    std::vector<std::shared_ptr<void>> kept;
};

}  // namespace kq::sim
