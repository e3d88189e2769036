// The upload engine controller: engine configuration, launch and stop,
// progress, staging, automatic sync and the application log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "errors.h"
#include "state.h"

namespace korvane::commands::sync {

// ---- Session paths ---------------------------------------------------------

// The cached session paths, filled from the session-directory globals on first
// use.
TextResult<SessionPaths> session_paths(InnerState& state);

// ---- Engine start failures -------------------------------------------------

// The text of the last failed engine start, so that a start failing the same
// way over and over is logged once.
struct LastSpawnFailure {
    std::mutex mutex;
    std::optional<std::string> text;
};
extern LastSpawnFailure LAST_SPAWN_FAILURE;

// ---- Application log -------------------------------------------------------

// One line of `uploader.log`: "[seconds] message\n".
std::string log_line(std::int64_t unix_seconds, std::string_view message);

// Appends one line to this run's `uploader.log`; never reports a failure.
void log_entry(std::string_view message);

// One section of the log viewer's text.
std::string read_log_section(std::string_view title,
                             const std::optional<std::filesystem::path>& path);

// The application log and the engine's two output logs in one text.
std::string get_sync_log();

}  // namespace korvane::commands::sync
