// The cost model, the disk-room rule and the single steps of putting one
// file into the staging folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/sync/staging.h"
#include "commands/sync/staging_internal.h"
#include "disk.h"
#include "platform/platform.h"
#include "saturating.h"
#include "unique_fd.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;

namespace {

std::string one_decimal(double value, const char* unit) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
    return buffer;
}

// The decimal unit a size of 1000 bytes or more is written in.
struct SizeUnit {
    int exponent;  // of ten
    const char* name;
};

SizeUnit unit_of(std::uint64_t bytes) {
    if (bytes > 999'999'999'999ULL) return {12, "TB"};
    if (bytes > 999'999'999ULL) return {9, "GB"};
    if (bytes > 999'999ULL) return {6, "MB"};
    return {3, "kB"};
}

unsigned __int128 power_of_ten(int exponent) {
    unsigned __int128 value = 1;
    for (int k = 0; k < exponent; ++k)
        value *= 10;
    return value;
}

// A size in `unit` with `decimals` decimals (at most the unit's exponent),
// rounded to the nearest, in whole numbers so that every byte can show.
std::string decimals_text(std::uint64_t bytes, SizeUnit unit, int decimals) {
    const unsigned __int128 step = power_of_ten(unit.exponent - decimals);
    const unsigned __int128 scaled = (static_cast<unsigned __int128>(bytes) + step / 2) / step;
    const unsigned __int128 one = power_of_ten(decimals);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%llu.%0*llu %s",
                  static_cast<unsigned long long>(scaled / one), decimals,
                  static_cast<unsigned long long>(scaled % one), unit.name);
    return buffer;
}

// Two sizes as size_text writes them, or, where that would write them
// alike, both with as many decimals as it takes to tell them apart.
std::pair<std::string, std::string> sizes_apart(std::uint64_t a, std::uint64_t b) {
    std::pair<std::string, std::string> texts{size_text(a), size_text(b)};
    if (a == b || texts.first != texts.second) return texts;
    // The same text is the same unit, and sizes of 1000 bytes or more.
    const SizeUnit unit = unit_of(a);
    for (int decimals = 2; decimals <= unit.exponent && texts.first == texts.second; ++decimals) {
        texts = {decimals_text(a, unit, decimals), decimals_text(b, unit, decimals)};
    }
    return texts;
}

// The one account of the staging volume's room: the bytes that every copy
// has claimed and not yet written.
struct RoomAccount {
    std::mutex mutex;
    std::uint64_t claimed = 0;
};

RoomAccount& room_account() {
    static RoomAccount account;
    return account;
}

// The most a copy moves between two looks at what goes on around it.
constexpr std::uint64_t kCopyPiece = std::uint64_t{4} << 20;

// What a copy of the first `limit` bytes came to: the bytes copied, whether
// a stop cut it short, and whether it stopped at the room it could claim.
struct CopyRun {
    std::uint64_t copied = 0;
    bool stopped = false;
    bool at_room = false;
};

// Copies at most `limit` bytes from the start of one file to the start of
// another, piece by piece, each piece claimed of `room` before it is
// written, with `after_piece` called after each. Stops where the claim
// can grow no further.
std::expected<CopyRun, int> copy_prefix(int from, int to, std::uint64_t limit, RoomClaim& room,
                                        const std::stop_token& stop,
                                        const std::function<void()>& after_piece) {
    CopyRun run;
    // The kernel copies between files without a trip through user space; a
    // file system that cannot falls back to plain reads and writes.
    bool kernel_copy = true;
    std::vector<char> buffer;
    while (run.copied < limit) {
        if (stop.stop_requested()) {
            run.stopped = true;
            return run;
        }
        std::uint64_t piece = std::min(limit - run.copied, kCopyPiece);
        piece = std::min(piece, saturating_sub(room.grow(run.copied + piece), run.copied));
        if (piece == 0) {
            run.at_room = true;
            return run;
        }
        const auto want = static_cast<std::size_t>(piece);
        auto at = static_cast<off_t>(run.copied);
        ssize_t n = 0;
        if (kernel_copy) {
            off_t out = at;
            n = ::copy_file_range(from, &at, to, &out, want, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                kernel_copy = false;
                continue;
            }
            // Some file systems report 0 at once for files they cannot copy
            // this way (procfs-like sizes): reading tells.
            if (n == 0 && run.copied == 0) {
                kernel_copy = false;
                continue;
            }
        } else {
            buffer.resize(1 << 16);
            n = ::pread(from, buffer.data(), std::min(want, buffer.size()), at);
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::pwrite(to, buffer.data() + done,
                                           static_cast<std::size_t>(n - done), at + done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return std::unexpected(errno);
                done += w;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;  // the source ended early: it shrank
        run.copied += static_cast<std::uint64_t>(n);
        room.wrote(static_cast<std::uint64_t>(n));
        if (after_piece) after_piece();
    }
    return run;
}

// Whether the source holds more than its first `length` bytes; the errno
// when it cannot be read.
std::expected<bool, int> holds_more(int fd, std::uint64_t length) {
    char byte = 0;
    while (true) {
        const ssize_t n = ::pread(fd, &byte, 1, static_cast<off_t>(length));
        if (n >= 0) return n > 0;
        if (errno != EINTR) return std::unexpected(errno);
    }
}

// Whether a source is as it was: the same size, modification and change
// times. Reading a file changes none of them.
bool unchanged(const struct stat& before, const struct stat& after) {
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return before.st_size == after.st_size && same(before.st_mtim, after.st_mtim) &&
           same(before.st_ctim, after.st_ctim);
}

// Whether a folder held open has been removed since.
bool folder_gone(int dir) {
    struct stat info {};
    return ::fstat(dir, &info) == 0 && info.st_nlink == 0;
}

// The folder at `relative` below `at`, reached one level at a time, each
// below the one before, never through a link; with `make`, a missing level
// is made on the way. The errno when a level cannot be reached (or `at`
// itself is not valid).
std::expected<UniqueFd, int> open_below(UniqueFd at, std::string_view relative, bool make) {
    constexpr int kFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    std::size_t begin = 0;
    while (at.valid() && begin < relative.size()) {
        std::size_t end = relative.find('/', begin);
        if (end == std::string_view::npos) end = relative.size();
        const std::string part(relative.substr(begin, end - begin));
        begin = end + 1;
        if (part.empty()) continue;
        int next = ::openat(at.get(), part.c_str(), kFolder);
        if (next < 0 && make && errno == ENOENT) {
            if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::unexpected(errno);
            }
            next = ::openat(at.get(), part.c_str(), kFolder);
        }
        if (next < 0) return std::unexpected(errno);
        at = UniqueFd(next);
    }
    if (!at.valid()) return std::unexpected(errno);
    return at;
}

// A 64-bit FNV-1a digest: a short stand-in for a name that is too long to
// carry a suffix.
std::uint64_t digest(std::string_view bytes) {
    std::uint64_t hash = 14'695'981'039'346'656'037ULL;
    for (const unsigned char c : bytes) {
        hash ^= c;
        hash *= 1'099'511'628'211ULL;
    }
    return hash;
}

// The temporary name a file of the final name `name` is created under.
std::string temp_name_for(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() + kSuffix.size() <= NAME_MAX) return std::string(name) + std::string(kSuffix);
    // A name at the limit has no room for the suffix: a short hidden name,
    // the same for the same final name so that two files of one name still
    // meet at it.
    char short_name[32];
    std::snprintf(short_name, sizeof short_name, ".%016llx.tmp",
                  static_cast<unsigned long long>(digest(name)));
    return short_name;
}

// Whether this process may read the file with this metadata, named `name`
// in the folder open at `dir`. For the file's owner the owner's bits of its
// mode decide (an access list never changes what its owner may do); for
// anyone else the system is asked, access lists and all.
bool readable(int dir, const char* name, const struct stat& info) {
    static const uid_t self = ::geteuid();  // the application never changes it
    if (info.st_uid == self) return (info.st_mode & S_IRUSR) != 0;
    return ::faccessat(dir, name, R_OK, AT_EACCESS) == 0;
}

}  // namespace

