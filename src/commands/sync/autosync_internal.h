// What the automatic-sync commands and the state machine share inside the
// module: the engine hand-over and the start on `auto.conf`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "commands/sync.h"
#include "commands/sync/engine.h"
#include "commands/sync/log.h"
#include "commands/sync/sources.h"
#include "commands/sync/staging.h"
#include "commands/sync/state_machine.h"

namespace korvane::commands::sync {

// The first words of the notice left in `staging_error` when Auto Sync ended
// because its engine did.
inline constexpr std::string_view kAutoSyncStoppedPrefix = "Auto Sync stopped";

struct AutoStartFailure {
    enum Step { Prepare, Config, Spawn } step;
    std::string text;
    std::filesystem::path config_file = {};  // the `auto.conf` written, for Spawn
};

// Starts the engine on a fresh `auto.conf` for `folder` and records it as
// live Auto Sync. Called with the lock held.
std::expected<void, AutoStartFailure> start_auto_engine(InnerState& state, const AppConfig& config,
                                                        const std::string& folder);

}  // namespace korvane::commands::sync
