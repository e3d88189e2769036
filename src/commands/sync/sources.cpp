// What the application may read of what the user chose: the walk of a
// dropped folder, the way back to each file it found, and the application's
// own folders, which nothing of is ever read. Everything the staging folder
// is given passes through here first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "commands/sync/log.h"
#include "commands/sync/sources.h"
#include "credentials.h"
#include "folder_entries.h"
#include "paths.h"
#include "platform/platform.h"
#include "unique_fd.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;

namespace {

// Why a file is passed over whose path is longer than the system takes.
constexpr std::string_view kTooLong =
    "its path, or its path in the upload staging folder, is longer than the 4,095 bytes the "
    "system takes";

// How many links the way to one dropped path may pass through, as the
// system counts them.
constexpr int kMostLinks = 40;

void log_passed_over(std::string_view path, std::string_view why) {
    log_entry("staging: passed over " + std::string(path) + ": " + std::string(why));
}

// Why what is open at `fd` is never read, if so: it is an entry of a
// process (platform::is_process_entry), whether or not the application's
// own folders are given, or it is held by them (OwnFolders::holds).
std::optional<std::string_view> refusal(const OwnFolders* own, int fd) {
    if (platform::is_process_entry(fd)) return kProcessRefusal;
    if (own != nullptr && own->holds(fd)) return kOwnRefusal;
    return std::nullopt;
}

// The target of the link open (O_PATH) at `fd`; the errno when it cannot be
// read.
std::expected<std::string, int> link_target(int fd) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(ENOENT);
    if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// Opens (O_PATH) what a path the user gave leads to, following the links on
// the way as the system would, but one name at a time, so that every folder
// the way passes through is seen: none may be a process's entry in /proc,
// where links lead anywhere (to what the process has open, its root, its
// working folder), so nothing is reached through one, wherever the way
// ends. The errno when the way cannot be followed, or kProcessEntry.
std::expected<UniqueFd, int> open_chosen(const std::string& path) {
    if (path.empty()) return std::unexpected(ENOENT);
    constexpr int kFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;
    UniqueFd at(::open(path.front() == '/' ? "/" : ".", kFolder));
    if (!at.valid()) return std::unexpected(errno);
    std::string rest = path;  // the way still to go from `at`
    std::size_t begin = 0;
    int links = 0;
    while (true) {
        begin = rest.find_first_not_of('/', begin);
        if (begin == std::string::npos) break;
        std::size_t end = rest.find('/', begin);
        if (end == std::string::npos) end = rest.size();
        const std::string name = rest.substr(begin, end - begin);
        begin = end;
        // A folder is opened as one, so that what is mounted there on demand
        // is mounted, as a walk by the system would; anything else (a link
        // among them) is then looked at as it stands.
        constexpr int kName = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(at.get(), name.c_str(), kName | O_DIRECTORY));
        if (!next.valid() && errno == ENOTDIR)
            next = UniqueFd(::openat(at.get(), name.c_str(), kName));
        struct stat info {};
        if (!next.valid() || ::fstat(next.get(), &info) != 0) return std::unexpected(errno);
        if (S_ISLNK(info.st_mode)) {
            // The link's target takes its place in the way, from the folder
            // that holds the link, or from the top.
            if (++links > kMostLinks) return std::unexpected(ELOOP);
            auto target = link_target(next.get());
            if (!target) return std::unexpected(target.error());
            rest = *target + rest.substr(begin);
            begin = 0;
            if (rest.front() == '/') {
                at = UniqueFd(::open("/", kFolder));
                if (!at.valid()) return std::unexpected(errno);
            }
            continue;
        }
        if (platform::is_process_entry(next.get())) return std::unexpected(kProcessEntry);
        at = std::move(next);
    }
    // A way that ends in "/" asks for a folder.
    struct stat info {};
    if (::fstat(at.get(), &info) != 0) return std::unexpected(errno);
    if (rest.back() == '/' && !S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
    return at;
}

// Whether a path of this length can be named: shorter than the system's
// limit, with its terminating NUL.
bool nameable(std::size_t length) {
    return length < PATH_MAX;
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

// One folder of a walk, listed: the names of its folders and of its regular
// files that count, sorted, kept in one piece of text; and the next one to
// visit.
struct Listing {
    struct Entry {
        std::size_t offset;
        std::size_t length;
        bool folder;
    };
    std::string names;
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::size_t relative = 0;  // length of the folder's path below the dropped folder

    std::string_view name(const Entry& entry) const {
        return std::string_view(names).substr(entry.offset, entry.length);
    }
};

// Lists the folder open at `dir`; false when it cannot be listed. The type
// the listing gives is trusted here: what a name turns out to be when it is
// opened is judged then.
bool list_folder(int dir, Listing& out) {
    // A listing of its own: `dir` stays where it is.
    UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    const bool listed = list_entries(std::move(fd), [&](const FolderEntry& entry) {
        const std::string_view name = entry.name;
        if (entry.type != DT_DIR && (entry.type != DT_REG || !is_countable_name(name))) return;
        out.entries.push_back({out.names.size(), name.size(), entry.type == DT_DIR});
        out.names.append(name);
    });
    if (!listed) return false;
    std::sort(out.entries.begin(), out.entries.end(),
              [&](const auto& a, const auto& b) { return out.name(a) < out.name(b); });
    return true;
}

// Every countable file below the dropped folder `root` (named `text` by the
// user), depth first in name order, each folder reached below its parent.
// Only the names of the folders on the way down are held, never a path per
// level.
void walk(const std::shared_ptr<const DropRoot>& root, const std::string& text,
          const std::string& dest_prefix, std::size_t staged_prefix, const StagingProbe& probe,
          std::vector<SeedFile>& out) {
    std::string source = text;
    if (source.empty() || source.back() != '/') source += '/';
    const std::size_t below = source.size();
    const std::size_t staged_below = staged_prefix + dest_prefix.size();
    FolderCursor cursor;
    std::vector<Listing> levels(1);
    if (!list_folder(root->folder.get(), levels.back())) return;
    std::string relative;
    while (!levels.empty()) {
        Listing& level = levels.back();
        if (level.next == level.entries.size()) {
            levels.pop_back();
            continue;
        }
        const Listing::Entry entry = level.entries[level.next++];
        relative.resize(level.relative);
        if (!relative.empty()) relative += '/';
        relative += level.name(entry);
        source.resize(below);
        source += relative;
        // A path longer than the system takes cannot be named: what lies
        // there is passed over, as a walk by path passes it over; and so is
        // what the engine could not open once staged.
        if (!nameable(source.size()) || !nameable(staged_below + relative.size())) {
            log_passed_over(source, kTooLong);
            continue;
        }
        if (!entry.folder) {
            out.push_back(
                SeedFile{source, dest_prefix + relative, root, static_cast<std::uint32_t>(below)});
            continue;
        }
        if (probe) probe(StagingPoint::Listing, fs::path(source));
        auto dir = cursor.reach(root, relative);
        if (!dir) {
            // No longer a folder, or one that is never read.
            if (dir.error() == kOwnFolder) log_passed_over(source, kOwnRefusal);
            if (dir.error() == kProcessEntry) log_passed_over(source, kProcessRefusal);
            continue;
        }
        Listing inner;
        inner.relative = relative.size();
        if (list_folder(*dir, inner)) levels.push_back(std::move(inner));
    }
}

// The walk of a folder that was opened as it was dropped (or chosen).
void walk_folder(UniqueFd fd, const std::string& text, const struct stat& info,
                 const std::shared_ptr<const OwnFolders>& own, const StagingProbe& probe,
                 std::size_t staged_prefix, std::vector<SeedFile>& out) {
    if (const auto refused = refusal(own.get(), fd.get())) return log_passed_over(text, *refused);
    auto root = std::make_shared<DropRoot>();
    root->folder = std::move(fd);
    root->dev = info.st_dev;
    root->ino = info.st_ino;
    root->own = own;
    std::string dest_prefix = folder_name(fs::path(text)).native();
    if (!dest_prefix.empty()) dest_prefix += '/';
    walk(root, text, dest_prefix, staged_prefix, probe, out);
}

// What the staging folder's path and a separator add in front of a file's
// place there; nothing when no staging folder is given.
std::size_t staged_prefix(const fs::path& staging) {
    return staging.empty() ? 0 : staging.native().size() + 1;
}

}  // namespace

OwnFolders::OwnFolders() {
    const auto add = [this](const fs::path& dir) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0) ids_.emplace_back(info.st_dev, info.st_ino);
    };
    if (auto data = platform::app_data_dir()) add(*data);
    if (auto session = paths::session_dir()) add(*session);
    if (auto quarn = credentials::quarn_dir()) {
        add(*quarn);
        // The key file itself too: a hard link or a mount of it elsewhere
        // is no other file.
        add(*quarn / credentials::kKeyFileName);
    }
}

