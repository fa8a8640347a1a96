// A few threads for the work that waits on a disk: a submit waits for the
// commit of kqClient's outbox, and the server's own threads must not.
// Submits running side by side on them share kqClient's commits.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kq::relay {

class WorkerPool {
public:
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on a worker; once stop() has begun, on the caller's thread.
    void post(std::function<void()> job);
    // Runs what is queued, then joins the workers.
    void stop();

private:
    void work();
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::vector<std::thread> threads;
};

}  // namespace kq::relay
