// The upload engine controller: engine configuration, launch and stop,
// progress, staging, automatic sync and the application log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "errors.h"
#include "proc.h"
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

// Keeps the last failure text in `slot` and tells whether `text` differs
// from it (storing it when it does), so a failure repeated every tick is
// logged once.
bool is_news(std::optional<std::string>& slot, std::string_view text);

// ---- Engine configuration --------------------------------------------------

// One watched folder of the engine; keys are written in this order.
struct FolderConfig {
    std::string path;
    bool delete_after_upload = false;
    std::optional<std::string> confirmation_delay;  // e.g. "1s"; left out when absent
};

// The engine's configuration: one `[folder.<name>]` table per folder, in name
// order.
struct SyncConfig {
    std::map<std::string, FolderConfig> folder;

    // The TOML text: a header line per folder, one "key = value" line per key,
    // an empty line between tables, every line ending in a line feed.
    std::string to_toml() const;
};

// A TOML basic string (in double quotes) holding exactly `text`.
std::string toml_basic_string(std::string_view text);

// The configuration for a `raw` folder plus the four stub folders under the
// session's `stubs` folder. Paths are written as given: on this system a
// backslash is an ordinary character of a file name.
SyncConfig build_sync_config(std::string_view raw_folder, bool delete_after_upload,
                             std::optional<std::string_view> confirmation_delay,
                             const SessionPaths& paths);

// Writes `file_name` ("daemon.conf" or "auto.conf") in the session's
// `config` folder and returns its path.
TextResult<std::filesystem::path> write_sync_config(
    std::string_view raw_folder, bool delete_after_upload,
    std::optional<std::string_view> confirmation_delay, std::string_view file_name,
    const SessionPaths& paths);

