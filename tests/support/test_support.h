// Shared helpers for the test suites: temporary homes, environment changes,
// real child processes and waiting for conditions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::testing {

// A directory under the system's temporary directory, removed with everything
// in it when the object goes away.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "korvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A private HOME and XDG_DATA_HOME under a temporary directory, with no API
// key in the environment and none of the fallback home variables set.
class TestHome {
  public:
    TestHome();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path data_home() const { return dir_.path() / "data"; }
    // The application data directory the platform layer resolves here.
    std::filesystem::path app_data() const { return data_home() / "cloud.korvane.uploader"; }
    std::filesystem::path quarn() const { return home() / ".quarn"; }

  private:
    TempDir dir_;
    ScopedEnv home_, data_, key_, profile_, drive_, path_;
};

// JSON text of `levels` arrays ("arrays"), objects ("objects") or both by
// turns ("mixed"), inside one another.
std::string nested_json(std::size_t levels, std::string_view kind);

// Polls `condition` until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Collects what is written to standard error while it lives.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Everything written so far (restores nothing; may be called repeatedly).
    std::string text();

  private:
    int saved_fd_ = -1;
    std::filesystem::path file_;
    TempDir dir_;
};

// A real child process, reaped by a waiting thread as soon as it ends, so a
// test can observe that it is gone (an unreaped zombie still answers signal 0).
class ReapedChild {
  public:
    // argv[0] is the program path; the environment is inherited.
    explicit ReapedChild(std::vector<std::string> argv);
    ~ReapedChild();
    ReapedChild(const ReapedChild&) = delete;
    ReapedChild& operator=(const ReapedChild&) = delete;

    pid_t pid() const { return pid_; }
    bool exited() const;
    // The raw wait status once reaped.
    std::optional<int> status() const;
    bool wait_exit(std::chrono::milliseconds timeout) const;

  private:
    struct Shared;
    pid_t pid_ = -1;
    std::shared_ptr<Shared> shared_;
    std::thread waiter_;
};

// The session directory in `sessions` of the run with this pid, once it
// exists.
std::optional<std::filesystem::path> session_of(const std::filesystem::path& sessions, pid_t pid);

// Sets a file's modification (and access) time without following links.
void set_mtime(const std::filesystem::path& path, std::chrono::system_clock::time_point when);

std::string read_file(const std::filesystem::path& path);
// A path's permission bits (07777), without following a link; 0 when it cannot be read.
unsigned file_mode(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// Makes `levels` folders named "d", one inside the other, below `top` (which
// must exist), a level at a time through descriptors: a path of that depth
// would pass the system's limit. Each level also holds a file "f", a hard link
// "h" to `linked` and a symbolic link "l" to `pointed`, for those given. False
// when something could not be made.
bool make_deep_tree(const std::filesystem::path& top, int levels,
                    const std::filesystem::path& linked = {},
                    const std::filesystem::path& pointed = {});

// Sets the soft open-file limit for the life of the object, then restores it.
class ScopedFileLimit {
  public:
    explicit ScopedFileLimit(std::uint64_t soft);
    ~ScopedFileLimit();
    ScopedFileLimit(const ScopedFileLimit&) = delete;
    ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;

  private:
    std::uint64_t previous_ = 0;
};

// The directory holding the test executables (and the stand-in programs).
std::filesystem::path bin_dir();

// Runs the current test again in a child process as an unprivileged user
// (uid and gid 65534, no supplementary groups) and waits for it: root reads
// every file, so a test of a file its user may not read runs as someone
// else. The child's exit status, or why it could not be run.
std::expected<int, std::string> rerun_test_unprivileged(std::chrono::milliseconds timeout);

// The TCP sockets this process holds whose own port (or, for `Port::Peer`,
// whose peer's port) is `port`, and whether each is closed when a program
// is started: one that is not, that program holds on to.
enum class Port { Own, Peer };
struct OpenSocket {
    int fd = -1;
    bool close_on_exec = false;
};
std::vector<OpenSocket> tcp_sockets(std::uint16_t port, Port which);

}  // namespace korvane::testing
