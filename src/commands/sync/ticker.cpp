// The thread that advances the state machine, and how it survives a failing
// step.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "commands/sync.h"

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
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        run_ticker_step(app, advance_state_machine, last);
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, period, [] { return false; });
    }
}

TextResult<void> spawn_state_machine_ticker(AppState app, std::chrono::milliseconds period) {
    try {
        std::thread([app = std::move(app), period] {
            run_state_machine_ticker(app, period, std::stop_token());
        }).detach();
    } catch (...) {
        return std::unexpected(std::string("failed to spawn thread"));
    }
    return {};
}

}  // namespace korvane::commands::sync
