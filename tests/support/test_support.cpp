/*
 * Helpers for tests that need real operating-system effects: temporary directories, environment
 * variables and the stderr descriptor, each put back by its destructor. ReapedChild forks a
 * program and lets a background thread reap it, publishing the wait status through state shared
 * with that thread. The remaining functions make, inspect and time files and deep directory trees,
 * change the open-file limit, rerun a test as another user and list this process's sockets by
 * port.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace korvane::testing {
namespace fs = std::filesystem;

// mkdtemp fills in the X characters in place and creates the directory for the owner alone;
// failure throws.
TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests chmod directories to provoke failures; give the owner access back
    // so everything can go.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Each directory is opened up before the iterator's next step descends into it, so a
        // locked folder's contents are still reached; links are skipped because chmod would follow
        // them out of the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
    ::chmod(path_.c_str(), 0700);
    // Errors are swallowed, so the destructor never throws.
    fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // A variable absent at the start leaves old_ empty, so the destructor unsets it rather than
    // setting it to an empty value.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// dir_ is declared before the ScopedEnv members, so it exists when their values are built and is
// removed only after they have restored the environment.
TestHome::TestHome()
    : dir_("korvane-home"),
      home_("HOME", (dir_.path() / "home").string()),
      data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
      key_("KORVANE_API_KEY", std::nullopt),
      profile_("USERPROFILE", std::nullopt),
      drive_("HOMEDRIVE", std::nullopt),
      path_("HOMEPATH", std::nullopt) {
    fs::create_directories(home());
    fs::create_directories(data_home());
}

std::string nested_json(std::size_t levels, std::string_view kind) {
    std::string opened;
    std::string closed;
    for (std::size_t i = 0; i < levels; ++i) {
        // For nested_json(3, "mixed") levels 0 and 2 are arrays and level 1 an object, giving
        // [{"x":[]}]; nested_json(2, "objects") gives {"x":{"x":0}}, and any other kind is treated
        // as objects.
        const bool array = kind == "arrays" || (kind == "mixed" && i % 2 == 0);
        opened += array ? "[" : R"({"x":)";
        closed.insert(0, array ? "]" : "}");
    }
    // The innermost object needs a value.
    if (!opened.empty() && opened.back() == ':') opened += "0";
    return opened + closed;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The condition is checked before the deadline, so one that already holds returns true
        // even with a zero timeout.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

StderrCapture::StderrCapture() : dir_("korvane-stderr") {
    file_ = dir_.path() / "stderr.txt";
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Flushing first sends text already buffered to the real standard error rather than into the
    // file.
    std::fflush(stderr);
    saved_fd_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_fd_, STDERR_FILENO);
    ::close(saved_fd_);
}

std::string StderrCapture::text() {
    std::fflush(stderr);
    return read_file(file_);
}

struct ReapedChild::Shared {
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::optional<int> status;
};

ReapedChild::ReapedChild(std::vector<std::string> argv) : shared_(std::make_shared<Shared>()) {
    // The pointers refer to argv's strings, which the forked child still has in its copy of
    // memory; execv does not search PATH, and 127 marks a failed exec.
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
    waiter_ = std::thread([pid = pid_, shared = shared_] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard lock(shared->mutex);
            shared->status = status;
        }
        // done is set only after status is stored, so a caller who sees exited() true finds
        // status() filled.
        shared->done = true;
    });
}

ReapedChild::~ReapedChild() {
    // A child still running is killed so the join below cannot wait forever.
    if (!shared_->done) ::kill(pid_, SIGKILL);
    waiter_.join();
}

bool ReapedChild::exited() const {
    return shared_->done;
}

std::optional<int> ReapedChild::status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

bool ReapedChild::wait_exit(std::chrono::milliseconds timeout) const {
    return wait_until([this] { return exited(); }, timeout);
}

std::optional<fs::path> session_of(const fs::path& sessions, pid_t pid) {
    // For pid 1234 the prefix is "s-1234-"; the first match in directory order wins, and a missing
    // directory gives nullopt.
    const std::string prefix = "s-" + std::to_string(pid) + "-";
    std::error_code ec;
    for (auto it = fs::directory_iterator(sessions, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) return it->path();
    }
    return std::nullopt;
}

void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // A time 1.5 s after the epoch splits into tv_sec 1 and tv_nsec 500000000.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec = nanos.count();
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat failed for " + path.string());
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned file_mode(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    // Drops the file type bits: a regular file with mode 0100644 gives 0644.
    return info.st_mode & 07777;
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool make_deep_tree(const fs::path& top, int levels, const fs::path& linked,
                    const fs::path& pointed) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool made = fd >= 0;
    // Every step works relative to the current level's descriptor, so no path longer than one name
    // is passed; O_EXCL makes an existing f a failure, and with zero levels the result only says
    // whether top opened.
    for (int level = 0; made && level < levels; ++level) {
        const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        made = file >= 0 && ::write(file, "x", 1) == 1;
        if (file >= 0) ::close(file);
        if (made && !linked.empty()) made = ::linkat(AT_FDCWD, linked.c_str(), fd, "h", 0) == 0;
        if (made && !pointed.empty()) made = ::symlinkat(pointed.c_str(), fd, "l") == 0;
        if (made) made = ::mkdirat(fd, "d", 0700) == 0;
        // The next level is opened before its parent is closed, as openat needs the parent's
        // descriptor.
        const int inner = made ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        fd = inner;
        made = fd >= 0;
    }
    if (fd >= 0) ::close(fd);
    return made;
}

ScopedFileLimit::ScopedFileLimit(std::uint64_t soft) {
    struct rlimit limit {};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    previous_ = limit.rlim_cur;
    // Only the soft limit changes; a value above the hard limit makes setrlimit fail, which is
    // recorded as a test failure.
    limit.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

ScopedFileLimit::~ScopedFileLimit() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = previous_;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

fs::path bin_dir() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

std::expected<int, std::string> rerun_test_unprivileged(std::chrono::milliseconds timeout) {
    const fs::path setpriv = "/usr/bin/setpriv";
    if (::access(setpriv.c_str(), X_OK) != 0) return std::unexpected("no " + setpriv.string());
    // Must be called inside a running test; the filter names that test alone, so the child runs
    // only it.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    ReapedChild child({setpriv.string(), "--reuid=65534", "--regid=65534", "--clear-groups",
                       fs::read_symlink("/proc/self/exe").string(), filter});
    if (!child.wait_exit(timeout)) return std::unexpected(std::string("the child did not end"));
    const int status = child.status().value_or(-1);
    if (!WIFEXITED(status))
        return std::unexpected("the child ended by signal " + std::to_string(WTERMSIG(status)));
    // 127 is the exit status of a program the child could not execute.
    if (WEXITSTATUS(status) == 127)
        return std::unexpected(std::string("setpriv could not run the test"));
    return WEXITSTATUS(status);
}

std::vector<OpenSocket> tcp_sockets(std::uint16_t port, Port which) {
    std::vector<OpenSocket> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        struct stat info {};
        // Descriptors that are not sockets are skipped, which also drops the one for the directory
        // being listed.
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in address{};
        socklen_t size = sizeof address;
        const int named = which == Port::Own
                              ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size)
                              : ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
        // Only IPv4 sockets qualify, and the port is compared after conversion from network byte
        // order.
        if (named != 0 || address.sin_family != AF_INET || ntohs(address.sin_port) != port) {
            continue;
        }
        const int flags = ::fcntl(fd, F_GETFD);
        // A descriptor whose flags cannot be read counts as not closed on exec.
        found.push_back({fd, flags >= 0 && (flags & FD_CLOEXEC) != 0});
    }
    return found;
}

}  // namespace korvane::testing
