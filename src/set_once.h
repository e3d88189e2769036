// A process-wide value that is set at most once and then read from any thread
// without a lock.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace korvane {

template <class T>
class SetOnce {
  public:
    // False (and nothing changes) when a value was set before.
    bool set(T value) {
        std::lock_guard lock(write_);
        if (ready_.load(std::memory_order_relaxed)) return false;
        value_.emplace(std::move(value));
        ready_.store(true, std::memory_order_release);
        return true;
    }

    std::optional<T> get() const {
        if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
        return value_;
    }

    bool is_set() const { return ready_.load(std::memory_order_acquire); }

  private:
    std::mutex write_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace korvane
