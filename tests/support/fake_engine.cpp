/*
 * Gives tests a fake upload engine and a real engine session to run it in. FakeEngine makes a
 * temporary directory and exports its state directory, record file and a zero confirmation delay
 * as environment variables, so every engine process the test starts inherits them; set and
 * set_for_start add more variables the same way. start, starts and consumed then read back the
 * files the engine writes: a JSON record and an events file per start, and a JSON-lines list of
 * uploaded files. EngineSession initialises paths in a private home, resolves the session paths
 * from its AppState, and on destruction kills any engine child still held there.
 */
#include "support/fake_engine.h"

#include <signal.h>

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "commands/sync/engine.h"
#include "paths.h"

namespace korvane::testing {
namespace fs = std::filesystem;

// The whole line must match exactly, so "exit 0" does not match a search for "exit".
bool EngineStart::has_event(std::string_view line) const {
    for (const auto& event : events) {
        if (event == line) return true;
    }
    return false;
}

// Tests can override the delay with set("CONFIRMATION_DELAY_MS", ...), which reaches the same
// variable through put.
FakeEngine::FakeEngine() : dir_("korvane-fake-engine") {
    state_dir_ = dir_.path() / "state";
    record_ = dir_.path() / "consumed.jsonl";
    fs::create_directories(state_dir_);
    put("FAKE_ENGINE_STATE_DIR", state_dir_.string());
    put("FAKE_ENGINE_RECORD", record_.string());
    put("FAKE_ENGINE_CONFIRMATION_DELAY_MS", "0");
}

void FakeEngine::put(const std::string& variable, const std::string& value) {
    // env_ holds one guard per variable name, so setting a name again writes the value directly
    // instead of stacking a second guard.
    if (env_.contains(variable)) {
        ::setenv(variable.c_str(), value.c_str(), 1);  // the first guard restores
    } else {
        env_.emplace(variable, std::make_unique<ScopedEnv>(variable, value));
    }
}

void FakeEngine::set(const std::string& name, const std::string& value) {
    put("FAKE_ENGINE_" + name, value);
}

// For example, set_for_start(2, "X", "1") exports FAKE_ENGINE_START_2_X=1, which only the engine's
// second start is meant to read.
void FakeEngine::set_for_start(int start, const std::string& name, const std::string& value) {
    put("FAKE_ENGINE_START_" + std::to_string(start) + "_" + name, value);
}

std::optional<EngineStart> FakeEngine::start(int number) const {
    const fs::path file = state_dir_ / ("start-" + std::to_string(number) + ".json");
    std::error_code ec;
    // The error_code overload makes a filesystem error count as "not recorded yet" instead of
    // throwing.
    if (!fs::exists(file, ec)) return std::nullopt;
    // A record the engine is still writing fails to parse and is discarded instead of throwing; a
    // complete record that lacks a key still throws from at().
    const auto record = nlohmann::json::parse(read_file(file), nullptr, false);
    if (record.is_discarded()) return std::nullopt;
    EngineStart start;
    start.number = record.at("start").get<int>();
    start.pid = record.at("pid").get<std::uint32_t>();
    start.argv = record.at("argv").get<std::vector<std::string>>();
    // A null config_path or config leaves the field empty.
    if (!record.at("config_path").is_null()) {
        start.config_path = record.at("config_path").get<std::string>();
    }
    if (!record.at("config").is_null()) start.config = record.at("config").get<std::string>();
    std::istringstream events(
        read_file(state_dir_ / ("start-" + std::to_string(number) + ".events")));
    for (std::string line; std::getline(events, line);)
        start.events.push_back(line);
    return start;
}

std::vector<EngineStart> FakeEngine::starts() const {
    std::vector<EngineStart> all;
    // Start numbers begin at 1, and the scan stops at the first number that has no readable
    // record, so starts after a gap are not returned.
    for (int n = 1;; ++n) {
        auto one = start(n);
        if (!one) break;
        all.push_back(std::move(*one));
    }
    return all;
}

std::vector<ConsumedFile> FakeEngine::consumed() const {
    std::vector<ConsumedFile> files;
    std::string text = read_file(record_);
    // The engine may be appending a line right now: a read can see part of
    // it, which is taken up at the next look.
    const auto complete = text.rfind('\n');
    // For example, text "a\nb" keeps "a\n" and leaves the unfinished "b" for a later call; text
    // without any newline yields no files.
    text.resize(complete == std::string::npos ? 0 : complete + 1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Only complete lines reach this parse, so a malformed line throws here.
        const auto record = nlohmann::json::parse(line);
        files.push_back({record.at("path").get<std::string>(),
                         record.at("size").get<std::uint64_t>(),
                         record.at("sha256").get<std::string>()});
    }
    return files;
}

AppConfig engine_test_config() {
    AppConfig config;
    config.program_dir = bin_dir();
    config.engine_stop_grace = std::chrono::milliseconds(1'000);
    config.engine_stop_poll = std::chrono::milliseconds(20);
    return config;
}

namespace {

// A null adjust leaves the test defaults unchanged.
AppConfig adjusted(const std::function<void(AppConfig&)>& adjust) {
    AppConfig config = engine_test_config();
    if (adjust) adjust(config);
    return config;
}

}  // namespace

EngineSession::EngineSession(const std::function<void(AppConfig&)>& adjust)
    : app_(adjusted(adjust)) {
    // paths::init has to run before session_paths can resolve anything inside the private home.
    if (auto made = paths::init(home_.app_data()); !made) {
        throw std::runtime_error("paths::init failed: " + made.error());
    }
    auto guard = app_.lock();
    auto found = commands::sync::session_paths(*guard);
    if (!found) throw std::runtime_error("no session paths: " + found.error());
    paths_ = *found;
}

EngineSession::~EngineSession() {
    std::optional<proc::Child> child;
    {
        auto guard = app_.lock();
        // The child is taken out under the lock, so the kill and the wait run without holding the
        // state lock.
        child = std::exchange(guard->engine_child, std::nullopt);
    }
    if (child) {
        child->signal(SIGKILL);
        [[maybe_unused]] auto ignored = child->wait();
    }
}

std::string EngineSession::uploader_log() const {
    // The uploader log is read from the same directory as the engine's stdout log.
    return read_file(paths_.engine_stdout_log.parent_path() / "uploader.log");
}

std::string EngineSession::engine_stdout() const {
    return read_file(paths_.engine_stdout_log);
}

std::string EngineSession::engine_stderr() const {
    return read_file(paths_.engine_stderr_log);
}

std::optional<std::uint32_t> EngineSession::engine_pid() const {
    auto guard = app_.lock();
    if (!guard->engine_child) return std::nullopt;
    return guard->engine_child->id();
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // For SHA-256, length comes back as 32, so the result has 64 lowercase hex digits; a byte
    // 0xA5, for example, becomes "a5".
    EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(kDigits[sum[i] >> 4]);
        out.push_back(kDigits[sum[i] & 0xF]);
    }
    return out;
}

}  // namespace korvane::testing
