// What the page learns about the engine: readiness from its logs, errors and
// the current file from their tails, the upload rate from its byte counter,
// and the progress record that combines them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "commands/sync.h"
#include "commands/sync/engine.h"
#include "commands/sync/log.h"
#include "commands/sync/progress.h"
#include "commands/sync/staging.h"
#include "netstat.h"
#include "saturating.h"
#include "text.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

// Alive: there is an engine and asking it whether it has ended says it runs;
// a failed question counts as ended.
bool engine_alive(InnerState& state) {
    if (!state.engine_child) return false;
    auto exited = state.engine_child->try_wait();
    // try_wait can give an error (not alive), a value holding an exit status (ended), or an empty
    // value (still running). Only the last counts as alive.
    return exited && !exited->has_value();
}

steady_clock::duration age_of(Instant sample, Instant now) {
    // The age is clamped at zero, so a sample stamped after now counts as fresh rather than having
    // a negative age.
    return now > sample ? now - sample : steady_clock::duration::zero();
}

}  // namespace

// ---- Log tails ----------------------------------------------------------------

std::optional<std::string> read_log_since(const fs::path& path, std::uint64_t offset) {
    // Returns nullopt when the file cannot be opened or stat'ed, and an empty string when the file
    // is now shorter than offset. Otherwise it returns the text after offset, limited to the
    // file's last kLogWindow bytes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 0) {
        ::close(fd);
        return std::nullopt;
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    if (length < offset) {
        // Truncated or replaced since the engine started.
        ::close(fd);
        return std::string();
    }
    // Example: with offset 100 and a file kLogWindow + 500 bytes long, reading starts at byte 500.
    // With a file shorter than kLogWindow, reading starts at 100.
    const std::uint64_t start = std::max(offset, length > kLogWindow ? length - kLogWindow : 0);
    std::string bytes(static_cast<std::size_t>(length - start), '\0');
    std::size_t got = 0;
    // pread takes an explicit position, so the loop continues after partial reads and retries on
    // EINTR. A read error returns nullopt.
    while (got < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;  // shrank while reading
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    // The bytes go through to_utf8_lossy because the window start can fall inside a multibyte
    // character.
    return text::to_utf8_lossy(bytes);
}

// ---- Readiness ----------------------------------------------------------------

bool compute_ready(InnerState& state) {
    // Readiness is cleared whenever the engine is not alive, so the next engine must show the
    // marker again.
    if (!engine_alive(state)) {
        state.engine_ready = false;
        return false;
    }
    // Once the marker has been seen, the log is not read again until readiness is cleared.
    if (state.engine_ready) return true;
    if (!state.session_paths) return false;
    const auto text = read_log_since(state.session_paths->engine_stdout_log, state.stdout_offset);
    if (!text) return false;
    // Only text after stdout_offset is searched. A marker left in the same log by an earlier
    // engine therefore does not mark this one ready.
    if (text->find(kReadyMarker) == std::string::npos) return false;
    state.engine_ready = true;
    // Logged once per engine, on the call that first finds the marker.
    log_entry("engine: handshake complete, accepting files");
    return true;
}

// Example: an engine started 3 s ago, with kConnectingFor longer than that, gives kNoteConnecting.
// Once kConnectingFor has passed, it gives kNoteNotConnected. No start time gives kNoteNotRunning,
// and a ready engine gives no note.
std::optional<std::string> readiness_note(const InnerState& state, bool ready, Instant now) {
    if (ready) return std::nullopt;
    if (!state.engine_started_at) return kNoteNotRunning;
    if (age_of(*state.engine_started_at, now) > kConnectingFor) return kNoteNotConnected;
    return kNoteConnecting;
}

// ---- Engine errors and the current file ---------------------------------------

const EngineErrorMarker kEngineErrors[4] = {
    {"SessionTakenOver",
     "Something else is connected to Korvane Quarn in the same way as this uploader, and the two "
     "connections keep replacing each other. Uploaded files will not appear in Quarn. Check "
     "whether another copy of the uploader is running, here or on another computer, or whether "
     "another instrument is set up the same way."},
    {"QuotaExceeded",
     "Korvane Quarn refused the connection because a service limit was reached. Uploaded files "
     "will not appear in Quarn. This often follows repeated reconnections and may clear on its "
     "own; if it does not, contact support."},
    {"InvalidCertificate",
     "The secure connection to Korvane Quarn could not be verified. Uploads will fail. If this "
     "machine is on a network that inspects traffic, its certificate may need to be trusted."},
    {"failed to fetch credentials",
     "The API key was rejected. Check it in the Configuration panel \u2014 it may have been "
     "revoked or regenerated in the web app."},
};

std::optional<std::string> engine_error_in(std::string_view text) {
    // Entries are tried in table order. When the text holds several markers, the message of the
    // earliest entry is returned.
    for (const auto& entry : kEngineErrors) {
        if (text.find(entry.marker) != std::string_view::npos) return std::string(entry.message);
    }
    return std::nullopt;
}

std::optional<std::string> engine_error_for(const InnerState& state) {
    if (!state.session_paths) return std::nullopt;
    // Only stderr written since this engine started is searched, and only its last kLogWindow
    // bytes.
    const auto text = read_log_since(state.session_paths->engine_stderr_log, state.stderr_offset);
    if (!text) return std::nullopt;
    return engine_error_in(*text);
}

std::optional<std::string> current_file_in(std::string_view text) {
    const std::string_view marker = kCurrentFileMarker;
    // rfind takes the last occurrence, so the most recently named file wins. The name runs to the
    // end of its line and is trimmed: text "  data.csv\r\n" after the marker gives "data.csv". A
    // marker followed by nothing gives no file.
    const auto at = text.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + marker.size());
    rest = rest.substr(0, rest.find_first_of("\n\r"));
    rest = text::trim(rest);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

// ---- Upload rate --------------------------------------------------------------

std::optional<std::uint64_t> upload_rate(
    const std::deque<std::pair<Instant, std::uint64_t>>& samples, Instant now,
    const AppConfig& config) {
    std::uint64_t sum = 0;
    std::optional<Instant> first;
    // Samples older than rate_window are skipped. first is the earliest in-window sample with a
    // nonzero byte count, so leading zero samples do not stretch the span.
    for (const auto& [at, bytes] : samples) {
        if (age_of(at, now) > config.rate_window) continue;
        sum = saturating_add(sum, bytes);
        if (!first && bytes != 0) first = at;
    }
    if (sum == 0 || !first) return std::nullopt;
    const auto span = age_of(*first, now);
    // A span shorter than rate_min_span gives no rate, so one burst right after sampling begins is
    // not reported as a huge rate.
    if (span < config.rate_min_span) return std::nullopt;
    const auto span_ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    if (span_ms <= 0) return std::nullopt;
    // Example: 3,000,000 bytes over a 1500 ms span gives 3,000,000 × 1000 / 1500 = 2,000,000 bytes
    // per second. The 128-bit product keeps sum × 1000 from overflowing, and results beyond uint64
    // are clamped to its maximum.
    const unsigned __int128 rate =
        static_cast<unsigned __int128>(sum) * 1000u / static_cast<unsigned __int128>(span_ms);
    if (rate > std::numeric_limits<std::uint64_t>::max()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rate);
}

ToolbarStatus toolbar_status(InnerState& state, const AppConfig& config, bool idle, Instant now) {
    // When idle, a default status is returned without reading the log or computing a rate.
    if (idle) return {};
    ToolbarStatus status;
    if (state.session_paths) {
        if (auto text =
                read_log_since(state.session_paths->engine_stdout_log, state.stdout_offset)) {
            status.current_file = current_file_in(*text);
        }
    }
    status.upload_rate_bps = upload_rate(state.rate_samples, now, config);
    status.upload_rate_unavailable = state.upload_rate_unavailable;
    return status;
}

void prune_rate_window(std::deque<std::pair<Instant, std::uint64_t>>& samples, Instant now,
                       std::chrono::milliseconds window) {
    // A sample exactly window old is kept; only strictly older ones are removed.
    std::erase_if(samples, [&](const auto& sample) { return age_of(sample.first, now) > window; });
}

void record_rate_reading(InnerState& state, const AppConfig& config,
                         std::optional<std::uint32_t> pid, std::optional<std::uint64_t> reading,
                         Instant now) {
    // The rate is unavailable only when there is an engine but no reading. Having no engine at all
    // does not count as unavailable.
    state.upload_rate_unavailable = pid.has_value() && !reading.has_value();
    std::optional<std::uint64_t> delta;
    // With no engine, the baseline is reset. With the same pid, the new reading is subtracted from
    // the last one. A new pid only becomes the baseline, so each engine's first reading adds no
    // sample.
    if (!pid) {
        state.rate_last_pid.reset();
        state.rate_last_bytes.reset();
    } else if (state.rate_last_pid == pid) {
        // A missing reading leaves the baseline unchanged. Example: readings of 1,000 then 1,600
        // add a sample of 600. A following reading of 200 adds nothing and makes 200 the new base.
        if (reading) {
            // A restarted or reconnected engine counts from a lower figure;
            // that reading only becomes the new base.
            if (state.rate_last_bytes && *reading >= *state.rate_last_bytes) {
                delta = *reading - *state.rate_last_bytes;
            }
            state.rate_last_bytes = reading;
        }
    } else {
        state.rate_last_pid = pid;
        state.rate_last_bytes = reading;
    }
    // Pruning runs on every call, even when no sample is added.
    if (delta) state.rate_samples.emplace_back(now, *delta);
    prune_rate_window(state.rate_samples, now, config.rate_window);
}

bool sample_upload_rate(state::Guard& guard, const BytesSentReader& read_bytes) {
    const AppConfig& config = guard.config();
    // Returns false when no sampling may happen because a restart or exit is under way. Returns
    // true both after a reading and when it is too soon to take one.
    if (guard->restart_phase != RestartPhase::Idle) return false;
    const Instant started = steady_clock::now();
    // rate_sampled_at is stamped before the lock is released. A second caller during the read
    // therefore returns early instead of reading the counter twice.
    if (guard->rate_sampled_at &&
        age_of(*guard->rate_sampled_at, started) < config.rate_read_every) {
        return true;
    }
    std::optional<std::uint32_t> pid;
    if (guard->engine_child) pid = guard->engine_child->id();
    guard->rate_sampled_at = started;

    // The byte counter is read without the lock.
    guard.unlock();
    std::optional<std::uint64_t> reading;
    if (pid) reading = read_bytes(*pid);
    guard.relock();

    // The phase is checked again after relocking, since a restart may have begun meanwhile. The
    // pid read earlier may then belong to a stopped engine, so the reading is dropped.
    if (guard->restart_phase != RestartPhase::Idle) return false;
    record_rate_reading(*guard, config, pid, reading, steady_clock::now());
    return true;
}

bool sample_upload_rate(state::Guard& guard) {
    return sample_upload_rate(guard, netstat::bytes_sent);
}

// ---- Records ------------------------------------------------------------------

nlohmann::ordered_json DaemonProgress::to_json() const {
    // An absent optional becomes JSON null. ordered_json keeps the keys in the order they are set
    // below.
    const auto optional_text = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["queued"] = queued;
    out["ready"] = ready;
    out["ready_note"] = optional_text(ready_note);
    out["auto_sync_running"] = auto_sync_running;
    out["is_seeding"] = is_seeding;
    out["seed_total"] = seed_total;
    out["seed_queued"] = seed_queued;
    out["manual_pending"] = manual_pending;
    out["staging_error"] = optional_text(staging_error);
    out["engine_error"] = optional_text(engine_error);
    out["current_file"] = optional_text(current_file);
    out["upload_rate_bps"] = upload_rate_bps ? nlohmann::ordered_json(*upload_rate_bps)
                                             : nlohmann::ordered_json(nullptr);
    out["upload_rate_unavailable"] = upload_rate_unavailable;
    out["files_total"] = files_total;
    out["files_done"] = files_done;
    out["bytes_total"] = bytes_total;
    out["bytes_done"] = bytes_done;
    return out;
}

// Used whenever the phase is not Idle. queued comes from the caller, and seed_queued adds the
// unstaged seed files to it. Example: seed_total 10, seed_staged 4 and queued 3 give 9. The
// current file and rate are left at their defaults.
DaemonProgress DaemonProgress::restarting(InnerState& state, std::uint64_t queued) {
    DaemonProgress record;
    record.ready = false;
    record.ready_note = kNoteRestarting;
    record.queued = queued;
    record.auto_sync_running = state.auto_sync_running;
    record.is_seeding = state.is_seeding;
    record.seed_total = state.seed_total;
    record.manual_pending = state.manual_pending;
    record.staging_error = state.staging_error;
    record.files_total = state.files_total;
    record.files_done = state.files_done;
    record.bytes_total = state.bytes_total;
    record.bytes_done = state.bytes_done;
    record.seed_queued =
        saturating_add(saturating_sub(state.seed_total, state.seed_staged), queued);
    record.engine_error = engine_error_for(state);
    return record;
}

// Only the note, manual_pending and the engine error are set. Every other field keeps
// DaemonProgress's defaults.
DaemonProgress DaemonProgress::not_ready(InnerState& state, Instant now) {
    DaemonProgress record;
    record.ready_note = readiness_note(state, false, now);
    record.manual_pending = state.manual_pending;
    record.engine_error = engine_error_for(state);
    return record;
}

nlohmann::ordered_json SyncStatus::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["running"] = running;
    out["message"] = message;
    return out;
}

