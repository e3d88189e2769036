// The native side of the page's agent view: switching agent access on and
// off, the access mode, answering a call that waits for approval, signing in
// to Quarn, the agent window and the audit log. The commands own no state:
// each changes the agent state under its lock, releases it, then calls the
// parts that do the work. Errors reach the page as plain text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "host/host.h"
#include "mcp/server.h"
#include "mcp/state.h"
#include "state.h"

namespace korvane::commands::agent {

// The agent window: its label, page, title and inner size.
inline constexpr const char* kWindowLabel = "agent";
inline constexpr const char* kWindowPage = "index.html#agent";
inline constexpr const char* kWindowTitle = "Agent access (BETA) \u2014 Korvane Quarn Uploader";
inline constexpr double kWindowWidth = 500;
inline constexpr double kWindowHeight = 600;
// A new agent window sits this far (in logical pixels) right of and below
// the main window.
inline constexpr double kWindowOffset = 32;

// The bridge program beside the application, under its plain name and
// under the name it has in a bundle built for another platform.
inline constexpr const char* kBridgeName = "korvane-mcp";
inline constexpr const char* kBridgeAltName = "korvane-mcp-x86_64-apple-darwin";

// The composed snapshot: the stored one with the discovery file's path
// (null without a data directory), the bridge's path and the masked key.
mcp::AgentSnapshot agent_state(const mcp::McpState& mcp, const AppState& app);

// What the locked step of a switch leaves to do once the lock is released.
struct Switched {
    // A plain copy of the stored snapshot, taken before the lock was released.
    mcp::AgentSnapshot snapshot;
    // The switch's number (mcp::server::take_switch).
    std::uint64_t ticket = 0;
    // Switching off: the server taken out of the state, still to be stopped.
    std::optional<mcp::RunningServer> server;
};

// Under the agent state lock: sets `enabled`; switching on also sets
// `ever_enabled`; switching off empties `clients`, clears `call_in_flight`,
// `address` and `on_since_ms` and takes the server out.
Switched agent_set_enabled_inner(const mcp::McpState& mcp, bool enabled);

// Switches agent access on or off and saves the settings. Switching on
// starts a server and waits for the start (a failed start is reported on
// standard error; the command still succeeds); switching off withdraws a
// call waiting for approval, stops the server and marks the discovery file
// disabled. Fails only when the data directory cannot be resolved, and then
// changes nothing.
std::expected<mcp::AgentSnapshot, std::string> agent_set_enabled(
    const mcp::server::AppHandle& handle, const mcp::McpState& mcp, const AppState& app,
    bool enabled, const mcp::server::Options& options = {});

// Sets the access mode, whether agent access is on or off, and saves the
// settings when the data directory can be resolved.
mcp::AgentSnapshot agent_set_mode(const mcp::McpState& mcp, const AppState& app, bool read_write);

// Answers the call waiting for approval when its id is `id`; any other id
// changes nothing. Returns a plain copy of the stored snapshot.
mcp::AgentSnapshot agent_decide(const mcp::McpState& mcp, std::uint64_t id, bool approved);

// Opens the Quarn sign-in window and starts the watcher that notices a
// finished sign-in; returns once both are started. The error is the
// window's opener's text, and then no watcher starts.
std::expected<void, std::string> agent_sign_in(const mcp::server::AppHandle& handle,
                                               const mcp::McpState& mcp, const AppState& app);

// Asks the sign-in window for a usable session token now (waiting for the
// page, so never on the main thread) and on success records the identity,
// hides the window, announces the change and starts a preflight. The error
// is the token failure's display text; then nothing has changed.
std::expected<mcp::AgentSnapshot, std::string> agent_refresh_session(
    const mcp::server::AppHandle& handle, const mcp::McpState& mcp, const AppState& app);

// Forgets the signed-in identity, closes the sign-in window and announces
// the change. The preflight report and the recent calls stay.
mcp::AgentSnapshot agent_sign_out(const mcp::server::AppHandle& handle, const mcp::McpState& mcp,
                                  const AppState& app);

// Starts a new preflight; its report arrives later in the snapshot.
void agent_run_preflight(const mcp::server::AppHandle& handle, const mcp::McpState& mcp,
                         const AppState& app);

// Raises and focuses the agent window, or creates it beside the main
// window. The error is the host's text.
std::expected<void, std::string> open_agent_window(host::Host& host);

// Makes sure the audit log in `data_dir` exists (an empty one with mode
// 0600, its directories with the default mode; an existing log is left
// unchanged) and opens it with the desktop's default application, waiting
// for the opener to exit: an opener that fails (no application for text
// files, say) is reported. The wait may last until the viewer closes, so it
// is never made on the main thread.
std::expected<void, std::string> open_agent_log_at(const std::filesystem::path& data_dir);

// open_agent_log_at with the application data directory.
std::expected<void, std::string> open_agent_log();

// The bridge program in the program directory (the configured one, else
// the running executable's): the plain name when it is there, else the
// alternative name; none when neither is there.
std::optional<std::string> resolve_shim_path(const AppConfig& config);

}  // namespace korvane::commands::agent
