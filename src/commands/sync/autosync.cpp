// Automatic sync: the hand-over of the engine between the commands, the state
// machine and the exit, and the three commands that start and stop Auto Sync.
#include <thread>

#include "commands/sync/autosync_internal.h"
#include "commands/sync/config.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// e.g. 1 gives "1 file is still being prepared…", 3 gives "3 files are still being prepared…".
std::string pending_message(std::uint64_t count) {
    return std::to_string(count) + " file" + (count == 1 ? " is" : "s are") +
           " still being prepared for upload. Wait for the manual upload to finish before "
           "starting Auto Sync.";
}

// The refusals both starting commands share once Auto Sync and seeding are
// ruled out: files of a manual upload still on their way.
std::optional<ToolError> manual_files_outstanding(InnerState& state) {
    // Counted files of a manual upload come first; then guard_staging_empty is asked about the
    // staging folder, and its text, if any, becomes the refusal.
    if (state.manual_pending > 0)
        return ToolError::from_text(pending_message(state.manual_pending));
    if (state.staging_dir) {
        if (auto waiting = guard_staging_empty(*state.staging_dir)) {
            return ToolError::from_text(*waiting);
        }
    }
    return std::nullopt;
}

// Replaces the engine with one on `auto.conf` for the folder; the command's
// answer.
Result<SyncStatus> replace_with_auto(state::Guard& guard, const AppConfig& config,
                                     const std::string& folder, std::string started) {
    // The current engine is handed over by replace_engine before the new one starts; its error is
    // passed on as it is, while a start failure keeps only its text and loses its step.
    if (auto replaced = replace_engine(guard, config); !replaced) {
        return std::unexpected(replaced.error());
    }
    if (auto auto_started = start_auto_engine(*guard, config, folder); !auto_started) {
        return std::unexpected(ToolError::from_text(auto_started.error().text));
    }
    return SyncStatus{.running = true, .message = std::move(started)};
}

}  // namespace

std::expected<void, AutoStartFailure> start_auto_engine(InnerState& state, const AppConfig& config,
                                                        const std::string& folder) {
    // Each preparation step returns at its first failure, tagged with its step, before anything is
    // written to the state; a Spawn failure also carries the auto.conf already written.
    auto paths = session_paths(state);
    if (!paths) return std::unexpected(AutoStartFailure{AutoStartFailure::Prepare, paths.error()});
    auto engine = engine_binary(state, config);
    if (!engine) {
        return std::unexpected(AutoStartFailure{AutoStartFailure::Prepare, engine.error()});
    }
    // The raw folder is not deleted after upload and uses a 5s confirmation delay, always written
    // to auto.conf.
    auto config_file = write_sync_config(folder, false, "5s", "auto.conf", *paths);
    if (!config_file) {
        return std::unexpected(AutoStartFailure{AutoStartFailure::Config, config_file.error()});
    }
    auto child = spawn_sync_binary(state, config, *engine, *config_file, *paths);
    if (!child) {
        return std::unexpected(
            AutoStartFailure{AutoStartFailure::Spawn, child.error(), *config_file});
    }
    // The state changes only after the spawn has succeeded, so a failure leaves auto_sync_running
    // as it was.
    state.engine_child = std::move(*child);
    state.engine_config_file = *config_file;
    state.auto_sync_running = true;
    // Auto Sync runs again: an earlier notice that it had stopped is over.
    if (state.staging_error && state.staging_error->starts_with(kAutoSyncStoppedPrefix)) {
        state.staging_error.reset();
    }
    return {};
}

// Runs wholly under one lock, from the checks to the spawn, so no other command can start an
// engine in between.
Result<SyncStatus> start_sync(const AppState& app, const std::string& folder) {
    auto guard = app.lock();
    // The order of answers: already running returns success unchanged; then outstanding manual
    // files refuse; then a restart in progress refuses.
    if (guard->auto_sync_running) return SyncStatus{.running = true, .message = "Already running"};
    if (auto refused = manual_files_outstanding(*guard)) return std::unexpected(*refused);
    if (guard->restart_phase != RestartPhase::Idle) return std::unexpected(engine_restarting());
    return replace_with_auto(guard, app.config(), folder, "Auto-sync started");
}

