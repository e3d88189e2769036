/*
 * Reads from the remote API with the stored key: the lab's active project and one project's
 * details. Each request builds its own client carrying the key as a bearer header, sends one GET,
 * and maps the outcome to a ToolError: transport failures through `classify_transport`, unreadable
 * bodies through `unparseable`, and other refused statuses through `errors::classify_status` after
 * a log line. The public functions copy the key out of the application state under its lock, then
 * call the variants that take config and key explicitly. `ExperimentDetails` reads the details
 * body, where every field may be missing, and writes them back as JSON.
 */
#include "commands/api.h"

#include <algorithm>
#include <array>

#include "commands/sync/log.h"
#include "credentials.h"
#include "http.h"
#include "json_fields.h"
#include "text.h"

namespace korvane::commands::api {
namespace {

using json = nlohmann::json;

// Limit on body bytes quoted in log lines and hints, applied with `utf8_prefix`.
constexpr std::size_t kSnippetBytes = 200;
constexpr std::string_view kDashSeparator = " \xE2\x80\x94 body: ";

// What `get` returns once a transfer has fully succeeded.
struct Response {
    std::uint16_t status = 0;
    std::string body;  // valid UTF-8 (invalid bytes replaced)
};

// A timeout is distinguished from other transport failures; every other failure counts as offline.
ToolError classify_transport(const http::TransportError& error) {
    if (error.timed_out) {
        return ToolError(ErrorKind::Timeout, "Quarn did not answer in time.");
    }
    return ToolError(ErrorKind::Offline, "Could not reach Quarn from this computer.")
        .with_hint("Check this machine's network connection.");
}

// Every unreadable reply is classed as RouteGone; the hint carries the reader's message and the
// start of the body.
ToolError unparseable(std::string_view what, std::string hint) {
    return ToolError(ErrorKind::RouteGone,
                     "Quarn sent something this app could not read (" + std::string(what) + ").")
        .with_hint(std::move(hint));
}

// Logs only the trimmed first 200 bytes of the body, but classifies the status with the full body.
ToolError refused(std::string_view what, std::uint16_t status, std::string_view body) {
    const std::string_view snippet = text::utf8_prefix(text::trim(body), kSnippetBytes);
    std::string line(what);
    line.append(": HTTP ").append(std::to_string(status)).append(": ").append(snippet);
    log_api(line);
    return errors::classify_status(status, body);
}

// One client with the key's header, used for exactly one request.
Result<http::Client> build_client(const AppConfig& config, std::string_view key) {
    // The whole header value is checked before any client is built, so a key with forbidden bytes
    // never reaches the transport.
    const std::string value = "Bearer " + std::string(key);
    if (credentials::has_forbidden_bytes(value))
        return std::unexpected(errors::key_has_forbidden_characters());
    auto client =
        http::Client::create({config.api_connect_timeout, config.api_total_timeout, value});
    if (!client) {
        return std::unexpected(
            ToolError(ErrorKind::Offline, "Could not create an HTTP client: " + client.error()));
    }
    return std::move(*client);
}

// Sends GET `url`. For statuses where `skip_body` holds, the body is not
// read: the transfer ends once the headers are in. A body cut short fails
// like the transfer itself.
Result<Response> get(http::Client& client, const std::string& url,
                     const http::SkipBody& skip_body = {}) {
    auto response = client.get({url, std::nullopt}, skip_body);
    if (!response) return std::unexpected(classify_transport(response.error()));
    // A body that fails after the headers is reported as a transport failure, so a partial body
    // never reaches a parser.
    if (response->body_error) return std::unexpected(classify_transport(*response->body_error));
    return Response{response->status, text::to_utf8_lossy(response->body)};
}

// Joins the reader's message, the separator, and at most 200 bytes of the body.
std::string hint_with_body(std::string_view reader_error, std::string_view body) {
    std::string hint(reader_error);
    hint.append(kDashSeparator).append(text::utf8_prefix(body, kSnippetBytes));
    return hint;
}

// Any 2xx counts, not only 200.
bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// Copied so the lock is released before any network request is made.
std::optional<std::string> copy_key(const AppState& app) {
    auto guard = app.lock();
    return guard->api_key;
}

ToolError no_key() {
    return ToolError(ErrorKind::NoApiKey, "No API key is stored.")
        .with_hint("Paste a laboratory API key in the Configuration panel.");
}

}  // namespace

// Missing fields become JSON null rather than being omitted, so the object always has all three
// keys, in this order.
nlohmann::ordered_json ExperimentDetails::to_json() const {
    auto field = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = field(id);
    out["title"] = field(title);
    out["laboratoryCode"] = field(laboratoryCode);
    return out;
}

std::expected<ExperimentDetails, std::string> ExperimentDetails::from_body(std::string_view body) {
    // The order matters: it matches `slots` and sets the positions in the array form.
    static constexpr std::array<std::string_view, 3> kFields = {"id", "title", "laboratoryCode"};

    // The record's fields must be given once.
    json_fields::Parsed parsed;
    // Malformed JSON surfaces as a library exception, whose text becomes the error.
    try {
        parsed = json_fields::parse(body, kFields);
    } catch (const json::exception& error) {
        return std::unexpected(json_fields::error_text(error));
    }
    // A repeated key is refused rather than letting one copy win.
    if (parsed.duplicate) return std::unexpected("duplicate field `" + *parsed.duplicate + "`");
    const json& value = parsed.value;

    ExperimentDetails details;
    // `slots[i]` belongs to `kFields[i]`; both the object and the array branch index them
    // together.
    std::optional<std::string>* slots[] = {&details.id, &details.title, &details.laboratoryCode};
    auto take = [](const json& field, std::string_view name,
                   std::optional<std::string>& slot) -> std::expected<void, std::string> {
        // Null leaves the slot empty, the same as a missing field.
        if (field.is_null()) return {};
        if (!field.is_string()) {
            return std::unexpected("invalid type: " + std::string(field.type_name()) +
                                   ", expected a string for field `" + std::string(name) + "`");
        }
        slot = field.get<std::string>();
        return {};
    };

    // Unknown keys are ignored; only the three named fields are read.
    if (value.is_object()) {
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            const auto it = value.find(std::string(kFields[i]));
            if (it == value.end()) continue;
            if (auto taken = take(*it, kFields[i], *slots[i]); !taken) {
                return std::unexpected(taken.error());
            }
        }
        return details;
    }
    // The array form is positional: ["p1", "Title"] sets id and title and leaves laboratoryCode
    // empty; four or more elements are refused.
    if (value.is_array()) {
        if (value.size() > kFields.size()) {
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected struct ExperimentDetails with at most 3 elements");
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto taken = take(value[i], kFields[i], *slots[i]); !taken) {
                return std::unexpected(taken.error());
            }
        }
        return details;
    }
    // Any other top-level value, such as a number, string, boolean or null, is refused.
    return std::unexpected("invalid type: " + std::string(value.type_name()) +
                           ", expected struct ExperimentDetails");
}