// ---- Cost model --------------------------------------------------------------

CostModel CostModel::for_staging(const fs::path& staging) {
    struct stat info {};
    if (::stat(staging.c_str(), &info) != 0) return unknown();
    return device(static_cast<std::uint64_t>(info.st_dev));
}

std::optional<std::uint64_t> CostModel::device_id() const {
    if (kind_ != Kind::Device) return std::nullopt;
    return device_;
}

CostModel::Weight CostModel::weigh(std::vector<SeedFile>& files) const {
    Weight weight;
    SourceFolders sources;
    const auto now = std::chrono::system_clock::now();
    for (SeedFile& file : files) {
        const SourceFacts facts = source_facts(sources, file, now);
        weight.bytes = saturating_add(weight.bytes, facts.size);
        weight.cost = saturating_add(weight.cost, staging_cost(*this, facts));
        file.linkable = facts.linkable;
        file.size = facts.size;
    }
    return weight;
}

std::uint64_t staging_cost(const CostModel& model, const SourceFacts& facts) {
    if (!facts.device) return 0;
    if (model.device_id() == static_cast<std::uint64_t>(*facts.device) && facts.linkable) return 0;
    return facts.size;
}

bool may_hard_link(const fs::path& path, std::chrono::system_clock::time_point now) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return settled(info, now);
}

