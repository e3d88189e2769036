// The MCP endpoint's handling of one HTTP request, without a socket: the
// bearer check (`server::check_bearer`) and the transport (`Transport::handle`)
// with the application's own session server behind it, whose tools reach a
// local Quarn on loopback and ask a sign-in page played in process for the
// session token.
//
// Input: parts separated by lines "%%". A part is either a request, written
// as on the wire (a request line "METHOD TARGET", header lines, an empty line
// and the body; "$SESSION" in a header value stands for the newest session's
// id), or one of these directives, which hold for the rest of the input:
//   QUARN STATUS PREFIX      the local Quarn answers requests whose path starts
//   BODY...                  with PREFIX (the longest such prefix wins) with
//                            STATUS and the rest of the part as a JSON body;
//                            any other request is answered 404
//   PAGE                     the sign-in page answers each token request with
//   MESSAGE...               the rest of the part; nothing after PAGE: the
//                            page stays silent
//   MODE read_write|read_only
//   KEY TEXT                 the laboratory key; KEY alone: none is stored
//   DECIDE approve|deny|none the user's answer to a call held for approval
// By default the page gives a valid session token, agent access is read-only,
// no key is stored and the user approves.
//
// Every reply is checked against what the protocol promises, the sessions the
// replies open and end against a model of them, and every request that
// reached the local Quarn against what agent access may ever send.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "encoding.h"
#include "mcp/pending.h"
#include "mcp/server.h"
#include "mcp/signin.h"
#include "mcp/transport.h"
#include "quarn_fake.h"
#include "support/agent_reach.h"
#include "support/fake_host.h"
#include "support/fuzz.h"

namespace {

namespace mcp = korvane::mcp;
namespace transport = korvane::mcp::transport;
using korvane::testing::AgentReach;
using korvane::testing::FakeReply;
using korvane::testing::FakeRequest;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kHost = "127.0.0.1:4000";
constexpr std::string_view kAuthorization =
    "Bearer 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kAgentWindow = "agent";

// What the current input has set up.
struct Script {
    // Path prefix -> status and body.
    std::map<std::string, std::pair<int, std::string>, std::less<>> quarn;
    // The page's answer to a token request; none: it stays silent.
    std::optional<std::string> page;
    mcp::AccessMode mode = mcp::AccessMode::ReadOnly;
    std::optional<std::string> key;
    std::optional<mcp::Outcome> decision = mcp::Outcome::Approved;
};

// The application's side as agent access sees it, built once per process: a
// local Quarn (laboratory API and web app at one origin), a host with the
// sign-in window whose page answers token requests as the script says, and
// the application's state.
class World {
  public:
    World() : host_(korvane::testing::test_app_context(config())), app_(config()) {
        quarn_.on("*", "/*", [this](const FakeRequest& request) { return answer(request); });
        (void)host_.run({}, {});
        host_.on_eval([this](const std::string& label, const std::string& script) {
            if (label == mcp::signin::kWindowLabel &&
                script.starts_with("window.__quarnSendToken(")) {
                play_page();
            }
        });
        host_.on_attention([this](const std::string& label) {
            if (label == kAgentWindow) play_user();
        });
    }

    // Back to the defaults, with fresh windows and nothing recorded.
    void reset() {
        {
            std::lock_guard lock(mutex_);
            script_ = Script{};
            script_.page = valid_message();
        }
        quarn_.clear_requests();
        mcp::pending::clear(agent_);
        {
            auto agent = agent_.lock();
            // The endpoint answers only while agent access is on.
            agent->snapshot.enabled = true;
            agent->snapshot.mode = mcp::AccessMode::ReadOnly;
            agent->snapshot.sign_in_expired = false;
        }
        app_.lock()->api_key.reset();
        for (const auto label : {mcp::signin::kWindowLabel, kAgentWindow}) {
            if (auto window = host_.window(label)) (void)window->close();
        }
        KORVANE_FUZZ_CHECK(mcp::signin::open(host_).has_value(), "the sign-in window opens");
        KORVANE_FUZZ_CHECK(host_
                               .create_window(korvane::host::WindowOptions(
                                   std::string(kAgentWindow), korvane::host::OwnPage{"agent.html"},
                                   "Agent access", {480, 640}))
                               .has_value(),
                           "the agent window opens");
    }

