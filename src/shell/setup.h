// Start-up of the application inside the desktop host's event loop, and the
// application menu with its handler.
#pragma once

#include <filesystem>
#include <string_view>

#include "host/host.h"
#include "shell/command_table.h"

namespace korvane::shell {



// Runs once on the main thread when the event loop is ready: the session
// directory, the heartbeat and sweep threads, the state-machine ticker, the
// start-up key load, agent access, the main window's icon and the menu.
// Fails only when the icon does not decode or the menu cannot be installed.
host::Status setup_app(const CommandContext& context, host::Host& host);

// The menu bar: the application submenu, "Edit" and "Help".
host::Menu app_menu();

// The four Help items; any other id does nothing.
void handle_menu_event(const CommandContext& context, host::Host& host, std::string_view id);

// Touches the heartbeat now and then every interval, for the life of the process.
[[noreturn]] void heartbeat_loop(std::chrono::milliseconds interval);

// Sweeps the sessions abandoned by earlier runs and reports each on standard error.
void sweep_abandoned_sessions(const std::filesystem::path& sessions,
                              const std::filesystem::path& session);

}  // namespace korvane::shell