std::uint64_t usable_bytes(std::uint64_t free) {
    return free > kStagingReserve ? free - kStagingReserve : 0;
}

std::uint64_t unclaimed_bytes(std::uint64_t free) {
    RoomAccount& account = room_account();
    const std::lock_guard lock(account.mutex);
    return saturating_sub(usable_bytes(free), account.claimed);
}

RoomClaim::RoomClaim(std::function<std::uint64_t()> free, std::uint64_t cap)
    : free_(std::move(free)), cap_(cap) {}

RoomClaim::~RoomClaim() {
    if (held_ == 0) return;
    RoomAccount& account = room_account();
    const std::lock_guard lock(account.mutex);
    account.claimed = saturating_sub(account.claimed, held_);
}

std::uint64_t RoomClaim::grow(std::uint64_t total) {
    const std::uint64_t now = saturating_add(written_, held_);
    if (total <= now) return now;
    RoomAccount& account = room_account();
    const std::lock_guard lock(account.mutex);
    // The free bytes are read while the account is held: bytes another copy
    // has written count in them or still in its claim (for a moment in
    // both), never in neither.
    const std::uint64_t room =
        std::min(saturating_sub(cap_, now), saturating_sub(usable_bytes(free_()), account.claimed));
    const std::uint64_t more = std::min(total - now, room);
    held_ += more;
    account.claimed += more;
    return now + more;
}

void RoomClaim::wrote(std::uint64_t bytes) {
    written_ = saturating_add(written_, bytes);
    const std::uint64_t done = std::min(bytes, held_);
    if (done == 0) return;
    held_ -= done;
    RoomAccount& account = room_account();
    const std::lock_guard lock(account.mutex);
    account.claimed = saturating_sub(account.claimed, done);
}

// ---- Texts -------------------------------------------------------------------

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    const SizeUnit unit = unit_of(bytes);
    return one_decimal(
        static_cast<double>(bytes) / static_cast<double>(power_of_ten(unit.exponent)), unit.name);
}

std::string duration_text(std::chrono::nanoseconds elapsed) {
    const auto total = std::max<std::int64_t>(elapsed.count(), 0);
    std::string text = std::to_string(total / 1'000'000'000);
    std::int64_t fraction = total % 1'000'000'000;
    if (fraction != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(fraction));
        std::string tail = digits;
        while (!tail.empty() && tail.back() == '0')
            tail.pop_back();
        text += "." + tail;
    }
    return text + "s";
}

Result<std::uint64_t> staging_free_bytes(const AppConfig& config, const fs::path& staging) {
    if (config.free_bytes_override) return *config.free_bytes_override;
    auto free = disk::free_bytes(staging);
    if (!free) return std::unexpected(ToolError::from_text(free.error()));
    return *free;
}

Result<void> check_staging_room(const fs::path& staging, std::uint64_t needed,
                                std::uint64_t usable) {
    if (usable >= needed) return {};
    const auto [needed_text, usable_text] = sizes_apart(needed, usable);
    std::string message = "Not enough disk space to upload this selection: it needs " +
                          needed_text + ", but only " + usable_text +
                          " is usable on the volume holding the upload staging folder (" +
                          staging.string() +
                          "). That is this computer's own disk, not the disk your data is on "
                          "\u2014 files are copied there before they are uploaded. It is also "
                          "less than the free space your file browser shows: " +
                          size_text(kStagingReserve) +
                          " is always kept clear for the system, and a sync already running may "
                          "be holding more. Free up space there, or upload fewer files at a time.";
    return std::unexpected(
        ToolError(ErrorKind::QuotaExceeded, std::move(message))
            .with_hint("Free up space on this computer's disk, or upload fewer files at a time."));
}

std::optional<std::string> guard_staging_empty(const fs::path& staging) {
    const std::uint64_t count = count_files_recursive(staging);
    if (count == 0) return std::nullopt;
    return std::to_string(count) + " file" + (count == 1 ? " is" : "s are") +
           " still uploading. Wait for the queue to empty before starting Auto Sync.";
}

