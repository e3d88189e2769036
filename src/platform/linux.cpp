// Linux implementation of the platform layer.
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

extern char** environ;

#include "folder_entries.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "unique_fd.h"

namespace korvane::platform {
namespace fs = std::filesystem;

std::string error_text(int errnum) {
    return std::system_category().message(errnum);
}

bool peer_acknowledged_all(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    // The end is acknowledged only after all that came before it.
    return info.tcpi_state == TCP_FIN_WAIT2 || info.tcpi_state == TCP_TIME_WAIT ||
           info.tcpi_state == TCP_CLOSE;
}

std::optional<std::uint64_t> untaken_bytes(int fd) {
    // Sent and not acknowledged, and not sent yet, together.
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::uint64_t>(queued);
}

namespace {

TextResult<fs::path> read_link(const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::unexpected(ec.message());
    return target;
}

std::uint64_t from_rlim(rlim_t value) {
    if (value == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

rlim_t to_rlim(std::uint64_t value) {
    if (value == std::numeric_limits<std::uint64_t>::max()) return RLIM_INFINITY;
    return static_cast<rlim_t>(value);
}

// The name of an open descriptor in /proc, which leads to the file itself.
std::string descriptor_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

TextResult<fs::path> app_data_dir() {
    if (auto dir = data_dir_from_environment()) return *dir;
    return std::unexpected(std::string("no home directory: neither XDG_DATA_HOME nor HOME is set"));
}

TextResult<fs::path> current_exe() {
    return read_link("/proc/self/exe");
}

TextResult<fs::path> process_exe(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return std::unexpected(std::string("no such process"));
    }
    auto target = read_link("/proc/" + std::to_string(pid) + "/exe");
    if (!target) return target;
    // An executable deleted or replaced since the process started (the
    // program was updated or reinstalled) reads as its path with this mark;
    // the process still runs that program, under the path it was started
    // from. A file really named so is taken as it stands.
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string& text = target->native();
    std::error_code ec;
    if (text.size() > kDeleted.size() && text.ends_with(kDeleted) &&
        !fs::exists(fs::symlink_status(*target, ec))) {
        return fs::path(text.substr(0, text.size() - kDeleted.size()));
    }
    return target;
}

TextResult<std::uint64_t> volume_free_bytes(const fs::path& dir) {
    struct statvfs info {};
    if (::statvfs(dir.c_str(), &info) != 0) return std::unexpected(error_text(errno));
    const unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_bavail) *
                                    static_cast<unsigned __int128>(info.f_frsize);
    if (bytes > std::numeric_limits<std::uint64_t>::max()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(bytes);
}

namespace {

// The path the system has for the descriptor, as it reads it.
std::optional<std::string> descriptor_target(int fd) {
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink(descriptor_path(fd).c_str(), path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') return std::nullopt;
    path.resize(static_cast<std::size_t>(n));
    return path;
}

// The root folder of the process file system has this inode number.
constexpr ino_t kProcRootInode = 1;

// Whether a name at the top of the process file system stands for a
// process: its number, or the links to the caller itself.
bool names_process(std::string_view name) {
    if (name == "self" || name == "thread-self") return true;
    return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> open_file_path(int fd) {
    // A file removed from every folder still has a name there, with a
    // suffix that a file may as well really bear: its link count tells.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_nlink == 0) return std::nullopt;
    return descriptor_target(fd);
}

UniqueFd open_file_folder(int fd) {
    struct stat info {};
    const auto path = open_file_path(fd);
    if (!path || ::fstat(fd, &info) != 0) return UniqueFd();
    const auto slash = path->rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : path->substr(0, slash);
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat named {};
    if (!dir.valid() ||
        ::fstatat(dir.get(), path->c_str() + slash + 1, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        FileId::of(named) != FileId::of(info)) {
        return UniqueFd();
    }
    return dir;
}

bool is_process_entry(int fd) {
    struct statfs volume {};
    if (::fstatfs(fd, &volume) != 0) return true;
    if (volume.f_type != PROC_SUPER_MAGIC) return false;
    struct stat info {};
    const auto path = descriptor_target(fd);
    if (::fstat(fd, &info) != 0 || !path) return true;
    std::vector<std::string_view> parts;
    for (std::size_t begin = 1; begin <= path->size();) {
        std::size_t end = path->find('/', begin);
        if (end == std::string::npos) end = path->size();
        if (end > begin) parts.push_back(std::string_view(*path).substr(begin, end - begin));
        begin = end + 1;
    }
    // Up from the entry (a folder) or from the folder that holds it (a
    // file) through "..", counting the levels, to the root of the file
    // system: the name that many levels up the path is the entry at the top
    // that it lies in. How the path names the root (wherever the file
    // system is mounted) does not matter; a piece of it mounted elsewhere,
    // whose root cannot be met, is taken for a process's.
    UniqueFd at;
    std::size_t up = 0;
    if (S_ISDIR(info.st_mode)) {
        at = UniqueFd(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else {
        at = open_file_folder(fd);
        up = 1;
    }
    struct stat here {};
    if (!at.valid() || ::fstat(at.get(), &here) != 0) return true;
    while (here.st_ino != kProcRootInode) {
        auto above = folder_above(at.get(), O_PATH);
        if (!above || above->info.st_dev != info.st_dev ||
            FileId::of(above->info) == FileId::of(here) || ++up > parts.size()) {
            return true;
        }
        at = std::move(above->fd);
        here = above->info;
    }
    if (here.st_dev != info.st_dev || up > parts.size()) return true;
    return up > 0 && names_process(parts[parts.size() - up]);
}

int link_open_file(int fd, int dir, const char* name) {
    // The link in /proc is followed to the open file, whatever has become of
    // the name it was opened by.
    return ::linkat(AT_FDCWD, descriptor_path(fd).c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0
               ? 0
               : errno;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    return std::pair{from_rlim(limit.rlim_cur), from_rlim(limit.rlim_max)};
}

bool set_open_file_limit(std::uint64_t soft, std::uint64_t hard) {
    struct rlimit limit {};
    limit.rlim_cur = to_rlim(soft);
    limit.rlim_max = to_rlim(hard);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

const char* default_opener_name() {
    return "xdg-open";
}

namespace {

// Starts the first opener that can be started on `target` (a file or a URL):
// xdg-open where the desktop utilities are installed, else GLib's opener.
TextResult<std::pair<pid_t, std::string>> start_opener(const std::string& target) {
    const std::vector<std::vector<std::string>> openers = {{default_opener_name()},
                                                           {"gio", "open"}};
    const CleanSignals attributes;
    const OnlyStandardStreams descriptors;
    if (descriptors.error() != 0) return std::unexpected(error_text(descriptors.error()));
    int last_error = ENOENT;
    for (const auto& opener : openers) {
        std::vector<std::string> words = opener;
        words.push_back(target);
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, argv[0], descriptors.get(), attributes.get(),
                                      argv.data(), environ);
        if (rc == 0) return std::pair{pid, opener.front()};
        last_error = rc;
    }
    return std::unexpected(error_text(last_error));
}

}  // namespace

TextResult<OpenerExit> run_default_opener(const fs::path& file) {
    auto started = start_opener(file.native());
    if (!started) return std::unexpected(started.error());
    const auto& [pid, program] = *started;
    int status = 0;
    pid_t done = -1;
    do {
        done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return std::unexpected(error_text(errno));
    if (WIFEXITED(status)) return OpenerExit{program, WEXITSTATUS(status)};
    return OpenerExit{program, std::nullopt};
}

TextResult<void> open_with_default_app(const fs::path& file) {
    auto started = start_opener(file.native());
    if (!started) return std::unexpected(started.error());
    reap_when_done(started->first);
    return {};
}

TextResult<void> open_in_browser(std::string_view url) {
    const bool scheme_first = !url.empty() && ((url.front() >= 'a' && url.front() <= 'z') ||
                                               (url.front() >= 'A' && url.front() <= 'Z'));
    if (!scheme_first) return std::unexpected("not a URL: " + std::string(url));
    auto started = start_opener(std::string(url));
    if (!started) return std::unexpected(started.error());
    reap_when_done(started->first);
    return {};
}

}  // namespace korvane::platform
