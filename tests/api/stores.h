// Credential stores for tests: one whose answers are scripted, and one that
// holds a read until the test lets it go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "credentials.h"

namespace korvane::testing {

// Answers get() from a queue of scripted results (then from its own value),
// and records what set() and remove() were asked.
class ScriptedStore : public credentials::CredentialStore {
  public:
    std::deque<credentials::StoreResult<std::optional<std::string>>> gets;
    std::optional<credentials::StoreError> set_error;
    std::optional<std::string> value;
    std::atomic<int> get_calls{0};
    int set_calls = 0;

    credentials::StoreResult<std::optional<std::string>> get() override {
        ++get_calls;
        if (!gets.empty()) {
            auto next = gets.front();
            gets.pop_front();
            return next;
        }
        return value;
    }
    credentials::StoreResult<void> set(std::string_view key) override {
        ++set_calls;
        if (set_error) return std::unexpected(*set_error);
        value = std::string(key);
        return {};
    }
    credentials::StoreResult<void> remove() override {
        value.reset();
        return {};
    }
};

// A store whose get() answers a fixed value, and whose first get() waits,
// once entered, until release() is called: a load that has read the store
// and not yet written its outcome.
class BlockingStore : public credentials::CredentialStore {
  public:
    explicit BlockingStore(std::optional<std::string> answer) : answer_(std::move(answer)) {}

    credentials::StoreResult<std::optional<std::string>> get() override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        // Bounded, so a test that forgets to release fails instead of hanging.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
        return answer_;
    }
    credentials::StoreResult<void> set(std::string_view) override { return {}; }
    credentials::StoreResult<void> remove() override { return {}; }

    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::optional<std::string> answer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

}  // namespace korvane::testing
