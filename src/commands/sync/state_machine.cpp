// One step of the state machine: upload rate, files the engine took, restart
// after idle or a crash (with a back-off for an engine that never gets ready),
// and the switch from seeding to live Auto Sync.
#include <sys/wait.h>

#include <algorithm>
#include <limits>

#include "commands/sync/autosync_internal.h"
#include "saturating.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// Whether the engine that just exited had become ready: the latch as the step
// found it, or the readiness line in what it wrote.
bool reached_readiness(InnerState& state, bool latched) {
    if (latched) return true;
    if (!state.session_paths) return false;
    auto text = read_log_since(state.session_paths->engine_stdout_log, state.stdout_offset);
    return text && text->find(kReadyMarker) != std::string::npos;
}

// Counts an exit toward the back-off and tells whether the engine may be
// started again at once. The first restart after an exit is immediate; while
// engines keep exiting before readiness the next start waits base, 2 x base,
// ... up to the cap, counted from now, when the exit was found (not from a
// reading taken before that engine was even started).
bool note_exit(InnerState& state, const AppConfig& config, bool reached_ready) {
    if (reached_ready) {
        state.early_exit_streak = 0;
        state.restart_not_before.reset();
        return true;
    }
    if (state.early_exit_streak < std::numeric_limits<std::uint32_t>::max()) {
        ++state.early_exit_streak;
    }
    if (state.early_exit_streak <= 1) return true;
    auto delay = config.restart_backoff_base;
    for (std::uint32_t k = 2; k < state.early_exit_streak && delay < config.restart_backoff_cap;
         ++k) {
        delay *= 2;
    }
    delay = std::min(delay, config.restart_backoff_cap);
    state.restart_not_before = Clock::now() + delay;
    log_entry("daemon: the engine exited before it was ready " +
              std::to_string(state.early_exit_streak) + " times in a row; next start in " +
              duration_text(delay));
    return false;
}

// Drops the engine that exited, deleting the configuration it ran on.
void drop_exited_engine(InnerState& state) {
    state.engine_child.reset();
    if (auto config_file = std::exchange(state.engine_config_file, std::nullopt)) {
        std::error_code ignored;
        fs::remove(*config_file, ignored);
    }
}

bool has_exited(InnerState& state, int& status) {
    if (!state.engine_child) return false;
    auto exited = state.engine_child->try_wait();
    if (!exited || !exited->has_value()) return false;
    status = **exited;
    return true;
}

// Counts the files (and bytes) the engine took from the staging folder since
// the previous step. False when the phase left Idle while the folder was
// listed: the step ends.
bool count_consumed(state::Guard& guard, const AppConfig& config) {
    if (!guard->staging_dir) return true;
    const fs::path staging = *guard->staging_dir;
    auto previous = std::exchange(guard->staging_snapshot, std::nullopt);
    guard.unlock();
    auto contents = staging_contents(staging);
    guard.relock();
    if (guard->restart_phase != RestartPhase::Idle) return false;

    // Files a failed worker removed left without being uploaded: they count
    // neither now nor at the next step.
    for (const auto& path : std::exchange(guard->staging_withdrawn, {})) {
        contents.erase(path);
        if (previous) previous->second.erase(path);
    }
    const auto now = Clock::now();
    if (previous) {
        const Departed gone = departed(previous->second, contents);
        guard->bytes_done =
            std::min(saturating_add(guard->bytes_done, gone.bytes), guard->bytes_total);
        guard->files_done =
            std::min(saturating_add(guard->files_done, gone.count), guard->files_total);
    }
    prune_rate_window(guard->rate_samples, now, config.rate_window);
    guard->staging_snapshot.emplace(now, std::move(contents));
    return true;
}

