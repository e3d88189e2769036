/*
 * Looks up the session paths once per state, caching the first success; a failure is not cached,
 * so later calls retry.
 */
#include "commands/sync/engine.h"
#include "paths.h"

namespace korvane::commands::sync {

LastSpawnFailure LAST_SPAWN_FAILURE;

TextResult<SessionPaths> session_paths(InnerState& state) {
    if (state.session_paths) return *state.session_paths;
    if (auto fresh = SessionPaths::from_globals()) {
        state.session_paths = *fresh;
        return *fresh;
    }
    // Prefers the paths module's own startup error over the generic message.
    return std::unexpected(
        paths::init_error().value_or("No session directory; cannot stage uploads."));
}

}  // namespace korvane::commands::sync