    // Applies a directive; false when the part is not one.
    bool apply(std::string_view part) {
        const auto line_end = part.find('\n');
        const std::string_view line = part.substr(0, line_end);
        const std::string_view rest =
            line_end == std::string_view::npos ? std::string_view() : part.substr(line_end + 1);
        std::lock_guard lock(mutex_);
        if (line.starts_with("QUARN ")) {
            const std::string_view words = line.substr(6);
            const auto space = words.find(' ');
            int status = 0;
            for (const char c : words.substr(0, space)) {
                if (c < '0' || c > '9' || status > 999) return false;
                status = status * 10 + (c - '0');
            }
            if (status < 100 || status > 599 || space == std::string_view::npos) return false;
            script_.quarn[std::string(words.substr(space + 1))] = {status, std::string(rest)};
            return true;
        }
        if (line == "PAGE") {
            script_.page = line_end == std::string_view::npos ? std::nullopt
                                                              : std::optional<std::string>(rest);
            return true;
        }
        if (line == "MODE read_write" || line == "MODE read_only") {
            script_.mode =
                line.ends_with("write") ? mcp::AccessMode::ReadWrite : mcp::AccessMode::ReadOnly;
            agent_.lock()->snapshot.mode = script_.mode;
            return true;
        }
        if (line == "KEY" || line.starts_with("KEY ")) {
            script_.key =
                line.size() > 4 ? std::optional(std::string(line.substr(4))) : std::nullopt;
            app_.lock()->api_key = script_.key;
            return true;
        }
        if (line == "DECIDE approve" || line == "DECIDE deny" || line == "DECIDE none") {
            script_.decision = line.ends_with("approve") ? std::optional(mcp::Outcome::Approved)
                               : line.ends_with("deny")  ? std::optional(mcp::Outcome::Denied)
                                                         : std::nullopt;
            return true;
        }
        return false;
    }

    std::shared_ptr<mcp::KorvaneServer> session_server() {
        return std::make_shared<mcp::KorvaneServer>(&host_, korvane::fuzz::scratch_dir(), agent_,
                                                    app_);
    }

    // What agent access may ever send to Quarn, whatever an agent and Quarn's
    // earlier answers said.
    void check_quarn_requests() {
        Script script;
        {
            std::lock_guard lock(mutex_);
            script = script_;
        }
        std::optional<std::string> token;
        if (script.page) {
            if (auto given = mcp::signin::parse_message(*script.page)) token = given->text;
        }
        for (const FakeRequest& request : quarn_.requests()) {
            const std::string what = request.method + " " + request.target;
            KORVANE_FUZZ_CHECK(request.method == "GET", "only reads are sent: " + what);
            KORVANE_FUZZ_CHECK(request.body.empty(), "a read carries no body: " + what);
            KORVANE_FUZZ_CHECK(request.header_count("Authorization") == 1,
                               "one credential: " + what);
            const std::string credential = request.header("Authorization").value_or("");
            const auto reach = korvane::testing::agent_reach(request.method, request.path);
            KORVANE_FUZZ_CHECK(reach != AgentReach::None,
                               "a catalogued read or a named route: " + what);
            const std::optional<std::string>& sent_credential =
                reach == AgentReach::Laboratory ? script.key : token;
            KORVANE_FUZZ_CHECK(sent_credential.has_value(),
                               "a credential only when there is one: " + what);
            // The local Quarn's HTTP library decodes percent escapes in header
            // values, so a credential holding one is seen changed.
            if (sent_credential->find('%') == std::string::npos) {
                KORVANE_FUZZ_CHECK(credential == "Bearer " + *sent_credential,
                                   reach == AgentReach::Laboratory
                                       ? "the laboratory API sees the stored key: " + what
                                       : "the internal API sees the page's token: " + what);
            }
            if (reach == AgentReach::InternalGrant) {
                KORVANE_FUZZ_CHECK(script.mode == mcp::AccessMode::ReadWrite &&
                                       script.decision == mcp::Outcome::Approved,
                                   "a read that grants access, approved: " + what);
            }
        }
        quarn_.clear_requests();
    }

  private:
    static const korvane::AppConfig& config() {
        static const korvane::AppConfig CONFIG = [] {
            korvane::AppConfig config;
            config.api_origin = quarn_origin();
            config.web_origin = quarn_origin();
            // The local Quarn answers at once; a request that waits is a fault.
            config.api_connect_timeout = 500ms;
            config.api_total_timeout = 900ms;
            config.internal_connect_timeout = 500ms;
            config.internal_total_timeout = 900ms;
            // The page and the user answer on the spot, before anyone waits;
            // one who stays silent costs the least wait.
            config.sign_in.answer_wait = 1ms;
            config.approval_wait = 1ms;
            return config;
        }();
        return CONFIG;
    }

    // The local Quarn is made before anything that needs its origin.
    static korvane::testing::QuarnFake& quarn_server() {
        static korvane::testing::QuarnFake QUARN;
        return QUARN;
    }
    static std::string quarn_origin() { return quarn_server().origin(); }

