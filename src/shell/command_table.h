// The command table: the only way the page reaches native code. Each call
// names a command and carries one JSON object of arguments; the table takes
// the arguments out by their camelCase keys, runs the handler on the main
// thread or as a task, and answers once with the value or the error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host.h"
#include "mcp/server.h"
#include "mcp/state.h"
#include "shell/tasks.h"
#include "state.h"
#include "thread_group.h"

namespace korvane::shell {

enum class Runs { MainThread, Task };

// What the handlers reach: the two shared states, the task pool (without a
// pool, task commands run inline), the desktop host (windows; null: none),
// the owner of the agent server's threads (null: no server can start) and
// how agent servers run.
struct CommandContext {
    AppState app;
    mcp::McpState mcp;
    TaskPool* tasks = nullptr;
    host::Host* host = nullptr;
    ThreadGroup* threads = nullptr;
    mcp::server::Options server_options = {};

    mcp::server::AppHandle agent_app() const { return {.host = host, .runtime = threads}; }
};

// The table's command names, in table order.
const std::vector<std::string_view>& command_names();
// Where a command runs; none for a name that is not in the table.
std::optional<Runs> command_runs(std::string_view name);

// Routes one call and answers it through its responder, on the main thread
// before returning or from a task. False when no command has that exact name:
// the channel then rejects the call with "Command {name} not found".
bool dispatch_command(const CommandContext& context, host::CommandCall& call);

// The text of a call whose argument could not be taken.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);

// Takes one argument out of the page's argument object.
std::expected<std::string, std::string> take_string(const nlohmann::json& args,
                                                    std::string_view command, std::string_view key);
std::expected<std::vector<std::string>, std::string> take_string_list(const nlohmann::json& args,
                                                                      std::string_view command,
                                                                      std::string_view key);
std::expected<bool, std::string> take_flag(const nlohmann::json& args, std::string_view command,
                                           std::string_view key);
std::expected<std::uint64_t, std::string> take_u64(const nlohmann::json& args,
                                                   std::string_view command, std::string_view key);

}  // namespace korvane::shell
