// Finding, starting and stopping the upload engine.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "commands/sync/config.h"
#include "commands/sync/engine.h"
#include "commands/sync/log.h"
#include "file_limits.h"
#include "paths.h"
#include "platform/platform.h"
#include "text.h"
#include "unique_fd.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;

namespace {

// Returns the file's current size, or 0 when fstat fails or reports a negative size.
// spawn_sync_binary stores this as the offset where log scans begin, so a failure here makes those
// scans start at the beginning of the file.
std::uint64_t length_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

// True only when stat succeeds. A path that exists but cannot be stat'ed is reported as missing.
bool metadata_readable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Formats the value in octal, the usual way to read file modes. For example, a regular file with
// permissions 755 has st_mode 0100755, which comes out as "100755".
std::string octal(unsigned value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%o", value);
    return buffer;
}

// What a failed start leaves in the application log, so the cause can be
// found without a debugger: which program, which configuration, and whether
// they were there at all.
std::vector<std::string> spawn_diagnostics(const fs::path& exe, const fs::path& engine,
                                           const fs::path& config_path) {
    std::vector<std::string> lines;
    lines.push_back("current_exe:   " + exe.string());
    lines.push_back("binary_path:   " + engine.string());
    lines.push_back(std::string("binary_exists: ") +
                    (metadata_readable(engine) ? "true" : "false"));
    lines.push_back("config_path:   " + config_path.string());
    lines.push_back(std::string("config_exists: ") +
                    (metadata_readable(config_path) ? "true" : "false"));
    // This stat is separate from the existence checks so that a failure logs the errno text
    // instead of only "false".
    struct stat info {};
    if (::stat(engine.c_str(), &info) == 0) {
        lines.push_back("binary_mode:   " + octal(info.st_mode));
    } else {
        lines.push_back("binary_meta:   error: " + platform::error_text(errno));
    }
    return lines;
}

}  // namespace

// Example: with an empty slot, "A" returns true and stores "A". "A" again returns false. "B" then
// returns true and replaces it. In spawn_sync_binary the slot is read and written only under
// LAST_SPAWN_FAILURE.mutex.
bool is_news(std::optional<std::string>& slot, std::string_view text) {
    if (slot && *slot == text) return false;
    slot = std::string(text);
    return true;
}

TextResult<fs::path> engine_binary(InnerState& state, const AppConfig& config) {
    // The path is cached after the first success. A later change to config.program_dir, or to the
    // files on disk, is not seen while state.engine_binary_path is set. Errors are not cached, so
    // a failed lookup is tried again on the next call.
    if (state.engine_binary_path) return *state.engine_binary_path;

    fs::path directory;
    if (config.program_dir) {
        directory = *config.program_dir;
    } else {
        auto exe = platform::current_exe();
        if (!exe) return std::unexpected(exe.error());
        if (!exe->has_parent_path()) {
            return std::unexpected(std::string("Could not determine app binary directory"));
        }
        directory = exe->parent_path();
    }
    const fs::path plain = directory / kEngineName;
    // The alternative name is chosen without checking that it exists. A missing program therefore
    // appears later as a spawn failure, and its diagnostics report binary_exists: false.
    fs::path chosen = metadata_readable(plain) ? plain : directory / kEngineAltName;
    state.engine_binary_path = chosen;
    return chosen;
}

TextResult<void> ensure_session_dirs(const SessionPaths& /*paths*/) {
    // The globals name the same session the paths were made from; the helpers
    // below refuse to recreate a session directory that was deleted.
    if (auto tree = paths::ensure_session_tree(); !tree) return std::unexpected(tree.error());
    // The first helper that fails returns its error text, and the helpers after it are not run.
    if (auto logs = paths::ensure_log_dir(); !logs) return std::unexpected(logs.error());
    return {};
}

