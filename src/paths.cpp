#include "paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

#include "credentials.h"
#include "folder_entries.h"
#include "platform/platform.h"
#include "proc.h"
#include "set_once.h"
#include "text.h"
#include "unique_fd.h"
#include "whole_file.h"

namespace korvane::paths {
namespace fs = std::filesystem;

namespace {

SetOnce<fs::path> SESSION_DIR;
SetOnce<std::string> INIT_ERROR;

constexpr const char* kNoSession = "No session directory was created.";

std::string sys_error(int errnum) {
    return platform::error_text(errnum);
}

bool lstat_path(const fs::path& path, struct stat& info) {
    return ::lstat(path.c_str(), &info) == 0;
}

bool is_real_dir(const fs::path& path) {
    struct stat info {};
    return lstat_path(path, info) && S_ISDIR(info.st_mode);
}

// Removes a folder and everything in it; fails with why the first thing that
// would not go stayed. Each folder is opened below its parent and emptied
// depth first, so a deep tree costs time in proportion to its folders, where
// removing by whole paths costs in proportion to the square of its depth. A
// link is removed, never followed.
//
// Only the top and the folder being emptied are held open, so a tree of any
// depth is removed within a few descriptors: the way back up is through
// "..", taken only when it is still the very folder the walk came down
// from. Where the climb fails (a folder that may not be searched), the
// folder above is reached again from the top by the names noted on the way
// down, each checked to be the folder met then, and the removal goes on
// there; a folder moved elsewhere meanwhile is left where it went, so
// nothing outside the tree is ever touched. `emptied`, when given, runs once
// everything below the top has been dealt with, before the top itself goes.
TextResult<void> remove_tree(const fs::path& top, const std::function<void()>& emptied = {}) {
    struct Level {
        std::string name;  // in the level above; empty for the top
        FileId id;
        std::vector<std::string> folders;  // listed, still to remove
    };
    constexpr int kOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    constexpr std::string_view kMoved = "a folder in it was moved while it was being removed";
    std::optional<std::string> first_error;
    const auto failed = [&](int error) {
        if (error == ENOENT || first_error) return;
        first_error = error == kNotTheFolderAbove ? std::string(kMoved) : sys_error(error);
    };
    const auto removed = [&](int result) {
        if (result != 0) failed(errno);
    };
    std::vector<Level> levels;
    UniqueFd top_fd;
    UniqueFd here;  // the folder being emptied; none while it is the top
    const auto at = [&] { return here.valid() ? here.get() : top_fd.get(); };
    // Enters the folder open at `fd`: removes all but its folders, which it
    // notes to go into one by one.
    const auto enter = [&](UniqueFd fd, std::string name) {
        struct stat info {};
        UniqueFd listed(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (::fstat(fd.get(), &info) != 0 || !listed.valid()) {
            removed(-1);
            return false;
        }
        if (levels.empty()) {
            top_fd = std::move(fd);
        } else {
            here = std::move(fd);
        }
        levels.push_back({std::move(name), FileId::of(info), {}});
        auto& folders = levels.back().folders;
        const bool listed_all = list_entries(std::move(listed), [&](const FolderEntry& entry) {
            if (entry.type == DT_DIR) {
                folders.emplace_back(entry.name);
            } else {
                removed(::unlinkat(entry.folder, entry.name, 0));
            }
        });
        if (!listed_all) failed(errno);
        return true;
    };
    // Reaches the folder above the deepest level again from the top, level
    // by level. Where a level cannot be reached, it and the levels below it
    // are given up, and the removal goes on in the level above them.
    const auto reach_again = [&] {
        here = UniqueFd();
        for (std::size_t depth = 1; depth + 1 < levels.size(); ++depth) {
            UniqueFd next(::openat(at(), levels[depth].name.c_str(), kOpen));
            struct stat info {};
            int error = 0;
            if (!next.valid() || ::fstat(next.get(), &info) != 0) {
                error = errno;
            } else if (FileId::of(info) != levels[depth].id) {
                error = kNotTheFolderAbove;
            }
            if (error != 0) {
                failed(error);
                levels.resize(depth);
                return false;
            }
            here = std::move(next);
        }
        return true;
    };

    {
        UniqueFd opened(::open(top.c_str(), kOpen));
        if (!opened.valid() || !enter(std::move(opened), {})) {
            if (errno == ENOENT) return {};
            return std::unexpected(sys_error(errno));
        }
    }
    while (true) {
        Level& level = levels.back();
        if (!level.folders.empty()) {
            std::string name = std::move(level.folders.back());
            level.folders.pop_back();
            UniqueFd inner(::openat(at(), name.c_str(), kOpen));
            if (!inner.valid()) {
                removed(-1);
                continue;
            }
            enter(std::move(inner), std::move(name));
            continue;
        }
        if (levels.size() == 1) break;
        // Emptied as far as it goes: back up to its parent, which removes it.
        bool moved = false;
        if (levels.size() == 2) {
            here = UniqueFd();
        } else if (auto up = climb_back(here.get(), levels[levels.size() - 2].id, kOpen)) {
            here = std::move(*up);
        } else {
            failed(up.error());
            moved = up.error() == kNotTheFolderAbove;
            if (!reach_again()) continue;
        }
        // A folder moved away has left its name, maybe to another.
        if (!moved) removed(::unlinkat(at(), levels.back().name.c_str(), AT_REMOVEDIR));
        levels.pop_back();
    }
    here = UniqueFd();
    top_fd = UniqueFd();
    if (emptied) emptied();
    if (::rmdir(top.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(first_error.value_or(sys_error(errno)));
}

// Creates (or truncates) an empty file with the default mode and sets its
// modification time to now.
bool write_empty_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::futimens(fd, nullptr);
    ::close(fd);
    return true;
}

std::string u128_to_string(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::string octal(unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%o", value);
    return buffer;
}

// Whatever failed in the first steps of init is kept for the commands that
// need the session later.
std::string store_init_error(std::string text) {
    INIT_ERROR.set(text);
    return text;
}

TextResult<void> check_sessions_dir(const fs::path& sessions) {
    if (::mkdir(sessions.c_str(), 0700) == 0) return {};
    const int err = errno;
    if (err != EEXIST) {
        return std::unexpected("Failed to create " + sessions.string() + ": " + sys_error(err));
    }
    struct stat info {};
    if (!lstat_path(sessions, info)) {
        return std::unexpected("Cannot inspect " + sessions.string() + ": " + sys_error(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(sessions.string() +
                               " is not a directory. Refusing to use it: a symlink here would let "
                               "another account redirect staged data and have the startup sweep "
                               "delete whatever it points at.");
    }
    if ((info.st_mode & 077) != 0) {
        return std::unexpected(sessions.string() + " is mode " + octal(info.st_mode & 0777) +
                               ", which lets other local accounts write to it. Refusing to stage "
                               "data there. Fix with: chmod 700 " +
                               sessions.string());
    }
    return {};
}

TextResult<fs::path> build_session_tree(const fs::path& base) {
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return std::unexpected("Failed to create " + base.string() + ": " + ec.message());

    const fs::path sessions = base / "sessions";
    if (auto checked = check_sessions_dir(sessions); !checked) {
        return std::unexpected(checked.error());
    }

    const fs::path session = sessions / session_name(static_cast<unsigned long>(::getpid()),
                                                     std::chrono::system_clock::now());
    if (::mkdir(session.c_str(), 0700) != 0) {
        return std::unexpected("Failed to create session dir " + session.string() + ": " +
                               sys_error(errno));
    }
    if (!write_empty_file(session / "heartbeat")) {
        return std::unexpected("Failed to write heartbeat in " + session.string() + ": " +
                               sys_error(errno));
    }
    for (const char* name : {"staging", "config", "stubs"}) {
        if (auto made = ensure_private_dir(session / name); !made) {
            return std::unexpected(std::string("Failed to create ") + name +
                                   " dir: " + made.error());
        }
    }
    for (const char* name : {"metadata", "processed", "auxiliary", "work"}) {
        if (auto made = ensure_private_dir(session / "stubs" / name); !made) {
            return std::unexpected(std::string("Failed to create stub dir ") + name + ": " +
                                   made.error());
        }
    }
    return session;
}

// Points `current` at this run's log directory, replacing an older link in
// one rename. Every failure just ends the step.
void update_current_link(const fs::path& logs, const fs::path& log_directory) {
    const fs::path fresh = logs / "current.new";
    const fs::path current = logs / "current";
    struct stat info {};
    if (lstat_path(fresh, info) && ::unlink(fresh.c_str()) != 0) return;

    const fs::path path_file = logs / "current-path.txt";
    if (UniqueFd out(::open(path_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        out.valid()) {
        [[maybe_unused]] const int error = write_all(out.get(), log_directory.native() + "\n");
    }
    if (::symlink(log_directory.c_str(), fresh.c_str()) != 0) return;
    if (lstat_path(current, info) && !S_ISLNK(info.st_mode)) {
        ::unlink(fresh.c_str());
        return;
    }
    ::rename(fresh.c_str(), current.c_str());
}

std::optional<std::chrono::system_clock::time_point> mtime_following_links(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    const auto since_epoch =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

bool is_stale(const fs::path& session, std::chrono::system_clock::time_point now) {
    auto beat = mtime_following_links(session / "heartbeat");
    if (!beat) return true;
    if (*beat > now) return false;
    return now - *beat > kHeartbeatStaleAfter;
}

// The owner's id from a session name "s-<pid>-<nanos>", when it has one.
std::optional<std::uint32_t> owner_pid(const fs::path& session) {
    const std::string name = session.filename().native();
    if (!text::is_valid_utf8(name) || !name.starts_with("s-")) return std::nullopt;
    std::string_view rest = std::string_view(name).substr(2);
    rest = rest.substr(0, rest.find('-'));
    return proc::parse_pid(rest);
}

}  // namespace

std::optional<fs::path> session_dir() {
    return SESSION_DIR.get();
}

std::optional<std::string> init_error() {
    return INIT_ERROR.get();
}

std::string session_name(unsigned long pid, std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    unsigned __int128 nanos = 0;
    if (since_epoch.count() > 0) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
        nanos = static_cast<unsigned __int128>(secs.count()) * 1'000'000'000u +
                static_cast<unsigned __int128>(sub.count());
    }
    return "s-" + std::to_string(pid) + "-" + u128_to_string(nanos);
}

TextResult<fs::path> init(const fs::path& base) {
    auto session = build_session_tree(base);
    if (!session) return std::unexpected(store_init_error(session.error()));

    if (!SESSION_DIR.set(*session)) {
        return std::unexpected(std::string("session dir already initialised"));
    }

    if (auto quarn = credentials::quarn_dir()) {
        const fs::path logs = *quarn / "logs";
        if (auto log_directory = ensure_log_dir_in(logs, *session)) {
            update_current_link(logs, *log_directory);
        }
        prune_old_logs(logs);
    }
    return *session;
}

std::optional<fs::path> staging_dir() {
    auto session = session_dir();
    if (!session) return std::nullopt;
    return *session / "staging";
}

std::optional<fs::path> stub_base() {
    auto session = session_dir();
    if (!session) return std::nullopt;
    return *session / "stubs";
}

std::optional<fs::path> log_dir() {
    auto quarn = credentials::quarn_dir();
    auto session = session_dir();
    if (!quarn || !session || !session->has_filename()) return std::nullopt;
    return *quarn / "logs" / session->filename();
}

TextResult<void> ensure_private_dir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    const int err = errno;
    if (err != EEXIST) return std::unexpected(sys_error(err));
    if (is_real_dir(path)) return {};
    return std::unexpected(path.string() + " exists but is not a directory");
}

TextResult<fs::path> ensure_log_dir_in(const fs::path& logs_root, const fs::path& session) {
    if (logs_root.has_parent_path()) {
        const fs::path parent = logs_root.parent_path();
        if (auto made = ensure_private_dir(parent); !made) {
            return std::unexpected("Failed to create " + parent.string() + ": " + made.error());
        }
    }
    if (auto made = ensure_private_dir(logs_root); !made) {
        return std::unexpected("Failed to create " + logs_root.string() + ": " + made.error());
    }
    if (!session.has_filename())
        return std::unexpected(std::string("session directory has no name"));
    const fs::path directory = logs_root / session.filename();
    if (auto made = ensure_private_dir(directory); !made) {
        return std::unexpected("Failed to create " + directory.string() + ": " + made.error());
    }
    return directory;
}

TextResult<fs::path> ensure_log_dir() {
    auto quarn = credentials::quarn_dir();
    if (!quarn) return std::unexpected(std::string("no home directory"));
    auto session = session_dir();
    if (!session) return std::unexpected(init_error().value_or(kNoSession));
    return ensure_log_dir_in(*quarn / "logs", *session);
}

TextResult<void> ensure_session_tree() {
    auto session = session_dir();
    if (!session) return std::unexpected(init_error().value_or(kNoSession));
    if (!is_real_dir(*session)) {
        return std::unexpected("The session directory " + session->string() +
                               " has been removed. Restart the app: recreating it here would not "
                               "restore its permissions.");
    }
    for (const char* name : {"staging", "config", "stubs"}) {
        if (auto made = ensure_private_dir(*session / name); !made) {
            return std::unexpected(std::string("Failed to create ") + name + ": " + made.error());
        }
    }
    for (const char* name : {"metadata", "processed", "auxiliary", "work"}) {
        if (auto made = ensure_private_dir(*session / "stubs" / name); !made) {
            return std::unexpected(std::string("Failed to create stub ") + name + ": " +
                                   made.error());
        }
    }
    return {};
}

void prune_old_logs(const fs::path& logs) {
    // A `logs` that is a symbolic link may point anywhere; delete nothing there.
    if (!is_real_dir(logs)) return;

    DIR* dir = ::opendir(logs.c_str());
    if (dir == nullptr) return;
    struct Entry {
        fs::path path;
        struct timespec mtime;
    };
    std::vector<Entry> directories;
    bool failed = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            failed = errno != 0;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path path = logs / entry->d_name;
        struct stat info {};
        if (!lstat_path(path, info)) {
            failed = true;
            break;
        }
        if (S_ISDIR(info.st_mode)) directories.push_back({path, info.st_mtim});
    }
    ::closedir(dir);
    if (failed) return;

    std::stable_sort(directories.begin(), directories.end(), [](const Entry& a, const Entry& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        return a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    constexpr std::size_t kKeep = 5;
    for (std::size_t i = kKeep; i < directories.size(); ++i) {
        [[maybe_unused]] auto ignored = remove_tree(directories[i].path);
    }
}

TextResult<void> remove_session_dir(const std::function<void()>& emptied) {
    auto session = session_dir();
    if (!session || !is_real_dir(*session)) return {};
    return remove_tree(*session, emptied);
}

void touch_heartbeat() {
    // Only a heartbeat that is there is touched: one due while the exit
    // removes the session must not make a file in what is being removed.
    if (auto session = session_dir()) {
        ::utimensat(AT_FDCWD, (*session / "heartbeat").c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    }
}

SweepReport sweep_stale_sessions(const fs::path& sessions, const fs::path& current,
                                 std::chrono::system_clock::time_point now,
                                 proc::ReapTiming timing) {
    SweepReport report;
    std::error_code ec;
    fs::directory_iterator it(sessions, ec);
    if (ec) return report;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (path == current) continue;
        if (!is_real_dir(path)) continue;
        if (!is_stale(path, now)) continue;
        if (auto owner = owner_pid(path); owner && proc::is_alive(*owner)) continue;

        // An engine whose record cannot be read cannot be told from another
        // program: it is left running, and the session goes all the same.
        if (auto reaped = proc::reap_orphan(path, timing); !reaped) {
            report.unread.emplace_back(path, reaped.error());
        }
        if (auto gone = remove_tree(path); !gone) {
            report.failed.emplace_back(path, gone.error());
        } else {
            report.removed.push_back(path);
        }
    }
    return report;
}

}  // namespace korvane::paths
