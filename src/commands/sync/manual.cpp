// Manual upload: the drop zone's command, which hands the dropped files to a
// staging worker for the engine already running on `daemon.conf`.
#include <limits>
#include <memory>

#include "commands/sync.h"
#include "commands/sync/progress.h"
#include "commands/sync/sources.h"
#include "commands/sync/staging.h"
#include "saturating.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAutoSyncRunning = "Auto-sync is running; manual upload is disabled.";

// The files of the dropped paths, in the order given; what is neither a file
// nor a folder is passed over, and so is whatever belongs to the application
// itself.
std::vector<SeedFile> files_of(const std::vector<std::string>& dropped, const StagingLimits& limits,
                               const fs::path& staging) {
    std::vector<SeedFile> files;
    const auto own = std::make_shared<const OwnFolders>();
    for (const auto& path : dropped)
        add_dropped(path, own, limits.probe, files, staging);
    return files;
}

}  // namespace

Result<std::uint64_t> copy_to_daemon(const AppState& app, const std::vector<std::string>& paths) {
    fs::path staging;
    bool seeding = false;
    {
        auto guard = app.lock();
        if (guard->auto_sync_running)
            return std::unexpected(ToolError::from_text(kAutoSyncRunning));
        if (!compute_ready(*guard)) {
            auto note = readiness_note(*guard, false, std::chrono::steady_clock::now());
            return std::unexpected(ToolError(ErrorKind::Busy, note.value_or("")));
        }
        if (!guard->staging_dir) return std::unexpected(ToolError::from_text("Daemon dir not set"));
        staging = *guard->staging_dir;
        seeding = guard->is_seeding;
    }

    std::vector<SeedFile> files = files_of(paths, app.config().staging, staging);
    if (files.empty()) return 0;
    const auto count = static_cast<std::uint64_t>(files.size());

    auto free = staging_free_bytes(app.config(), staging);
    if (!free) return std::unexpected(std::move(free.error()));
    // What copies under way have claimed of the room is not there for this
    // selection.
    std::uint64_t usable = unclaimed_bytes(*free);
    if (seeding) {
        // A seeding run may still fill the folder up to its budget: keep that
        // room for it, less what it has already put there.
        std::uint64_t staged = 0;
        for (const auto& [path, size] : staging_contents(staging)) {
            staged = saturating_add(staged, size);
        }
        const std::uint64_t reserve = saturating_sub(std::min(usable, kSeedReservation), staged);
        usable = saturating_sub(usable, reserve);
    }

    const auto [bytes, needed] = CostModel::for_staging(staging).weigh(files);
    if (auto room = check_staging_room(staging, needed, usable); !room) {
        return std::unexpected(room.error());
    }

    std::uint64_t totals = 0;
    {
        auto guard = app.lock();
        if (guard->auto_sync_running)
            return std::unexpected(ToolError::from_text(kAutoSyncRunning));
        totals = ++guard->totals_generation;
        guard->manual_pending = saturating_add(guard->manual_pending, count);
        guard->staging_error.reset();
        guard->files_total = count;
        guard->files_done = 0;
        guard->bytes_total = bytes;
        guard->bytes_done = 0;
        guard->rate_samples.clear();
    }

    auto started = spawn_staging_worker(app, std::move(files), staging,
                                        std::make_shared<std::atomic<bool>>(false),
                                        app.config().staging, true, 0, totals);
    if (!started) {
        // Nothing will stage these files: take them back off the queue.
        auto guard = app.lock();
        guard->manual_pending = saturating_sub(guard->manual_pending, count);
        return std::unexpected(ToolError::from_text(started.error()));
    }
    return count;
}

}  // namespace korvane::commands::sync