// ---- One file into the staging folder --------------------------------------------

std::string copy_failure(std::string_view source, int err) {
    return "Failed to copy " + std::string(source) + ": " + platform::error_text(err);
}

std::string room_failure(const fs::path& staging, std::string_view source, std::uint64_t needed,
                         std::uint64_t usable) {
    return "Failed to stage " + std::string(source) + ": " +
           check_staging_room(staging, needed, usable).error().message;
}

fs::path staging_temp_name(const fs::path& target) {
    // data.h5 becomes data.h5.tmp and a name without an extension name.tmp;
    // a name too long for that gets a short one beside it.
    return target.parent_path() / temp_name_for(target.filename().native());
}

StagingDir::StagingDir(fs::path path) : path_(std::move(path)), prefix_(path_.native()) {
    if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
    fd_ = UniqueFd(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.valid()) open_error_ = errno;
}

std::expected<std::shared_ptr<const UniqueFd>, int> StagingDir::folder(
    const std::string& relative) {
    if (cached_fd_ && relative == cached_) return cached_fd_;
    if (!fd_.valid()) return std::unexpected(open_error_);
    // One level at a time, so the depth is bound only by what the file
    // system takes; a link standing in the staging folder is never followed.
    auto reached = open_below(UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)), relative, true);
    if (!reached) return std::unexpected(reached.error());
    cached_ = relative;
    cached_fd_ = std::make_shared<const UniqueFd>(std::move(*reached));
    return cached_fd_;
}

TextResult<int> StagingDir::place(const SeedFile& file, PreparedFile& out,
                                  const std::function<int(int)>& attempt) {
    const std::string& dest = file.dest;
    const auto slash = dest.rfind('/');
    const std::string relative_folder = slash == std::string::npos ? "" : dest.substr(0, slash);
    out.name = slash == std::string::npos ? dest : dest.substr(slash + 1);
    out.temp_name = temp_name_for(out.name);
    out.target = prefix_ + dest;
    out.temp = prefix_ + (slash == std::string::npos ? "" : relative_folder + "/") + out.temp_name;

    // A folder found earlier may have gone since (the engine tidies up):
    // it is looked for, and made, once more.
    int err = 0;
    for (int round = 0; round < 2; ++round) {
        if (round > 0) cached_fd_.reset();
        auto at = folder(relative_folder);
        if (!at)
            return std::unexpected("Failed to create dir: " + platform::error_text(at.error()));
        out.folder = *at;
        err = attempt(out.folder->get());
        // Making a name in a removed folder fails with ENOENT, and only
        // then is the folder looked at.
        if (err != ENOENT || !folder_gone(out.folder->get())) break;
    }
    return err;
}

