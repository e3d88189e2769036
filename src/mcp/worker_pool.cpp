#include "mcp/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane::mcp::server {

struct WorkerPool::Shared {
    // Queued jobs with their numbers, which rise in the order they came.
    using Queue = std::deque<std::pair<std::uint64_t, Job>>;

    std::mutex mutex;
    std::condition_variable_any ready;
    // Told when a start has succeeded or failed.
    std::condition_variable settled;
    Queue jobs;                  // guarded by mutex
    std::uint64_t numbered = 0;  // guarded by mutex
    // Threads started and not yet ended, counted from before their start:
    // of those, the ones whose start is under way, and the ones whose start
    // failed and whose post has not yet settled what becomes of the queue.
    std::size_t threads = 0;   // guarded by mutex
    std::size_t starting = 0;  // guarded by mutex
    std::size_t failed = 0;    // guarded by mutex
    std::size_t idle = 0;      // guarded by mutex
    bool stopping = false;     // guarded by mutex
    // The numbers dropped while a failed start's post has yet to tell
    // whether its job was among them: first and last of each drop (the
    // queue always holds a run of numbers).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dropped;  // guarded by mutex

    // Takes every queued job out; the caller destroys them without the
    // lock, since a dropped job may answer from its destructor.
    Queue take_jobs() {
        if (failed > 0 && !jobs.empty())
            dropped.emplace_back(jobs.front().first, jobs.back().first);
        return std::exchange(jobs, {});
    }

    // Whether job `number` escaped every drop a failed start waits to hear
    // of: it was taken up, or is queued for a thread that runs.
    bool kept(std::uint64_t number) const {
        return std::none_of(dropped.begin(), dropped.end(), [&](const auto& run) {
            return run.first <= number && number <= run.second;
        });
    }

    // A thread leaves (`running`), or one that never started: when no
    // thread is left to run what is queued, it is dropped, and the leaver
    // counts until those jobs are gone, so that no one sees the threads gone
    // while a dropped job still holds what it held. A job posted meanwhile
    // is dropped too. `lock` holds the mutex.
    void leave(std::unique_lock<std::mutex>& lock, bool running) {
        const std::size_t leaving = running ? 1 : 0;
        while (threads - failed == leaving && !jobs.empty()) {
            Queue dropped = take_jobs();
            lock.unlock();
            dropped.clear();
            lock.lock();
        }
        if (!running) --failed;
        --threads;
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
    std::uint64_t number = 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return false;
        number = ++shared_->numbered;
        shared_->jobs.emplace_back(number, std::move(job));
        if (shared_->jobs.size() > shared_->idle && shared_->threads < most_) {
            ++shared_->threads;
            ++shared_->starting;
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
    if (!started) {
        std::fprintf(stderr, "agent access: could not start a worker: %s\n",
                     started.error().c_str());
    }
    std::unique_lock lock(shared_->mutex);
    --shared_->starting;
    shared_->settled.notify_all();
    if (started) return true;
    // Whether a thread is left to run what is queued is known once the
    // other starts under way have succeeded or failed: with one, it runs
    // the job; with none, every queued job is dropped and so answered.
    ++shared_->failed;
    shared_->settled.wait(lock, [this] { return shared_->starting == 0; });
    shared_->leave(lock, false);
    const bool kept = shared_->kept(number);
    if (shared_->failed == 0) shared_->dropped.clear();
    return kept;
}

void WorkerPool::stop() {
    Shared::Queue dropped;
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
        Job job = std::move(shared.jobs.front().second);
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
    shared.leave(lock, true);
}

}  // namespace korvane::mcp::server