// Checks under the lock, then walks and weighs the folder with the lock released, then checks
// again before committing, since the walk can take long.
Result<SyncStatus> start_sync_with_seed(const AppState& app, const std::string& folder) {
    fs::path staging;
    {
        auto guard = app.lock();
        if (guard->auto_sync_running) {
            return SyncStatus{.running = true, .message = "Already running"};
        }
        if (guard->is_seeding) return SyncStatus{.running = true, .message = "Already seeding"};
        if (guard->restart_phase != RestartPhase::Idle) {
            return std::unexpected(engine_restarting());
        }
        // A missing staging folder is refused before readiness is checked, since seeding stages
        // into it.
        if (!guard->staging_dir) return std::unexpected(ToolError::from_text("Daemon dir not set"));
        // When not ready, the Busy error carries readiness_note's text, or an empty text when it
        // gives none.
        if (!compute_ready(*guard)) {
            auto note = readiness_note(*guard, false, Clock::now());
            return std::unexpected(ToolError(ErrorKind::Busy, note.value_or("")));
        }
        if (auto refused = manual_files_outstanding(*guard)) return std::unexpected(*refused);
        staging = *guard->staging_dir;
    }

    std::vector<SeedFile> files =
        enumerate_seed_files(fs::path(folder), std::make_shared<const OwnFolders>(),
                             app.config().staging.probe, staging);
    // total becomes bytes_total of the progress; needed is what the room check asks of the staging
    // folder.
    const auto [total, needed] = CostModel::for_staging(staging).weigh(files);
    const auto count = static_cast<std::uint64_t>(files.size());
    log_entry("start_sync_with_seed: " + std::to_string(count) + " file(s) to stage from " +
              folder);

    // An empty folder skips the space check and goes straight to Auto Sync below.
    if (!files.empty()) {
        auto free = staging_free_bytes(app.config(), staging);
        if (!free) return std::unexpected(std::move(free.error()));
        if (auto room = check_staging_room(staging, needed, unclaimed_bytes(*free)); !room) {
            return std::unexpected(room.error());
        }
    }

    auto guard = app.lock();
    // The restart phase is checked again for the same reason as below.
    if (guard->restart_phase != RestartPhase::Idle) return std::unexpected(engine_restarting());
    // The folder was walked with the lock released: a concurrent start may
    // have begun Auto Sync or another seeding run meanwhile, whose files must
    // not be staged twice.
    if (guard->auto_sync_running) return SyncStatus{.running = true, .message = "Already running"};
    if (guard->is_seeding) return SyncStatus{.running = true, .message = "Already seeding"};

    if (files.empty()) {
        log_entry("start_sync_with_seed: no files found, starting auto-sync directly");
        return replace_with_auto(guard, app.config(), folder,
                                 "Auto-sync started (no existing files found)");
    }

    // A fresh cancel flag for each run: the worker gets this shared flag, and stop_sync sets it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    guard->seed_cancel = cancel;
    guard->is_seeding = true;
    guard->seed_total = count;
    guard->seed_staged = 0;
    guard->seed_all_staged = false;
    guard->staging_error.reset();
    // The progress totals are reset to this run's count and bytes, e.g. 12 files of 3 GB start at
    // 0 of 12 and 0 of 3 GB.
    guard->files_total = count;
    guard->files_done = 0;
    guard->bytes_total = total;
    guard->bytes_done = 0;
    guard->rate_samples.clear();
    guard->seed_folder = folder;
    // Both counters are bumped under the lock and given to the worker; stop_sync and a failed
    // spawn bump seed_generation again, so the number this run holds stops matching.
    const std::uint64_t generation = ++guard->seed_generation;
    const std::uint64_t totals = ++guard->totals_generation;
    // Released before the spawn; the state already says seeding, so a concurrent start answers
    // "Already seeding".
    guard.unlock();

    auto started = spawn_staging_worker(app, std::move(files), staging, cancel,
                                        app.config().staging, false, generation, totals);
    if (!started) {
        guard.relock();
        // Rolled back only if no stop or new run bumped seed_generation meanwhile; the extra bump
        // marks this run as over.
        if (guard->seed_generation == generation) {
            guard->is_seeding = false;
            guard->seed_total = 0;
            guard->seed_folder.reset();
            guard->seed_cancel.reset();
            ++guard->seed_generation;
        }
        return std::unexpected(ToolError::from_text(started.error()));
    }
    return SyncStatus{.running = true,
                      .message = "Seeding " + std::to_string(count) + " existing file(s)\u2026"};
}

Result<SyncStatus> stop_sync(const AppState& app) {
    const AppConfig& config = app.config();
    // The deadline is fixed before waiting, e.g. restart_wait 10 s with a 100 ms poll gives about
    // a hundred checks before engine_restarting is returned.
    const auto deadline = Clock::now() + config.restart_wait;
    auto guard = app.lock();
    while (true) {
        const RestartPhase phase = guard->restart_phase;
        // An exit already under way is refused outright instead of being waited out.
        if (exit_begun(phase)) {
            return std::unexpected(app_exiting());
        }
        if (phase == RestartPhase::Idle) break;
        // The lock is released while sleeping so the restart can move on.
        guard.unlock();
        if (Clock::now() >= deadline) return std::unexpected(engine_restarting());
        std::this_thread::sleep_for(config.restart_wait_poll);
        guard.relock();
    }

    if (auto replaced = replace_engine(guard, config); !replaced) {
        return std::unexpected(replaced.error());
    }
    guard->auto_sync_running = false;
    // exchange clears the field and hands back the flag in one step; the flag is set for whatever
    // worker shares it.
    if (auto cancel = std::exchange(guard->seed_cancel, nullptr)) cancel->store(true);
    guard->is_seeding = false;
    guard->seed_all_staged = false;
    guard->seed_total = 0;
    guard->seed_staged = 0;
    guard->seed_folder.reset();
    // Counted manual files are forgotten; the engine is restarted for manual upload below.
    guard->manual_pending = 0;
    // Whatever seeding worker is still about is no longer the current run.
    ++guard->seed_generation;

    // A failed restart still leaves Auto Sync and seeding cleared in the state.
    if (auto started = start_daemon_inner(*guard, config); !started) {
        return std::unexpected(ToolError::from_text(started.error()));
    }
    return SyncStatus{.running = false, .message = "Auto-sync stopped; daemon restarted"};
}

}  // namespace korvane::commands::sync
