#include "mcp/pending.h"

#include <utility>

#include "mcp/audit.h"

namespace korvane::mcp::pending {

std::atomic<std::uint64_t> NEXT_ID{1};

namespace {

// Empties the slot, the page's record and the attention flag together.
// Dropping the sender closes a channel that was not answered.
void free_slot(McpInner& inner) {
    inner.waiting.reset();
    inner.snapshot.pending.reset();
    inner.snapshot.needs_attention = false;
}

}  // namespace

std::uint64_t now_ms(std::chrono::system_clock::time_point now) {
    if (now < std::chrono::system_clock::time_point{}) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

std::expected<Asked, NotAsked> ask(const McpState& state, std::string_view tool,
                                   ConsentClass consent_class, const nlohmann::json& args,
                                   std::optional<std::string> client, std::uint64_t now) {
    std::promise<Outcome> sender;
    std::future<Outcome> receiver = sender.get_future();
    const std::uint64_t id = NEXT_ID.fetch_add(1);

    auto inner = state.lock();
    // Switching off clears the slot under this same lock after it marks
    // agent access off, so a call that comes after the clearing must not
    // take the slot: it would wait over the switched-off window.
    if (!inner->snapshot.enabled) return std::unexpected(NotAsked::Off);
    if (inner->waiting) return std::unexpected(NotAsked::Busy);
    inner->snapshot.pending = PendingCall{id,
                                          std::string(tool),
                                          consent_class,
                                          audit::redact(args),
                                          std::move(client),
                                          now + kExpiryMs};
    inner->snapshot.needs_attention = true;
    inner->waiting = Waiting{id, std::move(sender)};
    return Asked{id, std::move(receiver)};
}

void decide(const McpState& state, std::uint64_t id, Outcome outcome) {
    auto inner = state.lock();
    if (!inner->waiting || inner->waiting->id != id) return;
    std::promise<Outcome> sender = std::move(inner->waiting->reply);
    free_slot(*inner);
    // Sent under the lock, so the waiting side never resumes before the
    // slot is free.
    try {
        sender.set_value(outcome);
    } catch (const std::future_error&) {
    }
}

void withdraw(const McpState& state, std::uint64_t id) {
    auto inner = state.lock();
    if (inner->waiting && inner->waiting->id == id) free_slot(*inner);
}

void clear(const McpState& state) {
    auto inner = state.lock();
    free_slot(*inner);
}

}  // namespace korvane::mcp::pending
