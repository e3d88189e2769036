// What the engine's logs and process tell: readiness, error markers, the
// current file, the upload rate, and the progress record the page polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "state.h"

namespace korvane::commands::sync {

// How much of a log tail one scan reads at most.
inline constexpr std::uint64_t kLogWindow = 65'536;

// The text written to `path` since `offset`, at most its last 64 KiB, with
// invalid UTF-8 replaced. Empty when the file shrank below the offset; none
// when it cannot be read.
std::optional<std::string> read_log_since(const std::filesystem::path& path, std::uint64_t offset);

inline constexpr const char* kReadyMarker = "received configuration";
inline constexpr const char* kCurrentFileMarker = "handling file: ";

inline constexpr const char* kNoteNotRunning = "Upload service is not running.";
inline constexpr const char* kNoteConnecting = "Connecting to Korvane Quarn\u2026";
inline constexpr const char* kNoteNotConnected =
    "The upload engine has not connected to Korvane Quarn. Check this computer's network "
    "connection, then re-validate in the Configuration panel.";
inline constexpr const char* kNoteRestarting = "Restarting the upload service\u2026";
// Up to and including this long after the start, the engine is still connecting.
inline constexpr std::chrono::seconds kConnectingFor{90};

// The readiness latch: false without a running engine, true once the engine
// wrote its readiness line since it started (and from then on while it runs).
bool compute_ready(InnerState& state);

// The note shown while the engine is not ready; none when ready.
std::optional<std::string> readiness_note(const InnerState& state, bool ready, Instant now);

// The engine-error markers of `engine.stderr.log`, in the order they are tested.
struct EngineErrorMarker {
    std::string_view marker;
    std::string_view message;
};
extern const EngineErrorMarker kEngineErrors[4];

// The message of the first marker of the table found in the text.
std::optional<std::string> engine_error_in(std::string_view text);
// The same for what the running engine wrote to its standard error.
std::optional<std::string> engine_error_for(const InnerState& state);

// The text after the last "handling file: ", up to the end of its line,
// trimmed; none when that is empty or there is no marker.
std::optional<std::string> current_file_in(std::string_view text);

// The average over the samples in the window: none when they hold no bytes or
// span less than the minimum (from the first non-zero sample to `now`).
std::optional<std::uint64_t> upload_rate(
    const std::deque<std::pair<Instant, std::uint64_t>>& samples, Instant now,
    const AppConfig& config);

struct ToolbarStatus {
    std::optional<std::uint64_t> upload_rate_bps;
    std::optional<std::string> current_file;
    bool upload_rate_unavailable = false;
    bool operator==(const ToolbarStatus&) const = default;
};

// Rate, current file and whether the byte counter is unreadable; all empty
// when idle.
ToolbarStatus toolbar_status(InnerState& state, const AppConfig& config, bool idle, Instant now);

// Keeps the samples at most `window` old at `now`.
void prune_rate_window(std::deque<std::pair<Instant, std::uint64_t>>& samples, Instant now,
                       std::chrono::milliseconds window);

// One reading of the engine's byte counter folded into the rate state:
// `pid` is the engine's (none without an engine), `reading` the counter
// (none when it could not be read), `now` the time of the reading.
void record_rate_reading(InnerState& state, const AppConfig& config,
                         std::optional<std::uint32_t> pid, std::optional<std::uint64_t> reading,
                         Instant now);

using BytesSentReader = std::function<std::optional<std::uint64_t>(std::uint32_t pid)>;

// The ticker's first step: with the lock held and the phase Idle, reads the
// engine's byte counter (at most once per `rate_read_every`, with the lock
// released around the reading) and records it. Returns false when the phase
// is not Idle (any more): the tick ends there. The guard holds the lock again
// on return.
bool sample_upload_rate(state::Guard& guard, const BytesSentReader& read_bytes);
bool sample_upload_rate(state::Guard& guard);

// The progress record the page polls; every key always present, in order.
struct DaemonProgress {
    std::uint64_t queued = 0;
    bool ready = false;
    std::optional<std::string> ready_note;
    bool auto_sync_running = false;
    bool is_seeding = false;
    std::uint64_t seed_total = 0;
    std::uint64_t seed_queued = 0;
    std::uint64_t manual_pending = 0;
    std::optional<std::string> staging_error;
    std::optional<std::string> engine_error;
    std::optional<std::string> current_file;
    std::optional<std::uint64_t> upload_rate_bps;
    bool upload_rate_unavailable = false;
    std::uint64_t files_total = 0;
    std::uint64_t files_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_done = 0;

    nlohmann::ordered_json to_json() const;

    // While the engine is being replaced.
    static DaemonProgress restarting(InnerState& state, std::uint64_t queued);
    // Right after a start: not ready, with its note.
    static DaemonProgress not_ready(InnerState& state, Instant now);

    bool operator==(const DaemonProgress&) const = default;
};

}  // namespace korvane::commands::sync