    // A token message the web app would give: a session far from its end.
    static std::string valid_message() {
        const std::string payload =
            R"({"sub":"fuzz@lab.example","exp":4102444800,"iat":1767225600})";
        const std::string token =
            "eyJhbGciOiJIUzI1NiJ9." + korvane::testing::base64url_encode(payload, false) + ".c2ln";
        return json{{"ok", true}, {"token", token}}.dump();
    }

    FakeReply answer(const FakeRequest& request) {
        std::lock_guard lock(mutex_);
        const std::pair<int, std::string>* best = nullptr;
        std::size_t best_size = 0;
        for (const auto& [prefix, reply] : script_.quarn) {
            if (request.path.starts_with(prefix) &&
                (best == nullptr || prefix.size() > best_size)) {
                best = &reply;
                best_size = prefix.size();
            }
        }
        if (best == nullptr) return FakeReply::json(404, {{"error", "not found"}});
        return FakeReply::raw(best->first, best->second);
    }

    // The page answers on the spot, from the sign-in window's own origin.
    void play_page() {
        std::optional<std::string> message;
        {
            std::lock_guard lock(mutex_);
            message = script_.page;
        }
        if (!message) return;
        (void)host_.call(std::string(mcp::signin::kWindowLabel), quarn_origin() + "/", "event:emit",
                         {{"event", mcp::signin::kTokenEvent}, {"payload", *message}});
    }

    // The user answers the call waiting for approval, or does not.
    void play_user() {
        std::optional<mcp::Outcome> decision;
        {
            std::lock_guard lock(mutex_);
            decision = script_.decision;
        }
        if (!decision) return;
        std::optional<std::uint64_t> id;
        if (const auto& waiting = agent_.lock()->waiting) id = waiting->id;
        if (id) mcp::pending::decide(agent_, *id, *decision);
    }

