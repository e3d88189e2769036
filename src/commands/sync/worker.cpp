// The staging worker: feeds a list of files into the staging folder in bounded
// batches while it watches the engine drain the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <shared_mutex>
#include <unordered_set>

#include "commands/sync/engine.h"
#include "commands/sync/log.h"
#include "commands/sync/staging.h"
#include "commands/sync/staging_internal.h"
#include "commands/sync/state_machine.h"
#include "disk.h"
#include "saturating.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<std::uint64_t> NEXT_WORKER_ID{1};

std::uint64_t stdout_log_size(InnerState& state) {
    auto paths = session_paths(state);
    if (!paths) return 0;
    struct stat info {};
    if (::stat(paths->engine_stdout_log.c_str(), &info) != 0 || info.st_size < 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

class Worker {
  public:
    Worker(AppState app, std::vector<SeedFile> files, fs::path staging,
           std::shared_ptr<std::atomic<bool>> cancel, StagingLimits limits, WorkerTag tag,
           std::stop_token stop)
        : app_(std::move(app)),
          files_(std::move(files)),
          staging_(std::move(staging)),
          cancel_(std::move(cancel)),
          limits_(std::move(limits)),
          tag_(tag),
          stop_(std::move(stop)),
          cost_(CostModel::disabled()) {}

    void run() {
        try {
            body();
        } catch (...) {
            // Nothing may escape a thread; leave the files already staged for
            // the engine and settle the counters as a stall would.
            const std::string what = panic_message(std::current_exception());
            abandon_staging(app_, tag_, true, files_, i_, n() - i_, staging_,
                            "Upload stopped by an internal failure: " + what);
        }
        release_ownership();
    }

  private:
    // One look into the staging folder.
    struct Look {
        std::unordered_set<std::string> names;  // full paths of the countable files
        std::uint64_t count = 0;
        std::uint64_t staged_bytes = 0;
    };

    std::uint64_t n() const { return files_.size(); }

    void body() {
        last_progress_ = Clock::now();
        refresh_progress_log_size();
        cost_ = limits_.hard_links ? CostModel::for_staging(staging_) : CostModel::disabled();
        if (n() == 0) return finish();

        for (bool first_batch = true;; first_batch = false) {
            // A batch starts. After a batch the worker rests one poll interval
            // before it looks again: at once it would mostly find the batch it
            // has just placed, and list and measure all of it for nothing.
            if (!first_batch) sleep_unless_stopped(stop_, limits_.poll_interval);
            missing_since_.reset();
            last_sample_.reset();
            while (true) {
                if ((cancel_ && cancel_->load()) || stop_.stop_requested()) return cancelled();
                Look look = take_look();
                room_held_elsewhere_ = false;
                const std::uint64_t usable = usable_bytes(free_bytes());
                const std::uint64_t budget = std::min(limits_.budget, usable);

                auto staged = stage_batch(look, usable, budget);
                // A failure met on the way out (the exit removes the staging
                // folder) is no failure of the upload.
                if (stopped_ || (!staged && stopping())) return cancelled();
                if (!staged) {
                    return abandon_staging(app_, tag_, false, files_, i_, n() - i_, staging_,
                                           staged.error());
                }
                if (i_ == n()) return finish();
                if (*staged > 0) break;
                // The folder is full, or the next file does not fit or finds
                // its name taken: wait.
                if (!wait(look)) return;
            }
        }
    }

    Look take_look() {
        Look look;
        visit_countable_files(staging_, [&](const std::string& path, std::uint64_t size) {
            ++look.count;
            look.staged_bytes = saturating_add(look.staged_bytes, size);
            look.names.insert(path);
        });
        forget_departed(look.names);
        return look;
    }

    // The staging volume's free bytes: the configured figure when there is
    // one, else what the volume reports, else (with `why` told) as many as
    // there can be.
    std::uint64_t volume_free(std::string* why = nullptr) const {
        if (limits_.free_bytes_override) return *limits_.free_bytes_override;
        auto free = disk::free_bytes(staging_);
        if (free) return *free;
        if (why != nullptr) *why = std::move(free.error());
        return std::numeric_limits<std::uint64_t>::max();
    }

    // The same, with one line in the log the first time it cannot be read.
    std::uint64_t free_bytes() {
        std::string why;
        const std::uint64_t free = volume_free(&why);
        if (!why.empty() && !free_warning_given_) {
            free_warning_given_ = true;
            log_entry("staging worker: could not read free space (" + why +
                      "); staging is bounded by the configured budget alone");
        }
        return free;
    }

    // One batch as it fills: the staged bytes it counts (those found in the
    // folder, and its own), and its limits.
    struct Batch {
        bool into_empty = false;  // the folder held no file when it began
        bool started = false;     // a file has joined it
        std::uint64_t count = 0;  // files found in the folder
        std::uint64_t total = 0;
        std::uint64_t usable = 0;  // when it began
        std::uint64_t budget = 0;
        std::uint64_t written = 0;  // by its copies since
    };

    // The most a copy may write: what was usable when the batch began less
    // what its copies have written since. The volume's free bytes tell as
    // much, but a fixed figure in their place does not.
    static std::uint64_t batch_room(const Batch& batch) {
        return saturating_sub(batch.usable, batch.written);
    }

    // Whether a file joins the batch now. The first one into an empty
    // folder does whenever its cost fits the usable room, whatever its size,
    // and one whose cost does not can never be staged; any other joins while
    // the staged bytes stay within the budget.
    enum class Fit { Yes, NotNow, Never };
    Fit fits(const Batch& batch, const SourceFacts& facts) const {
        if (batch.into_empty && !batch.started) {
            return staging_cost(cost_, facts) <= batch.usable ? Fit::Yes : Fit::Never;
        }
        return saturating_add(batch.total, facts.size) <= batch.budget ? Fit::Yes : Fit::NotNow;
    }

    // The file joins the batch; the first one starts it, which is progress.
    void join(Batch& batch, const SourceFacts& facts) {
        batch.total = saturating_add(batch.total, facts.size);
        if (batch.started) return;
        batch.started = true;
        last_progress_ = Clock::now();
        refresh_progress_log_size();
        previous_count_ = batch.count;
    }

    // What became of one file.
    enum class Placed { Staged, PassedOver, NameTaken, NotNow, Stopped };

    // A copy that the room cannot take now. While the room it needs is
    // claimed by other copies, or while the folder may still drain, it
    // waits; a first file into an empty folder that does not fit the room
    // even alone can never be staged.
    TextResult<Placed> no_room(const Batch& batch, const SeedFile& file, std::uint64_t size) {
        const std::uint64_t alone = std::min(batch_room(batch), usable_bytes(free_bytes()));
        room_held_elsewhere_ = size <= alone;
        if (size <= alone || !batch.into_empty || batch.started) return Placed::NotNow;
        return std::unexpected(room_failure(staging_, file.source, size, alone));
    }

    // Stages files from index i_ for as long as they fit (at most 512 in the
    // folder, within the batch budget) and their names are free. What a file
    // weighs is read off the very file as it is linked or opened, so each
    // source is looked at once. How many files were dealt with, or the
    // failure: a copy that failed, or a first file that cannot fit even into
    // an empty folder.
    TextResult<std::uint64_t> stage_batch(const Look& look, std::uint64_t usable,
                                          std::uint64_t budget) {
        if (look.count >= kMaxStagedFiles || i_ == n()) return 0;
        Batch batch{.into_empty = look.count == 0,
                    .count = look.count,
                    .total = look.staged_bytes,
                    .usable = usable,
                    .budget = budget};
        std::unordered_set<std::string_view> in_batch;  // views of files_' names
        in_batch.reserve(static_cast<std::size_t>(kMaxStagedFiles));
        // A name still standing in the folder, or used twice in this batch,
        // waits until the earlier file has left.
        StagingDir dir(staging_);
        std::string target = dir.prefix();
        const std::size_t prefix = target.size();
        const auto taken = [&](const SeedFile& file) {
            if (!in_batch.insert(std::string_view(file.dest)).second) return true;
            if (look.count == 0) return false;
            target.resize(prefix);
            target += file.dest;
            return look.names.contains(target);
        };
        SourceFolders sources;
        const std::uint64_t room = kMaxStagedFiles - look.count;
        std::uint64_t handled = 0;
        while (handled < room && i_ < n() && !taken(files_[i_])) {
            auto placed = stage_one(dir, sources, files_[i_], batch);
            if (!placed) return std::unexpected(placed.error());
            if (*placed == Placed::Stopped) {
                stopped_ = true;
                break;
            }
            if (*placed == Placed::NameTaken || *placed == Placed::NotNow) break;
            // Dealt with: what it was dropped as is no longer needed for it,
            // and a dropped folder closes once its last file is through.
            files_[i_].root.reset();
            ++i_;
            ++handled;
        }
        return handled;
    }

    TextResult<Placed> stage_one(StagingDir& dir, SourceFolders& sources, const SeedFile& file,
                                 Batch& batch) {
        if (limits_.probe) limits_.probe(StagingPoint::Opening, fs::path(file.source));
        const auto now = std::chrono::system_clock::now();
        // Every name this worker puts into the staging folder is made while
        // it holds the staging folder against the exit, having seen that the
        // exit has not begun: nothing is made in the session the exit removes.
        PreparedFile prepared;
        SourceFacts facts;
        // A file found by a walk, settled when the selection was weighed, is
        // linked by its name below the walked folder, and the file linked is
        // checked and weighed then. Any other is opened, checked and weighed
        // first, and that very file is linked or copied.
        if (file.linkable && !dropped_alone(file)) {
            if (auto located = sources.locate(file)) {
                std::shared_lock making(app_.staging_folder());
                if (exit_has_begun()) return Placed::Stopped;
                struct stat linked {};
                auto made = dir.link(file, *located, prepared, now, &linked);
                if (!made) return std::unexpected(made.error());
                if (*made == Made::NameTaken) return Placed::NameTaken;
                if (prepared.linked && is_own_file(file, linked)) {
                    dir.discard(prepared);
                    pass_over(file);
                    return Placed::PassedOver;
                }
                facts = {.size = file_size(linked), .device = linked.st_dev, .linkable = true};
            }
        }
        std::optional<OpenSource> source;
        if (!prepared.linked) {
            auto opened = sources.open(file);
            if (!opened) return std::unexpected(copy_failure(file.source, opened.error()));
            if (!*opened) {
                pass_over(file);
                return Placed::PassedOver;
            }
            source = std::move(**opened);
            // A link the user dropped is followed, never hard-linked: the
            // weighing saw what the name itself was.
            facts = {
                .size = file_size(source->info),
                .device = source->info.st_dev,
                .linkable = settled(source->info, now) && (!dropped_alone(file) || file.linkable)};
        }

        const Fit fit = fits(batch, facts);
        if (fit != Fit::Yes) {
            if (prepared.linked) dir.discard(prepared);
            if (fit == Fit::NotNow) return Placed::NotNow;
            return std::unexpected(
                room_failure(staging_, file.source, staging_cost(cost_, facts), batch.usable));
        }
        // A copy takes its bytes of the room before it writes any, and gives
        // back what it did not use once it is through.
        RoomClaim room([this] { return volume_free(); }, batch_room(batch));
        if (!prepared.linked) {
            std::shared_lock making(app_.staging_folder());
            if (exit_has_begun()) return Placed::Stopped;
            if (facts.linkable) {
                auto made = dir.link_open(file, *source, prepared);
                if (!made) return std::unexpected(made.error());
                if (*made == Made::NameTaken) return Placed::NameTaken;
                if (*made == Made::NotLinked) prepared = PreparedFile();
            }
            if (!prepared.linked) {
                if (room.grow(facts.size) < facts.size) {
                    making.unlock();
                    return no_room(batch, file, facts.size);
                }
                auto made = dir.create(file, *source, prepared);
                if (!made) return std::unexpected(made.error());
                if (*made == Made::NameTaken) return Placed::NameTaken;
            }
        }
        join(batch, facts);

        if (!prepared.linked) {
            auto filled = dir.fill(prepared, file, *source, room, stop_, limits_.probe);
            if (!filled || *filled == Copied::Stopped) {
                dir.discard(prepared);
                if (!filled) return std::unexpected(filled.error());
                return Placed::Stopped;
            }
            batch.written = saturating_add(batch.written, prepared.copied);
            // A file read to its end weighs what was read, not the 0 it said.
            batch.total = saturating_add(batch.total, saturating_sub(prepared.copied, facts.size));
        }

        auto guard = app_.lock();
        if (exit_begun(guard->restart_phase)) {
            dir.discard(prepared);
            return Placed::Stopped;
        }
        // Renamed under the lock, so that a failing worker's removal of its
        // own files never meets a file just placed by another.
        auto published = dir.publish(prepared);
        if (!published) return std::unexpected(published.error());
        if (!*published) return Placed::NameTaken;
        guard->staging_owner[prepared.target] = tag_.id;
        count_dealt_with(*guard);
        owned_.push_back(std::move(prepared.target));
        return Placed::Staged;
    }

    // A source that is no longer the file that was chosen (one that is no
    // longer a regular file, or that now lies elsewhere) goes the way of the
    // special files the walk passes over: it is dealt with, and no longer
    // counted in the totals the page shows.
    void pass_over(const SeedFile& file) {
        log_entry("staging worker: passed over " + file.source +
                  ": no longer the file that was chosen");
        auto guard = app_.lock();
        count_dealt_with(*guard);
        if (counts_in_totals(*guard, tag_)) {
            guard->files_total = std::max(guard->files_done, saturating_sub(guard->files_total, 1));
            guard->bytes_total =
                std::max(guard->bytes_done, saturating_sub(guard->bytes_total, file.size));
        }
    }

    // One more file of the run is dealt with: a manual run has one file less
    // pending, a seeding run one more staged. Called with the lock held.
    void count_dealt_with(InnerState& state) const {
        if (!is_current(state, tag_)) return;
        if (tag_.manual) {
            state.manual_pending = saturating_sub(state.manual_pending, 1);
        } else {
            ++state.seed_staged;
        }
    }

    // Whether the exit has begun: it removes the session with the staging
    // folder, so nothing more may be made there.
    bool exit_has_begun() const { return exit_begun(app_.lock()->restart_phase); }

    // A stop request, or the exit under way: the worker ends as cancelled.
    bool stopping() const { return stop_.stop_requested() || exit_has_begun(); }

    // Waiting for the engine to drain the folder: progress, rate, engine
    // check and deadline. False when the worker gave up.
    bool wait(const Look& look) {
        const auto now = Clock::now();
        // Waiting for copies of other workers to give back the room is no
        // stall of the engine's.
        if (look.count < previous_count_ || room_held_elsewhere_) {
            last_progress_ = now;
            refresh_progress_log_size();
        }
        previous_count_ = look.count;

        if (last_sample_) {
            measured_ += now - *last_sample_;
            if (previous_staged_bytes_ > look.staged_bytes) {
                drained_ = saturating_add(drained_, previous_staged_bytes_ - look.staged_bytes);
            }
        }
        last_sample_ = now;
        previous_staged_bytes_ = look.staged_bytes;
        const std::optional<std::uint64_t> rate = drain_rate(drained_, measured_);

        bool present = true;
        std::uint64_t log_now = 0;
        std::uint64_t offset = 0;
        {
            auto guard = app_.lock();
            if (guard->restart_phase == RestartPhase::Idle) {
                if (!guard->engine_child) {
                    present = false;
                } else {
                    auto exited = guard->engine_child->try_wait();
                    present = exited && !exited->has_value();
                }
            }
            log_now = stdout_log_size(*guard);
            offset = guard->stdout_offset;
        }
        if (present) {
            missing_since_.reset();
        } else if (!missing_since_) {
            missing_since_ = now;
        }
        const bool gone = missing_since_ && now - *missing_since_ >= limits_.missing_grace;

        const Clock::duration window = stall_window(look.staged_bytes, rate, limits_.stall_grace);
        const Clock::duration elapsed = now - last_progress_;

        if (gone || elapsed > window) {
            give_up(look, elapsed, window, rate && *rate > 0 ? rate : std::nullopt, gone, log_now,
                    offset);
            return false;
        }
        sleep_unless_stopped(stop_, limits_.poll_interval);
        return true;
    }

    void give_up(const Look& look, Clock::duration elapsed, Clock::duration window,
                 std::optional<std::uint64_t> rate, bool gone, std::uint64_t log_now,
                 std::uint64_t offset) {
        const std::string rate_text = rate ? std::to_string(*rate) + " B/s measured"
                                           : std::to_string(kAssumedRate) + " B/s assumed";
        const std::string reason =
            gone ? "engine missing for at least " + duration_text(limits_.missing_grace)
                 : std::string(
                       "window expired with the engine present, or missing for less than the "
                       "grace");
        const std::string growth =
            log_now > log_size_at_progress_ && log_now > offset
                ? "still growing \u2014 it is busy, but nothing it is doing is finishing an upload"
                : "silent since then";
        log_entry("staging worker: giving up with " + std::to_string(look.count) + " file(s) / " +
                  std::to_string(look.staged_bytes) + " bytes in staging, " +
                  duration_text(elapsed) + " since the last file left it (window " +
                  duration_text(window) + ", rate " + rate_text + "); " + reason + ", stdout " +
                  growth);

        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        const std::uint64_t minutes = std::max<std::uint64_t>(
            1, (static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)) + 59) / 60);
        std::string message;
        if (tag_.manual) {
            const std::string handed =
                std::to_string(i_) +
                " file(s) have already been handed to the upload service and are kept for it "
                "\u2014 dropping the same selection again would upload those twice.";
            const std::string rest =
                i_ == n() ? std::string(" Nothing else is outstanding.")
                          : " " + std::to_string(n() - i_) +
                                " file(s) never reached it; only those need dropping again.";
            message = gone ? "Upload stopped: the upload service is no longer running. " + handed +
                                 rest + " Re-validate in the Configuration panel."
                           : "Upload stalled: nothing has been uploaded for " +
                                 std::to_string(minutes) + " minutes. " + handed + rest +
                                 " Check your network connection and the Quarn destination.";
        } else {
            message = gone ? "Upload stopped: the upload service is no longer running, with " +
                                 std::to_string(look.count) +
                                 " file(s) still in the upload queue. Stop and start the sync "
                                 "to retry."
                           : "Upload stalled: " + std::to_string(look.count) +
                                 " file(s) have been waiting in the upload queue for " +
                                 std::to_string(minutes) +
                                 " minutes with no progress. Stop and start the sync to retry.";
        }
        abandon_staging(app_, tag_, true, files_, i_, n() - i_, staging_, message);
    }

    void finish() {
        log_entry("staging worker: all files staged");
        if (tag_.manual) return;
        auto guard = app_.lock();
        if (is_current(*guard, tag_)) guard->seed_all_staged = true;
    }

    void cancelled() {
        log_entry("staging worker: cancelled");
        auto guard = app_.lock();
        if (!is_current(*guard, tag_)) return;
        if (tag_.manual) {
            guard->manual_pending = saturating_sub(guard->manual_pending, n() - i_);
        } else {
            guard->is_seeding = false;
            guard->seed_all_staged = false;
        }
    }

    void refresh_progress_log_size() {
        auto guard = app_.lock();
        log_size_at_progress_ = stdout_log_size(*guard);
    }

    // Files this worker staged that have left the folder are no longer its
    // own: the name may be used by the next file.
    void forget_departed(const std::unordered_set<std::string>& names) {
        if (owned_.empty()) return;
        std::vector<std::string> still;
        auto guard = app_.lock();
        for (auto& target : owned_) {
            if (names.contains(target)) {
                still.push_back(std::move(target));
                continue;
            }
            auto it = guard->staging_owner.find(target);
            if (it != guard->staging_owner.end() && it->second == tag_.id) {
                guard->staging_owner.erase(it);
            }
        }
        owned_ = std::move(still);
    }

    void release_ownership() {
        if (owned_.empty()) return;
        auto guard = app_.lock();
        for (const auto& target : owned_) {
            auto it = guard->staging_owner.find(target);
            if (it != guard->staging_owner.end() && it->second == tag_.id) {
                guard->staging_owner.erase(it);
            }
        }
        owned_.clear();
    }

    AppState app_;
    std::vector<SeedFile> files_;
    fs::path staging_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    StagingLimits limits_;
    WorkerTag tag_;
    std::stop_token stop_;
    CostModel cost_;

    std::uint64_t i_ = 0;
    Clock::time_point last_progress_;
    std::uint64_t log_size_at_progress_ = 0;
    std::uint64_t previous_count_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t drained_ = 0;
    Clock::duration measured_{};
    std::uint64_t previous_staged_bytes_ = 0;
    std::optional<Clock::time_point> last_sample_;
    std::optional<Clock::time_point> missing_since_;
    bool free_warning_given_ = false;
    std::vector<std::string> owned_;    // staged by this worker, last seen in the folder
    bool stopped_ = false;              // a stop or the exit ended a batch
    bool room_held_elsewhere_ = false;  // the last look found its room claimed by other copies
};

}  // namespace

