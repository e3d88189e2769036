// The one error value that every upload, settings and laboratory command
// returns, and its mapping from laboratory-API statuses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane {

// Declaration order is the numeric value; the wire form is the upper-case name.
enum class ErrorKind : std::uint8_t {
    NoApiKey,
    KeyRejected,
    RouteGone,
    NotFound,
    Paused,
    QuotaExceeded,
    RateLimited,
    Offline,
    Timeout,
    Busy,
    UserDenied,
    UserCancelled,
    GuiShuttingDown,
    NotAllowed,
    AuthExpired,
    Internal,
};

std::string_view wire_name(ErrorKind kind);
// Exactly the rate-limit, offline, time-out and busy kinds are worth retrying.
bool is_retryable(ErrorKind kind);

struct ToolError {
    ErrorKind kind;
    std::optional<std::uint16_t> http_status;
    bool retryable;
    std::string message;
    std::optional<std::string> hint;

    // No hint, no status; retryable derived from the kind.
    ToolError(ErrorKind kind, std::string message);

    // A failure that has no kind of its own.
    static ToolError from_text(std::string text);

    ToolError with_hint(std::string hint) &&;
    ToolError with_status(std::uint16_t status) &&;

    // The user-facing text: the message alone.
    const std::string& display() const { return message; }

    // Keys present only when set; the default (sorted) object map orders them.
    nlohmann::json to_json() const;

    // The value a rejected page command carries: the object above, or, should
    // it not serialise, a JSON string with the serialiser's error text.
    nlohmann::json into_command_error() &&;

    bool operator==(const ToolError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ToolError& error);

template <class T>
using Result = std::expected<T, ToolError>;

// Failures inside the local core are plain texts.
template <class T>
using TextResult = std::expected<T, std::string>;

namespace errors {

// The laboratory API's status (and body, for the one 403 case) as an error
// that always carries the status.
ToolError classify_status(std::uint16_t status, std::string_view body);

// A key holding a control byte other than a tab: refused where it is typed and
// before any request is built with it.
ToolError key_has_forbidden_characters();

}  // namespace errors
}  // namespace korvane
