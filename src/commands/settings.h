// The laboratory API key: where it comes from (environment, old plaintext
// file, credential file), the page's key commands and the start-up load.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "credentials.h"
#include "errors.h"
#include "state.h"

namespace korvane::commands::settings {

inline constexpr std::string_view kEnvVar = "KORVANE_API_KEY";
inline constexpr std::string_view kEnvWarning =
    "Using the API key from $KORVANE_API_KEY. It is not saved anywhere.";

// What the page is told about the key.
struct ApiKeyStatus {
    bool has_key = false;
    std::optional<std::string> hint;
    bool persisted = false;
    std::optional<std::string> warning;

    // Keys in the order has_key, hint, persisted, warning; absent values null.
    nlohmann::ordered_json to_json() const;

    bool operator==(const ApiKeyStatus&) const = default;
};

// Page commands. Each runs the one-time load first where it reads the key.
Result<bool> has_api_key(const AppState& app);
Result<ApiKeyStatus> get_api_key_status(const AppState& app);
Result<ApiKeyStatus> set_api_key(const AppState& app, std::string_view key);
// Never fails; a store failure becomes the status's warning.
Result<ApiKeyStatus> clear_api_key(const AppState& app);

// The same, on a given store instead of the credential file.
Result<bool> has_api_key(const AppState& app, credentials::CredentialStore& store);
Result<ApiKeyStatus> get_api_key_status(const AppState& app, credentials::CredentialStore& store);
Result<ApiKeyStatus> set_api_key(const AppState& app, std::string_view key,
                                 credentials::CredentialStore& store);
Result<ApiKeyStatus> clear_api_key(const AppState& app, credentials::CredentialStore& store);

// Loads the key once per process, writing the outcome into the state. A load
// whose store read failed stays undone and runs again at the next call. A
// key set or cleared while a load runs wins over that load's outcome.
Result<void> load_once(const AppState& app);
Result<void> load_once(const AppState& app, credentials::CredentialStore& store);

// The start-up thread's work: load_once up to `key_load_attempts` times,
// `key_load_spacing` apart, ending as soon as the load is done or a stop is
// requested. Blocks.
void startup_load(const AppState& app, std::stop_token stop = {});
void startup_load(const AppState& app, credentials::CredentialStore& store,
                  std::stop_token stop = {});

// Starts startup_load on a thread of `owner` and returns at once; "failed to
// spawn thread" when no thread can be started.
TextResult<void> spawn_startup_load(ThreadGroup& owner, AppState app);

}  // namespace korvane::commands::settings