std::optional<std::uint64_t> drain_rate(std::uint64_t drained_bytes,
                                        std::chrono::nanoseconds measured) {
    const auto ms = std::chrono::duration_cast<milliseconds>(measured).count();
    if (ms < 1) return std::nullopt;
    const unsigned __int128 bps =
        static_cast<unsigned __int128>(drained_bytes) * 1000 / static_cast<std::uint64_t>(ms);
    if (bps > std::numeric_limits<std::uint64_t>::max()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(bps);
}

milliseconds stall_window(std::uint64_t staged_bytes, std::optional<std::uint64_t> measured_rate,
                          milliseconds grace) {
    const bool measured = measured_rate && *measured_rate > 0;
    const std::uint64_t rate = measured ? std::min(*measured_rate, kAssumedRate) : kAssumedRate;
    const unsigned __int128 drain_ms = static_cast<unsigned __int128>(staged_bytes) * 1000 / rate;
    const auto cap_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(kMaxStallWindow).count());
    const std::uint64_t window_ms =
        drain_ms > cap_ms ? cap_ms : static_cast<std::uint64_t>(drain_ms);
    return milliseconds(window_ms) + grace;
}

bool is_current(const InnerState& state, const WorkerTag& tag) {
    return tag.manual || state.seed_generation == tag.generation;
}

