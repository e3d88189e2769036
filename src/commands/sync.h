// The upload engine controller's commands, as the page calls them: progress,
// the engine's start for manual upload, dropped files, Auto Sync and the
// logs. The controller's parts have their own headers under commands/sync/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/sync/progress.h"
#include "errors.h"
#include "state.h"

namespace korvane::commands::sync {

// The result of the automatic-sync commands.
struct SyncStatus {
    bool running = false;
    std::string message;

    nlohmann::ordered_json to_json() const;
    bool operator==(const SyncStatus&) const = default;
};

// Page command: the progress record. Never fails.
DaemonProgress get_daemon_progress(const AppState& app);

// Page command: (re)starts the engine for manual upload.
Result<DaemonProgress> init_daemon(const AppState& app);

// Page command: hands every countable file of the dropped paths to a staging
// worker for the running engine; the number of files queued.
Result<std::uint64_t> copy_to_daemon(const AppState& app, const std::vector<std::string>& paths);

// Page command: stops the engine and starts it on the chosen folder.
Result<SyncStatus> start_sync(const AppState& app, const std::string& folder);
// Page command: uploads the folder's existing files first, then switches to
// Auto Sync on it.
Result<SyncStatus> start_sync_with_seed(const AppState& app, const std::string& folder);
// Page command: ends Auto Sync or seeding and restarts the engine for manual
// upload.
Result<SyncStatus> stop_sync(const AppState& app);

// The application log and the engine's two output logs in one text.
std::string get_sync_log();

}  // namespace korvane::commands::sync
