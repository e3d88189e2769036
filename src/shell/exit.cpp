#include "shell/exit.h"

#include <signal.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "commands/sync/log.h"
#include "mcp/server.h"
#include "paths.h"
#include "platform/platform.h"

namespace korvane::shell {

void exit_cleanup(const AppState& app, const mcp::McpState& mcp) {
    const AppConfig& config = app.config();
    RestartPhase old_phase;
    std::optional<proc::Child> child;
    {
        auto st = state::lock_state(app.cell());
        if (auto file = std::exchange(st->engine_config_file, std::nullopt)) {
            std::error_code ignored;
            std::filesystem::remove(*file, ignored);
        }
        old_phase = st->restart_phase;
        const bool replacing =
            old_phase == RestartPhase::Restarting || old_phase == RestartPhase::ExitPending;
        st->restart_phase = replacing ? RestartPhase::ExitPending : RestartPhase::Closed;
        child = std::exchange(st->engine_child, std::nullopt);
    }
    // The staging workers make nothing more in the staging folder from here
    // on (they look at the phase before each name they make); asked to stop
    // now, a long copy ends at its next piece instead of running on into the
    // exit. The exit waits for none of them, but for a name being made.
    app.staging_workers().request_stop();

    // No grace period at exit: the engine is killed at once and reaped.
    if (child) {
        child->signal(SIGKILL);
        (void)child->wait();
        child.reset();
    }

    if (old_phase == RestartPhase::Restarting || old_phase == RestartPhase::ExitPending) {
        // The replacing command or ticker acknowledges by moving the phase on.
        const auto deadline = std::chrono::steady_clock::now() + config.exit_handover;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                auto st = state::lock_state(app.cell());
                if (st->restart_phase != RestartPhase::ExitPending) break;
            }
            std::this_thread::sleep_for(config.restart_wait_poll);
        }
    }

    // A start still under way (the restore, a switch-on) neither stores nor
    // publishes its server after this.
    if (auto server = mcp::server::retire(mcp)) server->send_stop();

    if (auto data_dir = platform::app_data_dir())
        mcp::server::remove_discovery_file(*data_dir, mcp);
    TextResult<void> removed;
    {
        // A name a worker is making goes with the session; none comes after.
        std::unique_lock alone(app.staging_folder());
        removed = paths::remove_session_dir(config.session_removal_probe);
    }
    // What stays (staged copies, links to the user's files) is for the user
    // to find: the log directory outlives the session.
    if (!removed) {
        const std::string line = "could not remove session directory " +
                                 paths::session_dir().value_or("").string() + ": " +
                                 removed.error();
        std::fprintf(stderr, "%s\n", line.c_str());
        commands::sync::log_entry(line);
    }
}

bool stop_owned_threads(ThreadGroup& threads, TaskPool& tasks, const AppState& app,
                        std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    threads.request_stop();
    app.staging_workers().request_stop();
    const bool tasks_ended = tasks.wind_down(deadline);
    const bool threads_ended = threads.join_until(deadline);
    return app.staging_workers().join_until(deadline) && tasks_ended && threads_ended;
}

}  // namespace korvane::shell