bool counts_in_totals(const InnerState& state, const WorkerTag& tag) {
    return tag.totals != 0 && state.totals_generation == tag.totals && is_current(state, tag);
}

void run_staging_worker(AppState app, std::vector<SeedFile> files, fs::path staging,
                        std::shared_ptr<std::atomic<bool>> cancel, StagingLimits limits,
                        bool manual, std::uint64_t generation, std::uint64_t totals,
                        std::stop_token stop) {
    const WorkerTag tag{
        .manual = manual, .generation = generation, .id = NEXT_WORKER_ID++, .totals = totals};
    Worker(std::move(app), std::move(files), std::move(staging), std::move(cancel),
           std::move(limits), tag, std::move(stop))
        .run();
}

TextResult<void> spawn_staging_worker(const AppState& app, std::vector<SeedFile> files,
                                      fs::path staging, std::shared_ptr<std::atomic<bool>> cancel,
                                      StagingLimits limits, bool manual, std::uint64_t generation,
                                      std::uint64_t totals) {
    return app.staging_workers().spawn(
        "staging worker",
        [app = app.borrowed(), files = std::move(files), staging = std::move(staging),
         cancel = std::move(cancel), limits = std::move(limits), manual, generation,
         totals](std::stop_token stop) mutable {
            run_staging_worker(std::move(app), std::move(files), std::move(staging),
                               std::move(cancel), std::move(limits), manual, generation, totals,
                               std::move(stop));
        });
}

