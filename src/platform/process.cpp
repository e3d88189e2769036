#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::platform {

CleanSignals::CleanSignals() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t every;
    sigfillset(&every);
    // Their actions cannot be changed, and need not be.
    sigdelset(&every, SIGKILL);
    sigdelset(&every, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes_, &every);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

CleanSignals::~CleanSignals() {
    posix_spawnattr_destroy(&attributes_);
}

OnlyStandardStreams::OnlyStandardStreams() {
    error_ = posix_spawn_file_actions_init(&actions_);
    if (error_ == 0)
        error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
}

OnlyStandardStreams::~OnlyStandardStreams() {
    posix_spawn_file_actions_destroy(&actions_);
}

SignalsBlocked::SignalsBlocked() {
    sigset_t every;
    sigfillset(&every);
    pthread_sigmask(SIG_SETMASK, &every, &previous_);
}

SignalsBlocked::~SignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void reset_signals_in_child() {
    struct sigaction initial {};
    initial.sa_handler = SIG_DFL;
    sigemptyset(&initial.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        // Those two cannot be changed; a few others are the C library's own
        // and refuse, which is as good.
        if (signo != SIGKILL && signo != SIGSTOP) ::sigaction(signo, &initial, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void close_inherited_on_exec_in_child() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // A kernel without the flag: mark them one by one, up to the open-file
    // limit.
    struct rlimit limit {};
    const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : 1 << 20;
    for (rlim_t fd = 3; fd < end; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

namespace {

// Polls its children without blocking, so a stop is seen at once; sleeps
// while it has none.
class Reaper {
  public:
    void add(pid_t pid) {
        {
            std::lock_guard lock(mutex_);
            pids_.push_back(pid);
            if (!thread_.joinable()) {
                thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
                return;
            }
        }
        wake_.notify_one();
    }

  private:
    static constexpr std::chrono::milliseconds kPoll{50};

    void run(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            std::erase_if(pids_, [](pid_t pid) {
                int status = 0;
                const pid_t done = ::waitpid(pid, &status, WNOHANG);
                // Ended, or not ours to wait for any more.
                return done == pid || (done < 0 && errno != EINTR);
            });
            if (pids_.empty()) {
                wake_.wait(lock, stop, [&] { return !pids_.empty(); });
            } else {
                wake_.wait_for(lock, stop, kPoll, [] { return false; });
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<pid_t> pids_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace

void reap_when_done(pid_t pid) {
    static Reaper reaper;
    reaper.add(pid);
}

}  // namespace korvane::platform