bool OwnFolders::is_own(const struct stat& info) const {
    return std::ranges::any_of(
        ids_, [&](const auto& id) { return id.first == info.st_dev && id.second == info.st_ino; });
}

bool OwnFolders::holds(int fd) const {
    if (ids_.empty()) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return true;
    if (is_own(info)) return true;
    if (S_ISDIR(info.st_mode)) return folder_holds(fd, info);
    // A file is judged by the folder the system has it in, as long as that
    // folder still holds this very file.
    const UniqueFd dir = platform::open_file_folder(fd);
    struct stat there {};
    if (!dir.valid() || ::fstat(dir.get(), &there) != 0) return true;
    return folder_holds(dir.get(), there);
}

bool OwnFolders::folder_holds(int dir, struct stat info) const {
    // Up through "..", each time the folder above the one before, to the top
    // (whose ".." is itself). A folder that cannot be climbed out of holds
    // nothing that could be reached from it anyway.
    UniqueFd held;
    int at = dir;
    while (!is_own(info)) {
        auto above = folder_above(at, O_PATH);
        if (!above || FileId::of(above->info) == FileId::of(info)) return false;
        held = std::move(above->fd);
        at = held.get();
        info = above->info;
    }
    return true;
}

std::vector<SeedFile> enumerate_seed_files(const fs::path& folder,
                                           const std::shared_ptr<const OwnFolders>& own,
                                           const StagingProbe& probe, const fs::path& staging) {
    std::vector<SeedFile> out;
    if (probe) probe(StagingPoint::Listing, folder);
    auto fd = open_chosen(folder.native());
    if (!fd) {
        if (fd.error() == kProcessEntry) log_passed_over(folder.native(), kProcessRefusal);
        return out;
    }
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0 || !S_ISDIR(info.st_mode)) return out;
    walk_folder(std::move(*fd), folder.native(), info, own, probe, staged_prefix(staging), out);
    return out;
}

