#include "shell/tasks.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace korvane::shell {

struct TaskPool::Shared {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable all_done;
    std::deque<std::function<void()>> queue;
    std::size_t workers = 0;
    std::size_t idle = 0;
    bool stopping = false;
    std::chrono::milliseconds idle_timeout;
};

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : shared_(std::make_shared<Shared>()) {
    shared_->idle_timeout = idle_timeout;
}

TaskPool::~TaskPool() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->work_ready.notify_all();
    shared_->all_done.wait(lock, [&] { return shared_->workers == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(task));
    if (shared_->idle > shared_->queue.size() - 1) {
        shared_->work_ready.notify_one();
        return;
    }
    ++shared_->workers;
    std::thread([shared = shared_] { run_worker(shared); }).detach();
}

std::size_t TaskPool::workers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->workers;
}

void TaskPool::run_worker(const std::shared_ptr<Shared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (shared->queue.empty()) {
            if (shared->stopping) break;
            ++shared->idle;
            const bool woke = shared->work_ready.wait_for(lock, shared->idle_timeout, [&] {
                return !shared->queue.empty() || shared->stopping;
            });
            --shared->idle;
            if (!woke) break;
            continue;
        }
        auto task = std::move(shared->queue.front());
        shared->queue.pop_front();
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
    --shared->workers;
    shared->all_done.notify_all();
}

}  // namespace korvane::shell
