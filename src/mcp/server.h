// The MCP server on the loopback interface: the listener on 127.0.0.1 with a
// port the system picks, the bearer token in front of everything, the MCP
// transport behind it, the server object of each session, the discovery
// file, and the start-up restore that brings agent access back when it was
// left on.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "../state.h"
#include "errors.h"
#include "mcp/internal.h"
#include "mcp/records.h"
#include "mcp/state.h"
#include "mcp/token.h"
#include "mcp/tools.h"
#include "mcp/transport.h"
#include "thread_group.h"

namespace korvane::host {
class Host;
}

namespace korvane::mcp {

// The server object of one MCP session. It holds the application's shared
// handles and nothing of its own, so any number of them can live at once.
class KorvaneServer final : public transport::SessionServer {
  public:
    // `host` may be null (no windows: a headless run).
    KorvaneServer(host::Host* host, std::filesystem::path data_dir, McpState mcp_state,
                  AppState app_state);

    // Name, version and instructions; the same for every session.
    transport::ServerInfo get_info() const override;

    // `tools/list`, `tools/call`, `prompts/list` and `prompts/get`; none for
    // any other method. Only a tool call may wait: for Quarn, or for the
    // user's approval.
    std::optional<transport::Handled> handle_request(std::string_view method,
                                                     const nlohmann::json& params) override;

    // The tools on offer now, in order, each as `tools/list` shows it (with
    // its `name`): quarn_whoami is left out while the stored preflight report
    // withdraws it. Read anew for every request.
    std::vector<nlohmann::ordered_json> offered_tools() const;

    transport::Answer list_tools() const;
    // The consent flow of one call: a name that is not on offer (same bytes)
    // is "unknown tool: {name}" and is not logged; every other call is
    // classified, refused, held for the user's confirmation or run, and
    // logged exactly once when its outcome is settled.
    transport::Answer call_tool(const std::string& name, const nlohmann::json& args);
    // The same flow up to where it may wait: a call refused before anyone is
    // asked, or one of a tool that reads only this computer, is answered
    // here; a call that reaches Quarn or waits for the user's confirmation is
    // left as the step that may wait, which runs on this server object.
    transport::Handled begin_call(const std::string& name, const nlohmann::json& args);

    // The consent class of a call; a quarn_request whose method and path form
    // no catalogued route, or a write, fails here before anyone is asked.
    Result<ConsentClass> class_of(std::string_view tool, const nlohmann::json& args) const;

    // Runs an accepted call: the tool's value, or its error. Every request it
    // sends is a GET.
    Result<nlohmann::json> run(std::string_view tool, const nlohmann::json& args);

    // A session token with enough life left, asked from the sign-in window.
    // A failure other than the page not answering in time marks the sign-in
    // expired; a success clears that mark.
    Result<SessionToken> internal_token();

    // The uploader status tool's object, from local state alone.
    nlohmann::json status() const;

    // Brings the agent window, when it is open, to the user's attention; it
    // is never opened here.
    void raise_for_attention() const;

    // Writes the call's audit record and counts it.
    void log(std::string_view tool, ConsentClass consent_class, Decision decision,
             const nlohmann::json& args, std::uint64_t duration_ms) const;
    transport::Answer list_prompts() const;
    transport::Answer get_prompt(const std::string& name,
                                 const std::unordered_map<std::string, std::string>& args) const;

    // Called on the calling thread just before a call is put up for the
    // user's confirmation, so that a test can hold it there while agent
    // access is switched off. None in the application.
    void on_before_ask(std::function<void()> hook) { before_ask_ = std::move(hook); }

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const McpState& mcp_state() const { return mcp_state_; }
    host::Host* host() const { return host_; }

  private:
    // The list `offered_tools` writes out.
    std::vector<tools::ToolDescriptor> offered_descriptors() const;
    // A call that needs the user's confirmation: asks, waits, and runs it
    // once approved.
    transport::Answer confirm_and_run(const std::string& name, ConsentClass klass,
                                      const nlohmann::json& args);
    // Runs an accepted call and logs it.
    transport::Answer run_and_log(const std::string& name, ConsentClass klass,
                                  const nlohmann::json& args);

    host::Host* host_;
    std::filesystem::path data_dir_;
    McpState mcp_state_;
    AppState app_state_;
    std::function<void()> before_ask_;
};

// The `query` object of a proxied request as name-value pairs, in the
// object's key order: strings as they are, numbers and booleans as their JSON
// text; null, array and object members are dropped, as is anything that is
// not an object.
internal::QueryPairs query_pairs(const nlohmann::json& query);

// A `prompts/get` argument object as text: strings as they are, numbers and
// booleans as their JSON text; null, array and object values are left out.
std::unordered_map<std::string, std::string> prompt_arguments(const nlohmann::json& arguments);

}  // namespace korvane::mcp

