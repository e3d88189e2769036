// Threads that answer the agent endpoint's requests which may wait long (a
// call to Quarn, the user's approval), so that no such wait holds up the
// threads that move bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "errors.h"
#include "thread_group.h"

namespace korvane::mcp::server {

// Threads are started as jobs need them, up to a bound. A job that is
// dropped unrun (by a stop, or because no thread could be started for it)
// is destroyed, and with it whatever it holds: a job that owes someone an
// answer gives it from its destructor.
class WorkerPool {
  public:
    using Job = std::move_only_function<void()>;
    // Starts a thread running the body; its error text when it cannot.
    using Spawn = std::function<TextResult<void>(std::function<void(std::stop_token)> body)>;

    // Threads belong to `owner`.
    WorkerPool(ThreadGroup& owner, std::size_t most);
    // Threads are started through `spawn` (tests make it fail).
    WorkerPool(Spawn spawn, std::size_t most);
    // Stops the pool: jobs still queued are dropped.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the job, starting a thread when none is idle and the bound
    // allows. False when the job was dropped: the pool has stopped, or no
    // thread runs and none could be started (every job still queued is then
    // dropped too, since none would run); a start that fails while others
    // are under way waits for them to tell. Throws only what queueing throws
    // (memory); the job is then dropped.
    bool post(Job job);

    // Drops every queued job; idle threads end at once, busy ones after
    // their job. Later posts are refused.
    void stop();

    // Threads started and not yet ended.
    std::size_t threads() const;

  private:
    struct Shared;
    static void work(Shared& shared, const std::stop_token& stop);

    const Spawn spawn_;
    const std::size_t most_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace korvane::mcp::server
