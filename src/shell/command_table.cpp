/*
 * Maps each command name the page may send to a handler, takes that handler's arguments from the
 * JSON payload, and turns its result into a host::Answer holding a success flag and a JSON value.
 * dispatch_command looks the name up in the fixed kEntries table, then either answers on the
 * calling thread or hands the work to context.tasks. When it hands the work over, the task gets
 * its own copies of the context and the responder, and the arguments are moved into it. Every
 * handler runs inside run, so an exception becomes an error answer and never reaches the
 * responder. A failure answer carries either a ToolError's command-error JSON or a bare text.
 */
#include "shell/command_table.h"

#include <cstdio>
#include <exception>
#include <type_traits>

#include "commands/agent.h"
#include "commands/api.h"
#include "commands/settings.h"
#include "commands/sync.h"

namespace korvane::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

namespace agent = commands::agent;

using Reply = host::Answer;

// A success answer carries the value exactly as the handler produced it.
Reply value_reply(ordered_json value) {
    return {true, std::move(value)};
}

// Tool failures reach the page as the JSON of the command error, with the flag false.
Reply tool_error_reply(ToolError error) {
    return {false, ordered_json(std::move(error).into_command_error())};
}

// Argument failures and plain-text results use this shape: the flag is false and the value is a
// bare JSON string.
Reply text_error_reply(std::string text) {
    return {false, ordered_json(std::move(text))};
}

// An absent text is sent as JSON null, not as an empty string.
ordered_json to_value(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}
ordered_json to_value(bool flag) {
    return flag;
}
ordered_json to_value(std::uint64_t count) {
    return count;
}
// Picked for any type with a to_json() member, so each command's record serialises itself.
template <class Record>
requires requires(const Record& r) {
    r.to_json();
}
ordered_json to_value(const Record& record) {
    return record.to_json();
}

template <class T>
Reply reply(Result<T> result) {
    // A failed Result answers with its ToolError. A successful one goes through a to_value
    // overload, so T must be an optional text, a bool, a uint64 or a to_json record, or this does
    // not compile.
    if (!result) return tool_error_reply(std::move(result.error()));
    return value_reply(to_value(*result));
}

// Runs a handler once its argument was taken, or rejects the call with the
// argument's text.
template <class T, class Handler>
Reply with_arg(std::expected<T, std::string> arg, Handler handler) {
    // The handler is never called when the argument could not be taken. Nested calls, as in
    // agent_decide, therefore stop at the first key that fails.
    if (!arg) return text_error_reply(std::move(arg.error()));
    return handler(std::move(*arg));
}

// A plain-text result: the value, or the error text as it is.
template <class T>
Reply text_reply(std::expected<T, std::string> result) {
    if (!result) return text_error_reply(std::move(result.error()));
    // A command with nothing to return answers with JSON null.
    if constexpr (std::is_void_v<T>) {
        return value_reply(nullptr);
    } else {
        return value_reply(to_value(*result));
    }
}

struct Entry {
    std::string_view name;
    Runs runs;
    // A plain function pointer, so the captureless lambdas below convert to it, and dispatch can
    // pass the entry's address to a task.
    Reply (*handle)(const CommandContext&, const json&);
};

