/*
 * Implements the agent commands as steps around the shared agent state: commands that change it do
 * so in a short locked block, copy what they need, release the lock, and only then call the
 * sign-in, server, pending-call, settings and audit parts. Switching access is split into a locked
 * step, `agent_set_enabled_inner`, and an unlocked follow-up, joined by the `Switched` record and
 * its ticket. Most results reach the page through `composed`, which adds paths derived from the
 * data directory and from the bridge program found by `resolve_shim_path`. The window helpers turn
 * the main window's position into a saturated physical position for a new agent window.
 */
#include "commands/agent.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "mcp/audit.h"
#include "mcp/manifest.h"
#include "mcp/pending.h"
#include "mcp/settings.h"
#include "mcp/signin.h"
#include "platform/platform.h"
#include "text.h"

namespace korvane::commands::agent {
namespace fs = std::filesystem;

namespace {

// Drops the resolver's error text; callers that can go on without a data directory pass none to
// `composed` or skip saving.
std::optional<fs::path> data_dir_or_none() {
    auto dir = platform::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir;
}

std::string unresolved_data_dir(const std::string& reason) {
    return "could not resolve the application data directory: " + reason;
}

// Each returned snapshot passes through here, so the bridge program is looked up again on every
// call rather than stored.
mcp::AgentSnapshot composed(const mcp::McpState& mcp, const AppState& app,
                            const std::optional<fs::path>& data_dir) {
    return mcp::compose_snapshot(mcp, app, data_dir, resolve_shim_path(app.config()));
}

// Only enabled, ever_enabled and mode are saved; clients, address, identity and the rest of the
// snapshot stay in memory.
void save_settings(const fs::path& data_dir, const mcp::AgentSnapshot& snapshot) {
    mcp::settings::save(data_dir, {.enabled = snapshot.enabled,
                                   .ever_enabled = snapshot.ever_enabled,
                                   .mode = snapshot.mode});
}

// What a headless run answers where a window is needed.
constexpr const char* kNoWindows = "no window can be opened here";

// What the sign-in watcher and the preflight reach; none in a headless run,
// which has no sign-in window to ask for a token.
std::optional<mcp::signin::Background> background(const mcp::server::AppHandle& handle,
                                                  const mcp::McpState& mcp, const AppState& app) {
    // The Background binds references to `*handle.runtime` and `*handle.host`, so both must be
    // non-null; if either is null, the result is none.
    if (handle.host == nullptr || handle.runtime == nullptr) return std::nullopt;
    // `webapp_sha` is a lambda, so the catalogue is read each time it is called, not once here.
    return mcp::signin::Background{
        .owner = *handle.runtime,
        .host = *handle.host,
        .state = mcp,
        .config = app.config(),
        .clock = {},
        .webapp_sha = [] { return mcp::manifest::catalogue().webapp_sha; }};
}

// A double as whole pixels: truncated, saturated at the ends, 0 for NaN.
std::int32_t saturated_pixels(double value) {
    // NaN compares false against both bounds below, so it must be caught first; casting it would
    // be undefined.
    if (std::isnan(value)) return 0;
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // Out-of-range values clamp before the cast, whose result would otherwise be undefined: 3e9
    // gives 2147483647.
    if (value <= static_cast<double>(kMin)) return kMin;
    if (value >= static_cast<double>(kMax)) return kMax;
    // Truncation goes toward zero: 40.9 gives 40 and -40.9 gives -40.
    return static_cast<std::int32_t>(std::trunc(value));
}

// Adds in 64 bits, where two 32-bit values cannot overflow, then clamps: 2147483600 + 100 gives
// 2147483647.
std::int32_t saturated_sum(std::int32_t a, std::int32_t b) {
    const std::int64_t sum = static_cast<std::int64_t>(a) + b;
    if (sum > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (sum < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(sum);
}

// Where a new agent window goes: beside the main window, when it can be read.
std::optional<host::PhysicalPosition> beside_main_window(host::Host& host) {
    auto main = host.window(host.context().main_window.label);
    if (!main) return std::nullopt;
    auto position = main->outer_position();
    if (!position) return std::nullopt;
    auto scale = main->scale_factor();
    // The offset is in logical pixels and is scaled to physical ones: at scale 1.5, 32 becomes 48.
    // An unreadable scale factor leaves it unscaled.
    const std::int32_t offset =
        scale ? saturated_pixels(kWindowOffset * *scale) : static_cast<std::int32_t>(kWindowOffset);
    // Saturating keeps a main window near the coordinate limit from wrapping the new window to the
    // far side.
    return host::PhysicalPosition{saturated_sum(position->x, offset),
                                  saturated_sum(position->y, offset)};
}

}  // namespace

mcp::AgentSnapshot agent_state(const mcp::McpState& mcp, const AppState& app) {
    return composed(mcp, app, data_dir_or_none());
}

// `agent` holds the lock for the whole body and releases it on return, after the snapshot copy is
// made.
Switched agent_set_enabled_inner(const mcp::McpState& mcp, bool enabled) {
    Switched out;
    auto agent = mcp.lock();
    mcp::AgentSnapshot& snapshot = agent->snapshot;
    snapshot.enabled = enabled;
    if (enabled) {
        snapshot.ever_enabled = true;
    } else {
        snapshot.clients.clear();
        snapshot.call_in_flight = false;
        snapshot.address.reset();
        snapshot.on_since_ms.reset();
        // Taken out in the same step, so that no later switch's server can
        // be taken by mistake.
        out.server = std::exchange(agent->server, std::nullopt);
    }
    // Taken under the same lock as the change, so the number belongs to exactly this switch; the
    // unlocked follow-up passes it to the server calls.
    out.ticket = mcp::server::take_switch(*agent);
    out.snapshot = snapshot;
    return out;
}

std::expected<mcp::AgentSnapshot, std::string> agent_set_enabled(
    const mcp::server::AppHandle& handle, const mcp::McpState& mcp, const AppState& app,
    bool enabled, const mcp::server::Options& options) {
    // Resolved before anything is touched, so a failure returns with the state and settings
    // unchanged.
    auto data_dir = platform::app_data_dir();
    if (!data_dir) return std::unexpected(unresolved_data_dir(data_dir.error()));

    Switched switched = agent_set_enabled_inner(mcp, enabled);
    // Recorded before the server starts: a failed start still leaves agent
    // access on, and the next launch tries again.
    save_settings(*data_dir, switched.snapshot);

    // A failed start only reaches standard error; the returned snapshot still shows access as
    // enabled.
    if (enabled) {
        auto kept =
            mcp::server::start_for_switch(handle, *data_dir, mcp, app, switched.ticket, options);
        if (!kept) {
            std::fprintf(stderr, "agent access could not start a listener: %s\n",
                         kept.error().c_str());
        }
    } else {
        // The waiting call's handler sees its answer channel closed.
        mcp::pending::clear(mcp);
        // Empty when the state held no server, for example when switching off twice; then there is
        // nothing to stop.
        if (switched.server) switched.server->send_stop();
        mcp::server::mark_switched_off(*data_dir, mcp, switched.ticket);
    }
    // Composed afresh rather than returning `switched.snapshot`, which was copied before the start
    // or stop.
    return composed(mcp, app, *data_dir);
}

mcp::AgentSnapshot agent_set_mode(const mcp::McpState& mcp, const AppState& app, bool read_write) {
    // Only the three fields `save_settings` reads are copied; the rest of `copy` stays default and
    // is never returned.
    mcp::AgentSnapshot copy;
    {
        auto agent = mcp.lock();
        agent->snapshot.mode = read_write ? mcp::AccessMode::ReadWrite : mcp::AccessMode::ReadOnly;
        copy.enabled = agent->snapshot.enabled;
        copy.ever_enabled = agent->snapshot.ever_enabled;
        copy.mode = agent->snapshot.mode;
    }
    // Saved after the lock is released; without a data directory the new mode exists in memory
    // only.
    const auto data_dir = data_dir_or_none();
    if (data_dir) save_settings(*data_dir, copy);
    return composed(mcp, app, data_dir);
}

mcp::AgentSnapshot agent_decide(const mcp::McpState& mcp, std::uint64_t id, bool approved) {
    mcp::pending::decide(mcp, id, approved ? mcp::Outcome::Approved : mcp::Outcome::Denied);
    // The lock is taken only after `decide` returns, so the copy reflects the answer.
    return mcp.lock()->snapshot;
}

std::expected<void, std::string> agent_sign_in(const mcp::server::AppHandle& handle,
                                               const mcp::McpState& mcp, const AppState& app) {
    // Checked before anything opens: without a host there is no window and no watcher.
    if (handle.host == nullptr) return std::unexpected(std::string(kNoWindows));
    // `opened` already has this function's result type, so its error is returned unchanged.
    if (auto opened = mcp::signin::open(*handle.host); !opened) return opened;
    // With the host present but no runtime, the window still opens, no watcher starts, and the
    // call succeeds.
    if (auto tasks = background(handle, mcp, app)) mcp::signin::watch_until_signed_in(*tasks);
    return {};
}

std::expected<mcp::AgentSnapshot, std::string> agent_refresh_session(
    const mcp::server::AppHandle& handle, const mcp::McpState& mcp, const AppState& app) {
    if (handle.host == nullptr) {
        // Reuses the sign-in error's display text, so the page sees the same wording as for a
        // window that is not open.
        return std::unexpected(
            mcp::signin::SignInError{mcp::signin::SignInError::Kind::WindowNotOpen, {}}.display());
    }
    auto token = mcp::signin::fetch_usable_token(*handle.host, app.config().sign_in);
    if (!token) return std::unexpected(token.error().display());
    // Only the claims are kept; the token itself is asked for anew each time.
    mcp::signin::record_sign_in(mcp, token->claims);
    mcp::signin::hide(*handle.host);
    mcp::signin::announce(*handle.host);
    if (auto tasks = background(handle, mcp, app)) mcp::signin::spawn_preflight(*tasks);
    return composed(mcp, app, data_dir_or_none());
}

mcp::AgentSnapshot agent_sign_out(const mcp::server::AppHandle& handle, const mcp::McpState& mcp,
                                  const AppState& app) {
    {
        // Session claims and the shown identity are cleared under one lock, so no snapshot shows
        // an email without a session.
        auto agent = mcp.lock();
        agent->session_claims.reset();
        agent->snapshot.identity.user_email.reset();
        agent->snapshot.identity.user_expires_ms.reset();
        agent->snapshot.sign_in_expired = false;
    }
    // Without a host, only the state is cleared.
    if (handle.host != nullptr) {
        mcp::signin::close(*handle.host);
        mcp::signin::announce(*handle.host);
    }
    return composed(mcp, app, data_dir_or_none());
}

void agent_run_preflight(const mcp::server::AppHandle& handle, const mcp::McpState& mcp,
                         const AppState& app) {
    // In a headless run this does nothing and reports nothing.
    if (auto tasks = background(handle, mcp, app)) mcp::signin::spawn_preflight(*tasks);
}

std::expected<void, std::string> open_agent_window(host::Host& host) {
    // A window already under the label is focused instead of a second one being created.
    if (auto window = host.window(kWindowLabel)) {
        // One request: it raises the window, restores it when minimised and
        // gives it the focus.
        if (auto focused = window->set_focus(); !focused) {
            return std::unexpected(focused.error().message);
        }
        return {};
    }
    host::WindowOptions options(kWindowLabel, host::OwnPage{kWindowPage}, kWindowTitle,
                                {kWindowWidth, kWindowHeight});
    // None when the main window or its position cannot be read; the options then carry no
    // position.
    options.position = beside_main_window(host);
    if (auto created = host.create_window(std::move(options)); !created) {
        return std::unexpected(created.error().message);
    }
    return {};
}

std::expected<void, std::string> open_agent_log_at(const fs::path& data_dir) {
    auto log = mcp::audit::ensure_log(data_dir);
    if (!log) return std::unexpected(log.error());
    auto ran = platform::run_default_opener(*log);
    if (!ran) {
        return std::unexpected("could not run " + std::string(platform::default_opener_name()) +
                               ": " + ran.error());
    }
    // A missing exit code is taken to mean a signal ended the opener; any nonzero code also counts
    // as failure.
    if (!ran->code || *ran->code != 0) {
        const std::string how = ran->code ? std::to_string(*ran->code) : "a signal";
        return std::unexpected("could not open " + text::to_utf8_lossy(log->native()) + " (" +
                               ran->program + " exited with " + how +
                               "). The file is there; open it by hand.");
    }
    return {};
}

std::expected<void, std::string> open_agent_log() {
    auto data_dir = platform::app_data_dir();
    if (!data_dir) return std::unexpected(unresolved_data_dir(data_dir.error()));
    return open_agent_log_at(*data_dir);
}

std::optional<std::string> resolve_shim_path(const AppConfig& config) {
    fs::path directory;
    // A configured directory replaces the executable's entirely, with no fallback when the bridge
    // is missing there.
    if (config.program_dir) {
        directory = *config.program_dir;
    } else {
        auto exe = platform::current_exe();
        // A bare executable name has no parent directory to search.
        if (!exe || !exe->has_parent_path()) return std::nullopt;
        directory = exe->parent_path();
    }
    // The error-code form of `exists` does not throw; an error counts as "not there".
    std::error_code ec;
    const fs::path plain = directory / kBridgeName;
    // The alternative name is checked only when the plain one is absent.
    const fs::path chosen = fs::exists(plain, ec) ? plain : directory / kBridgeAltName;
    if (!fs::exists(chosen, ec)) return std::nullopt;
    // Converted lossily, so a path that is not valid UTF-8 still yields text.
    return text::to_utf8_lossy(chosen.native());
}

}  // namespace korvane::commands::agent