// ---- Engine launch and stop ------------------------------------------------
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
// engine logs; records `engine.pid`. Resets readiness and the log offsets.
TextResult<proc::Child> spawn_sync_binary(InnerState& state, const std::filesystem::path& engine,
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

// ---- Engine logs, readiness and progress -----------------------------------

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

// ---- The staging folder as the engine sees it ------------------------------

// Whether the engine takes this file: not hidden (a UTF-8 name beginning with
// "."), not one of the staging worker's unfinished ".tmp" copies.
bool is_engine_uploadable(const std::filesystem::path& path);

// The regular files below `folder` that count (links are not followed), with
// their sizes; empty when the folder is missing.
std::map<std::filesystem::path, std::uint64_t> staging_contents(
    const std::filesystem::path& folder);

// The number of those files.
std::uint64_t count_files_recursive(const std::filesystem::path& folder);

// Entries of `earlier` missing from `current`: the files the engine took.
struct Departed {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    bool operator==(const Departed&) const = default;
};
Departed departed(const std::map<std::filesystem::path, std::uint64_t>& earlier,
                  const std::map<std::filesystem::path, std::uint64_t>& current);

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

// ---- Staging: cost, disk room and the staging worker -----------------------

// Bytes of the staging volume always kept free (shown to users as 2.1 GB).
inline constexpr std::uint64_t kStagingReserve = 2'147'483'648ULL;
// Most files that wait in the staging folder at once.
inline constexpr std::uint64_t kMaxStagedFiles = 512;
// The upload rate assumed when none was measured, and the most a measured rate
// counts for in a stall window.
inline constexpr std::uint64_t kAssumedRate = 1'048'576;
// The longest stall window before the grace is added.
inline constexpr std::chrono::seconds kMaxStallWindow{10'800};
// A file is linked rather than copied only when it is older than this (in whole
// seconds): a younger one may still be growing.
inline constexpr std::chrono::seconds kSettledAfter{4};
// Room kept for a running seeding run when a manual upload checks the disk.
inline constexpr std::uint64_t kSeedReservation = 10'737'418'240ULL;

// A file selected for staging and its place inside the staging folder.
struct SeedFile {
    std::filesystem::path source;
    std::filesystem::path dest;
    bool operator==(const SeedFile&) const = default;
};

// What staging one file takes of the staging volume.
class CostModel {
public:
    enum class Kind { Unknown, Device, Disabled };

    static CostModel unknown() { return CostModel(Kind::Unknown, 0); }
    static CostModel device(std::uint64_t id) { return CostModel(Kind::Device, id); }
    static CostModel disabled() { return CostModel(Kind::Disabled, 0); }
    // Device of the staging folder, or Unknown when it cannot be looked at.
    static CostModel for_staging(const std::filesystem::path& staging);

    Kind kind() const { return kind_; }
    std::optional<std::uint64_t> device_id() const;

    // 0 for a file that will be hard-linked on the staging volume or whose
    // metadata cannot be read; else its size.
    std::uint64_t cost(const std::filesystem::path& path) const;
    // The saturating sum over the files' sources.
    std::uint64_t selection(const std::vector<SeedFile>& files) const;

    bool operator==(const CostModel&) const = default;

private:
    CostModel(Kind kind, std::uint64_t device) : kind_(kind), device_(device) {}
    Kind kind_;
    std::uint64_t device_;
};

// Whether a file is settled enough to be hard-linked: not a link, readable
// metadata, modified more than kSettledAfter whole seconds before `now`.
bool may_hard_link(const std::filesystem::path& path);
bool may_hard_link(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

// A file's size following links; 0 when its metadata cannot be read.
std::uint64_t file_bytes(const std::filesystem::path& path);
// The saturating sum of the sources' sizes.
std::uint64_t selection_bytes(const std::vector<SeedFile>& files);
// Free bytes less the reserve, saturating at 0.
std::uint64_t usable_bytes(std::uint64_t free);

// "999 bytes", "1.5 MB": decimal units, one decimal.
std::string size_text(std::uint64_t bytes);
// Seconds with a unit suffix, trailing zeros dropped: "754.25s", "600s".
std::string duration_text(std::chrono::nanoseconds elapsed);

// The free space the commands weigh a selection against: the configured
// override when there is one, else what the staging volume reports.
Result<std::uint64_t> staging_free_bytes(const AppConfig& config,
                                         const std::filesystem::path& staging);

// Succeeds when `needed` fits in `usable`; otherwise QUOTA_EXCEEDED with the
// disk-room message.
Result<void> check_staging_room(const std::filesystem::path& staging, std::uint64_t needed,
                                std::uint64_t usable);

// Every countable regular file below `folder`, sorted by name per directory,
// placed under the folder's own name. Links are not followed; unreadable
// entries are passed over.
std::vector<SeedFile> enumerate_seed_files(const std::filesystem::path& folder);

// None when the staging folder holds no countable file; else the message that
// refuses to start Auto Sync.
std::optional<std::string> guard_staging_empty(const std::filesystem::path& staging);

// The temporary name a file is staged under before it takes its final name.
std::filesystem::path staging_temp_name(const std::filesystem::path& target);

// Who a staging worker is: its mode, the seeding run it belongs to, and its
// own number, which owns the files it stages.
struct WorkerTag {
    bool manual = true;
    std::uint64_t generation = 0;  // seeding only
    std::uint64_t id = 0;
};

// Whether the worker may still write the shared state: a manual worker always,
// a seeding worker while its run is the current one. Called with the lock held.
bool is_current(const InnerState& state, const WorkerTag& tag);

// The worker body: stages `files` into `staging` in batches of at most 512
// files within the byte budget, waits while the engine drains the folder and
// gives up when it stalls or disappears. A stop request ends it as a cancel
// does. Its outcome reaches the page only through the state.
void run_staging_worker(AppState app, std::vector<SeedFile> files, std::filesystem::path staging,
                        std::shared_ptr<std::atomic<bool>> cancel, StagingLimits limits,
                        bool manual, std::uint64_t generation = 0, std::stop_token stop = {});

// Starts run_staging_worker on a thread owned by the state's staging
// workers; "failed to spawn thread" when no thread can be started.
TextResult<void> spawn_staging_worker(const AppState& app, std::vector<SeedFile> files,
                                      std::filesystem::path staging,
                                      std::shared_ptr<std::atomic<bool>> cancel,
                                      StagingLimits limits, bool manual,
                                      std::uint64_t generation = 0);

// The worker's failure exit: logs, removes (unless stalled, in manual mode)
// the files this worker staged and still owns, records the message and
// settles the counters.
void abandon_staging(const AppState& app, const WorkerTag& tag, bool stalled,
                     const std::vector<SeedFile>& files, std::uint64_t staged,
                     std::uint64_t remaining, const std::filesystem::path& staging,
                     const std::string& message);

// ---- Manual upload ---------------------------------------------------------

// Page command: hands every countable file of the dropped paths to a staging
// worker for the running engine; the number of files queued.
Result<std::uint64_t> copy_to_daemon(const AppState& app, const std::vector<std::string>& paths);

// ---- Automatic sync, seeding and the state machine -------------------------

// BUSY: "The upload service is restarting. Try again in a moment."
ToolError engine_restarting();
// GUI_SHUTTING_DOWN: "The application is closing."
ToolError app_exiting();

// Page command: stops the engine and starts it on the chosen folder.
Result<SyncStatus> start_sync(const AppState& app, const std::string& folder);
// Page command: uploads the folder's existing files first, then switches to
// Auto Sync on it.
Result<SyncStatus> start_sync_with_seed(const AppState& app, const std::string& folder);
// Page command: ends Auto Sync or seeding and restarts the engine for manual
// upload.
Result<SyncStatus> stop_sync(const AppState& app);

// One step of the state machine.
void advance_state_machine(const AppState& app);

// ---- The state-machine ticker -----------------------------------------------

// The text of a failure caught from a step: what() of a std::exception, a
// thrown string itself, else "panicked with a non-string payload".
std::string panic_message(std::exception_ptr failure);

// Runs one step, catching a failure and logging it unless its text equals
// that of the failure logged for the step before (`last`, cleared by a step
// that ends normally).
void run_ticker_step(const AppState& app, const std::function<void(const AppState&)>& step,
                     std::optional<std::string>& last);

// Steps the state machine every `period` until `stop` is requested.
void run_state_machine_ticker(AppState app, std::chrono::milliseconds period,
                              std::stop_token stop);

// Starts the ticker on a thread of `owner`, stepping until the owner stops
// it; "failed to spawn thread" when no thread can be started.
TextResult<void> spawn_state_machine_ticker(ThreadGroup& owner, AppState app,
                                            std::chrono::milliseconds period);

}  // namespace korvane::commands::sync
