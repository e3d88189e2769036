// The upload engine's process: this run's session paths, finding the program,
// starting it on a configuration, stopping it, and handing it over between
// the commands, the ticker and the exit through the restart phase.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_config.h"
#include "errors.h"
#include "proc.h"
#include "state.h"

namespace korvane::commands::sync {

// The cached session paths, filled from the session-directory globals on first
// use.
TextResult<SessionPaths> session_paths(InnerState& state);

// The text of the last failed engine start, so that a start failing the same
// way over and over is logged once.
struct LastSpawnFailure {
    std::mutex mutex;
    std::optional<std::string> text;
};
extern LastSpawnFailure LAST_SPAWN_FAILURE;

// Keeps the last failure text in `slot` and tells whether `text` differs
// from it (storing it when it does), so a failure repeated every tick is
// logged once.
bool is_news(std::optional<std::string>& slot, std::string_view text);

// Everything here except graceful_shutdown runs with the state lock held.

inline constexpr const char* kEngineName = "korvane_sync";
inline constexpr const char* kEngineAltName = "korvane_sync-x86_64-apple-darwin";

// The engine program: `korvane_sync` in the program directory (the
// configured one, else the running executable's) when it exists, else the
// alternative name. Found once and cached in the state.
TextResult<std::filesystem::path> engine_binary(InnerState& state, const AppConfig& config);

// Recreates whatever is missing of this run's session tree and log directory.
TextResult<void> ensure_session_dirs(const SessionPaths& paths);

// Starts the engine on `config_path` with its output appended to the two
// engine logs. `engine.pid` names the new process before the engine program
// runs and before anything of the start is logged; a failed start leaves
// none. Resets readiness and the log offsets.
TextResult<proc::Child> spawn_sync_binary(InnerState& state, const AppConfig& config,
                                          const std::filesystem::path& engine,
                                          const std::filesystem::path& config_path,
                                          const SessionPaths& paths);

// Forgets the running engine's readiness and deletes `engine.pid`.
void clear_daemon_readiness(InnerState& state);

// Takes the engine out of the state for a stop: deletes its configuration
// file and moves an Idle or Restarting phase to Restarting.
std::optional<proc::Child> take_child(InnerState& state);

// SIGTERM, then polls until the child has ended or the grace has passed, then
// SIGKILL and wait. Never fails. Called without the lock.
void graceful_shutdown(proc::Child& child, std::chrono::milliseconds grace,
                       std::chrono::milliseconds poll);
void graceful_shutdown(proc::Child& child, const AppConfig& config);

// Starts the engine on a fresh `daemon.conf` for the staging folder.
TextResult<void> start_daemon_inner(InnerState& state, const AppConfig& config);

// BUSY: "The upload service is restarting. Try again in a moment."
ToolError engine_restarting();
// GUI_SHUTTING_DOWN: "The application is closing."
ToolError app_exiting();

// The hand-over: with the lock held and the phase Idle, takes the engine out
// (phase Restarting), stops it with the lock released, takes the lock back and
// returns the phase to Idle with readiness cleared. Fails with app_exiting()
// when the exit began meanwhile (the phase is then Closed). The guard holds
// the lock on return.
Result<void> replace_engine(state::Guard& guard, const AppConfig& config);

}  // namespace korvane::commands::sync