void abandon_staging(const AppState& app, const WorkerTag& tag, bool stalled,
                     const std::vector<SeedFile>& files, std::uint64_t staged,
                     std::uint64_t remaining, const fs::path& staging, const std::string& message) {
    log_entry("staging worker: " + message);
    if (!stalled && tag.manual) {
        std::uint64_t removed = 0;
        {
            // Only files this worker placed and that still stand under its
            // name: another worker may since have staged a file of the same
            // name, and the engine may already have taken ours.
            auto guard = app.lock();
            const std::uint64_t upto = std::min<std::uint64_t>(staged, files.size());
            for (std::uint64_t k = 0; k < upto; ++k) {
                const std::string target = (staging / files[k].dest).native();
                auto it = guard->staging_owner.find(target);
                if (it == guard->staging_owner.end() || it->second != tag.id) continue;
                guard->staging_owner.erase(it);
                if (::unlink(target.c_str()) == 0) {
                    ++removed;
                    guard->staging_withdrawn.insert(target);
                }
            }
        }
        if (removed > 0) {
            log_entry("staging worker: removed " + std::to_string(removed) +
                      " file(s) staged before the failure");
        }
    }
    auto guard = app.lock();
    if (!is_current(*guard, tag)) return;
    guard->staging_error = message;
    if (tag.manual) {
        guard->manual_pending = saturating_sub(guard->manual_pending, remaining);
    } else {
        guard->is_seeding = false;
    }
}

}  // namespace korvane::commands::sync
