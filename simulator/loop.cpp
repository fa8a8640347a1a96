/*
 * Each pass of run() waits in epoll until a descriptor, a timer or a posted task needs attention,
 * then serves ready watchers, due timers, posted tasks and last the tasks queued for the pass end.
 * Other threads reach the loop through post() and quit(), which share a mutex and write to an
 * eventfd to break the wait. Timers, end-of-pass tasks and kept objects have no lock and belong to
 * the loop's thread. open() must succeed before run().
 */
#include "loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kq::sim {
namespace {

constexpr int MaxEventsPerPass = 256;
// A timer further off than this hour just causes a pass that finds nothing due and waits again.
constexpr long long MaxWaitMs = 60 * 60 * 1000;

}  // namespace

Loop::~Loop() {
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
}

bool Loop::open(std::string& error) {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd < 0 || wakeFd < 0) {
        error = std::string("event loop: ") + std::strerror(errno);
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the wake descriptor
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
        error = std::string("event loop: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool Loop::later(const Timer& a, const Timer& b) {
    // The heap functions put the largest element first, so ordering by "later" brings the earliest
    // to the front. Of two timers due together, the one set first has the lower order and runs
    // first.
    return a.due != b.due ? a.due > b.due : a.order > b.order;
}

void Loop::run() {
    owner = std::this_thread::get_id();
    epoll_event events[MaxEventsPerPass];
    for (;;) {
        // An interrupted wait returns -1, which skips the events but still runs timers and tasks.
        const int ready = ::epoll_wait(epollFd, events, MaxEventsPerPass, waitMs());
        for (int i = 0; i < ready; ++i) {
            auto* watcher = static_cast<Watcher*>(events[i].data.ptr);
            if (watcher) {
                watcher->onReady(events[i].events);
            } else {
                std::uint64_t count;
                [[maybe_unused]] const auto drained = ::read(wakeFd, &count, sizeof count);
            }
        }
        runTimers();
        const bool done = runTasks();
        // Tasks queued at the end of a pass may queue more for the same end.
        while (!passEnd.empty()) {
            std::vector<Task> batch;
            batch.swap(passEnd);
            for (auto& task : batch) task();
        }
        kept.clear();
        if (done) break;
    }
    owner = std::thread::id();
}

int Loop::waitMs() {
    {
        std::lock_guard lock(tasksLock);
        if (!tasks.empty() || quitting) return 0;
    }
    if (timers.empty()) return -1;
    const auto left = timers.front().due - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking a little early would only spin until the due time.
    const auto ms = std::chrono::ceil<Millis>(left).count();
    return static_cast<int>(std::min<long long>(ms, MaxWaitMs));
}

void Loop::runTimers() {
    const auto now = Clock::now();
    while (!timers.empty() && timers.front().due <= now) {
        std::pop_heap(timers.begin(), timers.end(), later);
        // Moved out and removed before it runs, because the task may call at() and change the
        // vector.
        Task task = std::move(timers.back().task);
        timers.pop_back();
        task();
    }
}

bool Loop::runTasks() {
    std::vector<Task> batch;
    {
        std::lock_guard lock(tasksLock);
        batch.swap(tasks);
        // Reset together with the swap, so the next post() writes a new wake-up.
        wakePending = false;
    }
    // Run without the lock, so a task may itself call post() or quit().
    for (auto& task : batch) task();
    std::lock_guard lock(tasksLock);
    return quitting && tasks.empty();
}

void Loop::quit() {
    std::lock_guard lock(tasksLock);
    quitting = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
}

bool Loop::post(Task task) {
    std::lock_guard lock(tasksLock);
    if (quitting) return false;
    tasks.push_back(std::move(task));
    // One write wakes the loop for the whole batch, however many tasks are posted before it is
    // taken.
    if (!wakePending) {
        wakePending = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
    }
    return true;
}

void Loop::watch(int fd, std::uint32_t events, Watcher* watcher) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = watcher;
    if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT)
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

void Loop::forget(int fd) { ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr); }

void Loop::at(Clock::time_point due, Task task) {
    timers.push_back({due, timerOrder++, std::move(task)});
    std::push_heap(timers.begin(), timers.end(), later);
}

void Loop::atPassEnd(Task task) { passEnd.push_back(std::move(task)); }

void Loop::keepThroughPass(std::shared_ptr<void> object) { kept.push_back(std::move(object)); }

}  // namespace kq::sim