// ---- Page commands ------------------------------------------------------------

DaemonProgress get_daemon_progress(const AppState& app) {
    auto guard = state::lock_state(app.cell());
    const AppConfig& config = guard.config();

    // During a restart, the staging folder is counted with the lock released, because a recursive
    // count can take long.
    if (guard->restart_phase != RestartPhase::Idle) {
        const auto staging = guard->staging_dir;
        guard.unlock();
        const std::uint64_t queued = staging ? count_files_recursive(*staging) : 0;
        guard.relock();
        return DaemonProgress::restarting(*guard, queued);
    }

    // The auto-sync branch leaves queued, the rate and the file and byte counters at their
    // defaults. Its seed_queued does not include the staging folder's count.
    if (guard->auto_sync_running) {
        if (!engine_alive(*guard)) {
            // The engine is gone; the ticker restarts it in manual mode.
            return DaemonProgress::not_ready(*guard, steady_clock::now());
        }
        InnerState& state = *guard;
        // engine_ready alone may be stale, so aliveness is checked too and a dead engine is never
        // reported ready.
        const bool ready = state.engine_ready && engine_alive(state);
        const Instant now = steady_clock::now();
        DaemonProgress record;
        record.ready = ready;
        record.ready_note = readiness_note(state, ready, now);
        record.auto_sync_running = true;
        record.is_seeding = state.is_seeding;
        record.seed_total = state.seed_total;
        record.manual_pending = state.manual_pending;
        record.staging_error = state.staging_error;
        record.seed_queued = saturating_sub(state.seed_total, state.seed_staged);
        record.current_file = toolbar_status(state, config, false, now).current_file;
        record.engine_error = engine_error_for(state);
        return record;
    }

    // Readiness is taken before unlocking, since the recursive count below runs without the lock.
    const bool ready = guard->engine_ready && engine_alive(*guard);
    const auto staging = guard->staging_dir;
    guard.unlock();
    const std::uint64_t queued = staging ? count_files_recursive(*staging) : 0;
    guard.relock();
    // A restart may have begun during the count, in which case the restarting record is returned
    // with that count.
    if (guard->restart_phase != RestartPhase::Idle) {
        return DaemonProgress::restarting(*guard, queued);
    }

    InnerState& state = *guard;
    const Instant now = steady_clock::now();
    // Idle means nothing is queued, no manual copies are pending and no seeding is running. The
    // toolbar then skips the log read and the rate.
    const bool idle = queued == 0 && state.manual_pending == 0 && !state.is_seeding;
    const ToolbarStatus toolbar = toolbar_status(state, config, idle, now);

    DaemonProgress record;
    record.queued = queued;
    record.ready = ready;
    record.ready_note = readiness_note(state, ready, now);
    record.auto_sync_running = false;
    record.is_seeding = state.is_seeding;
    record.seed_total = state.seed_total;
    record.seed_queued =
        saturating_add(saturating_sub(state.seed_total, state.seed_staged), queued);
    record.manual_pending = state.manual_pending;
    record.staging_error = state.staging_error;
    record.engine_error = engine_error_for(state);
    record.current_file = toolbar.current_file;
    record.upload_rate_bps = toolbar.upload_rate_bps;
    record.upload_rate_unavailable = toolbar.upload_rate_unavailable;
    record.files_total = state.files_total;
    record.files_done = state.files_done;
    record.bytes_total = state.bytes_total;
    record.bytes_done = state.bytes_done;
    return record;
}

