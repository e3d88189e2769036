// Holds the callers that pass it under a name until that name is released:
// a test's way to keep a request (or a job) in the middle of its work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace korvane::testing {

// Callers of a name held here wait until it is released (or a minute passes).
class Gate {
  public:
    void hold(const std::string& name) {
        std::lock_guard lock(mutex_);
        held_.insert(name);
    }
    void release(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            held_.erase(name);
        }
        changed_.notify_all();
    }
    void pass(const std::string& name) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_.contains(name); });
        --waiting_;
    }
    bool wait_for_waiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;  // guarded by mutex_
    int waiting_ = 0;             // guarded by mutex_
};

}  // namespace korvane::testing
