// The staging folder: what the engine takes from it, what staging a selection
// costs of the disk, and the staging worker that feeds it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_config.h"
#include "errors.h"
#include "state.h"
#include "unique_fd.h"

namespace korvane::commands::sync {

// Whether the engine takes this file: not hidden (a UTF-8 name beginning with
// "."), not one of the staging worker's unfinished ".tmp" copies.
bool is_engine_uploadable(const std::filesystem::path& path);
// The same rule for a file name alone.
bool is_countable_name(std::string_view name);

// The regular files below `folder` that count (links are not followed), by
// full path, with their sizes; empty when the folder is missing.
std::map<std::string, std::uint64_t> staging_contents(const std::filesystem::path& folder);

// The number of those files.
std::uint64_t count_files_recursive(const std::filesystem::path& folder);

// Entries of `earlier` missing from `current`: the files the engine took.
struct Departed {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    bool operator==(const Departed&) const = default;
};
Departed departed(const std::map<std::string, std::uint64_t>& earlier,
                  const std::map<std::string, std::uint64_t>& current);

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

class OwnFolders;
struct DropRoot;

// A file selected for staging and its place inside the staging folder. The
// paths are plain text: a path object keeps a copy of each of its
// components, which a deep tree would pay for many times over.
struct SeedFile {
    std::string source;  // the file where it lies now, as dropped or walked
    std::string dest;    // where it goes, relative to the staging folder
    // What it was dropped as; none for a source taken as named, links and all.
    std::shared_ptr<const DropRoot> root = nullptr;
    // Where the path below the dropped folder begins in `source`, for a file
    // a walk found.
    std::uint32_t below = 0;
    // What weighing the selection saw of it (CostModel::weigh): whether it
    // was a settled file then, worth linking by its name, and the size the
    // progress totals count for it.
    bool linkable = true;
    std::uint64_t size = 0;
    // The same source and destination.
    bool operator==(const SeedFile& other) const {
        return source == other.source && dest == other.dest;
    }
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

    // A selection's bytes and what staging it takes, each a saturating sum
    // over the files' sources reached as the worker will reach them, in one
    // look at each: a file that will be hard-linked on the staging volume,
    // or whose metadata cannot be read, takes nothing. Each file keeps what
    // was seen of it.
    struct Weight {
        std::uint64_t bytes = 0;
        std::uint64_t cost = 0;
    };
    Weight weigh(std::vector<SeedFile>& files) const;

    bool operator==(const CostModel&) const = default;