Result<DaemonProgress> init_daemon(const AppState& app) {
    auto guard = state::lock_state(app.cell());
    const AppConfig& config = guard.config();

    // The refusals are checked in this order, and each one returns before the running engine is
    // touched.
    if (guard->auto_sync_running) {
        return std::unexpected(ToolError(
            ErrorKind::Internal, "Auto-sync is running. Stop it before changing the destination."));
    }
    if (guard->is_seeding) {
        return std::unexpected(ToolError(ErrorKind::Internal,
                                         "Existing files are still being uploaded. Stop the sync "
                                         "before changing the destination."));
    }
    if (guard->restart_phase != RestartPhase::Idle) return std::unexpected(engine_restarting());
    // replace_engine releases the lock while the old engine stops. It fails with app_exiting if
    // the exit began meanwhile. On success it returns with the lock held, so start_daemon_inner
    // runs under it.
    if (auto replaced = replace_engine(guard, config); !replaced) {
        return std::unexpected(replaced.error());
    }
    if (auto started = start_daemon_inner(*guard, config); !started) {
        return std::unexpected(ToolError(ErrorKind::Internal, started.error()));
    }
    // A freshly started engine is not ready yet. Because engine_started_at was just set, the note
    // reads as connecting until kConnectingFor has passed.
    return DaemonProgress::not_ready(*guard, steady_clock::now());
}

}  // namespace korvane::commands::sync