TextResult<Made> StagingDir::link(const SeedFile& file, SourceFolders::Located source,
                                  PreparedFile& out, std::chrono::system_clock::time_point now,
                                  struct stat* linked_info) {
    auto placed = place(file, out, [&](int dir) {
        // linkat() never replaces: an existing temporary name fails with
        // EEXIST. A link the user dropped is followed; no other.
        const int flags = source.follow ? AT_SYMLINK_FOLLOW : 0;
        return ::linkat(source.dir, source.name, dir, out.temp_name.c_str(), flags) == 0 ? 0
                                                                                         : errno;
    });
    if (!placed) return std::unexpected(placed.error());
    if (*placed == EEXIST) return Made::NameTaken;
    // Another volume, a file system without links, a file the system lets
    // no one link, a source gone: the caller opens it and says which.
    if (*placed != 0) return Made::NotLinked;

    // The name may lead elsewhere by now than when the file was chosen:
    // what counts is the file linked, looked at where nothing can swap it.
    const int dir = out.folder->get();
    struct stat linked {};
    const bool fit = ::fstatat(dir, out.temp_name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
                     settled(linked, now) && readable(dir, out.temp_name.c_str(), linked);
    if (!fit) {
        ::unlinkat(dir, out.temp_name.c_str(), 0);
        return Made::NotLinked;
    }
    out.linked = true;
    if (linked_info != nullptr) *linked_info = linked;
    return Made::Ready;
}

TextResult<Made> StagingDir::link_open(const SeedFile& file, const OpenSource& source,
                                       PreparedFile& out) {
    auto placed = place(file, out, [&](int dir) {
        return platform::link_open_file(source.fd.get(), dir, out.temp_name.c_str());
    });
    if (!placed) return std::unexpected(placed.error());
    if (*placed == EEXIST) return Made::NameTaken;
    if (*placed != 0) return Made::NotLinked;
    out.linked = true;
    return Made::Ready;
}

TextResult<Made> StagingDir::create(const SeedFile& file, const OpenSource& source,
                                    PreparedFile& out) {
    auto placed = place(file, out, [&](int dir) {
        // Created exclusively: a temporary name that exists (another
        // worker's file, which may be a link to a user's original) is never
        // opened.
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        out.copy =
            UniqueFd(::openat(dir, out.temp_name.c_str(), flags, source.info.st_mode & 07777));
        return out.copy.valid() ? 0 : errno;
    });
    if (!placed) return std::unexpected(placed.error());
    if (*placed == EEXIST) return Made::NameTaken;
    if (*placed != 0) return std::unexpected(copy_failure(file.source, *placed));
    return Made::Ready;
}

TextResult<Copied> StagingDir::fill(PreparedFile& file, const SeedFile& seed,
                                    const OpenSource& source, RoomClaim& room,
                                    const std::stop_token& stop, const StagingProbe& probe) const {
    const auto after_piece = [&] {
        if (probe) probe(StagingPoint::Copying, fs::path(seed.source));
    };
    struct stat before = source.info;
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        if (attempt > 0) {
            if (::ftruncate(file.copy.get(), 0) != 0) {
                return std::unexpected(copy_failure(seed.source, errno));
            }
            room.restart();
            if (::fstat(source.fd.get(), &before) != 0) {
                return std::unexpected(copy_failure(seed.source, errno));
            }
        }
        // No more than the size the source has as the attempt begins: a
        // file that grows meanwhile is not chased past it, and one that has
        // grown past its room by now is given up. A size of 0 tells nothing
        // (the system's own files read so, whatever they hold): such a file
        // is read to its end, piece by piece, as far as its room goes.
        const std::uint64_t size = file_size(before);
        const bool to_end = size == 0;
        if (!to_end && room.grow(size) < size) {
            return std::unexpected(room_failure(path_, seed.source, size, room.total()));
        }
        const std::uint64_t limit = to_end ? std::numeric_limits<std::uint64_t>::max() : size;
        auto run = copy_prefix(source.fd.get(), file.copy.get(), limit, room, stop, after_piece);
        if (!run) return std::unexpected(copy_failure(seed.source, run.error()));
        if (run->stopped) return Copied::Stopped;
        if (run->at_room) {
            // The room is full: it holds the file only if nothing is left.
            const auto more = holds_more(source.fd.get(), run->copied);
            if (!more) return std::unexpected(copy_failure(seed.source, more.error()));
            if (*more) {
                return std::unexpected(
                    room_failure(path_, seed.source, run->copied + 1, run->copied));
            }
        }
        struct stat after {};
        if (::fstat(source.fd.get(), &after) != 0) {
            return std::unexpected(copy_failure(seed.source, errno));
        }
        if (unchanged(before, after)) {
            if (file.copy.close() != 0) return std::unexpected(copy_failure(seed.source, errno));
            file.copied = run->copied;
            return Copied::Whole;
        }
    }
    return std::unexpected("Failed to copy " + seed.source +
                           ": it changed while it was being read. Drop it again once it is "
                           "complete.");
}

TextResult<bool> StagingDir::publish(const PreparedFile& file) const {
    const int dir = file.folder->get();
    const char* temp = file.temp_name.c_str();
    const char* target = file.name.c_str();
    int rc = ::renameat2(dir, temp, dir, target, RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: linkat() to the final
        // name refuses an existing one just the same.
        rc = ::linkat(dir, temp, dir, target, 0);
        if (rc == 0) ::unlinkat(dir, temp, 0);
    }
    if (rc == 0) return true;
    const int err = errno;
    ::unlinkat(dir, temp, 0);
    if (err == EEXIST) {
        // A folder standing at the name will not leave like a file does.
        struct stat there {};
        if (::fstatat(dir, target, &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode)) {
            return std::unexpected("Failed to finalise " + file.target + ": " +
                                   platform::error_text(EISDIR));
        }
        return false;
    }
    return std::unexpected("Failed to finalise " + file.target + ": " + platform::error_text(err));
}

void StagingDir::discard(const PreparedFile& file) const {
    if (file.folder) ::unlinkat(file.folder->get(), file.temp_name.c_str(), 0);
}

}  // namespace korvane::commands::sync
