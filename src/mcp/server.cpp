#include "mcp/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stop_token>

#include "host/host.h"
#include "mcp/audit.h"
#include "mcp/call.h"
#include "mcp/consent.h"
#include "mcp/endpoint.h"
#include "mcp/manifest.h"
#include "mcp/pending.h"
#include "mcp/pin.h"
#include "mcp/preflight.h"
#include "mcp/prompts.h"
#include "mcp/proxy.h"
#include "mcp/routes.h"
#include "mcp/settings.h"
#include "mcp/signin.h"
#include "mcp/tools.h"
#include "mcp/workflows.h"
#include "platform/platform.h"

namespace korvane::mcp {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using transport::Answer;
using transport::RpcError;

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
// The routes the route search may return at most.
constexpr std::size_t kRouteLimit = 40;

constexpr std::string_view kAppName = "Korvane Quarn Uploader";

RpcError refusal(std::string message) {
    return RpcError{transport::kInvalidRequest, std::move(message)};
}

// How a tool error reaches the agent: its message and hint only; a missing
// hint leaves the parentheses empty.
RpcError tool_refusal(const ToolError& error) {
    return refusal(error.message + " (" + error.hint.value_or("") + ")");
}

// A member of the arguments when it is a JSON string.
std::optional<std::string> string_argument(const json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const json& member_or_null(const json& args, const char* name) {
    static const json kNull;
    if (!args.is_object()) return kNull;
    const auto it = args.find(name);
    return it == args.end() ? kNull : *it;
}

// The tool result: one text item holding the value as compact JSON with its
// object keys sorted.
ordered_json tool_result(const json& value) {
    ordered_json item = ordered_json::object();
    item["type"] = "text";
    item["text"] = value.dump(-1, ' ', false, json::error_handler_t::replace);
    ordered_json out = ordered_json::object();
    out["content"] = ordered_json::array({std::move(item)});
    out["isError"] = false;
    return out;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto elapsed = std::chrono::steady_clock::now() - since;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// A string as it is, a number or a boolean as its JSON text; none for null,
// an array or an object.
std::optional<std::string> scalar_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number() || value.is_boolean()) return value.dump();
    return std::nullopt;
}

ToolError not_allowed(std::string message, std::string hint) {
    return ToolError(ErrorKind::NotAllowed, std::move(message)).with_hint(std::move(hint));
}

}  // namespace

internal::QueryPairs query_pairs(const json& query) {
    internal::QueryPairs pairs;
    if (!query.is_object()) return pairs;
    for (const auto& [name, value] : query.items()) {
        if (auto text = scalar_text(value)) pairs.emplace_back(name, std::move(*text));
    }
    return pairs;
}

