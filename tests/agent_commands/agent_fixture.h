// The page's agent commands through the real command table on the fake host,
// wired as the application wires them: a private home, the task pool, the
// thread group that owns the agent servers, and a hold on server starts so
// that a test can land a switch while a start is under way.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/endpoint.h"
#include "mcp/server.h"
#include "mcp/settings.h"
#include "mcp/wire.h"
#include "shell/command_table.h"
#include "shell/setup.h"
#include "support/fake_host.h"
#include "support/test_support.h"

namespace korvane::testing {

using namespace std::chrono_literals;

inline std::uint16_t port_of(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Whether anything accepts a connection at "127.0.0.1:port" now.
inline bool accepts_connections(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_of(address));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return connected;
}

// Whether nothing accepts connections there any more, within a few seconds:
// a stopped server closes its listener on its own thread.
inline bool stops_accepting(const std::string& address) {
    return wait_until([&] { return !accepts_connections(address); });
}

// Whether our endpoint answers there: a request without the token gets the
// bearer check's refusal.
inline bool endpoint_answers(const std::string& address) {
    const auto reply = wire::exchange(port_of(address), wire::request("POST", "/mcp", {}, "{}"));
    return reply && reply->status == 401 && reply->body == mcp::server::kBearerRefusal;
}

// Records the address of every server start and holds the first start that
// reaches the chosen step until released.
class StartHold {
  public:
    ~StartHold() { release(); }

    // Holds the next start that reaches `step` (none: holds nothing) and
    // forgets what was recorded. No start may be held when this is called.
    void reset(std::optional<mcp::server::StartStep> step) {
        std::lock_guard lock(mutex_);
        step_ = step;
        held_.reset();
        released_ = false;
        started_.clear();
    }

    mcp::server::Options options() {
        mcp::server::Options options;
        options.on_step = [this](mcp::server::StartStep step, const std::string& address) {
            reached(step, address);
        };
        return options;
    }

    // The address of the held start once it is held.
    std::optional<std::string> wait_held(std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return held_.has_value(); });
        return held_;
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    std::vector<std::string> started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }

  private:
    void reached(mcp::server::StartStep step, const std::string& address) {
        std::unique_lock lock(mutex_);
        if (step == mcp::server::StartStep::Bound) started_.push_back(address);
        if (step_ != step || held_) return;
        held_ = address;
        changed_.notify_all();
        // Bounded, so that a failing test cannot hang here.
        changed_.wait_for(lock, 60s, [&] { return released_; });
    }

    std::optional<mcp::server::StartStep> step_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> held_;
    bool released_ = false;
    std::vector<std::string> started_;
};

class AgentCommands : public ::testing::Test {
  protected:
    TestHome home;
    StartHold hold;
    FakeHost host{test_app_context()};
    ThreadGroup threads;
    shell::TaskPool tasks;
    shell::CommandContext context{.app = AppState(),
                                  .mcp = mcp::McpState(),
                                  .tasks = &tasks,
                                  .host = &host,
                                  .threads = &threads,
                                  .server_options = hold.options()};

    void SetUp() override {
        host.set_command_handler(
            [this](host::CommandCall& call) { return shell::dispatch_command(context, call); });
        host.set_menu_handler(
            [this](const std::string& id) { shell::handle_menu_event(context, host, id); });
        ASSERT_EQ(host.run({}, {}), 0);
    }

    void TearDown() override {
        hold.release();
        context.mcp.lock()->server.reset();
        threads.request_stop();
        threads.join();
    }

    std::future<host::Answer> call_async(const std::string& command,
                                         nlohmann::json args = nlohmann::json::object()) {
        return host.call("main", host::own_page_url("index.html"), command, std::move(args));
    }

    host::Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                      const std::string& window = "main") {
        const std::string page = window == "main" ? "index.html" : "index.html#agent";
        auto answer =
            host.call_and_wait(window, host::own_page_url(page), command, std::move(args), 30s);
        EXPECT_TRUE(answer) << command << " was not answered";
        return answer.value_or(host::Answer{false, "no answer"});
    }

    // The snapshot a command answered; fails the test on an error.
    nlohmann::ordered_json snapshot(const std::string& command,
                                    nlohmann::json args = nlohmann::json::object()) {
        const auto answer = call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        EXPECT_TRUE(answer.value.is_object()) << command << ": " << answer.value.dump();
        return answer.value;
    }

    std::filesystem::path discovery_path() const { return mcp::endpoint::path_in(home.app_data()); }

    std::optional<mcp::endpoint::Endpoint> discovery() const {
        if (!std::filesystem::exists(discovery_path())) return std::nullopt;
        auto record = mcp::endpoint::Endpoint::from_text(read_file(discovery_path()));
        if (!record) return std::nullopt;
        return *record;
    }

    std::optional<mcp::settings::Settings> saved() const {
        const auto path = mcp::settings::settings_path(home.app_data());
        if (!std::filesystem::exists(path)) return std::nullopt;
        auto settings = mcp::settings::Settings::from_text(read_file(path));
        if (!settings) return std::nullopt;
        return *settings;
    }

    std::optional<std::string> stored_address() const {
        auto agent = context.mcp.lock();
        if (!agent->server) return std::nullopt;
        return agent->server->address();
    }
};

}  // namespace korvane::testing
