// The pool that runs page commands off the main thread. Commands may block
// for seconds (stopping the engine, waiting for a restart), so the pool never
// makes a task wait for another: when no worker is idle it starts one, and
// idle workers end after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "thread_group.h"

namespace korvane::shell {

class TaskPool {
  public:
    explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
    // Waits for running tasks to finish; queued ones still run.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs the task on a worker thread. A task must not throw; one that does
    // is caught and logged to standard error. Once the pool winds down, new
    // tasks are dropped.
    void spawn(std::function<void()> task);

    // Workers alive now (for tests and diagnostics).
    std::size_t workers() const;

    // For the application's exit: takes no more work, drops what has not
    // started, lets idle workers go and waits until `deadline` at most for
    // the tasks that run. True when no worker is left. A task still running
    // (a request hung on the network, say) is not waited for any longer: it
    // ends with the process.
    bool wind_down(std::chrono::steady_clock::time_point deadline);

  private:
    void run_worker(const std::stop_token& stop);

    mutable std::mutex mutex_;
    std::condition_variable_any work_ready_;
    std::deque<std::function<void()>> queue_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    const std::chrono::milliseconds idle_timeout_;
    // Last, so the workers are joined before anything they use goes.
    ThreadGroup threads_;
};

}  // namespace korvane::shell