std::vector<SeedFile> enumerate_seed_files(const fs::path& folder) {
    return enumerate_seed_files(folder, std::make_shared<const OwnFolders>());
}

void add_dropped(const std::string& path, const std::shared_ptr<const OwnFolders>& own,
                 const StagingProbe& probe, std::vector<SeedFile>& out, const fs::path& staging) {
    if (probe) probe(StagingPoint::Listing, fs::path(path));
    // Opened once, following a link the user dropped; nothing else of the
    // drop is ever reached by this path again but a file dropped on its own.
    auto opened = open_chosen(path);
    if (!opened) {
        if (opened.error() == kProcessEntry) log_passed_over(path, kProcessRefusal);
        return;
    }
    UniqueFd fd = std::move(*opened);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        return walk_folder(std::move(fd), path, info, own, probe, staged_prefix(staging), out);
    }
    const fs::path named(path);
    if (!S_ISREG(info.st_mode) || !is_engine_uploadable(named)) return;
    if (const auto refused = refusal(own.get(), fd.get())) return log_passed_over(path, *refused);
    if (!nameable(staged_prefix(staging) + named.filename().native().size())) {
        return log_passed_over(path, kTooLong);
    }
    auto root = std::make_shared<DropRoot>();
    root->dev = info.st_dev;
    root->ino = info.st_ino;
    root->own = own;
    out.push_back(SeedFile{path, named.filename().native(), std::move(root), 0});
}

void FolderCursor::restart(const std::shared_ptr<const DropRoot>& root) {
    root_ = root;
    at_.clear();
    ids_.assign(1, {root->dev, root->ino});
    fd_ = UniqueFd();
}

std::expected<int, int> FolderCursor::reach(const std::shared_ptr<const DropRoot>& root,
                                            std::string_view relative) {
    if (root_ != root) restart(root);
    // The whole folders that the one held and the one asked for share.
    std::size_t keep = 0;
    const std::size_t n = std::min(at_.size(), relative.size());
    while (keep < n && at_[keep] == relative[keep])
        ++keep;
    const bool whole = (keep == at_.size() || at_[keep] == '/') &&
                       (keep == relative.size() || relative[keep] == '/');
    if (!whole) {
        const auto slash = keep == 0 ? std::string::npos : at_.rfind('/', keep - 1);
        keep = slash == std::string::npos ? 0 : slash;
    }
    // Back up to them through "..", which must lead to the very folder that
    // was come down through; else down again from the dropped folder.
    while (at_.size() > keep) {
        const auto slash = at_.rfind('/');
        if (ids_.size() == 2) {
            fd_ = UniqueFd();
        } else {
            const auto& [device, inode] = ids_[ids_.size() - 2];
            auto up = climb_back(fd_.get(), {device, inode}, O_PATH);
            if (!up) {
                restart(root);
                break;
            }
            fd_ = std::move(*up);
        }
        ids_.pop_back();
        at_.resize(slash == std::string::npos ? 0 : slash);
    }
    // Down, one level at a time, never through a link nor into the
    // application's own folders.
    std::size_t begin = at_.empty() ? 0 : at_.size() + 1;
    std::string name;
    while (begin < relative.size()) {
        std::size_t end = relative.find('/', begin);
        if (end == std::string_view::npos) end = relative.size();
        name.assign(relative.substr(begin, end - begin));
        begin = end + 1;
        if (name.empty()) continue;
        UniqueFd next(
            ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!next.valid() || ::fstat(next.get(), &info) != 0) return std::unexpected(errno);
        if (root_->own && root_->own->is_own(info)) return std::unexpected(kOwnFolder);
        if (platform::is_process_entry(next.get())) return std::unexpected(kProcessEntry);
        ids_.emplace_back(info.st_dev, info.st_ino);
        fd_ = std::move(next);
        if (!at_.empty()) at_ += '/';
        at_ += name;
    }
    return current();
}

