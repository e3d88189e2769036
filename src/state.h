// The controller's whole state behind one mutex, and the lock that rides over
// a holder that failed while holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app_config.h"
#include "errors.h"
#include "proc.h"

namespace korvane {

using Instant = std::chrono::steady_clock::time_point;

enum class RestartPhase : std::uint8_t { Idle = 0, Restarting = 1, ExitPending = 2, Closed = 3 };

// This run's session paths, taken from what the session-directory code made.
struct SessionPaths {
    std::filesystem::path session_dir;
    std::filesystem::path staging;
    std::filesystem::path stubs;
    std::filesystem::path config;
    std::filesystem::path engine_stdout_log;
    std::filesystem::path engine_stderr_log;

    // None until the session directory and the log directory are known.
    // Nothing is created or checked on disk.
    static std::optional<SessionPaths> from_globals();

    bool operator==(const SessionPaths&) const = default;
};

struct InnerState {
    // Engine process and configuration.
    std::optional<proc::Child> engine_child;
    std::optional<std::filesystem::path> engine_config_file;
    std::optional<Instant> engine_started_at;
    std::optional<std::filesystem::path> engine_binary_path;
    std::optional<SessionPaths> session_paths;
    std::optional<std::filesystem::path> staging_dir;
    std::uint64_t stdout_offset = 0;
    std::uint64_t stderr_offset = 0;
    bool engine_ready = false;
    RestartPhase restart_phase = RestartPhase::Idle;
    std::optional<std::string> last_restart_error;

    // Automatic sync and seeding.
    bool auto_sync_running = false;
    bool is_seeding = false;
    bool seed_all_staged = false;
    std::uint64_t seed_total = 0;
    std::uint64_t seed_staged = 0;
    std::optional<std::string> seed_folder;
    std::shared_ptr<std::atomic<bool>> seed_cancel;

    // Manual upload, staging and progress counters.
    std::uint64_t manual_pending = 0;
    std::uint64_t files_total = 0;
    std::uint64_t files_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_done = 0;
    std::optional<std::string> staging_error;
    std::optional<std::pair<Instant, std::map<std::filesystem::path, std::uint64_t>>>
        staging_snapshot;

    // Upload rate.
    std::deque<std::pair<Instant, std::uint64_t>> rate_samples;
    std::optional<std::uint64_t> rate_last_bytes;
    std::optional<std::uint32_t> rate_last_pid;
    std::optional<Instant> rate_sampled_at;
    bool upload_rate_unavailable = false;

    // Laboratory API key.
    std::optional<std::string> api_key;
    std::optional<std::string> api_key_warning;
    bool api_key_persisted = false;
    bool api_key_loaded = false;
};

namespace state {

// The shared record an AppState points to.
struct Cell {
    explicit Cell(AppConfig config_) : config(std::move(config_)) {}

    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
    InnerState inner;       // guarded by mutex
    const AppConfig config;
};

// Exclusive access to InnerState. A guard destroyed while an exception
// unwinds marks the lock poisoned, as a panicking holder would.
class Guard {
public:
    explicit Guard(Cell& cell);
    Guard(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    InnerState* operator->() { return &cell_->inner; }
    InnerState& operator*() { return cell_->inner; }
    const AppConfig& config() const { return cell_->config; }

    // Let go of the lock for work that must not run under it, and take it
    // back (with the same take-over of a poisoned lock).
    void unlock();
    void relock();
    bool owns_lock() const { return lock_.owns_lock(); }

private:
    void acquire();
    void mark_if_unwinding();

    Cell* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_ = 0;
};

inline constexpr const char* kPoisonedLine =
    "state mutex was poisoned by an earlier panic; recovering rather than failing every "
    "command for the rest of the session";

// Takes the lock, writing kPoisonedLine to standard error once when taking
// over a poisoned lock. Never fails.
Guard lock_state(Cell& cell);

}  // namespace state

// The shared handle to the controller's state.
class AppState {
public:
    AppState();
    explicit AppState(AppConfig config);

    state::Guard lock() const { return state::lock_state(*cell_); }
    state::Cell& cell() const { return *cell_; }
    const AppConfig& config() const { return cell_->config; }

private:
    std::shared_ptr<state::Cell> cell_;
};

}  // namespace korvane