void switch_to_auto_sync(state::Guard& guard, const AppConfig& config) {
    log_entry("seeding\u2192autosync: all staged files processed; starting live auto-sync");
    guard->is_seeding = false;
    guard->seed_all_staged = false;
    guard->seed_total = 0;
    guard->seed_staged = 0;
    guard->seed_cancel.reset();
    ++guard->seed_generation;
    const std::string folder = std::exchange(guard->seed_folder, std::nullopt).value_or("");

    if (!replace_engine(guard, config)) return;
    auto started = start_auto_engine(*guard, config, folder);
    if (started) {
        log_entry("seeding\u2192autosync: transition complete");
        return;
    }
    const AutoStartFailure& failure = started.error();
    switch (failure.step) {
        case AutoStartFailure::Prepare:
            log_entry("seeding\u2192autosync: " + failure.text);
            break;
        case AutoStartFailure::Config: {
            log_entry("seeding\u2192autosync: config write failed: " + failure.text +
                      "; restarting daemon");
            [[maybe_unused]] auto config_restart = start_daemon_inner(*guard, config);
            break;
        }
        case AutoStartFailure::Spawn: {
            log_entry("seeding\u2192autosync: spawn failed: " + failure.text +
                      "; restarting daemon");
            std::error_code ignored;
            fs::remove(failure.config_file, ignored);
            [[maybe_unused]] auto spawn_restart = start_daemon_inner(*guard, config);
            break;
        }
    }
}

}  // namespace

void advance_state_machine(const AppState& app) {
    const AppConfig& config = app.config();
    auto guard = app.lock();
    if (guard->restart_phase != RestartPhase::Idle) return;

    if (!sample_upload_rate(guard)) return;
    if (!count_consumed(guard, config)) return;

    // Restart after idle, unless an engine that keeps failing is being given
    // time.
    const auto now = Clock::now();
    if (!guard->auto_sync_running && !guard->engine_child &&
        (!guard->restart_not_before || now >= *guard->restart_not_before)) {
        guard->restart_not_before.reset();
        if (auto started = start_daemon_inner(*guard, config); !started) {
            if (is_news(guard->last_restart_error, started.error())) {
                log_entry("daemon: restart after idle failed: " + started.error());
            }
        }
    }

    const bool latched = guard->engine_ready;
    if (compute_ready(*guard)) {
        guard->early_exit_streak = 0;
        guard->restart_not_before.reset();
    }

    int status = 0;
    if (guard->auto_sync_running) {
        if (!has_exited(*guard, status)) return;
        const bool ready_before = reached_readiness(*guard, latched);
        drop_exited_engine(*guard);
        guard->auto_sync_running = false;
        guard->staging_error = std::string(kAutoSyncStoppedPrefix) +
                               " because the upload service ended unexpectedly (" +
                               exit_text(status) +
                               "). Start Auto Sync again to keep the folder in sync.";
        if (note_exit(*guard, config, ready_before)) {
            [[maybe_unused]] auto restarted = start_daemon_inner(*guard, config);
        }
        return;
    }

    if (has_exited(*guard, status)) {
        const bool ready_before = reached_readiness(*guard, latched);
        drop_exited_engine(*guard);
        const bool was_seeding = guard->is_seeding;
        const std::uint64_t seed_total = guard->seed_total;
        guard->is_seeding = false;
        guard->seed_total = 0;
        guard->seed_folder.reset();
        // The seeding worker goes on staging for the restarted engine, but its
        // run is over: it must not end or switch a later one.
        if (was_seeding) ++guard->seed_generation;
        if (note_exit(*guard, config, ready_before)) {
            [[maybe_unused]] auto restarted = start_daemon_inner(*guard, config);
        }
        if (was_seeding) {
            log_entry("seeding: daemon crashed mid-seed (had " + std::to_string(seed_total) +
                      " files); restarted daemon");
        }
        return;
    }

    if (!guard->is_seeding) return;

    // The count runs without the lock, so a worker may place its last batch
    // and only then report everything staged while we count. Only a run that
    // had nothing left to place before the count began can be judged by it.
    const bool settled_before_count = guard->seed_all_staged && guard->manual_pending == 0;
    const auto generation = guard->seed_generation;
    const std::optional<fs::path> staging = guard->staging_dir;
    guard.unlock();
    const bool empty = !staging || count_files_recursive(*staging) == 0;
    guard.relock();
    if (guard->restart_phase != RestartPhase::Idle) return;

    if (settled_before_count && guard->seed_generation == generation && guard->is_seeding &&
        empty && guard->seed_all_staged && guard->seed_total > 0 && guard->manual_pending == 0) {
        switch_to_auto_sync(guard, config);
    }
}

}  // namespace korvane::commands::sync
