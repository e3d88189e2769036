// Linux implementation of the platform layer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

extern char** environ;

#include "platform/platform.h"
#include "platform/process.h"

namespace korvane::platform {
namespace fs = std::filesystem;

std::string error_text(int errnum) {
    return std::system_category().message(errnum);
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

std::optional<std::string> open_file_path(int fd) {
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink(descriptor_path(fd).c_str(), path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') return std::nullopt;
    path.resize(static_cast<std::size_t>(n));
    // A file removed from its folder is named with this suffix; a file that
    // really bears that name cannot be told apart, and is not placed either.
    if (path.ends_with(" (deleted)")) return std::nullopt;
    return path;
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
    int last_error = ENOENT;
    for (const auto& opener : openers) {
        std::vector<std::string> words = opener;
        words.push_back(target);
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc =
            ::posix_spawnp(&pid, argv[0], nullptr, attributes.get(), argv.data(), environ);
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
