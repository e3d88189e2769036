/*
 * Starts the outside programs that window tests need and collects what they print. run_program
 * forks and execs a program with its standard output on a pipe, reads that pipe until end of file
 * or a deadline, then reaps the child. XvfbDisplay forks an Xvfb server, reads the display number
 * Xvfb writes on a second pipe, and holds ScopedEnv members for DISPLAY, GDK_BACKEND and
 * WAYLAND_DISPLAY until it is destroyed, when the server gets SIGTERM. screenshot and pixel_at run
 * ImageMagick's import and stream through run_program, so they reach whatever display DISPLAY
 * names at that moment.
 */
#include "support/x11.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace korvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, clamped at zero. A past deadline gives poll a zero
// timeout, which returns at once, instead of a negative one, which poll takes as waiting forever.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The returned pointers point into the strings of argv, with a null at the end as execvp requires.
// They stay valid only while argv lives unchanged, which is why callers build them from a local
// copy before forking.
std::vector<char*> c_argv(std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (auto& arg : argv)
        out.push_back(arg.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::optional<ProgramResult> run_program(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout) {
    int out[2];
    // Both ends are closed on exec. In the child, dup2 onto standard output makes a copy without
    // the flag, so the program keeps only its descriptor 1.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    // Built before the fork, so the child only has to exec.
    std::vector<std::string> args = argv;
    auto raw = c_argv(args);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    // In the child, failing to open /dev/null leaves standard input and error as inherited. If
    // exec fails, _exit(127) ends the child without running the parent's exit handlers.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execvp(raw[0], raw.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ProgramResult result;
    const auto deadline = Clock::now() + timeout;
    bool timed_out = false;
    // One deadline covers the whole run, not each read. read returns 0 once every write end is
    // closed, which ends the loop.
    while (true) {
        pollfd fd{out[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, remaining_ms(deadline));
        // The deadline passed while the pipe was still open.
        if (ready == 0) {
            timed_out = true;
            break;
        }
        if (ready < 0) {
            // On EINTR, poll is called again with the remaining time computed afresh.
            if (errno == EINTR) continue;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Only a program that timed out is killed. Otherwise waitpid waits for it to end by itself.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    // Retried on EINTR so the child is always reaped and not left as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // On a timeout, any output already read is dropped.
    if (timed_out) return std::nullopt;
    // For example, exit(3) gives 3, and a program ended by a signal gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

XvfbDisplay::XvfbDisplay(const std::string& screen) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // The read end only is closed on exec: Xvfb writes its display number
    // to the write end.
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // Keys do not repeat (-r): on a busy machine a typed key may stay down
    // past the repeat delay, and the window would take it twice.
    std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                     "-screen",   "0",          screen,
                                     "-nolisten", "tcp",        "-noreset",
                                     "-r"};
    auto raw = c_argv(args);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Standard input, output and error all go to /dev/null. fds[1] stays open across exec because
    // only fds[0] was marked close-on-exec, and Xvfb finds it by the number given after
    // -displayfd.
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execvp(raw[0], raw.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Reads one byte at a time until a newline, with a single 30-second deadline for the whole
    // line.
    while (number.find('\n') == std::string::npos) {
        pollfd fd{fds[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout or a poll error leaves the line unfinished.
        if (ready <= 0) break;
        char c;
        // A result of 0 means Xvfb closed its end without completing the line.
        if (::read(fds[0], &c, 1) != 1) break;
        number += c;
    }
    ::close(fds[0]);
    // The server is killed and reaped here because a constructor that throws never runs the
    // destructor.
    if (number.find('\n') == std::string::npos) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not start");
    }
    // Drops the newline, so "42\n" becomes the name ":42".
    number.pop_back();
    name_ = ":" + number;
    // The environment is changed only after Xvfb has answered.
    display_.emplace("DISPLAY", name_);
    backend_.emplace("GDK_BACKEND", "x11");
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
}

XvfbDisplay::~XvfbDisplay() {
    // pid_ is positive only for a server that started. SIGTERM is followed by a waitpid retried on
    // EINTR.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::filesystem::path artifact_dir() {
    // A sibling of the binaries' directory, for example /build/bin gives /build/artifacts.
    // create_directories does nothing when it already exists.
    auto dir = bin_dir().parent_path() / "artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

bool screenshot(const std::filesystem::path& png, const std::string& window) {
    auto result = run_program({"import", "-window", window, png.string()});
    // Success needs a result, exit status 0 and the file on disk.
    return result && result->status == 0 && std::filesystem::exists(png);
}

std::optional<std::array<std::uint8_t, 3>> pixel_at(const std::filesystem::path& image, int x,
                                                    int y) {
    // stream cuts a 1x1 region at (x, y) and writes it to standard output ("-") as raw bytes, one
    // per channel.
    auto result =
        run_program({"stream", "-map", "rgb", "-storage-type", "char", "-extract",
                     "1x1+" + std::to_string(x) + "+" + std::to_string(y), image.string(), "-"});
    // Anything other than exactly three bytes, such as from a point outside the image, gives no
    // value.
    if (!result || result->status != 0 || result->out.size() != 3) return std::nullopt;
    // Each char is cast to uint8_t, so a byte above 127 reads as 128 to 255 and not as a negative
    // number.
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(result->out[0]),
                                       static_cast<std::uint8_t>(result->out[1]),
                                       static_cast<std::uint8_t>(result->out[2])};
}

}  // namespace korvane::testing
