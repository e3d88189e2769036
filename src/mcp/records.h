// The records and enumerations of agent access that several modules share:
// the access mode, the consent class of a call, how a call ended, the call
// waiting for approval, the signed-in user's token claims, the handle of the
// running server and the preflight report. Declared records are written with
// their keys in declaration order; an absent optional value is written as null.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::mcp {

// Each enumeration is one byte; declaration order is the numeric value. The
// wire form is the snake_case name.
enum class AccessMode : std::uint8_t { ReadOnly, ReadWrite };
enum class ConsentClass : std::uint8_t { Read, WriteReversible, AlwaysConfirm };
enum class Decision : std::uint8_t { AutoApproved, Refused, Approved, Denied, TimedOut };
// How a wait for approval ended; never written as JSON.
enum class Outcome : std::uint8_t { Approved, Denied, TimedOut, Busy };
enum class Verdict : std::uint8_t { Ok, Changed, Gone, Forbidden, Unreachable, Skipped };

std::string_view wire_name(AccessMode mode);
std::string_view wire_name(ConsentClass consent_class);
std::string_view wire_name(Decision decision);
std::string_view wire_name(Verdict verdict);

// Exactly "read_only" or "read_write"; letter case counts.
std::optional<AccessMode> access_mode_from(std::string_view text);

// The one call waiting for approval: its id and the sending end of the
// one-shot channel that carries its answer. Dropping the sender unanswered
// closes the channel.
struct Waiting {
    std::uint64_t id = 0;
    std::promise<Outcome> reply;
};

// The waiting call as the page sees it.
struct PendingCall {
    std::uint64_t id = 0;
    std::string tool;
    ConsentClass class_ = ConsentClass::Read;
    // Always redacted, never the raw arguments.
    nlohmann::json args;
    std::optional<std::string> client;
    std::uint64_t expires_at_ms = 0;

    nlohmann::ordered_json to_json() const;
    bool operator==(const PendingCall&) const = default;
};

// What is kept of the signed-in user's session token.
struct SessionClaims {
    std::string sub;
    std::uint64_t exp_ms = 0;
    std::uint64_t iat_ms = 0;

    // Reads the claims from a token's payload (mcp/identity.h).
    static std::optional<SessionClaims> parse(std::string_view token);

    bool operator==(const SessionClaims&) const = default;
};

// The handle of a running MCP server: its address and the sending end of its
// stop signal. Sending the signal, dropping the handle or putting another
// handle in its place stops the server; sending to a server that has
// already ended does nothing.
class RunningServer {
  public:
    RunningServer(std::string address, std::stop_source stop)
        : address_(std::move(address)), stop_(std::move(stop)) {}
    RunningServer(RunningServer&&) noexcept = default;
    RunningServer& operator=(RunningServer&& other) noexcept {
        if (this != &other) {
            send_stop();
            address_ = std::move(other.address_);
            stop_ = std::move(other.stop_);
        }
        return *this;
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;
    ~RunningServer() { send_stop(); }

    const std::string& address() const { return address_; }

    void send_stop() { stop_.request_stop(); }

  private:
    std::string address_;
    // Empty once moved from.
    std::stop_source stop_;
};

// The outcome of one preflight probe.
struct ProbeResult {
    std::string path;
    std::string capability;
    Verdict verdict = Verdict::Ok;
    bool confirmed = false;

    nlohmann::ordered_json to_json() const;
    bool operator==(const ProbeResult&) const = default;
};

// The outcome of one preflight.
struct Report {
    std::vector<ProbeResult> results;
    std::vector<std::string> degraded;
    bool core_failed = false;
    bool inconclusive = false;

    nlohmann::ordered_json to_json() const;
    bool operator==(const Report&) const = default;
};

// An optional value as JSON: null when absent.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace korvane::mcp
