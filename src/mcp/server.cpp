// The agent access server's life: its start (port, token, discovery file,
// serving thread), the switches on and off that overlap, the exit, and the
// start-up restore.
#include "mcp/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stop_token>

#include "mcp/endpoint.h"
#include "mcp/listener.h"
#include "mcp/prompts.h"
#include "mcp/settings.h"
#include "platform/platform.h"

namespace korvane::mcp::server {

using transport::HttpReply;

std::string mint_token() {
    return transport::random_hex(32);
}

std::expected<RunningServer, std::string> start(const AppHandle& app,
                                                const std::filesystem::path& data_dir,
                                                const McpState& mcp_state,
                                                const AppState& app_state, const Options& options,
                                                const PublishGate& gate) {
    // Checked first, so no stop signal or socket is made when there is no thread group to serve
    // on.
    if (app.runtime == nullptr) {
        return std::unexpected(std::string("could not start serving: no thread owner was given"));
    }
    // The Serving is shared: the serving thread's lambda keeps its own copy, so the object
    // outlives this function for as long as the thread runs.
    auto serving = std::make_shared<Serving>(options, *app.runtime);
    if (!serving->ready()) {
        return std::unexpected("could not make the server's stop signal: " +
                               platform::error_text(errno));
    }
    // errno is cleared so that a failed bind that leaves it untouched can be told apart; in that
    // case the error is reported as EADDRNOTAVAIL.
    errno = 0;
    const int port = serving->bind_loopback();
    if (port < 0) {
        const int error = errno != 0 ? errno : EADDRNOTAVAIL;
        // Each error return after the bind calls release() first, because no thread owns the
        // Serving yet.
        serving->release();
        return std::unexpected("could not bind a loopback port: " + platform::error_text(error));
    }
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string token = mint_token();

    host::Host* host = app.host;
    // Each session gets a fresh KorvaneServer built from the copies captured here. The expected
    // Authorization value is the token with a "Bearer " prefix.
    serving->route_to(
        address,
        [host, data_dir, mcp_state, app_state] {
            return std::make_shared<KorvaneServer>(host, data_dir, mcp_state, app_state);
        },
        "Bearer " + token);

    endpoint::Endpoint record;
    record.schema = 1;
    record.enabled = true;
    record.url = "http://" + address + "/mcp";
    record.token = token;
    record.pid = static_cast<std::uint32_t>(::getpid());
    record.app_version = std::string(prompts::kServerVersion);
    // Bound is reported before the file lock is taken, so a test holding the start here does not
    // block the other writers of the file.
    if (options.on_step) options.on_step(StartStep::Bound, address);
    {
        // The gate and the write happen under one hold of the lock, so no other writer can change
        // the file between the gate's yes and the write. A no returns kSuperseded, which
        // start_for_switch recognises by its exact text.
        std::lock_guard files(endpoint::DISCOVERY_FILE_LOCK);
        if (gate && !gate()) {
            serving->release();
            return std::unexpected(std::string(kSuperseded));
        }
        if (auto written = endpoint::write(data_dir, record); !written) {
            serving->release();
            return std::unexpected("could not write the discovery file: " + written.error());
        }
    }

    // The stop_source goes into the RunningServer. Signalling it, or stopping the thread group,
    // runs halt through the stop_callbacks registered on the serving thread.
    std::stop_source signal;
    auto spawned = app.runtime->spawn(
        "agent access server", [serving, stop_token = signal.get_token()](std::stop_token group) {
            const auto halt = [&serving] { serving->halt(); };
            // A callback registered on a token that has already been stopped runs at once, so a
            // stop sent before the thread got here still ends serve.
            std::stop_callback on_signal(stop_token, halt);
            std::stop_callback on_runtime_stop(group, halt);
            // serve returns a text only when serving failed. It is printed because no caller is
            // waiting for it.
            if (const auto failure = serving->serve()) {
                std::fprintf(stderr, "agent access server stopped: %s\n", failure->c_str());
            }
        });
    if (!spawned) {
        serving->release();
        return std::unexpected("could not start serving: " + spawned.error());
    }
    return RunningServer(address, std::move(signal));
}

// The pre-increment returns the new count, so each caller gets a number higher than any handed out
// before. published_by uses 0 for none.
std::uint64_t take_switch(McpInner& inner) {
    return ++inner.switches;
}

std::expected<Kept, std::string> start_for_switch(const AppHandle& app,
                                                  const std::filesystem::path& data_dir,
                                                  const McpState& mcp_state,
                                                  const AppState& app_state, std::uint64_t ticket,
                                                  const Options& options) {
    // Runs with the discovery file's lock held: the file is written only for
    // the latest switch, and no other writer comes in between.
    const auto still_latest = [&] {
        // Still under the file lock, the gate records the ticket as published_by, so later steps
        // can tell whose server the file names. The lock order is file lock, then agent state
        // lock, as in every function here.
        auto agent = mcp_state.lock();
        if (agent->switches != ticket) return false;
        agent->published_by = ticket;
        return true;
    };
    auto started = start(app, data_dir, mcp_state, app_state, options, still_latest);
    if (!started) {
        // Supersession is recognised by comparing the error text with kSuperseded.
        if (started.error() == kSuperseded) return Kept::Superseded;
        return std::unexpected(started.error());
    }
    if (options.on_step) options.on_step(StartStep::Published, started->address());

    std::optional<RunningServer> replaced;
    bool stored = false;
    {
        auto agent = mcp_state.lock();
        // The ticket is checked again because a switch may have taken a newer number after the
        // gate passed. For example, ticket 5 publishes, switch 6 is then taken, and ticket 5's
        // server must not be stored.
        if (agent->switches == ticket) {
            agent->snapshot.address = started->address();
            replaced = std::exchange(agent->server, std::move(*started));
            stored = true;
        }
    }
    // A server that was stored before stops here, outside the lock.
    if (stored) return Kept::Stored;

    // The new server lost the race, so it is signalled to stop. The file is marked disabled only
    // if published_by still equals this ticket, meaning no later start, switch-off or removal has
    // claimed the file since.
    started->send_stop();
    {
        std::lock_guard files(endpoint::DISCOVERY_FILE_LOCK);
        bool names_this = false;
        {
            auto agent = mcp_state.lock();
            names_this = agent->published_by == ticket;
            if (names_this) agent->published_by = 0;
        }
        // Failures of mark_disabled are ignored.
        if (names_this) (void)endpoint::mark_disabled(data_dir);
    }
    return Kept::Superseded;
}

void mark_switched_off(const std::filesystem::path& data_dir, const McpState& mcp_state,
                       std::uint64_t ticket) {
    // With published_by 7 and ticket 6 nothing changes. With published_by 5 (or 0) and ticket 6,
    // the mark is cleared and the file is marked disabled.
    std::lock_guard files(endpoint::DISCOVERY_FILE_LOCK);
    {
        auto agent = mcp_state.lock();
        // A later start has published its own server: the file is its.
        if (agent->published_by > ticket) return;
        agent->published_by = 0;
    }
    (void)endpoint::mark_disabled(data_dir);
}

std::optional<RunningServer> retire(const McpState& mcp_state) {
    auto agent = mcp_state.lock();
    // Taking a number makes every ticket handed out earlier stale, so a start in flight fails
    // either its gate or its store check.
    take_switch(*agent);
    // The handle is moved out under the lock and returned; stopping it is the caller's job.
    return std::exchange(agent->server, std::nullopt);
}

void remove_discovery_file(const std::filesystem::path& data_dir, const McpState& mcp_state) {
    std::lock_guard files(endpoint::DISCOVERY_FILE_LOCK);
    // Zeroing published_by means a start_for_switch that loses afterwards finds names_this false
    // and does not mark the deleted file.
    mcp_state.lock()->published_by = 0;
    endpoint::remove(data_dir);
}

}  // namespace korvane::mcp::server

