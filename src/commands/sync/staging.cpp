// The cost model, the disk-room rule, the folder walk and the single steps of
// putting one file into the staging folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

#include "commands/sync/staging.h"
#include "commands/sync/staging_internal.h"
#include "disk.h"
#include "platform/platform.h"
#include "unique_fd.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::string one_decimal(double value, const char* unit) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
    return buffer;
}

// The most a copy moves between two looks at what goes on around it.
constexpr std::size_t kCopyPiece = std::size_t{4} << 20;

// Copies everything from one descriptor to another, `after_piece` called
// after each piece; the errno of the failure.
int copy_contents(int from, int to, std::uint64_t size_hint,
                  const std::function<void()>& after_piece) {
    // The kernel copies between files without a trip through user space; a
    // file system that cannot falls back to plain reads and writes.
    bool kernel_copy = true;
    std::uint64_t copied = 0;
    while (kernel_copy) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kCopyPiece, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            if (after_piece) after_piece();
            continue;
        }
        if (n == 0) {
            // End of the source; some file systems report 0 at once for files
            // they cannot copy this way (procfs-like sizes), so check.
            if (copied > 0 || size_hint == 0) return 0;
            kernel_copy = false;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
            errno == EBADF) {
            kernel_copy = false;
            break;
        }
        return errno;
    }
    std::vector<char> buffer(1 << 16);
    while (true) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += static_cast<std::size_t>(w);
        }
    }
}

// The name a folder goes by inside the staging folder: its last component,
// ignoring trailing separators and "." as the folder walk of the user's
// platform does; empty for "..", "/" or "".
fs::path folder_name(const fs::path& folder) {
    fs::path last;
    for (const auto& part : folder.relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last == "..") return {};
    return last;
}

void walk(const fs::path& dir, const fs::path& relative, const fs::path& prefix,
          std::vector<SeedFile>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    for (const auto& entry : entries) {
        std::error_code type_ec;
        const auto status = entry.symlink_status(type_ec);
        if (type_ec) continue;
        const fs::path name = entry.path().filename();
        if (fs::is_directory(status)) {
            walk(entry.path(), relative / name, prefix, out);
        } else if (fs::is_regular_file(status) && is_engine_uploadable(entry.path())) {
            out.push_back(SeedFile{entry.path(), prefix / relative / name});
        }
    }
}

// The hard-link rule on a file's own metadata: not a link, not modified in
// the future, and older than kSettledAfter in whole seconds.
bool settled(const struct stat& info, std::chrono::system_clock::time_point now) {
    if (S_ISLNK(info.st_mode)) return false;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (modified > now) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(now - modified) > kSettledAfter;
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

std::uint64_t CostModel::cost(const fs::path& path) const {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (kind_ == Kind::Device && static_cast<std::uint64_t>(info.st_dev) == device_ &&
        may_hard_link(path)) {
        return 0;
    }
    return size;
}

std::uint64_t CostModel::selection(const std::vector<SeedFile>& files) const {
    std::uint64_t total = 0;
    for (const auto& file : files)
        total = saturating_add(total, cost(file.source));
    return total;
}

bool may_hard_link(const fs::path& path) {
    return may_hard_link(path, std::chrono::system_clock::now());
}

bool may_hard_link(const fs::path& path, std::chrono::system_clock::time_point now) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return settled(info, now);
}

