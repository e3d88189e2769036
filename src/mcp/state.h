// All live state of agent access, behind one mutex: the snapshot that the
// page's agent view shows, the call waiting for approval, the day the call
// count belongs to, the running server and the signed-in user's claims.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/records.h"
#include "poison_lock.h"

namespace korvane {
class AppState;
}

namespace korvane::mcp {

// The signed-in user and the laboratory key as the page shows them.
struct AgentIdentity {
    std::optional<std::string> user_email;
    std::optional<std::uint64_t> user_expires_ms;
    // Only ever filled in a composed snapshot.
    std::optional<std::string> lab_key_hint;
    std::optional<std::string> lab_code;

    nlohmann::ordered_json to_json() const;
    bool operator==(const AgentIdentity&) const = default;
};

struct AgentClient {
    std::string name;
    std::string session;
    std::uint64_t since_ms = 0;

    nlohmann::ordered_json to_json() const;
    bool operator==(const AgentClient&) const = default;
};

// One logged call, as the page lists it.
struct RecentCall {
    std::string ts;
    std::string tool;
    Decision decision = Decision::Refused;
    std::uint64_t duration_ms = 0;

    nlohmann::ordered_json to_json() const;
    bool operator==(const RecentCall&) const = default;
};

// The most recent calls the snapshot keeps, newest first.
inline constexpr std::size_t kRecentCalls = 20;

// The agent state as the page reads it, in the order of its keys.
struct AgentSnapshot {
    bool enabled = false;
    std::optional<std::string> address;
    // Only ever filled in a composed snapshot.
    std::optional<std::string> endpoint_path;
    std::optional<std::string> shim_path;
    std::optional<std::uint64_t> on_since_ms;
    std::vector<AgentClient> clients;
    std::uint32_t calls_today = 0;
    std::vector<RecentCall> recent;
    bool call_in_flight = false;
    bool needs_attention = false;
    AccessMode mode = AccessMode::ReadOnly;
    bool ever_enabled = false;
    bool sign_in_expired = false;
    AgentIdentity identity;
    std::optional<Report> preflight;
    std::optional<PendingCall> pending;

    nlohmann::ordered_json to_json() const;
    // The compact text the page receives.
    std::string to_text() const;
    bool operator==(const AgentSnapshot&) const = default;
};

struct McpInner {
    AgentSnapshot snapshot;
    // Set exactly while `snapshot.pending` is, with the same id.
    std::optional<Waiting> waiting;
    // The UTC day (YYYY-MM-DD) that `snapshot.calls_today` counts.
    std::string calls_day;
    // The running server, if any. Whoever takes it out leaves the slot empty
    // and stops the server after releasing the lock.
    std::optional<RunningServer> server;
    // Set and cleared together with the identity's user fields.
    std::optional<SessionClaims> session_claims;
    // The number of the latest switch of agent access (on, off, the restore
    // and the exit each take the next one). A server start made for a switch
    // stores its server, and writes the discovery file, only while its
    // switch is still the latest.
    std::uint64_t switches = 0;
    // The switch whose server the discovery file names as enabled; 0 when
    // it names none. Changed only with the discovery file's lock held.
    std::uint64_t published_by = 0;
};

inline constexpr const char* kPoisonedLine = "agent state mutex was poisoned; recovering";

using McpGuard = PoisonGuard<McpInner>;

// The shared handle to the agent state; copies share one state and one lock.
class McpState {
  public:
    // Every snapshot field at its default, nothing waiting, no server.
    McpState() : cell_(std::make_shared<Cell>()) {}

    // Takes the lock, taking over a poisoned one with kPoisonedLine. Held only
    // for short steps: never together with the AppState lock, nor across a
    // wait, a file write or a window call.
    McpGuard lock() const { return McpGuard(cell_->lock, cell_->inner, kPoisonedLine); }

  private:
    struct Cell {
        PoisonableMutex lock;
        McpInner inner;
    };
    std::shared_ptr<Cell> cell_;
};

// A copy of the stored snapshot with the three display fields filled in: the
// discovery file's path (null without a data directory), the bridge
// program's path as given, and the masked key held in `app` (null without
// one). Takes the two locks one after the other, never together.
AgentSnapshot compose_snapshot(const McpState& state, const AppState& app,
                               const std::optional<std::filesystem::path>& data_dir,
                               std::optional<std::string> shim_path);

}  // namespace korvane::mcp
