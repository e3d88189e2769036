/*
 * Starts the application inside the host's event loop and answers its menu. setup_app resolves the
 * application data directory and this run's session directory, and only when both exist starts the
 * heartbeat and abandoned-session sweep threads. It then always starts the state-machine ticker
 * and the start-up settings load, restores agent access, sets the window icon and installs the
 * menu. The threads all belong to the caller's ThreadGroup, and a thread that cannot start turns
 * into a failed status. handle_menu_event sends the custom Help ids to helpers that show a dialog,
 * open the debug log, the agent window or the agent activity log.
 */
#include "shell/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "commands/agent.h"
#include "commands/settings.h"
#include "commands/sync/state_machine.h"
#include "mcp/server.h"
#include "paths.h"
#include "platform/platform.h"

namespace korvane::shell {
namespace fs = std::filesystem;

namespace {

constexpr const char* kProductName = "Korvane Quarn Uploader";

// An informational dialog with a single OK button and no parent window.
host::MessageDialog info_dialog(std::string title, std::string message) {
    return {.title = std::move(title),
            .message = std::move(message),
            .kind = host::MessageKind::Info,
            .buttons = host::MessageButtons::Ok,
            .parent = {}};
}

host::Status apply_icon(host::Host& host) {
    auto icon = host.decode_png(host.context().app_icon_png);
    // The decoded image must be exactly 512 by 512; a decode failure or any other size fails the
    // start-up. A missing main window is not an error, and set_icon's result is ignored.
    if (!icon || icon->width != 512 || icon->height != 512) {
        return host::failure(host::ErrorCode::Failed, "failed to load icon");
    }
    if (auto main = host.window("main")) (void)main->set_icon(*icon);
    return {};
}

void show_help(const CommandContext& context, host::Host& host) {
    const AppConfig& config = context.app.config();
    host.message_dialog(info_dialog(
        std::string(kProductName) + " Help",
        "For help, contact " + config.support_address + "\nor see " + config.help_origin));
}

void open_debug_logs(host::Host& host) {
    // With no log directory the session was never set up; init_error gives the reason when one was
    // recorded.
    if (!paths::log_dir()) {
        const std::string reason =
            paths::init_error().value_or("the session directory was never created");
        host.message_dialog(info_dialog("Debug logs unavailable",
                                        "No debug log is being written, because this session "
                                        "has no private working directory.\n\n" +
                                            reason));
        return;
    }
    // The log directory is private: made like every other directory of the
    // log tree, never wider. Failures only mean nothing opens.
    auto directory = paths::ensure_log_dir();
    if (!directory) return;
    const fs::path log = *directory / "uploader.log";
    // Opening with O_CREAT and O_APPEND makes an empty log when there is none and never truncates
    // one, so the opener always has a file to show. A failed open is ignored and open_path is
    // still tried.
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    (void)host.open_path(log);
}

// Each failure goes both to standard error and to a dialog. From open_agent_log this may run on a
// task thread.
void report_agent_log_failure(host::Host& host, const std::string& text) {
    std::fprintf(stderr, "could not open the agent activity log: %s\n", text.c_str());
    host.message_dialog(info_dialog("Could not open the agent activity log", text));
}

void open_agent_log(const CommandContext& context, host::Host& host) {
    auto data_dir = platform::app_data_dir();
    if (!data_dir) {
        report_agent_log_failure(host, "no application data directory: " + data_dir.error());
        return;
    }
    // Off the main thread: creating the log and starting the opener touch
    // the disk and the process table, and the window must not wait for them.
    auto open = [&host, data_dir = *data_dir] {
        if (auto opened = commands::agent::open_agent_log_at(data_dir); !opened) {
            report_agent_log_failure(host, opened.error());
        }
    };
    // Without a pool the log is opened inline on the calling thread, as CommandContext states for
    // task commands.
    if (context.tasks != nullptr) {
        context.tasks->spawn(std::move(open));
    } else {
        open();
    }
}

}  // namespace

// The do-while touches the heartbeat once before the first wait, and it stops as soon as
// sleep_unless_stopped returns false.
void heartbeat_loop(std::chrono::milliseconds interval, const std::stop_token& stop) {
    do {
        paths::touch_heartbeat();
    } while (sleep_unless_stopped(stop, interval));
}

void sweep_abandoned_sessions(const fs::path& sessions, const fs::path& session) {
    // The report lists are only printed and nothing is returned, so a failed sweep never fails the
    // start-up.
    const auto report =
        paths::sweep_stale_sessions(sessions, session, std::chrono::system_clock::now());
    for (const auto& [path, error] : report.unread) {
        std::fprintf(stderr, "could not read the engine record of abandoned session %s: %s\n",
                     path.c_str(), error.c_str());
    }
    for (const auto& removed : report.removed) {
        std::fprintf(stderr, "swept abandoned session %s\n", removed.c_str());
    }
    for (const auto& [path, error] : report.failed) {
        std::fprintf(stderr, "could not remove abandoned session %s: %s\n", path.c_str(),
                     error.c_str());
    }
}

host::Menu app_menu() {
    using host::MenuItem;
    using host::StandardItem;
    // The custom ids here must match the strings compared in handle_menu_event exactly, or the
    // item does nothing.
    return host::Menu{{
        {kProductName,
         {MenuItem::of(StandardItem::Services), MenuItem::separator(),
          MenuItem::of(StandardItem::Hide), MenuItem::of(StandardItem::HideOthers),
          MenuItem::of(StandardItem::ShowAll), MenuItem::separator(),
          MenuItem::of(StandardItem::Quit)}},
        {"Edit",
         {MenuItem::of(StandardItem::Undo), MenuItem::of(StandardItem::Redo), MenuItem::separator(),
          MenuItem::of(StandardItem::Cut), MenuItem::of(StandardItem::Copy),
          MenuItem::of(StandardItem::Paste), MenuItem::separator(),
          MenuItem::of(StandardItem::SelectAll)}},
        {"Help",
         {MenuItem::custom("show-help", "Korvane Quarn Help\u2026"), MenuItem::separator(),
          MenuItem::custom("open-debug-logs", "Open Debug Logs\u2026"),
          MenuItem::custom("open-agent-access", "Agent access (BETA)\u2026"),
          MenuItem::custom("open-agent-log", "Open Agent Activity Log\u2026")}},
    }};
}

host::Status setup_app(const CommandContext& context, host::Host& host, ThreadGroup& threads) {
    // Both failures are only logged. Start-up goes on without heartbeat or sweep, and
    // open_debug_logs later shows its unavailable dialog.
    if (auto data_dir = platform::app_data_dir(); !data_dir) {
        std::fprintf(stderr, "failed to resolve app data directory: %s\n",
                     data_dir.error().c_str());
    } else if (auto session = paths::init(*data_dir); !session) {
        std::fprintf(stderr, "failed to create session directory: %s\n", session.error().c_str());
    } else {
        const auto interval = context.app.config().heartbeat_interval;
        auto heartbeat = threads.spawn(
            "heartbeat", [interval](std::stop_token stop) { heartbeat_loop(interval, stop); });
        if (!heartbeat) return host::failure(host::ErrorCode::Failed, heartbeat.error());
        // Paths are captured by value and the stop token is ignored, so once started the sweep
        // runs to its end.
        auto sweep = threads.spawn(
            "session sweep", [sessions = *data_dir / "sessions", session = *session](
                                 std::stop_token) { sweep_abandoned_sessions(sessions, session); });
        if (!sweep) return host::failure(host::ErrorCode::Failed, sweep.error());
    }

    // Without the ticker no engine would ever start: as fatal as the threads above.
    if (auto ticker = commands::sync::spawn_state_machine_ticker(
            threads, context.app, context.app.config().ticker_period);
        !ticker) {
        return host::failure(host::ErrorCode::Failed, ticker.error());
    }
    if (auto load = commands::settings::spawn_startup_load(threads, context.app); !load) {
        return host::failure(host::ErrorCode::Failed, load.error());
    }
    // Its outcome is not checked: agent access failing to come back does not stop the start-up.
    mcp::restore_on_startup({.host = &host, .runtime = &threads}, context.mcp, context.app,
                            context.server_options);

    // A failure from here on is fatal; the host still takes its exit path, so
    // an engine the ticker started is stopped and the session removed.
    if (auto icon = apply_icon(host); !icon) return icon;
    // The menu's status is the result of the whole setup.
    return host.set_menu(app_menu());
}

// Ids are compared exactly and an unknown id falls through silently. A failure to open the agent
// window is only written to standard error.
void handle_menu_event(const CommandContext& context, host::Host& host, std::string_view id) {
    if (id == "show-help") {
        show_help(context, host);
    } else if (id == "open-debug-logs") {
        open_debug_logs(host);
    } else if (id == "open-agent-access") {
        if (auto opened = commands::agent::open_agent_window(host); !opened) {
            std::fprintf(stderr, "could not open the agent window: %s\n", opened.error().c_str());
        }
    } else if (id == "open-agent-log") {
        open_agent_log(context, host);
    }
}

}  // namespace korvane::shell