std::string api_base(const AppConfig& config) {
    return config.api_origin + "/v0";
}

void log_api(std::string_view line) {
    sync::log_entry(line);
}

// Only digits, letters and - . : _ ~ pass; every other byte, including '/', '%' and each byte of a
// multi-byte character, becomes %XX in upper-case hex: "a/b" gives "a%2Fb" and a space gives
// "%20".
std::string encode_path_segment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= 'a' && byte <= 'z') || byte == '-' || byte == '.' ||
                           byte == ':' || byte == '_' || byte == '~';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // High nibble, then low: byte 0x2F gives '2' then 'F'.
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

Result<std::optional<std::string>> get_active_experiment_inner(const AppConfig& config,
                                                               std::string_view key) {
    auto client = build_client(config, key);
    if (!client) return std::unexpected(client.error());
    // Neither a pause (204) nor "no active project" (404) has a body worth reading.
    const http::SkipBody skip = [](long status) { return status == 204 || status == 404; };
    auto response = get(*client, api_base(config) + "/lab/upload-location", skip);
    if (!response) return std::unexpected(response.error());

    const std::uint16_t status = response->status;
    // Checked before the generic success branch: 204 is 2xx and, with no body, would otherwise
    // read as "no active project".
    if (status == 204) {
        return std::unexpected(ToolError(ErrorKind::Paused,
                                         "Uploads are paused for this lab. Resume the upload "
                                         "location in Quarn, then click Validate again.")
                                   .with_status(204));
    }
    // A 404 means the lab has no active project, which is a result, not an error.
    if (status == 404) return std::nullopt;

    const std::string& body = response->body;
    if (is_success(status)) {
        const std::string_view trimmed = text::trim(body);
        // An empty body, an empty JSON string and JSON null all mean "no active project".
        if (trimmed.empty() || trimmed == "\"\"" || trimmed == "null") return std::nullopt;
        const auto value = json_fields::read(trimmed);
        // Only a JSON string is accepted; a body of 123 gives "invalid type: number, expected a
        // string".
        if (value && value->is_string()) return value->get<std::string>();
        const std::string reader_failure =
            value ? "invalid type: " + std::string(value->type_name()) + ", expected a string"
                  : value.error();
        return std::unexpected(unparseable("active project", hint_with_body(reader_failure, body)));
    }
    // Server errors get their own message and a log line without the body; other statuses go to
    // `refused`.
    if (status >= 500 && status <= 599) {
        log_api("get_active_experiment: HTTP " + std::to_string(status));
        return std::unexpected(
            ToolError(ErrorKind::NotFound,
                      "The server could not determine an active project for this lab. Set an "
                      "active project in the Korvane cockpit, then click Validate again.")
                .with_status(status));
    }
    return std::unexpected(refused("get_active_experiment", status, body));
}

Result<ExperimentDetails> fetch_project_details(const AppConfig& config, std::string_view key,
                                                std::string_view id) {
    // These would not stay one path segment: "." and ".." are resolved away
    // (sending the key to another path) and an empty id names no project.
    if (id.empty() || id == "." || id == "..") {
        return std::unexpected(
            ToolError(ErrorKind::NotFound,
                      "A project id cannot be empty, \".\" or \"..\". No request was made."));
    }
    auto client = build_client(config, key);
    if (!client) return std::unexpected(client.error());
    // Percent-encoding keeps an id containing '/' or '%' inside one path segment.
    auto response = get(*client, api_base(config) + "/projects/" + encode_path_segment(id));
    if (!response) return std::unexpected(response.error());

    const std::string& body = response->body;
    // Any non-2xx status, including 404 for an unknown id, goes through `refused`.
    if (!is_success(response->status)) {
        return std::unexpected(refused("get_experiment_details", response->status, body));
    }
    auto details = ExperimentDetails::from_body(body);
    if (!details) {
        return std::unexpected(
            unparseable("project details", hint_with_body(details.error(), body)));
    }
    return *details;
}

Result<std::optional<std::string>> get_active_experiment(const AppState& app) {
    const auto key = copy_key(app);
    // Without a stored key no client is built and no request is sent.
    if (!key) return std::unexpected(no_key());
    return get_active_experiment_inner(app.config(), *key);
}

Result<ExperimentDetails> get_experiment_details(const AppState& app, std::string_view id) {
    const auto key = copy_key(app);
    if (!key) return std::unexpected(no_key());
    return fetch_project_details(app.config(), *key, id);
}

}  // namespace korvane::commands::api
