#include "proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "text.h"
#include "unique_fd.h"
#include "whole_file.h"

extern char** environ;

namespace korvane::proc {
namespace fs = std::filesystem;

namespace {

// Ids the system's signed pid_t cannot hold name no process; casting them
// would give -1 (every process) or a negative process group.
bool signallable(std::uint32_t pid) {
    return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

// Signal 0 probe: true when the process exists, EPERM included.
bool probe(std::uint32_t pid) {
    if (!signallable(pid)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

// What a forked child needs to run its program, all made before the fork.
struct ChildStart {
    const char* program;
    char* const* argv;
    int stdout_fd;
    int stderr_fd;
};

// An engine record holds a process id and a program's path, which the
// system keeps below 4,096 bytes: anything much longer is no record.
constexpr std::size_t kRecordLimit = 8'192;

// Exit statuses of a child that never ran its program.
constexpr int kNoGoAhead = 125;
constexpr int kExecFailed = 127;

[[noreturn]] void report_exec_error(int end, int error) {
    [[maybe_unused]] const auto written = ::write(end, &error, sizeof error);
    ::_exit(kExecFailed);
}

// The forked child: clean signals, then wait for the parent's go-ahead on
// `end`, then run the program. Only async-signal-safe calls: the parent may
// have other threads, whose locks the child inherits held.
[[noreturn]] void run_child(const ChildStart& start, int parent_end, int end) {
    // The parent's end must close with the parent alone, so that its death
    // reads here as the end of the pair.
    ::close(parent_end);
    platform::reset_signals_in_child();
    char go = 0;
    ssize_t got = 0;
    while ((got = ::read(end, &go, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) ::_exit(kNoGoAhead);
    if (start.stdout_fd >= 0 && ::dup2(start.stdout_fd, STDOUT_FILENO) < 0) {
        report_exec_error(end, errno);
    }
    if (start.stderr_fd >= 0 && ::dup2(start.stderr_fd, STDERR_FILENO) < 0) {
        report_exec_error(end, errno);
    }
    // Descriptors that other threads opened without close-on-exec would
    // otherwise live on in the program; `end` keeps working until the exec.
    platform::close_inherited_on_exec_in_child();
    ::execve(start.program, start.argv, environ);
    report_exec_error(end, errno);
}

}  // namespace

TextResult<Child> Child::spawn(const fs::path& program, const std::vector<std::string>& args,
                               int stdout_fd, int stderr_fd, const BeforeExec& before_exec) {
    // Everything the child needs is made here: after the fork it may only
    // make system calls.
    std::string program_text = program.native();
    std::vector<std::string> owned(args);
    std::vector<char*> argv;
    argv.push_back(program_text.data());
    for (auto& arg : owned)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const ChildStart start{.program = program_text.c_str(),
                           .argv = argv.data(),
                           .stdout_fd = stdout_fd,
                           .stderr_fd = stderr_fd};

    // One connected pair carries the go-ahead to the child and, back, the
    // error of a failed exec. The child's end closes when its program runs.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return std::unexpected(platform::error_text(errno));
    }
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);

    pid_t pid = -1;
    int fork_error = 0;
    {
        const platform::SignalsBlocked blocked;
        pid = ::fork();
        if (pid == 0) run_child(start, ours.get(), theirs.get());
        fork_error = errno;
    }
    if (pid < 0) return std::unexpected(platform::error_text(fork_error));
    theirs.close();
    Child child(pid);

    if (before_exec) {
        if (auto ready = before_exec(child.id()); !ready) {
            // Without the go-ahead the child ends as soon as our end closes.
            ours.close();
            [[maybe_unused]] auto status = child.wait();
            return std::unexpected(ready.error());
        }
    }
    const char go = 1;
    // A child that is gone already shows below as an end closed without an
    // error, as does one that runs its program.
    [[maybe_unused]] const auto sent = ::send(ours.get(), &go, 1, MSG_NOSIGNAL);
    int exec_error = 0;
    ssize_t got = 0;
    while ((got = ::read(ours.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        [[maybe_unused]] auto status = child.wait();
        return std::unexpected(platform::error_text(exec_error));
    }
    return child;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) {
    other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() {
    if (pid_ <= 0 || status_) return;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // Still running: it is reaped when it ends, without blocking here.
    if (done == 0) platform::reap_when_done(pid_);
    pid_ = -1;
}

TextResult<std::optional<int>> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::unexpected(std::string("no process"));
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done < 0) return std::unexpected(platform::error_text(errno));
    if (done == 0) return std::optional<int>{};
    status_ = status;
    return status_;
}

TextResult<int> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return std::unexpected(std::string("no process"));
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done < 0) return std::unexpected(platform::error_text(errno));
    status_ = status;
    return status;
}

bool Child::signal(int signo) {
    if (pid_ <= 0 || status_) return false;
    return ::kill(pid_, signo) == 0;
}

TextResult<void> record_engine(const fs::path& session_dir, std::uint32_t pid,
                               const fs::path& program) {
    const fs::path file = session_dir / "engine.pid";
    const auto failed = [&](int error) -> TextResult<void> {
        return std::unexpected("Could not write the engine record " + file.string() + ": " +
                               platform::error_text(error));
    };
    UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.valid()) return failed(errno);
    const std::string record = std::to_string(pid) + "\n" + program.native() + "\n";
    int error = write_all(out.get(), record);
    if (out.close() != 0 && error == 0) error = errno;
    if (error != 0) {
        // Half a record could name no process, or the wrong one.
        ::unlink(file.c_str());
        return failed(error);
    }
    return {};
}

void forget_engine(const fs::path& session_dir) {
    std::error_code ignored;
    fs::remove(session_dir / "engine.pid", ignored);
}

bool is_alive(std::uint32_t pid) {
    return probe(pid);
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

TextResult<OrphanOutcome> reap_orphan(const fs::path& session_dir, ReapTiming timing) {
    auto record = read_whole_file(session_dir / "engine.pid", kRecordLimit);
    if (!record) {
        if (record.error().errnum == ENOENT) return OrphanOutcome{};
        return std::unexpected(record.error().text);
    }
    if (!text::is_valid_utf8(*record)) return OrphanOutcome{};

    std::vector<std::string_view> lines;
    std::string_view rest = *record;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (lines.size() < 2) return OrphanOutcome{};
    auto pid = parse_pid(text::trim(lines[0]));
    const std::string_view program = text::trim(lines[1]);
    if (!pid || program.empty()) return OrphanOutcome{};

    if (!probe(*pid)) return OrphanOutcome{OrphanKind::AlreadyGone, *pid};

    auto running = platform::process_exe(*pid);
    if (!running || running->empty()) return OrphanOutcome{OrphanKind::Unverifiable, *pid};

    const fs::path recorded(program);
    const bool same_path = *running == recorded;
    const bool same_name = running->has_filename() && recorded.has_filename() &&
                           running->filename().native() == recorded.filename().native();
    if (!same_path && !same_name) return OrphanOutcome{OrphanKind::NotOurs, *pid};

    const auto target = static_cast<pid_t>(*pid);
    ::kill(target, SIGTERM);
    for (int i = 0; i < timing.probes; ++i) {
        if (!probe(*pid)) return OrphanOutcome{OrphanKind::Killed, *pid};
        std::this_thread::sleep_for(timing.interval);
    }
    ::kill(target, SIGKILL);
    return OrphanOutcome{OrphanKind::Killed, *pid};
}

}  // namespace korvane::proc
