// Child processes, the engine process record and the stop of an engine left
// behind by an earlier run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"

namespace korvane::proc {

// A process this program started. It is always reaped: dropping a handle whose
// process still runs hands the wait to a background thread (the process is
// not signalled).
class Child {
  public:
    // Runs in this process once the child exists, before the child may run
    // its program. The child runs it only after this has succeeded, and ends
    // without running it when this fails or this process ends first.
    using BeforeExec = std::function<TextResult<void>(std::uint32_t pid)>;

    // Starts `program` with `args` (argv[1..]); the environment, working
    // directory and standard input are inherited, and of this process's other
    // descriptors none. Standard output and error go to the given descriptors
    // (-1 inherits). Fails with the system's text when the process cannot be
    // made or the program cannot be run, and with the text of `before_exec`
    // when that fails; the child is reaped before either is returned.
    static TextResult<Child> spawn(const std::filesystem::path& program,
                                   const std::vector<std::string>& args, int stdout_fd = -1,
                                   int stderr_fd = -1, const BeforeExec& before_exec = {});

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }

    // Without waiting: the exit status once the process has ended, none while
    // it runs, or the system's error text when asking fails.
    TextResult<std::optional<int>> try_wait();
    // Waits until the process has ended; returns its raw wait status.
    TextResult<int> wait();
    // Sends a signal unless the process was already reaped.
    bool signal(int signo);

  private:
    explicit Child(pid_t pid) : pid_(pid) {}
    void release();

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Writes `engine.pid` in the session directory: the id and the program path,
// one per line. A failure names the file; whatever part of it was written is
// removed.
TextResult<void> record_engine(const std::filesystem::path& session_dir, std::uint32_t pid,
                               const std::filesystem::path& program);
// Deletes `engine.pid` in the session directory. Failures are ignored.
void forget_engine(const std::filesystem::path& session_dir);

// Whether a process with this id exists (EPERM counts as existing). Ids of 0
// and above the largest process id are never signalled: cast to the system's
// signed id they would name a process group or every process.
bool is_alive(std::uint32_t pid);

// The `engine.pid` reader's rule for a process id: decimal, one leading "+".
std::optional<std::uint32_t> parse_pid(std::string_view text);

enum class OrphanKind { NoRecord, AlreadyGone, NotOurs, Unverifiable, Killed };

struct OrphanOutcome {
    OrphanKind kind = OrphanKind::NoRecord;
    std::uint32_t pid = 0;  // unused for NoRecord
    bool operator==(const OrphanOutcome&) const = default;
};

struct ReapTiming {
    int probes = 30;
    std::chrono::milliseconds interval{100};
};

// Stops the engine a session recorded, but only when the recorded process
// verifiably runs the recorded program. Fails with why when a record is there
// but cannot be read: the system's text (a folder in its place, an I/O
// error), or the refusal of what is no small regular file (a FIFO, a device,
// more than 8,192 bytes), which is never waited on nor read whole. A missing
// record, or one that is not a record, is NoRecord.
TextResult<OrphanOutcome> reap_orphan(const std::filesystem::path& session_dir,
                                      ReapTiming timing = {});

}  // namespace korvane::proc
