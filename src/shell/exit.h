// The clean-up on the application's final exit.
#pragma once

#include <chrono>

#include "mcp/state.h"
#include "shell/tasks.h"
#include "state.h"
#include "thread_group.h"

namespace korvane::shell {

// Deletes the running engine's configuration file, kills and reaps the
// engine, asks the staging workers to stop (once the phase has moved on
// they make nothing more in the staging folder), hands over with a command
// that is replacing the engine (waiting up to AppConfig::exit_handover),
// stops the agent server, deletes the discovery file and removes this run's
// session directory. Logs stay. Never fails.
void exit_cleanup(const AppState& app, const mcp::McpState& mcp);

// After the exit clean-up: asks the shell's threads, the command tasks and
// the staging workers to stop, and waits `grace` at most for all of them.
// True when every one has ended; otherwise the caller ends the process
// without waiting any longer, and what still runs ends with it.
bool stop_owned_threads(ThreadGroup& threads, TaskPool& tasks, const AppState& app,
                        std::chrono::milliseconds grace);

}  // namespace korvane::shell
