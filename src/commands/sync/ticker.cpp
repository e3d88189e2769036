// The thread that advances the state machine, and how it survives a failing
// step.
#include <string>

#include "commands/sync/log.h"
#include "commands/sync/state_machine.h"

namespace korvane::commands::sync {

std::string panic_message(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        if (text != nullptr) return text;
    } catch (...) {
    }
    return "panicked with a non-string payload";
}

void run_ticker_step(const AppState& app, const std::function<void(const AppState&)>& step,
                     std::optional<std::string>& last) {
    try {
        step(app);
        last.reset();
    } catch (...) {
        // The guard the step held has marked the lock poisoned on its way
        // out; the next lock takes it over.
        std::string text = panic_message(std::current_exception());
        if (last != text) log_entry("ticker: a step panicked; stepping continues: " + text);
        last = std::move(text);
    }
}

void run_state_machine_ticker(AppState app, std::chrono::milliseconds period,
                              std::stop_token stop) {
    std::optional<std::string> last;
    while (!stop.stop_requested()) {
        run_ticker_step(app, advance_state_machine, last);
        sleep_unless_stopped(stop, period);
    }
}

TextResult<void> spawn_state_machine_ticker(ThreadGroup& owner, AppState app,
                                            std::chrono::milliseconds period) {
    return owner.spawn("state-machine ticker",
                       [app = std::move(app), period](std::stop_token stop) {
                           run_state_machine_ticker(app, period, std::move(stop));
                       });
}

}  // namespace korvane::commands::sync
