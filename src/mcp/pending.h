// The approval queue: the one tool call that waits for the user's
// confirmation. A second call that needs confirmation while one waits is
// refused at once, not queued. Every operation runs under the agent state
// lock, briefly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/records.h"
#include "mcp/state.h"

namespace korvane::mcp::pending {

// How long a call is shown as waiting before it lapses.
inline constexpr std::uint64_t kExpiryMs = 60'000;

// The next approval id. Ids start at 1 in every run and are never reused:
// a call refused because another waits uses one up too.
extern std::atomic<std::uint64_t> NEXT_ID;

// Wall-clock milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_ms(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A call put up for approval: its id (for `withdraw`) and the receiving end
// of its answer. The receiver reports a broken promise when the call is
// withdrawn unanswered.
struct Asked {
    std::uint64_t id = 0;
    std::future<Outcome> reply;
};

// Why a call was not put up for approval.
enum class NotAsked {
    // Another call already waits.
    Busy,
    // Agent access is off (it went off while the call was on its way here):
    // the call ends as a waiting call does when agent access goes off.
    Off,
};

// Puts a call up for approval and raises `needs_attention`; the page sees it
// with redacted arguments and an expiry of `now` + kExpiryMs. Refused while
// agent access is off or another call already waits; nothing then changes
// but the id used up.
std::expected<Asked, NotAsked> ask(const McpState& state, std::string_view tool,
                                   ConsentClass consent_class, const nlohmann::json& args,
                                   std::optional<std::string> client, std::uint64_t now);

// Answers the waiting call when its id is `id` and frees the slot; any other
// id (a stale one included), or nothing waiting, changes nothing. An answer
// whose waiting side has gone is dropped.
void decide(const McpState& state, std::uint64_t id, Outcome outcome);

// Withdraws the waiting call only while it is still call `id`, so that a
// caller whose wait ran out never withdraws a newer call that took the slot
// after its own was answered. The withdrawn call's receiver sees the
// channel closed.
void withdraw(const McpState& state, std::uint64_t id);

// Withdraws whatever waits (switching agent access off).
void clear(const McpState& state);

}  // namespace korvane::mcp::pending
