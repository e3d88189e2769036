#include "mcp/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace korvane::mcp::server {

struct WorkerPool::Shared {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<Job> jobs;     // guarded by mutex
    std::size_t threads = 0;  // guarded by mutex
    std::size_t idle = 0;     // guarded by mutex
    bool stopping = false;    // guarded by mutex

    // Takes every queued job out; the caller destroys them without the
    // lock, since a dropped job may answer from its destructor.
    std::deque<Job> take_jobs() { return std::exchange(jobs, {}); }

    // A thread leaves, or one that never started: the last one drops what
    // is queued, which nothing would run, and counts until those jobs are
    // gone, so that no one sees the threads gone while a dropped job still
    // holds what it held. A job posted meanwhile is dropped too. True when
    // a thread is left. `lock` holds the mutex.
    bool leave(std::unique_lock<std::mutex>& lock) {
        while (threads == 1 && !jobs.empty()) {
            std::deque<Job> dropped = take_jobs();
            lock.unlock();
            dropped.clear();
            lock.lock();
        }
        return --threads > 0;
    }
};

WorkerPool::WorkerPool(ThreadGroup& owner, std::size_t most)
    : WorkerPool(
          [&owner](std::function<void(std::stop_token)> body) {
              return owner.spawn("agent access worker", std::move(body));
          },
          most) {}

WorkerPool::WorkerPool(Spawn spawn, std::size_t most)
    : spawn_(std::move(spawn)),
      most_(std::max<std::size_t>(most, 1)),
      shared_(std::make_shared<Shared>()) {}

WorkerPool::~WorkerPool() {
    stop();
}

bool WorkerPool::post(Job job) {
    bool start = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return false;
        shared_->jobs.push_back(std::move(job));
        if (shared_->jobs.size() > shared_->idle && shared_->threads < most_) {
            ++shared_->threads;
            start = true;
        }
    }
    if (!start) {
        shared_->ready.notify_one();
        return true;
    }
    TextResult<void> started;
    try {
        started = spawn_([shared = shared_](std::stop_token stop) { work(*shared, stop); });
    } catch (const std::exception& e) {
        started = std::unexpected(std::string(e.what()));
    } catch (...) {
        started = std::unexpected(std::string("failed to spawn thread"));
    }
    if (started) return true;
    std::fprintf(stderr, "agent access: could not start a worker: %s\n", started.error().c_str());
    // With a thread left, it runs what is queued; with none, every queued
    // job is dropped and so answered.
    std::unique_lock lock(shared_->mutex);
    return shared_->leave(lock);
}

void WorkerPool::stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        dropped = shared_->take_jobs();
    }
    shared_->ready.notify_all();
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->threads;
}

void WorkerPool::work(Shared& shared, const std::stop_token& stop) {
    std::unique_lock lock(shared.mutex);
    while (true) {
        ++shared.idle;
        shared.ready.wait(lock, stop, [&] { return !shared.jobs.empty() || shared.stopping; });
        --shared.idle;
        if (shared.jobs.empty() || stop.stop_requested()) break;
        Job job = std::move(shared.jobs.front());
        shared.jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "agent access: a worker's job failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "agent access: a worker's job failed\n");
        }
        // Whatever the job holds goes before the lock is taken again.
        job = nullptr;
        lock.lock();
    }
    // The owner stopped its threads.
    shared.leave(lock);
}

}  // namespace korvane::mcp::server
