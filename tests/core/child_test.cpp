// Child processes start clean, whatever the process and thread that start
// them have done with their signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "proc.h"
#include "support/test_support.h"
#include "unique_fd.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Sets a signal's action for the life of the object.
class ScopedAction {
  public:
    ScopedAction(int signo, void (*handler)(int)) : signo_(signo) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(signo_, &action, &previous_);
    }
    ~ScopedAction() { ::sigaction(signo_, &previous_, nullptr); }
    ScopedAction(const ScopedAction&) = delete;
    ScopedAction& operator=(const ScopedAction&) = delete;

  private:
    int signo_;
    struct sigaction previous_ {};
};

// The value of one line of /proc/PID/status ("Name:\tvalue").
std::string status_field(const std::string& status, const std::string& name) {
    const std::string key = "\n" + name + ":\t";
    const auto at = status.find(key);
    if (at == std::string::npos) return "(no " + name + ")";
    const auto begin = at + key.size();
    return status.substr(begin, status.find('\n', begin) - begin);
}

TEST(ChildProcess, StartsWithNoSignalBlockedOrIgnored) {
    testing::TempDir dir;
    const fs::path status = dir.path() / "status";
    // An ignored action survives an exec unless the child resets it.
    const ScopedAction ignored_int(SIGINT, SIG_IGN);
    const ScopedAction ignored_hup(SIGHUP, SIG_IGN);
    std::jthread starter([&] {
        // A thread that keeps these for itself, as a sigwait loop does.
        sigset_t kept;
        sigemptyset(&kept);
        for (int signo : {SIGTERM, SIGINT, SIGUSR1})
            sigaddset(&kept, signo);
        pthread_sigmask(SIG_BLOCK, &kept, nullptr);
        UniqueFd out(::open(status.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        auto child = proc::Child::spawn("/bin/cat", {"/proc/self/status"}, out.get());
        ASSERT_TRUE(child) << child.error();
        auto ended = child->wait();
        ASSERT_TRUE(ended) << ended.error();
        EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
    });
    starter.join();

    const std::string text = testing::read_file(status);
    EXPECT_EQ(status_field(text, "SigBlk"), "0000000000000000");
    EXPECT_EQ(status_field(text, "SigIgn"), "0000000000000000");
}

}  // namespace
}  // namespace korvane