TextResult<proc::Child> spawn_sync_binary(InnerState& state, const AppConfig& config,
                                          const fs::path& engine, const fs::path& config_path,
                                          const SessionPaths& paths) {
    // The executable is looked up first, so a failure here returns before the logs, the state or
    // any pid record are touched.
    auto exe = platform::current_exe();
    if (!exe) return std::unexpected(exe.error());
    // Diagnostics are gathered before the directories are recreated and the logs opened.
    // binary_exists and config_exists therefore describe the disk as this start found it.
    const auto diagnostics = spawn_diagnostics(*exe, engine, config_path);

    if (auto dirs = ensure_session_dirs(paths); !dirs) return std::unexpected(dirs.error());

    // Append mode keeps earlier runs' output in the same file. O_CLOEXEC applies to these
    // descriptors, which are handed to proc::Child::spawn as the engine's output.
    const auto open_log = [](const fs::path& log) {
        return ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    };
    // The stderr log is opened first, so if that fails no stdout log is created. UniqueFd closes
    // both descriptors on every return path, including after the spawn.
    UniqueFd err_log(open_log(paths.engine_stderr_log));
    if (err_log.get() < 0) {
        return std::unexpected("Failed to open engine log at " + paths.engine_stderr_log.string() +
                               ": " + platform::error_text(errno));
    }
    UniqueFd out_log(open_log(paths.engine_stdout_log));
    if (out_log.get() < 0) {
        return std::unexpected("Failed to open engine log at " + paths.engine_stdout_log.string() +
                               ": " + platform::error_text(errno));
    }

    // A raise is logged only when raise_open_file_limit reports one. The limits read back are
    // logged on every start attempt.
    if (const auto [raised, target] = limits::raise_open_file_limit(); raised) {
        log_entry("rlimit_nofile: raised soft limit to " + std::to_string(target));
    }
    if (const auto limit = limits::open_file_limit()) {
        log_entry("rlimit_nofile: soft=" + std::to_string(limit->first) +
                  " hard=" + std::to_string(limit->second));
    } else {
        log_entry("rlimit_nofile: not available on this platform");
    }

    // Scans of the logs start here, so only what this engine writes counts.
    state.engine_ready = false;
    state.engine_started_at.reset();
    // Example: a stdout log holding 5000 bytes from earlier engines gives stdout_offset 5000.
    // read_log_since then looks only at bytes from 5000 on.
    state.stdout_offset = length_of(out_log.get());
    state.stderr_offset = length_of(err_log.get());

    // The probe is optional. When config.engine_start_probe is empty, the start points pass
    // unobserved.
    const auto probe = [&config](EngineStartPoint point, std::uint32_t pid) {
        if (config.engine_start_probe) config.engine_start_probe(point, pid);
    };
    // The record is written before the engine may run, so that whenever this
    // run dies, either no engine runs or the next run's sweep finds it; an
    // engine whose record cannot be written never runs.
    auto child = proc::Child::spawn(
        engine, {"--config", config_path.string(), "--log-level", "info"}, out_log.get(),
        err_log.get(), [&](std::uint32_t pid) -> TextResult<void> {
            // Created and Recorded are reported from inside the spawn callback, and Running after
            // spawn returns. Recorded is reported only once record_engine has succeeded. A record
            // failure is returned to spawn unchanged.
            probe(EngineStartPoint::Created, pid);
            if (auto recorded = proc::record_engine(paths.session_dir, pid, engine); !recorded) {
                return recorded;
            }
            probe(EngineStartPoint::Recorded, pid);
            return {};
        });
    if (!child) {
        // No engine ran: a record made for the process goes with it.
        proc::forget_engine(paths.session_dir);
        const std::string message = "Failed to spawn " + engine.string() + ": " + child.error();
        // Only a message that differs from the stored failure is logged, together with its
        // diagnostics. An identical repeat returns the same error without logging. The lock covers
        // only the comparison, not the logging.
        bool news = false;
        {
            std::lock_guard lock(LAST_SPAWN_FAILURE.mutex);
            news = is_news(LAST_SPAWN_FAILURE.text, message);
        }
        if (news) {
            for (const auto& line : diagnostics)
                log_entry(line);
            log_entry("spawn: FAILED: " + message);
        }
        return std::unexpected(message);
    }
    probe(EngineStartPoint::Running, child->id());

    // On success the diagnostics are always logged. The stored failure is then cleared, so the
    // next failure is logged even if it matches an earlier one.
    for (const auto& line : diagnostics)
        log_entry(line);
    log_entry("spawn: OK pid=" + std::to_string(child->id()));
    {
        std::lock_guard lock(LAST_SPAWN_FAILURE.mutex);
        LAST_SPAWN_FAILURE.text.reset();
    }
    // engine_started_at is set only after a successful spawn. readiness_note uses it to tell "not
    // running" apart from "connecting".
    state.engine_started_at = std::chrono::steady_clock::now();
    return std::move(*child);
}

void clear_daemon_readiness(InnerState& state) {
    state.engine_started_at.reset();
    state.engine_ready = false;
    // Without cached session paths there is no session directory, so no pid record is deleted.
    if (state.session_paths) proc::forget_engine(state.session_paths->session_dir);
}