// The 23 commands. Argument keys are the handler parameters in camelCase.
const Entry kEntries[] = {
    {"init_daemon", Runs::Task,
     [](const CommandContext& c, const json&) {
         return reply(commands::sync::init_daemon(c.app));
     }},
    {"get_daemon_progress", Runs::Task,
     [](const CommandContext& c, const json&) {
         return value_reply(commands::sync::get_daemon_progress(c.app).to_json());
     }},
    {"copy_to_daemon", Runs::Task,
     [](const CommandContext& c, const json& a) {
         // The [&] capture of c is sound here because with_arg calls the handler before this
         // lambda returns.
         return with_arg(take_string_list(a, "copy_to_daemon", "paths"), [&](auto paths) {
             return reply(commands::sync::copy_to_daemon(c.app, paths));
         });
     }},
    {"start_sync", Runs::Task,
     [](const CommandContext& c, const json& a) {
         return with_arg(take_string(a, "start_sync", "folder"), [&](auto folder) {
             return reply(commands::sync::start_sync(c.app, folder));
         });
     }},
    {"start_sync_with_seed", Runs::Task,
     [](const CommandContext& c, const json& a) {
         return with_arg(take_string(a, "start_sync_with_seed", "folder"), [&](auto folder) {
             return reply(commands::sync::start_sync_with_seed(c.app, folder));
         });
     }},
    {"stop_sync", Runs::Task,
     [](const CommandContext& c, const json&) { return reply(commands::sync::stop_sync(c.app)); }},
    {"get_sync_log", Runs::Task,
     [](const CommandContext&, const json&) {
         // Needs no context, so it is the one Task command that ignores c.
         return value_reply(ordered_json(commands::sync::get_sync_log()));
     }},
    {"get_active_experiment", Runs::Task,
     [](const CommandContext& c, const json&) {
         return reply(commands::api::get_active_experiment(c.app));
     }},
    {"get_experiment_details", Runs::Task,
     [](const CommandContext& c, const json& a) {
         return with_arg(take_string(a, "get_experiment_details", "id"), [&](auto id) {
             return reply(commands::api::get_experiment_details(c.app, id));
         });
     }},
    {"has_api_key", Runs::Task,
     [](const CommandContext& c, const json&) {
         return reply(commands::settings::has_api_key(c.app));
     }},
    {"get_api_key_status", Runs::Task,
     [](const CommandContext& c, const json&) {
         return reply(commands::settings::get_api_key_status(c.app));
     }},
    {"set_api_key", Runs::Task,
     [](const CommandContext& c, const json& a) {
         return with_arg(take_string(a, "set_api_key", "key"), [&](auto key) {
             return reply(commands::settings::set_api_key(c.app, key));
         });
     }},
    {"clear_api_key", Runs::Task,
     [](const CommandContext& c, const json&) {
         return reply(commands::settings::clear_api_key(c.app));
     }},
    {"agent_state", Runs::MainThread,
     [](const CommandContext& c, const json&) {
         // agent_state returns a record directly rather than a Result, so only an exception can
         // make this answer fail.
         return value_reply(agent::agent_state(c.mcp, c.app).to_json());
     }},
    {"agent_set_enabled", Runs::Task,
     [](const CommandContext& c, const json& a) {
         return with_arg(take_flag(a, "agent_set_enabled", "enabled"), [&](bool enabled) {
             // The error here is plain text rather than a ToolError, so the page gets a bare
             // string on failure.
             return text_reply(
                 agent::agent_set_enabled(c.agent_app(), c.mcp, c.app, enabled, c.server_options));
         });
     }},
    {"agent_set_mode", Runs::MainThread,
     [](const CommandContext& c, const json& a) {
         return with_arg(take_flag(a, "agent_set_mode", "readWrite"), [&](bool read_write) {
             return value_reply(agent::agent_set_mode(c.mcp, c.app, read_write).to_json());
         });
     }},
    {"agent_decide", Runs::MainThread,
     [](const CommandContext& c, const json& a) {
         // The id is read first. For example, {"id": -1, "approved": true} answers with the
         // "invalid value" text for id, and approved is never read.
         return with_arg(take_u64(a, "agent_decide", "id"), [&](std::uint64_t id) {
             return with_arg(take_flag(a, "agent_decide", "approved"), [&](bool approved) {
                 return value_reply(agent::agent_decide(c.mcp, id, approved).to_json());
             });
         });
     }},
    {"agent_sign_in", Runs::MainThread,
     [](const CommandContext& c, const json&) {
         return text_reply(agent::agent_sign_in(c.agent_app(), c.mcp, c.app));
     }},
    {"agent_sign_out", Runs::MainThread,
     [](const CommandContext& c, const json&) {
         return value_reply(agent::agent_sign_out(c.agent_app(), c.mcp, c.app).to_json());
     }},
    {"agent_refresh_session", Runs::Task,
     [](const CommandContext& c, const json&) {
         return text_reply(agent::agent_refresh_session(c.agent_app(), c.mcp, c.app));
     }},
    {"agent_run_preflight", Runs::MainThread,
     [](const CommandContext& c, const json&) {
         // Whatever the preflight produces is not part of the answer: this always answers null
         // unless it throws.
         agent::agent_run_preflight(c.agent_app(), c.mcp, c.app);
         return value_reply(nullptr);
     }},
    {"open_agent_window", Runs::MainThread,
     [](const CommandContext& c, const json&) {
         // A context without a host gets an error text, not an unknown-command result.
         if (c.host == nullptr) return text_error_reply("no window can be opened here");
         return text_reply(agent::open_agent_window(*c.host));
     }},
    {"open_agent_log", Runs::Task,
     [](const CommandContext&, const json&) { return text_reply(agent::open_agent_log()); }},
};

// A linear scan over the table, in which the first entry with that name wins. An unknown name
// gives null.
const Entry* find_entry(std::string_view name) {
    for (const Entry& entry : kEntries) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Nothing is thrown across the command boundary: a handler that throws is
// logged and answered as an internal error.
Reply run(const Entry& entry, const CommandContext& context, const json& args) {
    // A std::exception's message goes both to standard error and to the page, prefixed with
    // "Internal error: ". Anything else is answered without detail.
    try {
        return entry.handle(context, args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "command %s failed: %s\n", std::string(entry.name).c_str(), e.what());
        return tool_error_reply(ToolError::from_text(std::string("Internal error: ") + e.what()));
    } catch (...) {
        std::fprintf(stderr, "command %s failed\n", std::string(entry.name).c_str());
        return tool_error_reply(ToolError::from_text("Internal error."));
    }
}

}  // namespace

const std::vector<std::string_view>& command_names() {
    // Built once, on the first call, in table order. The views refer to the string literals named
    // in kEntries, so they stay valid for the whole run.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const Entry& entry : kEntries)
            out.push_back(entry.name);
        return out;
    }();
    return names;
}

// Returns nullopt for exactly the names that make dispatch_command return false.
std::optional<Runs> command_runs(std::string_view name) {
    if (const Entry* entry = find_entry(name)) return entry->runs;
    return std::nullopt;
}

bool dispatch_command(const CommandContext& context, host::CommandCall& call) {
    const Entry* entry = find_entry(call.name);
    // False means the call was not answered here, so the caller must answer it.
    if (entry == nullptr) return false;
    // Main-thread commands, and every command when there is no task runner, are answered before
    // this returns.
    if (entry->runs == Runs::MainThread || context.tasks == nullptr) {
        call.responder.answer(run(*entry, context, call.args));
        return true;
    }
    // call.args is moved out, so after this returns the caller's call holds no usable arguments.
    // The entry pointer points into the static table and stays valid inside the task.
    context.tasks->spawn([context, entry, args = std::move(call.args), responder = call.responder] {
        responder.answer(run(*entry, context, args));
    });
    return true;
}

}  // namespace korvane::shell
