// The clean-up on the application's final exit.
#pragma once

#include "mcp/state.h"
#include "state.h"

namespace korvane::shell {

// Deletes the running engine's configuration file, kills and reaps the
// engine, hands over with a command that is replacing the engine (waiting up
// to AppConfig::exit_handover), stops the agent server, deletes the discovery
// file and removes this run's session directory. Logs stay. Never fails.
void exit_cleanup(const AppState& app, const mcp::McpState& mcp);

}  // namespace korvane::shell