std::expected<SourceFolders::Located, int> SourceFolders::locate(const SeedFile& file) {
    const std::string& full = file.source;
    if (!file.root || !file.root->folder.valid()) return Located{AT_FDCWD, full.c_str(), true};
    const std::size_t below = std::min<std::size_t>(file.below, full.size());
    const auto slash = full.rfind('/');
    std::string_view folder;
    const char* name = full.c_str() + below;
    if (slash != std::string::npos && slash >= below) {
        folder = std::string_view(full).substr(below, slash - below);
        name = full.c_str() + slash + 1;
    }
    auto dir = cursor_.reach(file.root, folder);
    if (!dir) return std::unexpected(dir.error());
    return Located{*dir, name, false};
}

std::expected<std::optional<OpenSource>, int> SourceFolders::open(const SeedFile& file) {
    const auto located = locate(file);
    // A folder on the way that is no longer a folder (a link or a file
    // stands where the walk went down), or is one of the application's own.
    if (!located) {
        const int err = located.error();
        if (err == ELOOP || err == ENOTDIR || err == kOwnFolder || err == kProcessEntry) {
            return std::nullopt;
        }
        return std::unexpected(err);
    }
    // Non-blocking, so a FIFO or device opens at once and its type tells
    // what it is before anything is read.
    const int flags =
        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (located->follow ? 0 : O_NOFOLLOW);
    OpenSource source;
    source.fd = UniqueFd(::openat(located->dir, located->name, flags));
    if (!source.fd.valid()) {
        // ELOOP: a link where the walk found a file; ENXIO: a socket.
        if (errno == ELOOP || errno == ENXIO) return std::nullopt;
        return std::unexpected(errno);
    }
    if (::fstat(source.fd.get(), &source.info) != 0) return std::unexpected(errno);
    if (!S_ISREG(source.info.st_mode)) return std::nullopt;
    // What it is counts, not where it was found: a process's entry mounted
    // into a walked folder is never read, nor the application's own file
    // hard-linked there.
    if (platform::is_process_entry(source.fd.get())) return std::nullopt;
    if (!file.root) return source;
    const DropRoot& root = *file.root;
    if (dropped_alone(file)) {
        // The name may lead to another file by now: only the one dropped
        // goes, and never from the application's own folders.
        if (source.info.st_dev != root.dev || source.info.st_ino != root.ino) return std::nullopt;
        if (root.own && root.own->holds(source.fd.get())) return std::nullopt;
    } else if (root.own && root.own->is_own(source.info)) {
        return std::nullopt;
    }
    return source;
}

std::uint64_t file_size(const struct stat& info) {
    return static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
}

bool settled(const struct stat& info, std::chrono::system_clock::time_point now) {
    if (!S_ISREG(info.st_mode)) return false;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (modified > now) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(now - modified) > kSettledAfter;
}

SourceFacts source_facts(SourceFolders& sources, const SeedFile& file,
                         std::chrono::system_clock::time_point now) {
    const auto located = sources.locate(file);
    if (!located) return {};
    struct stat info {};
    if (::fstatat(located->dir, located->name, &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
    // A link the user dropped is followed for what it leads to, but never
    // hard-linked (may_hard_link).
    bool linkable = settled(info, now);
    if (located->follow && S_ISLNK(info.st_mode) &&
        ::fstatat(located->dir, located->name, &info, 0) != 0) {
        return {};
    }
    return {.size = file_size(info), .device = info.st_dev, .linkable = linkable};
}
}  // namespace korvane::commands::sync
