// Start-up of the application inside the desktop host's event loop, and the
// application menu with its handler.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "host/host.h"
#include "shell/command_table.h"
#include "thread_group.h"

namespace korvane::shell {

// Runs once on the main thread when the event loop is ready: the session
// directory, the heartbeat and sweep threads, the state-machine ticker, the
// start-up key load (all owned by `threads`), agent access, the main
// window's icon and the menu. Fails when a thread cannot be started, the
// icon does not decode or the menu cannot be installed.
host::Status setup_app(const CommandContext& context, host::Host& host, ThreadGroup& threads);

// The menu bar: the application submenu, "Edit" and "Help".
host::Menu app_menu();

// The four Help items; any other id does nothing.
void handle_menu_event(const CommandContext& context, host::Host& host, std::string_view id);

// Touches the heartbeat now and then every interval, until a stop is requested.
void heartbeat_loop(std::chrono::milliseconds interval, const std::stop_token& stop);

// Sweeps the sessions abandoned by earlier runs and reports each on standard error.
void sweep_abandoned_sessions(const std::filesystem::path& sessions,
                              const std::filesystem::path& session);

}  // namespace korvane::shell
