// Threads with an owner. Whoever starts a background thread keeps it in a
// ThreadGroup, which can ask it to stop and join it: tests join what they
// start, and an owner's teardown ends its threads instead of leaving them to
// run on unowned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "errors.h"

namespace korvane {

// Sleeps for `duration`, waking early when a stop is requested. False when
// the sleep ended because of the stop.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds duration);

class ThreadGroup {
  public:
    ThreadGroup() = default;
    // Asks every thread to stop and joins them all.
    ~ThreadGroup();
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Runs `body` on a new thread owned by this group, with the thread's stop
    // token. A body that throws is caught and reported on standard error
    // under `name`. Threads that have ended are joined here, so a group that
    // starts many short threads holds only the running ones.
    TextResult<void> spawn(std::string name, std::function<void(std::stop_token)> body);

    // Asks every running thread to stop; does not wait.
    void request_stop();

    // Waits for every thread to end and joins it. Does not ask them to stop.
    void join();

    // Waits until `deadline` at most; true when every thread has ended (and
    // was joined). Threads still running stay owned by the group.
    bool join_until(std::chrono::steady_clock::time_point deadline);

    // Threads whose body has not returned yet.
    std::size_t running() const;

  private:
    struct Slot {
        std::jthread thread;
        bool done = false;  // guarded by mutex_
    };

    // Takes the slots whose body has returned out of the list; the caller
    // joins them without the lock.
    std::list<Slot> take_finished();

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::list<Slot> slots_;
};

}  // namespace korvane
