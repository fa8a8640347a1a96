/*
 * Worker threads share one queue: post() adds a job under the lock and wakes one of them, and
 * work() takes the oldest job and runs it unlocked.
 */
#include "worker_pool.h"

namespace kq::relay {

WorkerPool::WorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) this->threads.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!stopping) {
            jobs.push_back(std::move(job));
            wake.notify_one();
            return;
        }
    }
    job();
}

void WorkerPool::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    for (auto& thread : threads) thread.join();
    threads.clear();
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [this] { return stopping || !jobs.empty(); });
            // Empty here means stopping, since the wait let it through; jobs still queued at
            // stop() therefore run before the workers end.
            if (jobs.empty()) return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        job();
    }
}

}  // namespace kq::relay