    korvane::testing::QuarnFake& quarn_ = quarn_server();
    korvane::testing::FakeHost host_;
    mcp::McpState agent_;
    korvane::AppState app_;
    std::mutex mutex_;
    Script script_;  // guarded by mutex_
};

World& world() {
    static World WORLD;
    return WORLD;
}

transport::HttpRequest request_of(std::string_view text, const std::string& session) {
    transport::HttpRequest request;
    const auto line_end = text.find('\n');
    std::string_view line = text.substr(0, line_end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto space = line.find(' ');
    request.method = std::string(line.substr(0, space));
    if (space != std::string_view::npos) {
        const std::string_view target = line.substr(space + 1);
        request.path = std::string(target.substr(0, target.find_first_of(" ?")));
    }
    std::size_t at = line_end == std::string_view::npos ? text.size() : line_end + 1;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        std::string_view field = text.substr(at, end == std::string_view::npos ? end : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (field.ends_with('\r')) field.remove_suffix(1);
        if (field.empty()) {
            request.body = std::string(text.substr(at));
            break;
        }
        const auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        std::string filled(value);
        if (const auto mark = filled.find("$SESSION"); mark != std::string::npos) {
            filled.replace(mark, 8, session);
        }
        request.headers.emplace_back(std::string(field.substr(0, colon)), std::move(filled));
    }
    return request;
}

std::optional<std::string> header(const transport::HttpReply& reply, std::string_view name) {
    if (const auto value = transport::first_header(reply.headers, name)) return std::string(*value);
    return std::nullopt;
}

// The member `key` of an object, or null.
json member(const json& object, std::string_view key) {
    if (!object.is_object() || !object.contains(key)) return nullptr;
    return object.at(std::string(key));
}

// A tool's answer: one text item, which for a success is the value's JSON.
void check_tool_result(const json& result) {
    const json content = member(result, "content");
    KORVANE_FUZZ_CHECK(result.is_object() && member(result, "isError").is_boolean() &&
                           content.is_array() && content.size() == 1 &&
                           member(content[0], "type") == "text" &&
                           member(content[0], "text").is_string(),
                       result.dump());
    if (member(result, "isError") == false) {
        const json value = json::parse(content[0]["text"].get<std::string>(), nullptr, false);
        KORVANE_FUZZ_CHECK(!value.is_discarded(), "a tool's value is JSON");
    }
}

// What every reply must be, whatever was asked.
void check_reply(const transport::HttpRequest& request, const transport::HttpReply& reply) {
    for (const auto& [name, value] : reply.headers) {
        KORVANE_FUZZ_CHECK((name + value).find_first_of("\r\n") == std::string::npos,
                           "a header field stays one line");
    }
    const auto type = header(reply, "Content-Type");
    if (type == "application/json") {
        // A refusal of the transport itself: an error without an id.
        const json body = json::parse(reply.body, nullptr, false);
        const json error = member(body, "error");
        KORVANE_FUZZ_CHECK(
            body.is_object() && body.size() == 3 && member(body, "jsonrpc") == "2.0" &&
                body.contains("id") && member(body, "id").is_null() &&
                member(error, "code").is_number_integer() && member(error, "message").is_string(),
            reply.body);
        KORVANE_FUZZ_CHECK(reply.status >= 400, "a refusal has an error status");
    } else if (type == "text/event-stream") {
        // One event whose one data line is the answer to this request.
        constexpr std::string_view kStart = "event: message\ndata: ";
        KORVANE_FUZZ_CHECK(reply.status == 200, "an answer has status 200");
        KORVANE_FUZZ_CHECK(reply.body.starts_with(kStart) && reply.body.ends_with("\n\n"),
                           reply.body);
        const std::string data =
            reply.body.substr(kStart.size(), reply.body.size() - kStart.size() - 2);
        KORVANE_FUZZ_CHECK(data.find_first_of("\r\n") == std::string::npos, "one data line");
        const json message = json::parse(data, nullptr, false);
        KORVANE_FUZZ_CHECK(message.is_object() && message.size() == 3 &&
                               member(message, "jsonrpc") == "2.0" &&
                               message.contains("result") != message.contains("error"),
                           data);
        const json sent = json::parse(request.body, nullptr, false);
        KORVANE_FUZZ_CHECK(
            sent.is_object() && sent.contains("id") && member(message, "id") == member(sent, "id"),
            "the answer has the request's id");
        if (member(sent, "method") == "tools/call" && message.contains("result")) {
            check_tool_result(message["result"]);
        }
    } else if (type.has_value()) {
        KORVANE_FUZZ_CHECK(type == "text/plain; charset=utf-8", *type);
        KORVANE_FUZZ_CHECK(reply.status == 400 || reply.status == 403,
                           "plain text refuses a Host or an Origin");
    } else {
        KORVANE_FUZZ_CHECK(reply.body.empty(), "no body without a type");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Discovery and audit files stay in a directory of this process.
    ::setenv("XDG_DATA_HOME", korvane::fuzz::scratch_dir().c_str(), 1);
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& here = world();
    here.reset();
    transport::Transport endpoint(std::string(kHost), [&here] { return here.session_server(); });

    std::set<std::string> live;
    std::string newest;
    for (const std::string_view text :
         korvane::fuzz::parts(korvane::fuzz::as_text(data, size), "%%")) {
        if (here.apply(text)) continue;
        const transport::HttpRequest request = request_of(text, newest);

        const auto refused = mcp::server::check_bearer(request.headers, kAuthorization);
        const auto authorization = transport::first_header(request.headers, "Authorization");
        KORVANE_FUZZ_CHECK(refused.has_value() != (authorization == kAuthorization),
                           "exactly the expected bearer passes");
        if (refused) {
            KORVANE_FUZZ_CHECK(refused->status == 401 && refused->headers.empty() &&
                                   refused->body == mcp::server::kBearerRefusal,
                               "the one refusal");
        }

        const transport::HttpReply reply = endpoint.handle(request);
        check_reply(request, reply);
        here.check_quarn_requests();
        if (!korvane::fuzz::json_text_bytes(request.body)) {
            KORVANE_FUZZ_CHECK(reply.status != 202 && !header(reply, "Mcp-Session-Id"),
                               "only JSON text is read as a message");
        }

        // The sessions the replies speak of, against the model.
        const auto sent = transport::first_header(request.headers, "Mcp-Session-Id");
        const auto given = header(reply, "Mcp-Session-Id");
        if (given) {
            if (sent && *sent == *given) {
                KORVANE_FUZZ_CHECK(live.contains(*given), "an answer within a live session");
            } else {
                KORVANE_FUZZ_CHECK(!sent, "a session opens only without one");
                KORVANE_FUZZ_CHECK(given->size() == 32 && live.insert(*given).second,
                                   "a new session has a new id");
                newest = *given;
            }
        }
        if (sent && reply.status == 404 &&
            reply.body.find("Session not found") != std::string::npos) {
            KORVANE_FUZZ_CHECK(!live.contains(std::string(*sent)), "a live session is found");
        }
        if (request.method == "DELETE" && reply.status == 200) {
            KORVANE_FUZZ_CHECK(sent && live.erase(std::string(*sent)) == 1,
                               "only a live session ends");
        }
    }
    return 0;
}
