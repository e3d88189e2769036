// The pool that runs page commands off the main thread. Commands may block
// for seconds (stopping the engine, waiting for a restart), so the pool never
// makes a task wait for another: when no worker is idle it starts one, and
// idle workers end after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace korvane::shell {

class TaskPool {
public:
    explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
    // Waits for running tasks to finish; queued ones still run.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs the task on a worker thread. A task must not throw; one that does
    // is caught and logged to standard error.
    void spawn(std::function<void()> task);

    // Workers alive now (for tests and diagnostics).
    std::size_t workers() const;

private:
    struct Shared;
    static void run_worker(const std::shared_ptr<Shared>& shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace korvane::shell