std::optional<proc::Child> take_child(InnerState& state) {
    // The config file is removed before the child is stopped. Removal errors are ignored, and the
    // field is cleared either way, so a second call does not try again.
    if (auto config_file = std::exchange(state.engine_config_file, std::nullopt)) {
        std::error_code ignored;
        fs::remove(*config_file, ignored);
    }
    // Other phases, such as ExitPending or Closed, are left alone, so taking the child never
    // undoes an exit that has already begun.
    if (state.restart_phase == RestartPhase::Idle ||
        state.restart_phase == RestartPhase::Restarting) {
        state.restart_phase = RestartPhase::Restarting;
    }
    // engine_child is left empty. The caller owns the returned handle and is the one to stop it.
    return std::exchange(state.engine_child, std::nullopt);
}

void graceful_shutdown(proc::Child& child, std::chrono::milliseconds grace,
                       std::chrono::milliseconds poll) {
    // A failed try_wait or a passed deadline leads to SIGKILL, while an observed exit returns at
    // once. Example: with a grace of 5000 ms and a poll of 100 ms, about 50 checks happen before
    // the kill.
    child.signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        auto exited = child.try_wait();
        if (!exited) break;
        if (exited->has_value()) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(poll);
    }
    child.signal(SIGKILL);
    // The wait reaps the killed process. Its result is discarded because nothing more can be done
    // on failure.
    [[maybe_unused]] auto ignored = child.wait();
}

void graceful_shutdown(proc::Child& child, const AppConfig& config) {
    graceful_shutdown(child, config.engine_stop_grace, config.engine_stop_poll);
}

TextResult<void> start_daemon_inner(InnerState& state, const AppConfig& config) {
    // Readiness and the pid record are cleared first, so any failure below leaves the state
    // showing no ready engine.
    clear_daemon_readiness(state);

    auto paths = session_paths(state);
    if (!paths) return std::unexpected(paths.error());
    auto engine = engine_binary(state, config);
    if (!engine) return std::unexpected(engine.error());
    if (auto dirs = ensure_session_dirs(*paths); !dirs) return std::unexpected(dirs.error());

    // A fresh daemon.conf is written on every start from the staging folder's path. The true and
    // "1s" arguments are passed as they stand.
    auto config_file = write_sync_config(text::to_utf8_lossy(paths->staging.native()), true, "1s",
                                         "daemon.conf", *paths);
    if (!config_file) return std::unexpected(config_file.error());

    // If the spawn fails, the return comes before any of the state fields below are changed.
    auto child = spawn_sync_binary(state, config, *engine, *config_file, *paths);
    if (!child) return std::unexpected(child.error());

    // A handle still held here is dropped without a signal; the handle's
    // destructor sees that its process is reaped.
    state.engine_child = std::move(*child);
    state.engine_config_file = *config_file;
    state.staging_dir = paths->staging;
    // A start through this path is the manual mode, so auto_sync_running is cleared and any
    // earlier restart error is forgotten.
    state.auto_sync_running = false;
    state.last_restart_error.reset();
    return {};
}

ToolError engine_restarting() {
    return ToolError(ErrorKind::Busy, "The upload service is restarting. Try again in a moment.");
}

ToolError app_exiting() {
    return ToolError(ErrorKind::GuiShuttingDown, "The application is closing.");
}

Result<void> replace_engine(state::Guard& guard, const AppConfig& config) {
    // take_child runs under the lock, so the phase is already Restarting before another thread can
    // see the engine gone. The lock is then released for the stop, which can block for the whole
    // grace period.
    auto child = take_child(*guard);
    guard.unlock();
    if (child) {
        graceful_shutdown(*child, config);
        // graceful_shutdown has already waited on the child. This second wait's result is
        // discarded.
        [[maybe_unused]] auto status = child->wait();
        child.reset();
    }
    guard.relock();
    // While the lock was released, the exit may have set ExitPending. This call then completes the
    // move to Closed and reports the exit. Any phase other than ExitPending or Closed becomes
    // Idle.
    if (guard->restart_phase == RestartPhase::ExitPending) {
        guard->restart_phase = RestartPhase::Closed;
        return std::unexpected(app_exiting());
    }
    if (guard->restart_phase == RestartPhase::Closed) return std::unexpected(app_exiting());
    guard->restart_phase = RestartPhase::Idle;
    clear_daemon_readiness(*guard);
    return {};
}

}  // namespace korvane::commands::sync
