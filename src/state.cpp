#include "state.h"

#include <cstdio>
#include <exception>

#include "paths.h"

namespace korvane {
namespace state {

Guard::Guard(Cell& cell) : cell_(&cell), lock_(cell.mutex, std::defer_lock) {
    acquire();
}

Guard::Guard(Guard&& other) noexcept
    : cell_(other.cell_),
      lock_(std::move(other.lock_)),
      exceptions_at_lock_(other.exceptions_at_lock_) {}

Guard::~Guard() {
    mark_if_unwinding();
}

void Guard::acquire() {
    lock_.lock();
    exceptions_at_lock_ = std::uncaught_exceptions();
    if (cell_->poisoned) {
        cell_->poisoned = false;
        std::fprintf(stderr, "%s\n", kPoisonedLine);
    }
}

void Guard::mark_if_unwinding() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) {
        cell_->poisoned = true;
    }
}

void Guard::unlock() {
    if (lock_.owns_lock()) lock_.unlock();
}

void Guard::relock() {
    if (!lock_.owns_lock()) acquire();
}

Guard lock_state(Cell& cell) {
    return Guard(cell);
}

}  // namespace state

AppState::AppState() : AppState(AppConfig{}) {}

AppState::AppState(AppConfig config) : cell_(std::make_shared<state::Cell>(std::move(config))) {}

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
