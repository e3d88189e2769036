/*
 * Owns threads in a list of slots. Each thread's wrapper sets its slot's `done` under `mutex_` and
 * notifies `ended_`. Finished slots are moved out of the list under the lock and destroyed after
 * it is released, and destroying a jthread joins it. List nodes stay put, so each thread can keep
 * a reference to its own slot.
 */
#include "thread_group.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace korvane {

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds duration) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait ends only at the timeout or on a stop request;
    // the return value then tells which.
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

ThreadGroup::~ThreadGroup() {
    // Stop comes before join, otherwise join would wait forever for bodies that loop until
    // stopped.
    request_stop();
    join();
}

TextResult<void> ThreadGroup::spawn(std::string name, std::function<void(std::stop_token)> body) {
    // Declared outside the locked block, so the jthreads taken here are destroyed, and joined,
    // after the mutex is released.
    std::list<Slot> finished;
    {
        std::lock_guard lock(mutex_);
        finished = take_finished();
        Slot& slot = slots_.emplace_back();
        try {
            // The new thread marks its slot under the lock, which is held
            // until the slot holds the thread.
            slot.thread = std::jthread([this, &slot, name = std::move(name),
                                        body = std::move(body)](std::stop_token stop) {
                try {
                    body(std::move(stop));
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s stopped: %s\n", name.c_str(), e.what());
                } catch (...) {
                    std::fprintf(stderr, "%s stopped\n", name.c_str());
                }
                // Runs even when the body threw, so every started thread marks its slot done.
                std::lock_guard done(mutex_);
                slot.done = true;
                ended_.notify_all();
            });
        } catch (...) {
            // Without this, a slot with no thread would never be marked done and `join` would wait
            // forever.
            slots_.pop_back();
            return std::unexpected(std::string("failed to spawn thread"));
        }
    }
    return {};  // `finished` is joined here, without the lock
}

void ThreadGroup::request_stop() {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_)
        slot.thread.request_stop();
}

void ThreadGroup::join() {
    std::list<Slot> all;
    {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return std::ranges::all_of(slots_, &Slot::done); });
        // `all` outlives the lock, so the joins happen after the mutex is released.
        all.swap(slots_);
    }
}

bool ThreadGroup::join_until(std::chrono::steady_clock::time_point deadline) {
    std::list<Slot> finished;
    bool all = false;
    {
        std::unique_lock lock(mutex_);
        all = ended_.wait_until(lock, deadline,
                                [&] { return std::ranges::all_of(slots_, &Slot::done); });
        // Slots that ended by the deadline are joined when `finished` goes out of scope;
        // unfinished slots stay in `slots_`.
        finished = take_finished();
    }
    return all;
}

std::size_t ThreadGroup::running() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(slots_, false, &Slot::done));
}

std::list<ThreadGroup::Slot> ThreadGroup::take_finished() {
    std::list<Slot> finished;
    for (auto it = slots_.begin(); it != slots_.end();) {
        // `next` is taken before `splice`, which moves the node into the other list.
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), slots_, it);
        it = next;
    }
    return finished;
}

}  // namespace korvane
