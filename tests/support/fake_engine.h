// The stand-in upload engine as tests drive it (its settings are documented at
// the top of tests/fakes/engine/fake_engine.cpp), and a real session for the
// engine controller to run in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.h"
#include "state.h"
#include "support/test_support.h"

namespace korvane::testing {

// What the stand-in recorded of one of its starts.
struct EngineStart {
    int number = 0;
    std::uint32_t pid = 0;
    std::vector<std::string> argv;
    std::optional<std::string> config_path;
    std::optional<std::string> config;
    std::vector<std::string> events;  // "ready", "consumed <rel>", "sigterm", "exit <n>", ...

    bool has_event(std::string_view line) const;
};

// One file the stand-in uploaded.
struct ConsumedFile {
    std::string path;  // relative to the raw folder, "/"-separated
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const ConsumedFile&) const = default;
};

// The stand-in's environment for the test process (and so for every engine
// it starts): a state directory, a record file and no confirmation delay.
class FakeEngine {
  public:
    FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    // FAKE_ENGINE_<name>, for every start.
    void set(const std::string& name, const std::string& value);
    // FAKE_ENGINE_START_<n>_<name>, for start n only.
    void set_for_start(int start, const std::string& name, const std::string& value);

    const std::filesystem::path& state_dir() const { return state_dir_; }
    const std::filesystem::path& record() const { return record_; }

    // Every start recorded so far, in order (a start whose record is still
    // being written is left out).
    std::vector<EngineStart> starts() const;
    std::optional<EngineStart> start(int number) const;
    std::vector<ConsumedFile> consumed() const;

  private:
    void put(const std::string& variable, const std::string& value);

    TempDir dir_;
    std::filesystem::path state_dir_;
    std::filesystem::path record_;
    std::map<std::string, std::unique_ptr<ScopedEnv>> env_;
};

// A real session: a private home, this process's session directory (set once
// per process) and an AppState whose engine is the stand-in in the build's
// bin directory, with short stop timings.
class EngineSession {
  public:
    explicit EngineSession(const std::function<void(AppConfig&)>& adjust = {});
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    AppState& app() { return app_; }
    const SessionPaths& paths() const { return paths_; }
    const TestHome& home() const { return home_; }

    std::string uploader_log() const;
    std::string engine_stdout() const;
    std::string engine_stderr() const;

    // The engine's process id, when the state holds one.
    std::optional<std::uint32_t> engine_pid() const;

  private:
    TestHome home_;
    SessionPaths paths_;
    AppState app_;
};

// The settings every engine test starts from.
AppConfig engine_test_config();

std::string sha256_hex(std::string_view bytes);

}  // namespace korvane::testing
