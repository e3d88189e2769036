// The request handling of a session's server object: the tool list, the
// consent flow of each tool call, the prompts, and the attention request
// that brings the agent window forward.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "host/host.h"
#include "mcp/arguments.h"
#include "mcp/audit.h"
#include "mcp/consent.h"
#include "mcp/pending.h"
#include "mcp/prompts.h"
#include "mcp/server.h"
#include "mcp/tools.h"

namespace korvane::mcp {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using transport::Answer;
using transport::RpcError;

// The host may be null; raise_for_attention and internal_token both check for that before they use
// it.
KorvaneServer::KorvaneServer(host::Host* host, std::filesystem::path data_dir, McpState mcp_state,
                             AppState app_state)
    : host_(host),
      data_dir_(std::move(data_dir)),
      mcp_state_(std::move(mcp_state)),
      app_state_(std::move(app_state)) {}

transport::ServerInfo KorvaneServer::get_info() const {
    return prompts::server_info(app_state_.config().web_origin);
}

namespace {

// The window that shows the agent view and its approvals.
constexpr std::string_view kAgentWindow = "agent";

constexpr std::string_view kAppName = "Korvane Quarn Uploader";

// Each refusal built here, from consent, access mode or a tool error, carries the invalid-request
// code; only an unknown tool, an unknown prompt or malformed params use the invalid-params code.
RpcError refusal(std::string message) {
    return RpcError{transport::kInvalidRequest, std::move(message)};
}

// How a tool error reaches the agent: its message and hint only; a missing
// hint leaves the parentheses empty.
RpcError tool_refusal(const ToolError& error) {
    return refusal(error.message + " (" + error.hint.value_or("") + ")");
}

// The tool result: one text item holding the value as compact JSON with its
// object keys sorted.
ordered_json tool_result(const json& value) {
    ordered_json item = ordered_json::object();
    item["type"] = "text";
    // Indent -1 gives a single line, false leaves non-ASCII characters unescaped, and the replace
    // handler puts a replacement character where a string holds invalid UTF-8 instead of throwing.
    item["text"] = value.dump(-1, ' ', false, json::error_handler_t::replace);
    ordered_json out = ordered_json::object();
    out["content"] = ordered_json::array({std::move(item)});
    out["isError"] = false;
    return out;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto elapsed = std::chrono::steady_clock::now() - since;
    // A negative count is clamped to zero before the cast, so it cannot wrap to a huge unsigned
    // duration.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// A string as it is, a number or a boolean as its JSON text; none for null,
}  // namespace

std::vector<tools::ToolDescriptor> KorvaneServer::offered_descriptors() const {
    // Only the preflight report is copied under the lock, which is released before the tool list
    // is built from it; each request sees the latest snapshot.
    std::optional<Report> report;
    {
        auto agent = mcp_state_.lock();
        report = agent->snapshot.preflight;
    }
    return tools::advertised_tools(report);
}

std::vector<ordered_json> KorvaneServer::offered_tools() const {
    std::vector<ordered_json> out;
    for (const auto& tool : offered_descriptors())
        out.push_back(tool.to_json());
    return out;
}

// The tools keep the order advertised_tools gives them; the answer is one object whose "tools"
// member holds that array.
Answer KorvaneServer::list_tools() const {
    ordered_json tools = ordered_json::array();
    for (auto& tool : offered_tools())
        tools.push_back(std::move(tool));
    return ordered_json{{"tools", std::move(tools)}};
}

Result<ConsentClass> KorvaneServer::class_of(std::string_view tool, const json& args) const {
    return consent::class_of(tool, args, app_state_.config().web_origin);
}

void KorvaneServer::log(std::string_view tool, ConsentClass consent_class, Decision decision,
                        const json& args, std::uint64_t duration_ms) const {
    audit::log(mcp_state_, data_dir_, tool, consent_class, decision, args, duration_ms);
}

// Without a host, or without a window named by kAgentWindow, this does nothing, and the consent
// flow goes on either way.
void KorvaneServer::raise_for_attention() const {
    if (host_ == nullptr) return;
    auto window = host_->window(kAgentWindow);
    if (!window) return;
    // Each request may fail on its own; none of them changes the flow.
    (void)window->unminimize();
    (void)window->set_focus();
    (void)window->request_user_attention();
}

Answer KorvaneServer::call_tool(const std::string& name, const json& args) {
    auto begun = begin_call(name, args);
    // A deferred call is run at once on the calling thread, so this waits as long as the approval
    // takes; begin_call is the path that lets the caller run it later.
    if (auto* later = std::get_if<transport::Deferred>(&begun)) return (*later)();
    return std::get<Answer>(std::move(begun));
}

// The checks run in a fixed order: the tool must be on offer right now, its consent class must be
// known, and a changing call needs read-and-write mode. A call that passes is answered here or
// wrapped in a Deferred that captures this server, which must outlive it.
transport::Handled KorvaneServer::begin_call(const std::string& name, const json& args) {
    const auto offered = offered_descriptors();
    const bool on_offer =
        std::any_of(offered.begin(), offered.end(),
                    [&](const tools::ToolDescriptor& tool) { return tool.name == name; });
    if (!on_offer) {
        return std::unexpected(RpcError{transport::kInvalidParams, "unknown tool: " + name});
    }

    const auto consent_class = class_of(name, args);
    if (!consent_class) {
        // The class could not be found, so the refusal is logged as a read with no duration.
        log(name, ConsentClass::Read, Decision::Refused, args, 0);
        return std::unexpected(tool_refusal(consent_class.error()));
    }
    const ConsentClass klass = *consent_class;

    AccessMode mode;
    {
        auto agent = mcp_state_.lock();
        mode = agent->snapshot.mode;
    }

    if (klass != ConsentClass::Read) {
        if (mode != AccessMode::ReadWrite) {
            log(name, klass, Decision::Refused, args, 0);
            return std::unexpected(
                refusal(name +
                        " would change something in Quarn, and agent access is set to read-only. A "
                        "person can switch it to read and write in " +
                        std::string(kAppName) + ", in the agent access window."));
        }
        // The user's answer may take up to the approval's wait.
        return transport::Deferred(
            [this, name, klass, args] { return confirm_and_run(name, klass, args); });
    }
    // Reads that answers_locally names are run and answered here; other reads are deferred like
    // writes, but run without any confirmation.
    if (tools::answers_locally(name)) return run_and_log(name, klass, args);
    return transport::Deferred(
        [this, name, klass, args] { return run_and_log(name, klass, args); });
}

// The call is placed as the one pending question, the agent window is raised, and the answer is
// awaited for at most approval_wait; only Approved leads to running the tool. Every refusal here
// is logged with its decision and zero duration.
Answer KorvaneServer::confirm_and_run(const std::string& name, ConsentClass klass,
                                      const json& args) {
    const std::string busy = name +
                             " was refused: another call is already waiting to be confirmed. "
                             "Answer that one first, then try again.";
    std::optional<std::string> client;
    {
        auto agent = mcp_state_.lock();
        // Only the first listed client's name goes with the question; with no clients the question
        // carries none.
        if (!agent->snapshot.clients.empty()) client = agent->snapshot.clients.front().name;
    }
    // The hook runs before the question is placed, so it sees the state as it was before this
    // call.
    if (before_ask_) before_ask_();
    auto asked = pending::ask(mcp_state_, name, klass, args, std::move(client), pending::now_ms());

    // The wait serves twice: as the longest wait for the answer and, truncated to whole seconds,
    // in the timeout message; a wait of 90.5 s reads "within 90 seconds".
    const auto wait = app_state_.config().approval_wait;
    const auto timed_out = [&] {
        log(name, klass, Decision::TimedOut, args, 0);
        return std::unexpected(
            refusal(name + " was not confirmed within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                    " seconds and was refused. Nobody answered the confirmation in " +
                    std::string(kAppName) + "."));
    };
    const auto denied = [&] {
        log(name, klass, Decision::Denied, args, 0);
        return std::unexpected(refusal(name + " was refused in " + std::string(kAppName) + "."));
    };
    // Any reason other than Off gets the busy refusal.
    if (!asked) {
        // Agent access went off on the call's way here: as if it had
        // been waiting when it went off.
        if (asked.error() == pending::NotAsked::Off) return denied();
        log(name, klass, Decision::Refused, args, 0);
        return std::unexpected(refusal(busy));
    }
    raise_for_attention();

    // When the wait runs out, the question is withdrawn by its own id before the refusal is
    // logged.
    if (asked->reply.wait_for(wait) != std::future_status::ready) {
        // Only this call is withdrawn: a newer one that took the slot
        // after an answer keeps waiting.
        pending::withdraw(mcp_state_, asked->id);
        return timed_out();
    }
    // Denied is only a starting value; every path below either assigns the reply or returns.
    Outcome outcome = Outcome::Denied;
    try {
        outcome = asked->reply.get();
    } catch (const std::future_error&) {
        // Withdrawn without an answer: agent access was switched off.
        return denied();
    }
    // TimedOut and Busy come from the pending side rather than from this wait, and are refused
    // with the same messages as their local counterparts.
    switch (outcome) {
        case Outcome::Approved:
            break;
        case Outcome::Denied:
            return denied();
        case Outcome::TimedOut:
            return timed_out();
        case Outcome::Busy:
            log(name, klass, Decision::Refused, args, 0);
            return std::unexpected(refusal(busy));
    }
    return run_and_log(name, klass, args);
}

// The duration covers only the run, not the wait for approval, and is logged on success and on
// failure.
Answer KorvaneServer::run_and_log(const std::string& name, ConsentClass klass, const json& args) {
    const auto started = std::chrono::steady_clock::now();
    // The preset error is what an exception leaves behind, so a throwing tool answers "<name>
    // failed." as an internal error.
    Result<json> value = std::unexpected(ToolError(ErrorKind::Internal, name + " failed."));
    try {
        value = run(name, args);
    } catch (const std::exception& e) {
        // A defect, not an answer of Quarn: the call still ends, and is logged.
        std::fprintf(stderr, "agent access: %s failed: %s\n", name.c_str(), e.what());
    }
    const std::uint64_t duration = elapsed_ms(started);
    // A failed run is logged as Approved whatever its class; only a successful read is logged as
    // AutoApproved.
    if (!value) {
        log(name, klass, Decision::Approved, args, duration);
        return std::unexpected(tool_refusal(value.error()));
    }
    log(name, klass, klass == ConsentClass::Read ? Decision::AutoApproved : Decision::Approved,
        args, duration);
    return tool_result(*value);
}

Answer KorvaneServer::list_prompts() const {
    return prompts::list();
}

Answer KorvaneServer::get_prompt(const std::string& name,
                                 const std::unordered_map<std::string, std::string>& args) const {
    if (auto prompt = prompts::get(name, args)) return std::move(*prompt);
    return std::unexpected(RpcError{transport::kInvalidParams, "unknown prompt: " + name});
}

// A non-object gives an empty map, and members for which scalar_text gives no text are left out.
std::unordered_map<std::string, std::string> prompt_arguments(const json& arguments) {
    std::unordered_map<std::string, std::string> map;
    if (!arguments.is_object()) return map;
    for (const auto& [key, value] : arguments.items()) {
        if (auto text = arguments::scalar_text(value)) map.emplace(key, std::move(*text));
    }
    return map;
}

// Returns none for a method it does not handle, so the caller can answer it elsewhere; a handled
// method gives an answer, an RPC error, or a Deferred from begin_call.
std::optional<transport::Handled> KorvaneServer::handle_request(std::string_view method,
                                                                const json& params) {
    const auto invalid = [](std::string_view what) {
        return std::unexpected(
            RpcError{transport::kInvalidParams, "Invalid params: " + std::string(what)});
    };
    // The name and the argument object of a call or a prompt request.
    const auto name_of = [&]() -> const json* {
        // The name must be a string member of object params; anything else, including a missing
        // name, is refused with invalid params.
        if (!params.is_object()) return nullptr;
        const auto it = params.find("name");
        return it != params.end() && it->is_string() ? &*it : nullptr;
    };
    const auto arguments_of = [&]() -> std::optional<json> {
        // Non-object params, a missing arguments member and a null one all count as no arguments,
        // given as a null json; only a present value that is neither null nor an object is
        // refused. A tool can therefore receive null rather than an empty object.
        if (!params.is_object()) return json();
        const auto it = params.find("arguments");
        if (it == params.end() || it->is_null()) return json();
        if (!it->is_object()) return std::nullopt;
        return *it;
    };

    if (method == "tools/list") return list_tools();
    if (method == "prompts/list") return list_prompts();
    if (method == "tools/call") {
        const json* name = name_of();
        if (!name) return invalid("`name` must be a string");
        auto args = arguments_of();
        if (!args) return invalid("`arguments` must be an object");
        return begin_call(name->get<std::string>(), *args);
    }
    if (method == "prompts/get") {
        const json* name = name_of();
        if (!name) return invalid("`name` must be a string");
        const auto args = arguments_of();
        if (!args) return invalid("`arguments` must be an object");
        return get_prompt(name->get<std::string>(), prompt_arguments(*args));
    }
    return std::nullopt;
}

}  // namespace korvane::mcp