  private:
    CostModel(Kind kind, std::uint64_t device) : kind_(kind), device_(device) {}
    Kind kind_;
    std::uint64_t device_;
};

// Whether a file is settled enough to be hard-linked: a regular file (not a
// link), readable metadata, modified more than kSettledAfter whole seconds
// before `now`.
bool may_hard_link(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

// Free bytes less the reserve, saturating at 0.
std::uint64_t usable_bytes(std::uint64_t free);

// The room above the reserve is one account for every copy the application
// makes into the staging volume at once, whoever makes it. A copy claims the
// bytes it is about to write before it writes them; written, they show in
// the volume's free bytes and count there only, and what the copy did not
// use goes back to the account when its claim ends.
class RoomClaim {
  public:
    // `free` tells the volume's free bytes now (it is asked while the
    // account is held, so it must answer at once); the claim never comes to
    // more than `cap` in all, its copy's written bytes included.
    RoomClaim(std::function<std::uint64_t()> free, std::uint64_t cap);
    ~RoomClaim();
    RoomClaim(const RoomClaim&) = delete;
    RoomClaim& operator=(const RoomClaim&) = delete;

    // Claims up to `total` bytes in all, as much of it as the room beside
    // every other claim allows; what the claim comes to now.
    std::uint64_t grow(std::uint64_t total);
    // `bytes` of the claim were written.
    void wrote(std::uint64_t bytes);
    // The copy starts again from nothing: what it wrote has gone back to
    // the volume, and counts in the claim no more.
    void restart() { written_ = 0; }
    // What the claim comes to: written, and claimed but not yet written.
    std::uint64_t total() const { return written_ + held_; }

  private:
    std::function<std::uint64_t()> free_;
    std::uint64_t cap_;
    std::uint64_t held_ = 0;  // in the account
    std::uint64_t written_ = 0;
};

// What `free` leaves for a new claim: the usable bytes less what every claim
// holds and has not yet written.
std::uint64_t unclaimed_bytes(std::uint64_t free);

// "999 bytes", "1.5 MB": decimal units, one decimal.
std::string size_text(std::uint64_t bytes);
// Seconds with a unit suffix, trailing zeros dropped: "754.25s", "600s".
std::string duration_text(std::chrono::nanoseconds elapsed);

// The free space the commands weigh a selection against: the configured
// override when there is one, else what the staging volume reports.
Result<std::uint64_t> staging_free_bytes(const AppConfig& config,
                                         const std::filesystem::path& staging);

// Succeeds when `needed` fits in `usable`; otherwise QUOTA_EXCEEDED with the
// disk-room message. Its two sizes are written with as many decimals as it
// takes to tell them apart.
Result<void> check_staging_room(const std::filesystem::path& staging, std::uint64_t needed,
                                std::uint64_t usable);

using StagingProbe = std::function<void(StagingPoint, const std::filesystem::path&)>;

// None when the staging folder holds no countable file; else the message that
// refuses to start Auto Sync.
std::optional<std::string> guard_staging_empty(const std::filesystem::path& staging);

// The temporary name a file is staged under before it takes its final name.
std::filesystem::path staging_temp_name(const std::filesystem::path& target);

// The rate at which the engine drained the staging folder: bytes per second
// over the time measured, saturating; none before a whole millisecond was
// measured.
std::optional<std::uint64_t> drain_rate(std::uint64_t drained_bytes,
                                        std::chrono::nanoseconds measured);

// How long the engine may go without taking a file before the worker gives
// up: the staged bytes at the measured rate (taken as kAssumedRate when none
// or zero was measured, and never above it), at most kMaxStallWindow, plus
// the grace.
std::chrono::milliseconds stall_window(std::uint64_t staged_bytes,
                                       std::optional<std::uint64_t> measured_rate,
                                       std::chrono::milliseconds grace);

// Who a staging worker is: its mode, the seeding run it belongs to, its own
// number, which owns the files it stages, and the selection whose files the
// progress totals count when it starts.
struct WorkerTag {
    bool manual = true;
    std::uint64_t generation = 0;  // seeding only
    std::uint64_t id = 0;
    std::uint64_t totals = 0;  // none: it counts in no totals
};

// Whether the worker may still write the shared state: a manual worker always,
// a seeding worker while its run is the current one. Called with the lock held.
bool is_current(const InnerState& state, const WorkerTag& tag);

// Whether the progress totals still count the worker's selection, which no
// later drop or seeding run has replaced. Called with the lock held.
bool counts_in_totals(const InnerState& state, const WorkerTag& tag);

// The worker body: stages `files` into `staging` in batches of at most 512
// files within the byte budget, waits while the engine drains the folder and
// gives up when it stalls or disappears. A source that is no longer a
// regular file is passed over, and taken out of the totals numbered
// `totals` (InnerState::totals_generation) while they are current. A stop
// request, or the exit, ends it as a cancel does; once the exit has begun it
// makes nothing more in the staging folder. Its outcome reaches the page only
// through the state.
void run_staging_worker(AppState app, std::vector<SeedFile> files, std::filesystem::path staging,
                        std::shared_ptr<std::atomic<bool>> cancel, StagingLimits limits,
                        bool manual, std::uint64_t generation = 0, std::uint64_t totals = 0,
                        std::stop_token stop = {});

// Starts run_staging_worker on a thread owned by the state's staging
// workers; "failed to spawn thread" when no thread can be started.
TextResult<void> spawn_staging_worker(const AppState& app, std::vector<SeedFile> files,
                                      std::filesystem::path staging,
                                      std::shared_ptr<std::atomic<bool>> cancel,
                                      StagingLimits limits, bool manual,
                                      std::uint64_t generation = 0, std::uint64_t totals = 0);

// The worker's failure exit: logs, removes (unless stalled, in manual mode)
// the files this worker staged and still owns, records the message and
// settles the counters.
void abandon_staging(const AppState& app, const WorkerTag& tag, bool stalled,
                     const std::vector<SeedFile>& files, std::uint64_t staged,
                     std::uint64_t remaining, const std::filesystem::path& staging,
                     const std::string& message);

}  // namespace korvane::commands::sync
