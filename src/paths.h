// This run's session directory tree and log directory, the heartbeat and the
// sweep of sessions abandoned by earlier runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "proc.h"

namespace korvane::paths {

// Set at most once by init: this run's session directory, or the text of the
// failure that prevented it.
std::optional<std::filesystem::path> session_dir();
std::optional<std::string> init_error();

// Builds the session tree in `base`, publishes it, then prepares the log
// directory, the `current` link and `current-path.txt`, and prunes old logs.
TextResult<std::filesystem::path> init(const std::filesystem::path& base);

// The session's name: "s-", the process id, "-", nanoseconds since the epoch.
std::string session_name(unsigned long pid, std::chrono::system_clock::time_point now);

std::optional<std::filesystem::path> staging_dir();
std::optional<std::filesystem::path> stub_base();
std::optional<std::filesystem::path> log_dir();

// Creates one directory with mode 0700; an existing directory is accepted as
// it is, anything else standing there is refused.
TextResult<void> ensure_private_dir(const std::filesystem::path& path);

TextResult<std::filesystem::path> ensure_log_dir_in(const std::filesystem::path& logs_root,
                                                    const std::filesystem::path& session_dir);
TextResult<std::filesystem::path> ensure_log_dir();
TextResult<void> ensure_session_tree();
void prune_old_logs(const std::filesystem::path& logs);
// Removes this run's session directory with everything in it, at any depth;
// fails with why something stayed, after removing all that could go. A
// session directory replaced by a link is left alone. `emptied`, when given,
// runs once everything in it has been dealt with, before the directory
// itself goes.
TextResult<void> remove_session_dir(const std::function<void()>& emptied = {});

// Sets the modification time of `heartbeat` to now. A heartbeat that is not
// there is not made again; failures are ignored.
void touch_heartbeat();

struct SweepReport {
    std::vector<std::filesystem::path> removed;
    std::vector<std::pair<std::filesystem::path, std::string>> failed;
    // Sessions whose engine record was there but could not be read, with
    // why; they are removed (or listed in `failed`) all the same.
    std::vector<std::pair<std::filesystem::path, std::string>> unread;
};

inline constexpr std::chrono::seconds kHeartbeatStaleAfter{120};

SweepReport sweep_stale_sessions(const std::filesystem::path& sessions,
                                 const std::filesystem::path& current,
                                 std::chrono::system_clock::time_point now,
                                 proc::ReapTiming timing = {});

}  // namespace korvane::paths
