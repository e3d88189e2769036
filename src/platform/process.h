// What every child process this program starts gets, and who reaps the ones
// nobody waits for.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

namespace korvane::platform {

// posix_spawn attributes that start the child with an empty signal mask and
// every signal at its default action, whatever the spawning thread had
// blocked or ignored: a child must stop on SIGTERM even when it was started
// from a thread that keeps SIGTERM for itself.
class CleanSignals {
  public:
    CleanSignals();
    ~CleanSignals();
    CleanSignals(const CleanSignals&) = delete;
    CleanSignals& operator=(const CleanSignals&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

// posix_spawn file actions that close every descriptor but standard input,
// output and error in the child before its program runs, whichever thread
// opened them and however: a program we start holds nothing of ours.
class OnlyStandardStreams {
  public:
    OnlyStandardStreams();
    ~OnlyStandardStreams();
    OnlyStandardStreams(const OnlyStandardStreams&) = delete;
    OnlyStandardStreams& operator=(const OnlyStandardStreams&) = delete;

    // 0, or the errno of why they could not be made (no memory): then no
    // program may be started with them.
    int error() const { return error_; }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    int error_ = 0;
};

// Blocks every signal in the calling thread while it lives, so that a child
// forked meanwhile runs none of this program's handlers before it has reset
// them.
class SignalsBlocked {
  public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

// In a forked child, before it runs its program: what CleanSignals gives a
// spawned one, every signal at its default action and none blocked.
// Async-signal-safe.
void reset_signals_in_child();

// In a forked child, just before it runs its program: every descriptor but
// standard input, output and error is to close at the exec, whichever thread
// opened it and however. Async-signal-safe.
void close_inherited_on_exec_in_child();

// Reaps the child `pid` once it ends, without waiting for it here. The
// waiting is done by one reaper thread that the platform layer owns; it is
// stopped and joined when the process ends normally.
void reap_when_done(pid_t pid);

}  // namespace korvane::platform
