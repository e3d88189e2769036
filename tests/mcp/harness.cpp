// mcp_harness: agent access of the application without its window, for the
// tests that drive the endpoint with a real MCP client. It restores agent
// access the way the application's start-up does (from the settings in the
// data directory of its environment), prints "ADDRESS <host:port>" once the
// server runs, and on SIGTERM or SIGINT takes the application's exit path,
// which stops the server and removes the discovery file.

#include <chrono>
#include <cstdio>
#include <thread>

#include "app_config.h"
#include "mcp/server.h"
#include "mcp/state.h"
#include "shell/exit.h"
#include "state.h"
#include "support/stop_signals.h"
#include "thread_group.h"

int main() {
    using namespace korvane;
    const testing::StopSignals stop_signals;

    mcp::McpState agent_state;
    AppState app(AppConfig::from_environment());
    ThreadGroup threads;
    mcp::restore_on_startup({.host = nullptr, .runtime = &threads}, agent_state, app);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<std::string> address;
    while (!address && std::chrono::steady_clock::now() < deadline) {
        address = agent_state.lock()->snapshot.address;
        if (!address) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!address) {
        std::fprintf(stderr, "mcp_harness: agent access did not start\n");
        return 1;
    }
    std::printf("ADDRESS %s\n", address->c_str());
    std::fflush(stdout);

    stop_signals.wait();
    shell::exit_cleanup(app, agent_state);
    threads.request_stop();
    threads.join();
    return 0;
}