std::vector<tools::ToolDescriptor> KorvaneServer::offered_descriptors() const {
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

void KorvaneServer::raise_for_attention() const {
    if (host_ == nullptr) return;
    auto window = host_->window(kAgentWindow);
    if (!window) return;
    // Each request may fail on its own; none of them changes the flow.
    (void)window->unminimize();
    (void)window->set_focus();
    (void)window->request_user_attention();
}

json KorvaneServer::status() const {
    return tools::uploader_status(mcp_state_, app_state_, app_state_.config().web_origin);
}

Answer KorvaneServer::call_tool(const std::string& name, const json& args) {
    const auto offered = offered_descriptors();
    const bool on_offer =
        std::any_of(offered.begin(), offered.end(),
                    [&](const tools::ToolDescriptor& tool) { return tool.name == name; });
    if (!on_offer) {
        return std::unexpected(RpcError{transport::kInvalidParams, "unknown tool: " + name});
    }

    const auto consent_class = class_of(name, args);
    if (!consent_class) {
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
        const std::string busy = name +
                                 " was refused: another call is already waiting to be confirmed. "
                                 "Answer that one first, then try again.";
        std::optional<std::string> client;
        {
            auto agent = mcp_state_.lock();
            if (!agent->snapshot.clients.empty()) client = agent->snapshot.clients.front().name;
        }
        auto asked =
            pending::ask(mcp_state_, name, klass, args, std::move(client), pending::now_ms());
        if (!asked) {
            log(name, klass, Decision::Refused, args, 0);
            return std::unexpected(refusal(busy));
        }
        raise_for_attention();

        const auto wait = app_state_.config().approval_wait;
        const auto timed_out = [&] {
            log(name, klass, Decision::TimedOut, args, 0);
            return std::unexpected(refusal(
                name + " was not confirmed within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                " seconds and was refused. Nobody answered the confirmation in " +
                std::string(kAppName) + "."));
        };
        const auto denied = [&] {
            log(name, klass, Decision::Denied, args, 0);
            return std::unexpected(
                refusal(name + " was refused in " + std::string(kAppName) + "."));
        };
        if (asked->reply.wait_for(wait) != std::future_status::ready) {
            // Only this call is withdrawn: a newer one that took the slot
            // after an answer keeps waiting.
            pending::withdraw(mcp_state_, asked->id);
            return timed_out();
        }
        Outcome outcome = Outcome::Denied;
        try {
            outcome = asked->reply.get();
        } catch (const std::future_error&) {
            // Withdrawn without an answer: agent access was switched off.
            return denied();
        }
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
    }

    const auto started = std::chrono::steady_clock::now();
    Result<json> value = std::unexpected(ToolError(ErrorKind::Internal, name + " failed."));
    try {
        value = run(name, args);
    } catch (const std::exception& e) {
        // A defect, not an answer of Quarn: the call still ends, and is logged.
        std::fprintf(stderr, "agent access: %s failed: %s\n", name.c_str(), e.what());
    }
    const std::uint64_t duration = elapsed_ms(started);
    if (!value) {
        log(name, klass, Decision::Approved, args, duration);
        return std::unexpected(tool_refusal(value.error()));
    }
    log(name, klass, klass == ConsentClass::Read ? Decision::AutoApproved : Decision::Approved,
        args, duration);
    return tool_result(*value);
}

Result<SessionToken> KorvaneServer::internal_token() {
    if (host_ == nullptr) {
        return std::unexpected(
            ToolError(ErrorKind::Internal, "No window is available to obtain a Quarn session."));
    }
    auto token = signin::fetch_usable_token(*host_, app_state_.config().sign_in);
    if (token) {
        auto agent = mcp_state_.lock();
        agent->snapshot.sign_in_expired = false;
        return std::move(*token);
    }
    if (token.error().kind != signin::SignInError::Kind::NoAnswer) {
        auto agent = mcp_state_.lock();
        agent->snapshot.sign_in_expired = true;
    }
    return std::unexpected(ToolError(ErrorKind::AuthExpired,
                                     "Not signed in to Quarn (" + token.error().display() + ").")
                               .with_hint(std::string(tools::kSignInStep)));
}

Result<json> KorvaneServer::run(std::string_view tool, const json& args) {
    const AppConfig& config = app_state_.config();
    const std::string name(tool);

    if (tool == "local_get_uploader_status") return status();

    if (tool == "quarn_find_routes") {
        std::vector<std::string> probe_paths;
        for (const auto& probe : manifest::fingerprints())
            probe_paths.push_back(probe.path);
        const auto hits = proxy::find_routes(string_argument(args, "query").value_or(""),
                                             kRouteLimit, probe_paths);
        json out = json::array();
        for (const auto& hit : hits) {
            // Written again as a run-time object: keys in sorted order.
            out.push_back(json::parse(hit.to_json().dump()));
        }
        return out;
    }

    if (tool == "quarn_whoami") {
        auto token = internal_token();
        if (!token) return std::unexpected(token.error());
        auto who = internal::whoami(config, *token);
        if (!who) return std::unexpected(who.error());
        return json::parse(who->to_json().dump());
    }

    if (tool == "quarn_activity_summary") {
        const std::uint32_t days = workflows::days_argument(member_or_null(args, "days"));
        auto token = internal_token();
        if (!token) return std::unexpected(token.error());
        return workflows::activity_summary(config, *token, days, workflows::kDefaultLimit,
                                           pending::now_ms());
    }

    if (tool == "quarn_request") {
        const std::string method = string_argument(args, "method").value_or("GET");
        const std::string path = string_argument(args, "path").value_or("");
        const auto pairs = query_pairs(member_or_null(args, "query"));
        // Sign-in comes first: an agent without a session learns that
        // whatever it asked for.
        auto token = internal_token();
        if (!token) return std::unexpected(token.error());
        return proxy::send(config, *token, method, path, pairs);
    }

    // A named route of the laboratory API, read with the laboratory key.
    const auto project_id = string_argument(args, "project_id");
    if (const auto route = routes::route_for(tool);
        route && route->path.find("{id}") != std::string_view::npos && !project_id) {
        return std::unexpected(ToolError(ErrorKind::NotFound, name + " needs a project_id.")
                                   .with_hint("Pass the public id, for example RVEU:2026:00042."));
    }
    std::optional<std::string> key;
    {
        auto st = app_state_.lock();
        key = st->api_key;
    }
    if (!key) {
        return std::unexpected(
            ToolError(ErrorKind::NoApiKey,
                      name + " needs the laboratory API key, and none is stored in the uploader. "
                             "The other quarn_ tools do not need it.")
                .with_hint("A lab manager or owner copies the laboratory API key from the "
                           "Korvane cockpit (Laboratories). The user pastes it into the "
                           "uploader's main window, Configuration panel, API key, and presses "
                           "Validate. Then call again; no reconnect is needed."));
    }
    const auto pin = pin::from_key(*key);
    if (!pin) {
        return std::unexpected(not_allowed(
            "This laboratory key does not say which laboratory it belongs to, so the uploader "
            "will not use it to reach Quarn.",
            "Ask the user to re-copy the key from the Korvane cockpit (Laboratories) and "
            "validate it again in the uploader's Configuration panel."));
    }
    if (project_id) {
        if (auto checked = pin::check_id(*pin, *project_id); !checked) {
            return std::unexpected(checked.error());
        }
    }
    const auto route = routes::path_for(tool, project_id);
    if (!route) {
        return std::unexpected(not_allowed(
            name + " is not allowed to reach Quarn.",
            "This tool has no route in the uploader's allowlist, so no request was made. This "
            "is a limit of the app, not a problem with the call."));
    }
    if (route->method != routes::kGet) {
        return std::unexpected(not_allowed(name + " is not available in this version.",
                                           "Only reads are implemented so far."));
    }
    auto answer = call::get_json(config, *key, route->path);
    if (!answer) return std::unexpected(answer.error());
    if (project_id) {
        std::optional<std::string_view> code;
        if (answer->is_object()) {
            const auto it = answer->find("laboratoryCode");
            if (it != answer->end() && it->is_string()) code = it->get_ref<const std::string&>();
        }
        if (auto checked = pin::check_laboratory(*pin, code); !checked) {
            return std::unexpected(checked.error());
        }
    }
    return std::move(*answer);
}

Answer KorvaneServer::list_prompts() const {
    return prompts::list();
}

Answer KorvaneServer::get_prompt(const std::string& name,
                                 const std::unordered_map<std::string, std::string>& args) const {
    if (auto prompt = prompts::get(name, args)) return std::move(*prompt);
    return std::unexpected(RpcError{transport::kInvalidParams, "unknown prompt: " + name});
}

std::unordered_map<std::string, std::string> prompt_arguments(const json& arguments) {
    std::unordered_map<std::string, std::string> map;
    if (!arguments.is_object()) return map;
    for (const auto& [key, value] : arguments.items()) {
        if (auto text = scalar_text(value)) map.emplace(key, std::move(*text));
    }
    return map;
}

std::optional<Answer> KorvaneServer::handle_request(std::string_view method, const json& params) {
    const auto invalid = [](std::string_view what) {
        return std::unexpected(
            RpcError{transport::kInvalidParams, "Invalid params: " + std::string(what)});
    };
    // The name and the argument object of a call or a prompt request.
    const auto name_of = [&]() -> const json* {
        if (!params.is_object()) return nullptr;
        const auto it = params.find("name");
        return it != params.end() && it->is_string() ? &*it : nullptr;
    };
    const auto arguments_of = [&]() -> std::optional<json> {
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
        return call_tool(name->get<std::string>(), *args);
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

namespace korvane::mcp::server {

namespace {

using transport::HttpReply;
using transport::HttpRequest;

// One connection as the HTTP layer reads it. Besides the bytes it hands
// on, it keeps the head of the request being read exactly as it came, so
// that header values are judged as sent (the HTTP layer trims them).
class ConnectionStream final : public httplib::Stream {
  public:
    ConnectionStream(int fd, int stop_fd, std::chrono::seconds timeout)
        : fd_(fd), stop_fd_(stop_fd), timeout_ms_(static_cast<int>(timeout.count() * 1000)) {}

    bool is_readable() const override { return buffered() || wait(POLLIN, timeout_ms_); }
    bool is_writable() const override { return wait(POLLOUT, timeout_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        if (!buffered()) {
            if (!wait(POLLIN, timeout_ms_)) return -1;
            const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (got <= 0) return got;
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const std::size_t take = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, take);
        keep_head(buffer_.data() + begin_, take);
        begin_ += take;
        return static_cast<ssize_t>(take);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!wait(POLLOUT, timeout_ms_)) return -1;
        return ::send(fd_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(::getsockname, ip, port);
    }
    socket_t socket() const override { return fd_; }

    // Until the next request arrives, or the server stops, or the
    // keep-alive time passes; true when a request is there to be read.
    bool wait_for_request(std::chrono::seconds keep_alive) const {
        if (buffered()) return true;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(keep_alive.count() * 1000));
        return ready > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & POLLIN) != 0;
    }

    void start_request() {
        head_.clear();
        head_done_ = false;
    }
    // The request line and header fields as received.
    const std::string& head() const { return head_; }

  private:
    static constexpr std::size_t kHeadLimit = 64 * 1024;

    bool buffered() const { return begin_ < end_; }

    bool wait(short events, int timeout_ms) const {
        // A stopped server still finishes the request it is serving.
        pollfd fd = {fd_, events, 0};
        return ::poll(&fd, 1, timeout_ms) > 0 && (fd.revents & (events | POLLHUP | POLLERR)) != 0;
    }

    void keep_head(const char* data, std::size_t size) {
        if (head_done_) return;
        const std::size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
        head_.append(data, std::min(size, kHeadLimit - std::min(kHeadLimit, head_.size())));
        if (head_.find("\r\n\r\n", from) != std::string::npos ||
            head_.find("\n\n", from) != std::string::npos || head_.size() >= kHeadLimit) {
            head_done_ = true;
        }
    }

    template <class Query>
    void address_of(Query query, std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (query(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.ss_family != AF_INET) {
            return;
        }
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(v4->sin_port);
    }

    int fd_;
    int stop_fd_;
    int timeout_ms_;
    std::array<char, 16 * 1024> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string head_;
    bool head_done_ = false;
};

// The connection whose request this thread is serving.
thread_local const ConnectionStream* CURRENT_CONNECTION = nullptr;

// The HTTP server, serving its connections itself: it keeps each request's
// head as sent, and its stop reaches idle connections at once, also before
// it has started listening; a socket bound but never served is released.
class Listener : public httplib::Server {
  public:
    explicit Listener(const server::Options& options)
        : options_(options), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Listener() override {
        if (stop_fd_ >= 0) ::close(stop_fd_);
    }

    bool ready() const { return stop_fd_ >= 0; }
    bool stopped() const { return stopped_; }

    // Refuses new connections and requests and wakes the idle connections;
    // a request in flight finishes.
    void halt() {
        stopped_ = true;
        close_socket();
        const std::uint64_t one = 1;
        if (::write(stop_fd_, &one, sizeof one) < 0) {
            // Already signalled: the counter only grows.
        }
    }

    void close_socket() {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
    }

  private:
    bool process_and_close_socket(socket_t sock) override {
        // A reply goes out in more than one write; none may wait for the
        // client's acknowledgement of the one before.
        const int on = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ConnectionStream stream(sock, stop_fd_, std::chrono::seconds(5));
        bool served = false;
        for (std::size_t left = options_.requests_per_connection;
             left > 0 && !stopped_ && stream.wait_for_request(options_.keep_alive); --left) {
            bool closed = false;
            stream.start_request();
            CURRENT_CONNECTION = &stream;
            served = process_request(stream, left == 1, closed, nullptr);
            CURRENT_CONNECTION = nullptr;
            if (!served || closed) break;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return served;
    }

    const server::Options options_;
    const int stop_fd_;
    std::atomic<bool> stopped_{false};
};

// Everything one running server owns; shared by its serving thread and its
// stop callbacks.
struct Serving {
    explicit Serving(const Options& options) : http(options) {}

    Listener http;
    std::optional<transport::Transport> transport;
    std::string expected_authorization;

    HttpReply serve(const HttpRequest& request) {
        if (auto refused = check_bearer(request.headers, expected_authorization)) {
            return std::move(*refused);
        }
        return transport->handle(request);
    }
};

// The header fields of a raw request head, in their order, each value
// without the white space before it (what follows it is kept).
transport::Headers fields_of(std::string_view head) {
    transport::Headers fields;
    std::size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos + 1 < head.size()) {
        const std::size_t start = pos + 1;
        pos = head.find('\n', start);
        std::string_view line =
            head.substr(start, pos == std::string_view::npos ? head.npos : pos - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return fields;
}

HttpRequest to_request(const httplib::Request& req) {
    HttpRequest out;
    out.method = req.method;
    out.path = req.path;
    if (CURRENT_CONNECTION != nullptr) {
        out.headers = fields_of(CURRENT_CONNECTION->head());
    } else {
        for (const auto& [name, value] : req.headers)
            out.headers.emplace_back(name, value);
    }
    out.body = req.body;
    return out;
}

void fill(httplib::Response& res, HttpReply reply) {
    res.status = reply.status;
    for (auto& [name, value] : reply.headers)
        res.set_header(name, value);
    res.body = std::move(reply.body);
}

bool has_pending_body(const httplib::Request& req) {
    const auto length = req.get_header_value("Content-Length");
    return (!length.empty() && length != "0") || req.has_header("Transfer-Encoding");
}

bool reads_body(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

void install_handlers(const std::shared_ptr<Serving>& serving, const Options& options) {
    Listener& http = serving->http;
    const std::size_t workers = options.workers;
    http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    http.set_keep_alive_timeout(options.keep_alive.count());
    http.set_keep_alive_max_count(options.requests_per_connection);
    http.set_payload_max_length(transport::kMaxBodyBytes);

    // A raw pointer: the handlers live inside the Serving object.
    Serving* self = serving.get();
    const auto answer = [self](const httplib::Request& req, httplib::Response& res) {
        if (self->http.stopped()) {
            res.status = 503;
            res.set_header("Connection", "close");
            return;
        }
        fill(res, self->serve(to_request(req)));
    };
    // Requests without a body are answered before routing; the others once
    // their body has been read, so nothing of it is left on the connection.
    http.set_pre_routing_handler([answer](const httplib::Request& req, httplib::Response& res) {
        const bool pending = has_pending_body(req);
        if (pending && reads_body(req.method)) return httplib::Server::HandlerResponse::Unhandled;
        answer(req, res);
        if (pending) res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    http.Post(".*", answer);
    http.Put(".*", answer);
    http.Patch(".*", answer);
    http.Delete(".*", answer);
    // The library gives every body without a type "text/plain"; the bearer
    // refusal and the empty replies carry no type of their own.
    http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.get_header_value("Content-Type") == "text/plain") res.headers.erase("Content-Type");
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "agent access: request failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "agent access: request failed\n");
            }
            res.status = 500;
            res.body.clear();
        });
}

}  // namespace

std::string mint_token() {
    return transport::random_hex(32);
}

std::optional<HttpReply> check_bearer(const transport::Headers& headers,
                                      std::string_view expected) {
    const auto value = transport::first_header(headers, "Authorization");
    bool pass = value.has_value();
    if (pass) {
        for (const char c : *value) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && byte != '\t') || byte > 0x7e) pass = false;
        }
    }
    if (pass && value->size() == expected.size()) {
        // Every byte is compared, whatever the earlier ones gave.
        unsigned char difference = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            difference |= static_cast<unsigned char>((*value)[i] ^ expected[i]);
        }
        pass = difference == 0;
    } else {
        pass = false;
    }
    if (pass) return std::nullopt;
    return HttpReply{401, {}, std::string(kBearerRefusal)};
}

std::expected<RunningServer, std::string> start(const AppHandle& app,
                                                const std::filesystem::path& data_dir,
                                                const McpState& mcp_state,
                                                const AppState& app_state, const Options& options,
                                                const PublishGate& gate) {
    if (app.runtime == nullptr) {
        return std::unexpected(std::string("could not start serving: no thread owner was given"));
    }
    auto serving = std::make_shared<Serving>(options);
    if (!serving->http.ready()) {
        return std::unexpected("could not bind a loopback port: " + platform::error_text(errno));
    }
    install_handlers(serving, options);

    errno = 0;
    const int port = serving->http.bind_to_any_port("127.0.0.1");
    if (port < 0) {
        const int error = errno != 0 ? errno : EADDRNOTAVAIL;
        serving->http.close_socket();
        return std::unexpected("could not bind a loopback port: " + platform::error_text(error));
    }
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string token = mint_token();

    host::Host* host = app.host;
    serving->transport.emplace(address, [host, data_dir, mcp_state, app_state] {
        return std::make_shared<KorvaneServer>(host, data_dir, mcp_state, app_state);
    });
    serving->expected_authorization = "Bearer " + token;

    endpoint::Endpoint record;
    record.schema = 1;
    record.enabled = true;
    record.url = "http://" + address + "/mcp";
    record.token = token;
    record.pid = static_cast<std::uint32_t>(::getpid());
    record.app_version = std::string(prompts::kServerVersion);
    if (options.on_step) options.on_step(StartStep::Bound, address);
    {
        std::lock_guard files(endpoint::DISCOVERY_FILE_LOCK);
        if (gate && !gate()) {
            serving->http.close_socket();
            return std::unexpected(std::string(kSuperseded));
        }
        if (auto written = endpoint::write(data_dir, record); !written) {
            serving->http.close_socket();
            return std::unexpected("could not write the discovery file: " + written.error());
        }
    }

    std::stop_source signal;
    auto spawned = app.runtime->spawn(
        "agent access server", [serving, stop_token = signal.get_token()](std::stop_token group) {
            const auto halt = [&serving] { serving->http.halt(); };
            std::stop_callback on_signal(stop_token, halt);
            std::stop_callback on_runtime_stop(group, halt);
            if (!serving->http.listen_after_bind() && !serving->http.stopped()) {
                std::fprintf(stderr, "agent access server stopped: %s\n",
                             platform::error_text(errno).c_str());
            }
        });
    if (!spawned) {
        serving->http.close_socket();
        return std::unexpected("could not start serving: " + spawned.error());
    }
    return RunningServer(address, std::move(signal));
}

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
        auto agent = mcp_state.lock();
        if (agent->switches != ticket) return false;
        agent->published_by = ticket;
        return true;
    };
    auto started = start(app, data_dir, mcp_state, app_state, options, still_latest);
    if (!started) {
        if (started.error() == kSuperseded) return Kept::Superseded;
        return std::unexpected(started.error());
    }
    if (options.on_step) options.on_step(StartStep::Published, started->address());

    std::optional<RunningServer> replaced;
    bool stored = false;
    {
        auto agent = mcp_state.lock();
        if (agent->switches == ticket) {
            agent->snapshot.address = started->address();
            replaced = std::exchange(agent->server, std::move(*started));
            stored = true;
        }
    }
    // A server that was stored before stops here, outside the lock.
    if (stored) return Kept::Stored;

    started->send_stop();
    {
        std::lock_guard files(endpoint::DISCOVERY_FILE_LOCK);
        bool names_this = false;
        {
            auto agent = mcp_state.lock();
            names_this = agent->published_by == ticket;
            if (names_this) agent->published_by = 0;
        }
        if (names_this) (void)endpoint::mark_disabled(data_dir);
    }
    return Kept::Superseded;
}

