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
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "app_config.h"
#include "errors.h"
#include "poison_lock.h"
#include "proc.h"
#include "thread_group.h"

namespace korvane {

using Instant = std::chrono::steady_clock::time_point;

enum class RestartPhase : std::uint8_t { Idle = 0, Restarting = 1, ExitPending = 2, Closed = 3 };

// Whether the exit has begun: nothing new is started from then on.
inline bool exit_begun(RestartPhase phase) {
    return phase == RestartPhase::ExitPending || phase == RestartPhase::Closed;
}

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
    // Engines in a row that exited before they became ready, and the instant
    // before which the state machine starts no new one.
    std::uint32_t early_exit_streak = 0;
    std::optional<Instant> restart_not_before;

    // Automatic sync and seeding.
    bool auto_sync_running = false;
    bool is_seeding = false;
    bool seed_all_staged = false;
    std::uint64_t seed_total = 0;
    std::uint64_t seed_staged = 0;
    std::optional<std::string> seed_folder;
    std::shared_ptr<std::atomic<bool>> seed_cancel;
    // Tags the current seeding run. Starting, stopping, ending or switching a
    // seeding run moves it on, so a worker of an earlier run (cancelled,
    // orphaned by an engine crash or replaced) no longer writes any state.
    std::uint64_t seed_generation = 0;

    // Manual upload, staging and progress counters.
    std::uint64_t manual_pending = 0;
    std::uint64_t files_total = 0;
    std::uint64_t files_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_done = 0;
    // Moves on whenever a drop or a seeding start sets files_total and
    // bytes_total, so that a worker takes a file it passes over out of its
    // own selection's totals only.
    std::uint64_t totals_generation = 0;
    std::optional<std::string> staging_error;
    std::optional<std::pair<Instant, std::map<std::string, std::uint64_t>>> staging_snapshot;
    // Which staging worker put each file now in the staging folder (by the
    // file's full path), so that a worker that fails removes only its own.
    std::unordered_map<std::string, std::uint64_t> staging_owner;
    // Files a failed worker removed from the staging folder since the last
    // listing: they left without being uploaded.
    std::set<std::string> staging_withdrawn;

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

    PoisonableMutex lock;
    InnerState inner;  // guarded by lock
    const AppConfig config;
    // Held shared by a staging worker while it makes a name in the staging
    // folder, once it has seen that the exit has not begun; held alone by
    // the exit while it removes the session. So nothing is made in a
    // removed session, and the state's lock is held across no file system
    // call of a worker's.
    std::shared_mutex staging_folder;
    // The staging workers, which hold only borrowed handles to this record.
    // Declared last, so they are stopped and joined before anything they use
    // goes.
    ThreadGroup staging_workers;
};

inline constexpr const char* kPoisonedLine =
    "state mutex was poisoned by an earlier panic; recovering rather than failing every "
    "command for the rest of the session";

// Exclusive access to InnerState, plus the settings fixed at start.
class Guard : public PoisonGuard<InnerState> {
  public:
    explicit Guard(Cell& cell)
        : PoisonGuard<InnerState>(cell.lock, cell.inner, kPoisonedLine), config_(&cell.config) {}
    const AppConfig& config() const { return *config_; }

  private:
    const AppConfig* config_;
};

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

    // The owner of the staging workers: the state's end stops and joins them.
    ThreadGroup& staging_workers() const { return cell_->staging_workers; }
    // See state::Cell::staging_folder.
    std::shared_mutex& staging_folder() const { return cell_->staging_folder; }

    // A handle that does not keep the state alive, for threads the state
    // itself owns and joins before it ends.
    AppState borrowed() const;

  private:
    explicit AppState(std::shared_ptr<state::Cell> cell) : cell_(std::move(cell)) {}

    std::shared_ptr<state::Cell> cell_;
};

}  // namespace korvane
