#include "proc.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "text.h"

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

std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !text::is_valid_utf8(content)) return std::nullopt;
    return content;
}

}  // namespace

TextResult<Child> Child::spawn(const fs::path& program, const std::vector<std::string>& args,
                               int stdout_fd, int stderr_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);

    std::vector<char*> argv;
    std::string program_text = program.native();
    argv.push_back(program_text.data());
    std::vector<std::string> owned(args);
    for (auto& arg : owned)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const platform::CleanSignals attributes;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, attributes.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(platform::error_text(rc));
    return Child(pid);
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

void record_engine(const fs::path& session_dir, std::uint32_t pid, const fs::path& program) {
    std::ofstream out(session_dir / "engine.pid", std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << pid << '\n' << program.native() << '\n';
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

OrphanOutcome reap_orphan(const fs::path& session_dir, ReapTiming timing) {
    auto record = read_text_file(session_dir / "engine.pid");
    if (!record) return {};

    std::vector<std::string_view> lines;
    std::string_view rest = *record;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (lines.size() < 2) return {};
    auto pid = parse_pid(text::trim(lines[0]));
    const std::string_view program = text::trim(lines[1]);
    if (!pid || program.empty()) return {};

    if (!probe(*pid)) return {OrphanKind::AlreadyGone, *pid};

    auto running = platform::process_exe(*pid);
    if (!running || running->empty()) return {OrphanKind::Unverifiable, *pid};

    const fs::path recorded(program);
    const bool same_path = *running == recorded;
    const bool same_name = running->has_filename() && recorded.has_filename() &&
                           running->filename().native() == recorded.filename().native();
    if (!same_path && !same_name) return {OrphanKind::NotOurs, *pid};

    const auto target = static_cast<pid_t>(*pid);
    ::kill(target, SIGTERM);
    for (int i = 0; i < timing.probes; ++i) {
        if (!probe(*pid)) return {OrphanKind::Killed, *pid};
        std::this_thread::sleep_for(timing.interval);
    }
    ::kill(target, SIGKILL);
    return {OrphanKind::Killed, *pid};
}

}  // namespace korvane::proc
