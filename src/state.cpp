#include "state.h"

#include "paths.h"

namespace korvane {
namespace state {

Guard lock_state(Cell& cell) {
    return Guard(cell);
}

}  // namespace state

AppState::AppState() : AppState(AppConfig{}) {}

AppState::AppState(AppConfig config) : cell_(std::make_shared<state::Cell>(std::move(config))) {}

AppState AppState::borrowed() const {
    // An aliasing handle with no owner: it points at the record but does not
    // count towards its life.
    return AppState(std::shared_ptr<state::Cell>(std::shared_ptr<void>(), cell_.get()));
}

std::optional<SessionPaths> SessionPaths::from_globals() {
    const auto session = paths::session_dir();
    if (!session) return std::nullopt;
    auto staging = paths::staging_dir();
    auto stubs = paths::stub_base();
    if (!staging || !stubs) return std::nullopt;
    auto logs = paths::log_dir();
    if (!logs) return std::nullopt;
    return SessionPaths{
        .session_dir = *session,
        .staging = *staging,
        .stubs = *stubs,
        .config = *session / "config",
        .engine_stdout_log = *logs / "engine.stdout.log",
        .engine_stderr_log = *logs / "engine.stderr.log",
    };
}

}  // namespace korvane