void mark_switched_off(const std::filesystem::path& data_dir, const McpState& mcp_state,
                       std::uint64_t ticket) {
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
    take_switch(*agent);
    return std::exchange(agent->server, std::nullopt);
}

void remove_discovery_file(const std::filesystem::path& data_dir, const McpState& mcp_state) {
    std::lock_guard files(endpoint::DISCOVERY_FILE_LOCK);
    mcp_state.lock()->published_by = 0;
    endpoint::remove(data_dir);
}

}  // namespace korvane::mcp::server

namespace korvane::mcp {

void restore_on_startup(const server::AppHandle& app, const McpState& mcp_state,
                        const AppState& app_state, const server::Options& options) {
    auto data_dir = platform::app_data_dir();
    if (!data_dir) {
        std::fprintf(stderr, "agent access: no application data directory; not restoring\n");
        return;
    }
    const settings::Settings saved = settings::load(*data_dir);
    std::uint64_t ticket = 0;
    {
        auto agent = mcp_state.lock();
        agent->snapshot.enabled = saved.enabled;
        agent->snapshot.ever_enabled = saved.ever_enabled;
        agent->snapshot.mode = saved.mode;
        if (saved.enabled) ticket = server::take_switch(*agent);
    }
    if (!saved.enabled) {
        server::remove_discovery_file(*data_dir, mcp_state);
        return;
    }
    auto spawned = app.runtime->spawn("agent access restore", [app, data_dir = *data_dir, mcp_state,
                                                               app_state, ticket,
                                                               options](std::stop_token) {
        auto kept = server::start_for_switch(app, data_dir, mcp_state, app_state, ticket, options);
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