namespace korvane::mcp {

void restore_on_startup(const server::AppHandle& app, const McpState& mcp_state,
                        const AppState& app_state, const server::Options& options) {
    auto data_dir = platform::app_data_dir();
    // Without a data directory, neither the agent state nor the file is touched.
    if (!data_dir) {
        std::fprintf(stderr, "agent access: no application data directory; not restoring\n");
        return;
    }
    // load gives the defaults on any problem, so a missing or broken settings file restores agent
    // access as off.
    const settings::Settings saved = settings::load(*data_dir);
    std::uint64_t ticket = 0;
    {
        auto agent = mcp_state.lock();
        agent->snapshot.enabled = saved.enabled;
        agent->snapshot.ever_enabled = saved.ever_enabled;
        agent->snapshot.mode = saved.mode;
        // The ticket is taken in the same lock hold as the snapshot copy, so any switch made later
        // gets a higher number and wins.
        if (saved.enabled) ticket = server::take_switch(*agent);
    }
    if (!saved.enabled) {
        server::remove_discovery_file(*data_dir, mcp_state);
        return;
    }
    // The start runs on its own thread, so launch does not wait for the bind and the file write.
    // The data directory is captured by value as a path.
    auto spawned = app.runtime->spawn("agent access restore", [app, data_dir = *data_dir, mcp_state,
                                                               app_state, ticket,
                                                               options](std::stop_token) {
        auto kept = server::start_for_switch(app, data_dir, mcp_state, app_state, ticket, options);
        // A Superseded outcome is not an error and prints nothing.
        if (!kept) {
            std::fprintf(stderr, "agent access was enabled but could not start: %s\n",
                         kept.error().c_str());
        }
    });
    if (!spawned) {
        std::fprintf(stderr, "agent access was enabled but could not start: %s\n",
                     spawned.error().c_str());
    }
}

}  // namespace korvane::mcp