std::uint64_t file_bytes(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_size < 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t selection_bytes(const std::vector<SeedFile>& files) {
    std::uint64_t total = 0;
    for (const auto& file : files)
        total = saturating_add(total, file_bytes(file.source));
    return total;
}

std::uint64_t usable_bytes(std::uint64_t free) {
    return free > kStagingReserve ? free - kStagingReserve : 0;
}

// ---- Texts -------------------------------------------------------------------

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    const auto value = static_cast<double>(bytes);
    if (bytes > 999'999'999'999ULL) return one_decimal(value / 1e12, "TB");
    if (bytes > 999'999'999ULL) return one_decimal(value / 1e9, "GB");
    if (bytes > 999'999ULL) return one_decimal(value / 1e6, "MB");
    return one_decimal(value / 1e3, "kB");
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
    std::string message = "Not enough disk space to upload this selection: it needs " +
                          size_text(needed) + ", but only " + size_text(usable) +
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

// ---- Walking and looking into folders ------------------------------------------

std::vector<SeedFile> enumerate_seed_files(const fs::path& folder) {
    std::vector<SeedFile> out;
    walk(folder, fs::path(), folder_name(folder), out);
    return out;
}

std::optional<std::string> guard_staging_empty(const fs::path& staging) {
    const std::uint64_t count = count_files_recursive(staging);
    if (count == 0) return std::nullopt;
    return std::to_string(count) + " file" + (count == 1 ? " is" : "s are") +
           " still uploading. Wait for the queue to empty before starting Auto Sync.";
}

// ---- One file into the staging folder --------------------------------------------

fs::path staging_temp_name(const fs::path& target) {
    // data.h5 becomes data.h5.tmp and a name without an extension name.tmp:
    // either way the temporary name is the final name followed by ".tmp".
    fs::path temp = target;
    temp += ".tmp";
    return temp;
}

void visit_countable_files(const fs::path& folder,
                           const std::function<void(const std::string&, std::uint64_t)>& visit) {
    std::vector<std::string> pending{folder.native()};
    std::string path;
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        DIR* listing = ::opendir(dir.c_str());
        if (listing == nullptr) continue;
        const int dir_fd = ::dirfd(listing);
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            struct stat info {};
            bool have_info = false;
            if (type == DT_UNKNOWN) {
                if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                have_info = true;
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
            }
            path.assign(dir).append("/").append(name);
            if (type == DT_DIR) {
                pending.push_back(path);
            } else if (type == DT_REG && is_engine_uploadable(fs::path(name))) {
                if (!have_info) {
                    have_info = ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0;
                }
                visit(path,
                      have_info ? static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)) : 0);
            }
        }
        ::closedir(listing);
    }
}

SourceFolders::~SourceFolders() {
    if (fd_ >= 0) ::close(fd_);
}

SourceFolders::Located SourceFolders::locate(const fs::path& source) {
    const std::string& full = source.native();
    const auto slash = full.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == full.size()) {
        return {AT_FDCWD, full.c_str()};
    }
    const std::string_view folder(full.data(), slash);
    if (fd_ < 0 || folder != folder_) {
        if (fd_ >= 0) ::close(fd_);
        folder_.assign(folder);
        fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) folder_.clear();
    }
    if (fd_ < 0) return {AT_FDCWD, full.c_str()};
    return {fd_, full.c_str() + slash + 1};
}

SourceFacts source_facts(SourceFolders::Located source, const fs::path& path,
                         std::chrono::system_clock::time_point now) {
    struct stat info {};
    if (::fstatat(source.dir, source.name, &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISLNK(info.st_mode)) return {.size = file_bytes(path), .linkable = false};
    return {.size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)),
            .linkable = settled(info, now)};
}

SourceFacts source_facts(const fs::path& source, std::chrono::system_clock::time_point now) {
    return source_facts({AT_FDCWD, source.c_str()}, source, now);
}

