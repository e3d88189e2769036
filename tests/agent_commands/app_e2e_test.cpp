// Agent access end to end: the application under Xvfb (run by
// agent_app_driver exactly as korvane-uploader runs it) with a private HOME
// and data directory, the local Quarn and the stand-in engine beside it.
// Agent access is switched on and set to read and write through the page's
// own commands, the official MCP client connects through korvane-mcp and
// calls the uploader status tool, and the application quits on SIGTERM: the discovery file goes,
// the connected bridge's next message fails, and a new bridge finds no endpoint. The next launch
// restores agent access as it was left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "mcp/endpoint.h"
#include "mcp/settings.h"
#include "quarn_fake.h"
#include "support/fake_engine.h"
#include "support/test_support.h"
#include "support/x11.h"
#include "unique_fd.h"

extern char** environ;

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A child process whose standard input and output are pipes to the test and
// whose standard error goes to a file. Asked to stop (SIGTERM), then killed,
// if it is still running when the object goes.
class Driven {
  public:
    Driven(const std::vector<std::string>& argv, const fs::path& stderr_file) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& arg : args)
            argp.push_back(arg.data());
        argp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (rc != 0) pid_ = -1;
    }
    ~Driven() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        if (running()) {
            ::kill(pid_, SIGTERM);
            if (!wait_exit(30s)) {
                ::kill(pid_, SIGKILL);
                wait_exit(10s);
            }
        }
    }
    Driven(const Driven&) = delete;
    Driven& operator=(const Driven&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    bool send(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The next line of its standard output, within the timeout.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd fd{output_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    bool running() {
        if (pid_ <= 0 || status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return !status_;
    }
    bool wait_exit(std::chrono::milliseconds timeout) {
        return wait_until([&] { return !running(); }, timeout, 20ms);
    }
    // The raw wait status once it has ended.
    std::optional<int> status() const { return status_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

bool has_line_starting(const std::string& text, std::string_view start) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(start)) return true;
    }
    return false;
}

bool exited_cleanly(const Driven& child) {
    return child.status() && WIFEXITED(*child.status()) && WEXITSTATUS(*child.status()) == 0;
}

// The application, driven through its page.
class App {
  public:
    App(const fs::path& stderr_file)
        : stderr_file_(stderr_file),
          child_({(bin_dir() / "agent_app_driver").string()}, stderr_file) {}

    Driven& process() { return child_; }
    std::string stderr_text() const { return read_file(stderr_file_); }

    // The page's answer to one command: {"ok": ..., "value"/"error": ...}.
    json call(const std::string& command, json args = json::object()) {
        return exchange({{"command", command}, {"args", std::move(args)}});
    }

    // What the host reports of a window (null: there is none).
    json window(const std::string& label) {
        const json answer = exchange({{"window", label}});
        return answer.is_object() ? answer.value("value", json()) : json();
    }

    // Sends one request line and returns its answer; answers to earlier
    // requests that came too late are passed over.
    json exchange(json request) {
        const std::uint64_t id = ++last_id_;
        request["id"] = id;
        if (!child_.send(request.dump())) return {};
        for (auto line = child_.next_line(60s); line; line = child_.next_line(60s)) {
            if (!line->starts_with("ANSWER ")) continue;
            json answer = json::parse(line->substr(7), nullptr, false);
            if (!answer.is_object() || answer.value("id", json()) != json(id)) continue;
            answer.erase("id");
            return answer;
        }
        return {};
    }

    // The composed snapshot, once the page has loaded and answers.
    json wait_for_page() {
        json answer;
        wait_until(
            [&] {
                answer = call("agent_state");
                return answer.is_object() && answer.value("ok", false);
            },
            90s, 250ms);
        return answer;
    }

  private:
    fs::path stderr_file_;
    Driven child_;
    std::uint64_t last_id_ = 0;
};

std::optional<mcp::endpoint::Endpoint> discovery(const fs::path& data_dir) {
    const fs::path path = mcp::endpoint::path_in(data_dir);
    if (!fs::exists(path)) return std::nullopt;
    auto record = mcp::endpoint::Endpoint::from_text(read_file(path));
    if (!record) return std::nullopt;
    return *record;
}

// One "STEP {json}" line of the MCP client.
std::optional<std::pair<std::string, json>> client_step(Driven& client) {
    auto line = client.next_line(180s);
    if (!line) return std::nullopt;
    const auto space = line->find(' ');
    return std::pair{line->substr(0, space), json::parse(line->substr(space + 1), nullptr, false)};
}

// The application's world: a display, a home, the stand-in engine and the
// local Quarn serving the laboratory and the web app.
class AgentAccessEndToEnd : public ::testing::Test {
  protected:
    AgentAccessEndToEnd() { serve_laboratory(quarn, {}); }

    XvfbDisplay display;
    TestHome home;
    FakeEngine engine;
    QuarnFake quarn;
    ScopedEnv api{"KORVANE_QUARN_API_ORIGIN", quarn.origin()};
    ScopedEnv web{"KORVANE_QUARN_WEB_ORIGIN", quarn.origin()};
};

TEST_F(AgentAccessEndToEnd, OnThroughThePageUsedThroughTheBridgeGoneAtExitAndBackAtTheNextLaunch) {
    TempDir logs("korvane-agent-e2e");
    const fs::path bridge = bin_dir() / "korvane-mcp";
    const fs::path discovery_file = mcp::endpoint::path_in(home.app_data());

    std::string address;
    {
        App app(logs.path() / "first.stderr");
        ASSERT_TRUE(app.process().started());
        const json first = app.wait_for_page();
        ASSERT_TRUE(first.value("ok", false)) << first.dump() << "\n" << app.stderr_text();
        EXPECT_EQ(first["value"]["enabled"], false);
        EXPECT_EQ(first["value"]["shim_path"], bridge.string());
        EXPECT_EQ(first["value"]["endpoint_path"], discovery_file.string());

        // The agent window opens on the page's agent view beside the main
        // window; asked again, it is the same window.
        for (int time = 0; time < 2; ++time) {
            const json opened = app.call("open_agent_window");
            EXPECT_EQ(opened, json({{"ok", true}, {"value", nullptr}})) << app.stderr_text();
        }
        const json agent_window = app.window("agent");
        ASSERT_TRUE(agent_window.is_object()) << agent_window.dump();
        EXPECT_EQ(agent_window["title"], "Agent access (BETA) \u2014 Korvane Quarn Uploader");
        EXPECT_EQ(agent_window["url"], "korvane://localhost/index.html#agent");
        EXPECT_EQ(agent_window["inner_size"], json({500, 600}));
        EXPECT_EQ(agent_window["visible"], true);

        const json on = app.call("agent_set_enabled", {{"enabled", true}});
        ASSERT_TRUE(on.value("ok", false)) << on.dump() << "\n" << app.stderr_text();
        EXPECT_EQ(on["value"]["enabled"], true);
        ASSERT_TRUE(on["value"]["address"].is_string()) << on.dump();
        address = on["value"]["address"];
        const json mode = app.call("agent_set_mode", {{"readWrite", true}});
        ASSERT_TRUE(mode.value("ok", false)) << mode.dump();
        EXPECT_EQ(mode["value"]["mode"], "read_write");

        const auto record = discovery(home.app_data());
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->enabled);
        EXPECT_EQ(record->url, "http://" + address + "/mcp");
        EXPECT_EQ(record->pid, static_cast<std::uint32_t>(app.process().pid()));

        // An AI client connects through the bridge beside the application.
        ScopedEnv bridge_path("KORVANE_BRIDGE", bridge.string());
        Driven client({KORVANE_NODE, KORVANE_CLIENT_SCRIPT}, logs.path() / "client.stderr");
        ASSERT_TRUE(client.started());
        const auto listed = client_step(client);
        ASSERT_TRUE(listed) << read_file(logs.path() / "client.stderr");
        EXPECT_EQ(listed->first, "LISTED");
        std::vector<std::string> names;
        for (const auto& tool : listed->second.value("tools", json::array()))
            names.push_back(tool.value("name", ""));
        EXPECT_NE(std::find(names.begin(), names.end(), "local_get_uploader_status"), names.end())
            << listed->second.dump();

        // The status tool answers from the application's own state: nobody
        // signed in, no key, and the mode the page chose.
        const auto status = client_step(client);
        ASSERT_TRUE(status) << read_file(logs.path() / "client.stderr");
        EXPECT_EQ(status->first, "STATUS");
        const json& content = status->second["content"];
        ASSERT_TRUE(content.is_array() && content.size() == 1) << status->second.dump();
        EXPECT_EQ(content[0]["type"], "text");
        const json reported = json::parse(content[0].value("text", ""), nullptr, false);
        ASSERT_TRUE(reported.is_object()) << status->second.dump();
        EXPECT_EQ(reported["mode"], "read_write");
        EXPECT_EQ(reported["signed_in"], false);
        EXPECT_EQ(reported["has_laboratory_key"], false);
        EXPECT_FALSE(status->second.value("isError", false));
        // The call is in the audit log.
        EXPECT_NE(
            read_file(home.app_data() / "mcp" / "audit.jsonl").find("local_get_uploader_status"),
            std::string::npos);

        // The application quits as on SIGTERM.
        ASSERT_EQ(::kill(app.process().pid(), SIGTERM), 0);
        ASSERT_TRUE(app.process().wait_exit(30s));
        EXPECT_TRUE(exited_cleanly(app.process())) << app.stderr_text();
        EXPECT_FALSE(fs::exists(discovery_file)) << "the exit removes the discovery file";
        EXPECT_EQ(mcp::settings::load(home.app_data()),
                  (mcp::settings::Settings{true, true, mcp::AccessMode::ReadWrite}));

        ASSERT_TRUE(client.send("the application has quit"));
        const auto after = client_step(client);
        ASSERT_TRUE(after) << read_file(logs.path() / "client.stderr");
        EXPECT_EQ(after->first, "AFTER");
        EXPECT_FALSE(after->second.contains("answered")) << after->second.dump();
        EXPECT_TRUE(
            has_line_starting(after->second.value("stderr", ""), "korvane-mcp: request failed: "))
            << after->second.dump();

        const auto fresh = client_step(client);
        ASSERT_TRUE(fresh) << read_file(logs.path() / "client.stderr");
        EXPECT_EQ(fresh->first, "NEW-BRIDGE");
        EXPECT_EQ(fresh->second["status"], 1);
        EXPECT_EQ(fresh->second["stderr"],
                  "Could not find the uploader's agent endpoint.\n\nLooked at:\n" +
                      discovery_file.string() +
                      "\n\nThe app is running as a different user, or under a\ndifferent home "
                      "directory than this client. In the app,\nopen MCP > Copy expected path "
                      "and compare the two.\n");
        ASSERT_TRUE(client.wait_exit(30s));
        EXPECT_TRUE(exited_cleanly(client)) << read_file(logs.path() / "client.stderr");
    }

    // The next launch: on and read-write, with the server restored at start-up.
    App again(logs.path() / "second.stderr");
    ASSERT_TRUE(again.process().started());
    json restored;
    ASSERT_TRUE(wait_until(
        [&] {
            restored = again.wait_for_page();
            return restored.value("ok", false) && restored["value"]["address"].is_string();
        },
        90s, 250ms))
        << restored.dump() << "\n"
        << again.stderr_text();
    EXPECT_EQ(restored["value"]["enabled"], true);
    EXPECT_EQ(restored["value"]["ever_enabled"], true);
    EXPECT_EQ(restored["value"]["mode"], "read_write");
    const std::string restored_address = restored["value"]["address"];
    const auto record = discovery(home.app_data());
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->enabled);
    EXPECT_EQ(record->url, "http://" + restored_address + "/mcp");
    EXPECT_EQ(record->pid, static_cast<std::uint32_t>(again.process().pid()));

    ASSERT_EQ(::kill(again.process().pid(), SIGTERM), 0);
    ASSERT_TRUE(again.process().wait_exit(30s));
    EXPECT_TRUE(exited_cleanly(again.process())) << again.stderr_text();
    EXPECT_FALSE(fs::exists(discovery_file));
}