namespace korvane::mcp::server {

// The application as a running server reaches it: its window host (null
// when headless) and the thread group that owns the serving threads.
struct AppHandle {
    host::Host* host = nullptr;
    ThreadGroup* runtime = nullptr;
};

// Where a start made for a switch of agent access has got to.
enum class StartStep {
    // The loopback port is bound; the discovery file is not written yet.
    Bound,
    // The discovery file names the new server; it is not stored yet.
    Published,
};

// The most I/O threads one server runs when their number follows the cores.
inline constexpr std::size_t kMostIoThreads = 4;

// The connection handling that the protocol leaves open.
struct Options {
    // Threads that answer requests which passed their checks, at most; an
    // answer may wait long (a call to Quarn, the user's approval).
    std::size_t workers = 32;
    // Threads that read and judge requests, answer what cannot wait and
    // write replies; 0 for one per core, up to kMostIoThreads.
    std::size_t io_threads = 0;
    // Open connections, at most, and never more than a quarter of the
    // process's soft open-file limit. Past it a connection that never passed
    // the bearer check is closed to make room, the longest open first; one
    // that did only when no other is left, and only while it waits for its
    // next request with none of it read. One that drains after its last
    // reply goes before either.
    std::size_t max_connections = 1024;
    // A head must arrive whole within this time of its first byte.
    std::chrono::milliseconds head_time{std::chrono::seconds(10)};
    // A body must arrive within this time, and a client must take some of
    // a reply that waits for it within this time: one that keeps taking
    // bytes, however slowly, is not closed for it.
    std::chrono::milliseconds body_time{std::chrono::seconds(30)};
    // A connection waiting for its next request is closed after this.
    std::chrono::milliseconds idle_time{std::chrono::seconds(60)};
    // A stop closes every connection and ends serving within this of when
    // it was asked for: replies on their way may go out, and connections
    // drain as below, for the first three quarters of it, and are closed
    // then; every other connection is closed at once. The last quarter is
    // for closing and ending, which a loaded machine slows down.
    std::chrono::milliseconds stop_grace{std::chrono::seconds(1)};
    // A connection that ends after a reply first ends its sending side and
    // reads and throws away what its client still sends, so that a reset
    // cuts none of what was written, until the client ends too or this much
    // time has passed or this many bytes have come.
    std::chrono::milliseconds drain_time{std::chrono::seconds(2)};
    std::size_t drain_bytes = 4 << 20;
    // Starts a worker thread running the body; none for a thread of the
    // thread owner given to the start. Tests make it fail.
    std::function<TextResult<void>(std::function<void(std::stop_token)> body)> spawn_worker;
    // Called on the starting thread at each step of a start with the new
    // server's address, so that a test can hold a start there while another
    // switch lands. None in the application.
    std::function<void(StartStep, const std::string& address)> on_step;
};

// Decides, with the discovery file's other writers held off, whether a start
// may still write the file; false gives the start up before it serves.
using PublishGate = std::function<bool()>;

// The error text of a start that its gate gave up.
inline constexpr std::string_view kSuperseded =
    "a later switch of agent access came first; this start was given up";

// The body of every refusal of the bearer check: exactly 29 bytes.
inline constexpr std::string_view kBearerRefusal = "missing or wrong bearer token";

// 64 lower-case hexadecimal digits from 32 bytes of the system's random source.
std::string mint_token();

// Passes a request whose first `Authorization` field is exactly `expected`
// (compared in constant time); any other request gets the 401 reply, which
// carries no header of its own.
std::optional<transport::HttpReply> check_bearer(const transport::Headers& headers,
                                                 std::string_view expected);

// Binds 127.0.0.1 on a port the system picks, mints a token, writes the
// discovery file into `data_dir` and serves on a thread of `app.runtime`
// until the returned handle is signalled or dropped, or the runtime is
// stopped. The error texts say which step failed. The discovery file is
// written with DISCOVERY_FILE_LOCK held, and only when `gate` (if any)
// agrees at that moment. Takes the agent state lock only through the gate;
// the caller stores the handle.
std::expected<RunningServer, std::string> start(
    const AppHandle& app, const std::filesystem::path& data_dir, const McpState& mcp_state,
    const AppState& app_state, const Options& options = {}, const PublishGate& gate = {});

// The switches of agent access. Each switch on or off, the start-up restore
// and the exit take a number, under the agent state lock; a start made for
// a switch publishes and stores its server only while that switch is still
// the latest, so that the stored server is always the one the discovery
// file names, whatever order overlapping switches finish in.

// The number of a new switch; the caller holds the agent state lock.
std::uint64_t take_switch(McpInner& inner);

// What became of a start made for a switch.
enum class Kept {
    // The server runs, the discovery file names it and the agent state holds it.
    Stored,
    // A later switch came first: nothing of this start runs or is stored.
    Superseded,
};

// Starts a server for switch `ticket` and, while that switch is still the
// latest, publishes it and stores it with its address (a server stored
// before is replaced, and so stops). A start that a later switch has
// overtaken is stopped again; a discovery file that still names it is
// marked disabled. Fails with the start's error text.
std::expected<Kept, std::string> start_for_switch(const AppHandle& app,
                                                  const std::filesystem::path& data_dir,
                                                  const McpState& mcp_state,
                                                  const AppState& app_state, std::uint64_t ticket,
                                                  const Options& options = {});

// After switch `ticket` turned agent access off: marks the discovery file
// disabled (its failures ignored) unless a later start has written it since.
void mark_switched_off(const std::filesystem::path& data_dir, const McpState& mcp_state,
                       std::uint64_t ticket);

// At exit: takes the stored server out for the caller to stop, and makes
// every start still under way a stale one, which neither publishes nor
// stores any more.
std::optional<RunningServer> retire(const McpState& mcp_state);

// Deletes the discovery file in turn with its other writers; a missing file
// or any other error is ignored.
void remove_discovery_file(const std::filesystem::path& data_dir, const McpState& mcp_state);

}  // namespace korvane::mcp::server

namespace korvane::mcp {

// At launch: copies the saved switch, its history and the mode into the
// agent state; when agent access was left on, starts the server on a thread
// of `app.runtime` and stores it unless agent access has been switched
// since (as start_for_switch), else removes a discovery file an earlier run
// left. Failures are reported on standard error.
void restore_on_startup(const server::AppHandle& app, const McpState& mcp_state,
                        const AppState& app_state, const server::Options& options = {});

}  // namespace korvane::mcp