StagingDir::StagingDir(fs::path path) : path_(std::move(path)), prefix_(path_.native()) {
    if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
    // Without the folder held open every step uses full paths, which works
    // the same, only slower.
    fd_ = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

StagingDir::~StagingDir() {
    if (fd_ >= 0) ::close(fd_);
}

int StagingDir::dir() const {
    return fd_ >= 0 ? fd_ : AT_FDCWD;
}

TextResult<std::optional<PreparedFile>> StagingDir::prepare(
    const SeedFile& file, bool linkable, std::optional<SourceFolders::Located> located,
    const StagingProbe& probe) const {
    PreparedFile prepared;
    prepared.relative_target = file.dest.native();
    prepared.relative_temp = prepared.relative_target + ".tmp";
    prepared.target = prefix_ + prepared.relative_target;
    prepared.temp = prefix_ + prepared.relative_temp;
    const std::string& temp = at(prepared.relative_temp, prepared.temp);

    // The parent folders are made only when a step finds them missing: most
    // files land in a folder that already stands.
    bool parents_made = false;
    const auto make_parents = [&]() -> TextResult<void> {
        parents_made = true;
        std::error_code ec;
        fs::create_directories(fs::path(prepared.target).parent_path(), ec);
        if (ec) return std::unexpected("Failed to create dir: " + ec.message());
        return {};
    };
    const auto parents_missing = [&](int err) {
        return !parents_made && (err == ENOENT || err == ENOTDIR);
    };

    if (linkable) {
        const SourceFolders::Located source =
            located.value_or(SourceFolders::Located{AT_FDCWD, file.source.c_str()});
        // linkat() never replaces: an existing temporary name fails with EEXIST.
        int rc = ::linkat(source.dir, source.name, dir(), temp.c_str(), 0);
        if (rc != 0 && parents_missing(errno)) {
            if (auto made = make_parents(); !made) return std::unexpected(made.error());
            rc = ::linkat(source.dir, source.name, dir(), temp.c_str(), 0);
        }
        if (rc == 0) return prepared;
        if (errno == EEXIST) return std::nullopt;
        // Another volume, a file system without links, a protected file, a
        // source gone: copying says which.
    }

    const auto copy_failed = [&](int err) {
        return std::unexpected("Failed to copy " + file.source.string() + ": " +
                               platform::error_text(err));
    };
    UniqueFd source(::open(file.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return copy_failed(errno);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) return copy_failed(errno);
    if (!S_ISREG(info.st_mode)) return copy_failed(EINVAL);

    // Created exclusively: a temporary name that exists (another worker's
    // file, which may be a link to a user's original) is never opened.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const mode_t mode = info.st_mode & 07777;
    int created = ::openat(dir(), temp.c_str(), flags, mode);
    if (created < 0 && parents_missing(errno)) {
        if (auto made = make_parents(); !made) return std::unexpected(made.error());
        created = ::openat(dir(), temp.c_str(), flags, mode);
    }
    UniqueFd copy(created);
    if (copy.get() < 0) {
        if (errno == EEXIST) return std::nullopt;
        return copy_failed(errno);
    }
    int err =
        copy_contents(source.get(), copy.get(), static_cast<std::uint64_t>(info.st_size), [&] {
            if (probe) probe(StagingPoint::Copying, file.source);
        });
    if (err == 0 && copy.close() != 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir(), temp.c_str(), 0);
        return copy_failed(err);
    }
    return prepared;
}

TextResult<bool> StagingDir::publish(const PreparedFile& file) const {
    const std::string& temp = at(file.relative_temp, file.temp);
    const std::string& target = at(file.relative_target, file.target);
    int rc = ::renameat2(dir(), temp.c_str(), dir(), target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: linkat() to the final
        // name refuses an existing one just the same.
        rc = ::linkat(dir(), temp.c_str(), dir(), target.c_str(), 0);
        if (rc == 0) ::unlinkat(dir(), temp.c_str(), 0);
    }
    if (rc == 0) return true;
    const int err = errno;
    ::unlinkat(dir(), temp.c_str(), 0);
    if (err == EEXIST) {
        // A folder standing at the name will not leave like a file does.
        struct stat there {};
        if (::fstatat(dir(), target.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(there.st_mode)) {
            return std::unexpected("Failed to finalise " + file.target + ": " +
                                   platform::error_text(EISDIR));
        }
        return false;
    }
    return std::unexpected("Failed to finalise " + file.target + ": " + platform::error_text(err));
}

TextResult<std::optional<PreparedFile>> prepare_staged_file(const SeedFile& file,
                                                            const fs::path& staging) {
    return StagingDir(staging).prepare(file, may_hard_link(file.source));
}

TextResult<bool> publish_staged_file(const fs::path& staging, const PreparedFile& file) {
    return StagingDir(staging).publish(file);
}

}  // namespace korvane::commands::sync