// The desktop's opener, first on PATH: it lists the descriptors it holds
// and leaves a viewer running behind it, as a real one may, which holds
// whatever the opener was given. The viewer is ended with the object.
class ListingOpener {
  public:
    ListingOpener() {
        const fs::path program = dir_.path() / "xdg-open";
        write_file(program, "#!/bin/sh\nls -l /proc/self/fd > '" + listing().string() +
                                "'\nsleep 300 </dev/null >/dev/null 2>&1 &\necho $! > '" +
                                (dir_.path() / "viewer.part").string() + "'\nmv '" +
                                (dir_.path() / "viewer.part").string() + "' '" +
                                viewer_file().string() + "'\n");
        fs::permissions(program, fs::perms::owner_all);
    }
    ~ListingOpener() {
        if (const auto pid = viewer()) ::kill(*pid, SIGKILL);
    }
    ListingOpener(const ListingOpener&) = delete;
    ListingOpener& operator=(const ListingOpener&) = delete;

    fs::path listing() const { return dir_.path() / "descriptors"; }
    fs::path viewer_file() const { return dir_.path() / "viewer"; }
    std::optional<pid_t> viewer() const {
        if (!fs::exists(viewer_file())) return std::nullopt;
        const std::string text = read_file(viewer_file());
        if (text.empty()) return std::nullopt;
        return static_cast<pid_t>(std::stoi(text));
    }
    // The numbers of the descriptors it held but the listing's own, open
    // on the folder it listed.
    std::vector<int> held() const {
        std::vector<int> numbers;
        std::istringstream lines(read_file(listing()));
        for (std::string line; std::getline(lines, line);) {
            const auto arrow = line.find(" -> ");
            if (arrow == std::string::npos) continue;
            const auto name = line.rfind(' ', arrow - 1);
            const int number = std::stoi(line.substr(name + 1, arrow - name - 1));
            const std::string target = line.substr(arrow + 4);
            if (number > 2 && target.starts_with("/proc/") && target.ends_with("/fd")) continue;
            numbers.push_back(number);
        }
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }

  private:
    TempDir dir_{"korvane-opener"};
    ScopedEnv path_{"PATH", dir_.path().string() + ":" + std::string(std::getenv("PATH"))};
};

// Whether a connection to the port on 127.0.0.1 is refused: no process
// listens there.
bool refused(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
           errno == ECONNREFUSED;
}

TEST_F(AgentAccessEndToEnd, AProgramTheAuditLogIsOpenedWithHoldsNothingOfTheApplication) {
    TempDir logs("korvane-agent-opener");
    ListingOpener opener;

    App app(logs.path() / "app.stderr");
    ASSERT_TRUE(app.process().started());
    const json first = app.wait_for_page();
    ASSERT_TRUE(first.value("ok", false)) << first.dump() << "\n" << app.stderr_text();
    const json on = app.call("agent_set_enabled", {{"enabled", true}});
    ASSERT_TRUE(on.value("ok", false)) << on.dump() << "\n" << app.stderr_text();
    ASSERT_TRUE(on["value"]["address"].is_string()) << on.dump();
    const std::string address = on["value"]["address"];
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));

    // "Open the agent log" runs the opener and waits for it.
    const json opened = app.call("open_agent_log");
    ASSERT_EQ(opened, json({{"ok", true}, {"value", nullptr}})) << app.stderr_text();
    ASSERT_TRUE(wait_until([&] { return opener.viewer().has_value(); }, 30s));
    EXPECT_EQ(opener.held(), (std::vector<int>{0, 1, 2})) << read_file(opener.listing());

    // Once the application has quit, nothing listens on its port: a client
    // is refused at once instead of waiting for an answer that never comes.
    ASSERT_EQ(::kill(app.process().pid(), SIGTERM), 0);
    ASSERT_TRUE(app.process().wait_exit(30s));
    EXPECT_TRUE(exited_cleanly(app.process())) << app.stderr_text();
    ASSERT_EQ(::kill(*opener.viewer(), 0), 0) << "the viewer has gone: it shows nothing";
    EXPECT_TRUE(refused(port)) << "a process still listens on the application's port";
}

}  // namespace
}  // namespace korvane::testing
