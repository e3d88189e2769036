// Agent access as the application restores it at launch, in a process of its
// own (the harness the SDK tests use) with its own home, optionally under
// limits of its own.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/endpoint.h"
#include "mcp/settings.h"
#include "support/test_support.h"

namespace korvane::testing {

class AgentProcess {
  public:
    struct Limits {
        // The stack limit, which the process's threads take as their stack
        // size too.
        std::optional<int> stack_kib;
        // The soft limit on open files.
        std::optional<int> open_files;
    };

    explicit AgentProcess(const Limits& limits = {}) {
        using namespace std::chrono_literals;
        mcp::settings::save(home_.app_data(), {true, true, mcp::AccessMode::ReadOnly});
        const std::string harness = (bin_dir() / "mcp_harness").string();
        std::string set_limits;
        if (limits.stack_kib)
            set_limits += "ulimit -s " + std::to_string(*limits.stack_kib) + " && ";
        if (limits.open_files) {
            set_limits += "ulimit -S -n " + std::to_string(*limits.open_files) + " && ";
        }
        if (set_limits.empty()) {
            child_.emplace(std::vector<std::string>{harness});
        } else {
            child_.emplace(
                std::vector<std::string>{"/bin/sh", "-c", set_limits + "exec \"$0\"", harness});
        }
        const std::filesystem::path discovery = mcp::endpoint::path_in(home_.app_data());
        std::optional<mcp::endpoint::Endpoint> record;
        wait_until(
            [&] {
                auto read = mcp::endpoint::Endpoint::from_text(read_file(discovery));
                if (read && read->enabled && read->pid == static_cast<std::uint32_t>(pid())) {
                    record = std::move(*read);
                }
                return record.has_value() || child_->exited();
            },
            60s);
        if (!record) throw std::runtime_error("agent access did not start");
        token_ = record->token;
        port_ = static_cast<std::uint16_t>(std::stoi(record->url.substr(17)));
    }
    ~AgentProcess() {
        using namespace std::chrono_literals;
        if (!child_->exited()) ::kill(pid(), SIGTERM);
        child_->wait_exit(30s);
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return child_->pid(); }
    bool alive() const { return !child_->exited(); }
    bool wait_exit(std::chrono::milliseconds timeout) const { return child_->wait_exit(timeout); }
    // The exit status once it has exited normally; none otherwise.
    std::optional<int> exit_status() const {
        const auto status = child_->status();
        if (!status || !WIFEXITED(*status)) return std::nullopt;
        return WEXITSTATUS(*status);
    }
    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string bearer() const { return "Bearer " + token_; }
    std::filesystem::path data_dir() const { return home_.app_data(); }

    // The process's peak resident memory so far, in kB.
    std::uint64_t peak_kb() const {
        std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
        }
        return 0;
    }

    // The sockets the process holds open now.
    std::size_t open_sockets() const {
        std::size_t count = 0;
        std::error_code ec;
        const std::filesystem::path fds = "/proc/" + std::to_string(pid()) + "/fd";
        for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code unreadable;
            const auto target = std::filesystem::read_symlink(it->path(), unreadable);
            if (!unreadable && target.native().starts_with("socket:")) ++count;
        }
        return count;
    }

  private:
    TestHome home_;
    std::optional<ReapedChild> child_;
    std::string token_;
    std::uint16_t port_ = 0;
};

}  // namespace korvane::testing
