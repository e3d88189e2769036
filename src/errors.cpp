/*
 * Gives ToolError its wire names, retry flag, builder methods and JSON form, and maps the
 * laboratory API's HTTP statuses onto error kinds. classify_status builds every error through a
 * local helper that attaches the status, then adds hints with the rvalue-qualified builders.
 */
#include "errors.h"

#include <array>
#include <utility>

namespace korvane {
namespace {

// Indexed by the enum's numeric value, so the order and count here must follow ErrorKind's
// declaration exactly.
constexpr std::array<std::string_view, 16> kWireNames = {
    "NO_API_KEY",     "KEY_REJECTED",   "ROUTE_GONE",        "NOT_FOUND",   "PAUSED",
    "QUOTA_EXCEEDED", "RATE_LIMITED",   "OFFLINE",           "TIMEOUT",     "BUSY",
    "USER_DENIED",    "USER_CANCELLED", "GUI_SHUTTING_DOWN", "NOT_ALLOWED", "AUTH_EXPIRED",
    "INTERNAL",
};

constexpr std::string_view kKeyRejectedMessage =
    "Invalid or expired API key. Check the key and try again.";
constexpr std::string_view kKeyRejectedHint =
    "A laboratory key can only be re-minted by a laboratory manager.";

}  // namespace

std::string_view wire_name(ErrorKind kind) {
    return kWireNames[static_cast<std::size_t>(kind)];
}

bool is_retryable(ErrorKind kind) {
    // Relies on declaration order: RateLimited, Offline, Timeout and Busy are adjacent, so
    // reordering the enum changes which kinds retry.
    return kind >= ErrorKind::RateLimited && kind <= ErrorKind::Busy;
}

ToolError::ToolError(ErrorKind kind_, std::string message_)
    : kind(kind_), retryable(is_retryable(kind_)), message(std::move(message_)) {}

ToolError ToolError::from_text(std::string text) {
    return ToolError(ErrorKind::Internal, std::move(text));
}

// Both builders take an rvalue, so they chain on a temporary, as make and key_rejected do below.
ToolError ToolError::with_hint(std::string hint_) && {
    hint = std::move(hint_);
    return std::move(*this);
}

ToolError ToolError::with_status(std::uint16_t status) && {
    http_status = status;
    return std::move(*this);
}

nlohmann::json ToolError::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["kind"] = std::string(wire_name(kind));
    if (http_status) out["http_status"] = *http_status;
    out["retryable"] = retryable;
    out["message"] = message;
    if (hint) out["hint"] = *hint;
    return out;
}

nlohmann::json ToolError::into_command_error() && {
    nlohmann::json value = to_json();
    // nlohmann's dump throws on a string that is not valid UTF-8. The value is dumped once here
    // only to find that out, and the exception text then replaces the object.
    try {
        (void)value.dump();
    } catch (const nlohmann::json::exception& e) {
        return nlohmann::json(std::string(e.what()));
    }
    return value;
}

std::ostream& operator<<(std::ostream& out, const ToolError& error) {
    return out << error.message;
}

namespace errors {

ToolError classify_status(std::uint16_t status, std::string_view body) {
    auto make = [status](ErrorKind kind, std::string message) {
        return ToolError(kind, std::move(message)).with_status(status);
    };
    auto key_rejected = [&] {
        return make(ErrorKind::KeyRejected, std::string(kKeyRejectedMessage))
            .with_hint(std::string(kKeyRejectedHint));
    };
    // Example: 503 gives Offline, which is retryable. 502 falls through to the range check and
    // gives RouteGone with "Quarn returned an error (502).", not retryable. 418 gives RouteGone
    // with "Unexpected response".
    switch (status) {
        case 401:
            return key_rejected();
        case 403:
            // Only this body text tells an unknown route apart from a refused key; any other 403
            // is handled like 401.
            if (body.find("Missing Authentication Token") != std::string_view::npos) {
                return make(
                           ErrorKind::RouteGone,
                           "This version of the uploader is out of date and no longer matches "
                           "the Quarn API. Install the latest uploader, then click Validate again.")
                    .with_hint("Install a newer version of the uploader.");
            }
            return key_rejected();
        case 404:
            return make(ErrorKind::NotFound, "Quarn has no record of that.");
        case 429:
            return make(ErrorKind::RateLimited, "Quarn is rate-limiting this app.");
        case 503:
            return make(ErrorKind::Offline, "Quarn is temporarily unavailable.");
        default:
            break;
    }
    if (status >= 500 && status <= 599) {
        return make(ErrorKind::RouteGone,
                    "Quarn returned an error (" + std::to_string(status) + ").");
    }
    return make(ErrorKind::RouteGone,
                "Unexpected response from Quarn (" + std::to_string(status) + ").");
}

ToolError key_has_forbidden_characters() {
    return ToolError(ErrorKind::KeyRejected, "That API key contains characters it cannot contain.")
        .with_hint("Re-copy the key from the Korvane cockpit.");
}

}  // namespace errors
}  // namespace korvane
