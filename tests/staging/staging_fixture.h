// A real session with the stand-in engine, short intervals, an optional
// state-machine ticker, and helpers to build folders of user data and check
// that it arrived intact.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/sync.h"
#include "commands/sync/engine.h"
#include "commands/sync/progress.h"
#include "commands/sync/staging.h"
#include "commands/sync/state_machine.h"
#include "support/fake_engine.h"
#include "support/test_support.h"

namespace korvane::testing {

using namespace std::chrono_literals;

// The settings every staging test starts from: intervals in milliseconds.
inline void fast_staging(AppConfig& config) {
    config.staging.poll_interval = 20ms;
    config.staging.stall_grace = 60'000ms;
    config.staging.missing_grace = 5'000ms;
    config.ticker_period = 20ms;
    config.restart_wait = 8'000ms;
    config.restart_wait_poll = 5ms;
    config.rate_read_every = 100ms;
    config.restart_backoff_base = 1'000ms;
    config.restart_backoff_cap = 60'000ms;
}

class StagingSession {
  public:
    explicit StagingSession(const std::function<void(AppConfig&)>& adjust = {})
        : session_([&](AppConfig& config) {
              fast_staging(config);
              if (adjust) adjust(config);
          }) {}

    ~StagingSession() {
        ticker_.reset();
        // Workers write the session's log: stop them before the session goes.
        app().staging_workers().request_stop();
        app().staging_workers().join();
        auto guard = app().lock();
        guard->restart_phase = RestartPhase::Closed;
    }

    StagingSession(const StagingSession&) = delete;
    StagingSession& operator=(const StagingSession&) = delete;

    FakeEngine& engine() { return engine_; }
    EngineSession& session() { return session_; }
    AppState& app() { return session_.app(); }
    const std::filesystem::path& staging() const { return session_.paths().staging; }
    std::string log() const { return session_.uploader_log(); }

    void start_ticker() {
        ticker_.emplace([app = app()](std::stop_token stop) {
            commands::sync::run_state_machine_ticker(app, app.config().ticker_period, stop);
        });
    }
    void stop_ticker() { ticker_.reset(); }

    // Starts the manual-mode engine (through the ticker when it runs) and
    // waits until it is ready.
    bool engine_ready(std::chrono::milliseconds timeout = 20s) {
        if (!ticker_) {
            auto guard = app().lock();
            if (!guard->engine_child) {
                auto started = commands::sync::start_daemon_inner(*guard, app().config());
                if (!started) {
                    ADD_FAILURE() << started.error();
                    return false;
                }
            }
        }
        return wait_until(
            [this] {
                auto guard = app().lock();
                return commands::sync::compute_ready(*guard);
            },
            timeout);
    }

    template <class F>
    auto with_state(F&& f) {
        auto guard = app().lock();
        return f(*guard);
    }

    bool log_has(const std::string& line) const { return log().find(line) != std::string::npos; }

    // Waits for the staging workers to finish their work, and joins them.
    bool workers_finished(std::chrono::milliseconds timeout = 10s) {
        return app().staging_workers().join_until(std::chrono::steady_clock::now() + timeout);
    }

  private:
    FakeEngine engine_;  // its environment is in place before any engine starts
    EngineSession session_;
    std::optional<std::jthread> ticker_;
};

// A file of user data and what it must still hold at the end.
struct Original {
    std::filesystem::path path;
    std::string content;
};

// Writes a file and remembers it; `settled` dates it a minute back, so it is
// hard-linked rather than copied.
inline Original make_file(const std::filesystem::path& path, std::string content, bool settled) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
    if (settled) set_mtime(path, std::chrono::system_clock::now() - 60s);
    return {path, std::move(content)};
}

inline std::string content_for(std::size_t n, std::size_t size) {
    std::string text = "file " + std::to_string(n) + ":";
    while (text.size() < size)
        text += static_cast<char>('a' + (n * 7 + text.size()) % 26);
    text.resize(std::max(size, text.size()));
    return text;
}

// Every original is still in place, byte for byte, and has no other name left
// behind in the staging folder.
inline void expect_originals_intact(const std::vector<Original>& originals) {
    for (const auto& original : originals) {
        ASSERT_TRUE(std::filesystem::is_regular_file(original.path)) << original.path;
        EXPECT_EQ(read_file(original.path), original.content) << original.path;
        struct stat info {};
        ASSERT_EQ(::stat(original.path.c_str(), &info), 0);
        EXPECT_EQ(info.st_nlink, 1u) << original.path << " still has a staged link";
    }
}

// Everything below a folder but the folders themselves: files, links and
// special files alike, so that nothing left behind goes unseen.
inline std::vector<std::filesystem::path> entries_below(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_directory() || entry.is_symlink()) found.push_back(entry.path());
    }
    return found;
}

// What the engine should receive: path relative to its raw folder, with the
// SHA-256 of the content, each exactly once.
using Expected = std::multimap<std::string, std::string>;

inline Expected consumed_under(const FakeEngine& engine, const std::string& prefix = "") {
    Expected got;
    for (const auto& file : engine.consumed()) {
        if (file.path.starts_with(prefix)) got.emplace(file.path, file.sha256);
    }
    return got;
}

}  // namespace korvane::testing
