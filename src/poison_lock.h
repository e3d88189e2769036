// A mutex whose holder may fail while holding it. A guard destroyed while an
// exception unwinds marks the mutex poisoned, as a panicking holder would; the
// next taker clears the mark, writes one line to standard error and goes on
// with the record as it was left, instead of failing every later caller.
#pragma once

#include <cstdio>
#include <exception>
#include <mutex>

namespace korvane {

struct PoisonableMutex {
    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
};

// Exclusive access to one value behind a PoisonableMutex.
template <class T>
class PoisonGuard {
  public:
    PoisonGuard(PoisonableMutex& mutex, T& value, const char* recovery_line)
        : mutex_(&mutex),
          value_(&value),
          line_(recovery_line),
          lock_(mutex.mutex, std::defer_lock) {
        acquire();
    }
    PoisonGuard(PoisonGuard&& other) noexcept
        : mutex_(other.mutex_),
          value_(other.value_),
          line_(other.line_),
          lock_(std::move(other.lock_)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;
    PoisonGuard& operator=(PoisonGuard&&) = delete;
    ~PoisonGuard() {
        if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) {
            mutex_->poisoned = true;
        }
    }

    T* operator->() { return value_; }
    T& operator*() { return *value_; }

    // Let go of the lock for work that must not run under it, and take it back
    // (with the same take-over of a poisoned lock).
    void unlock() {
        if (lock_.owns_lock()) lock_.unlock();
    }
    void relock() {
        if (!lock_.owns_lock()) acquire();
    }
    bool owns_lock() const { return lock_.owns_lock(); }

  private:
    void acquire() {
        lock_.lock();
        exceptions_at_lock_ = std::uncaught_exceptions();
        if (mutex_->poisoned) {
            mutex_->poisoned = false;
            std::fprintf(stderr, "%s\n", line_);
        }
    }

    PoisonableMutex* mutex_;
    T* value_;
    const char* line_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_ = 0;
};

}  // namespace korvane
