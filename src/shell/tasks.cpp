/*
 * A thread pool that starts a worker for each task unless an idle worker can take it, so that no
 * task waits behind another. One mutex guards the queue, the worker and idle counts and the
 * stopping flag. Workers take tasks from the front of the queue and run them unlocked. A worker
 * with nothing to do waits up to the idle timeout and then ends. The destructor lets the queue
 * drain before joining, while wind_down drops the queue and asks every worker to stop.
 */
#include "shell/tasks.h"

#include <cstdio>
#include <exception>

namespace korvane::shell {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    // Workers look at stopping_ only when the queue is empty, so the join waits for every queued
    // task to run.
    threads_.join();
}

void TaskPool::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(task));
        // The idle workers must outnumber the tasks queued before this one. With 1 idle and a
        // queue size of 1, 1 > 0 wakes it. With 1 idle and a queue size of 2, 1 > 1 is false, so a
        // new worker starts.
        if (idle_ > queue_.size() - 1) {
            work_ready_.notify_one();
            return;
        }
        // The worker is counted under the lock before its thread exists, and uncounted if it fails
        // to start.
        ++workers_;
    }
    auto started =
        threads_.spawn("command worker", [this](std::stop_token stop) { run_worker(stop); });
    if (!started) {
        // The task stays queued for a worker that is running, if any.
        std::lock_guard lock(mutex_);
        --workers_;
        std::fprintf(stderr, "command task not started: %s\n", started.error().c_str());
    }
}

std::size_t TaskPool::workers() const {
    std::lock_guard lock(mutex_);
    return workers_;
}

bool TaskPool::wind_down(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    threads_.request_stop();
    return threads_.join_until(deadline);
}

void TaskPool::run_worker(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_ || stop.stop_requested()) break;
            ++idle_;
            // The wait ends on a notify, a stop request or the timeout. idle_ is raised across it
            // so that spawn can count this worker.
            const bool woke = work_ready_.wait_for(lock, stop, idle_timeout_,
                                                   [&] { return !queue_.empty() || stopping_; });
            --idle_;
            // A timeout with an empty queue ends this idle worker. After a stop request the loop
            // turns again and breaks at the empty-queue check.
            if (!woke && !stop.stop_requested()) break;
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // The lock is released while the task runs, so that spawn and other workers are not held
        // up. A throwing task is logged and the worker keeps going.
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "command task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "command task failed with a non-standard exception\n");
        }
        lock.lock();
    }
    --workers_;
}

}  // namespace korvane::shell
