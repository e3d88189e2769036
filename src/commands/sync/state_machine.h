// The state machine that restarts the engine after idle or a crash and
// switches seeding to Auto Sync, and the thread that steps it.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "errors.h"
#include "state.h"
#include "thread_group.h"

namespace korvane::commands::sync {

// One step of the state machine.
void advance_state_machine(const AppState& app);

// The text of a failure caught from a step: what() of a std::exception, a
// thrown string itself, else "panicked with a non-string payload".
std::string panic_message(std::exception_ptr failure);

// Runs one step, catching a failure and logging it unless its text equals
// that of the failure logged for the step before (`last`, cleared by a step
// that ends normally).
void run_ticker_step(const AppState& app, const std::function<void(const AppState&)>& step,
                     std::optional<std::string>& last);

// Steps the state machine every `period` until `stop` is requested.
void run_state_machine_ticker(AppState app, std::chrono::milliseconds period, std::stop_token stop);

// Starts the ticker on a thread of `owner`, stepping until the owner stops
// it; "failed to spawn thread" when no thread can be started.
TextResult<void> spawn_state_machine_ticker(ThreadGroup& owner, AppState app,
                                            std::chrono::milliseconds period);

}  // namespace korvane::commands::sync
