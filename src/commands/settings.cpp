/*
 * Holds the laboratory API key in the shared state and decides where it comes from. The
 * KORVANE_API_KEY environment variable is tried first; otherwise the key comes from migrating the
 * old plaintext `credentials` file into the credential store and then reading that store.
 * load_once writes this outcome at most once, guarded by api_key_loaded, and the commands that
 * read the key run it first. set_api_key and clear_api_key write the store, then the state, and
 * mark the load done so that a later load cannot overwrite them. startup_load retries load_once on
 * a thread until that flag is set, the attempts run out or a stop is requested.
 */
#include "commands/settings.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/platform.h"
#include "text.h"

namespace korvane::commands::settings {
namespace fs = std::filesystem;

namespace {

// One store for the whole process, built on first use; every overload without a store argument
// passes this one.
credentials::DotQuarnStore& file_store() {
    static credentials::DotQuarnStore store;
    return store;
}

// The status has no key field, so the key reaches the page only through the hint credentials::mask
// makes of it.
ApiKeyStatus snapshot(const InnerState& state) {
    ApiKeyStatus status;
    status.has_key = state.api_key.has_value();
    if (state.api_key) status.hint = credentials::mask(*state.api_key);
    status.persisted = state.api_key_persisted;
    status.warning = state.api_key_warning;
    return status;
}

// The four key fields as one load outcome writes them.
struct Outcome {
    std::optional<std::string> key;
    bool persisted = false;
    std::optional<std::string> warning;
    // False leaves the load undone so the next load_once tries again; outcome_of sets it false
    // only when the migration or the store read failed.
    bool loaded = false;
};

// Writes a load's outcome unless the key was set, cleared or loaded while
// this load ran: what the user typed meanwhile must not be erased by a read
// of the store that happened before it.
void write_outcome(const AppState& app, Outcome outcome) {
    auto guard = app.lock();
    // Checked under the same lock as the writes below, so a set_api_key or clear_api_key that took
    // the lock first keeps its value.
    if (guard->api_key_loaded) return;
    guard->api_key = std::move(outcome.key);
    guard->api_key_persisted = outcome.persisted;
    guard->api_key_warning = std::move(outcome.warning);
    // A failed read writes its warning but leaves the flag false, so the next call reads the store
    // again.
    guard->api_key_loaded = outcome.loaded;
}

// The trimmed value of KORVANE_API_KEY when it is set, valid text and not blank.
std::optional<std::string> key_from_environment() {
    // kEnvVar is a string_view with no guaranteed terminating null, hence the std::string copy
    // before getenv.
    const char* value = std::getenv(std::string(kEnvVar).c_str());
    if (value == nullptr) return std::nullopt;
    const std::string_view raw(value);
    // Invalid UTF-8 is treated like an unset variable, not as an error, and the store is read
    // instead.
    if (!text::is_valid_utf8(raw)) return std::nullopt;
    const std::string_view trimmed = text::trim(raw);
    // A value that trims to nothing also counts as unset.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Maps the migration result to the state's fields: a failed migration or store read leaves the
// load undone with the error as warning; a key stored now or earlier counts as persisted; a key
// that could not be stored is still used for this run, unpersisted, with the store's error as
// warning.
Outcome outcome_of(const credentials::StoreResult<credentials::LegacyMigration>& migration,
                   const fs::path& legacy_file, credentials::CredentialStore& store) {
    using M = credentials::LegacyMigration;
    if (!migration) {
        return Outcome{std::nullopt, false, migration.error().display(), false};
    }
    const auto& outcome = migration->outcome;
    // Nothing to migrate: the key, if any, is whatever the store already holds; persisted is set
    // true here even when that is none.
    if (std::holds_alternative<M::Nothing>(outcome)) {
        auto stored = store.get();
        if (!stored) return Outcome{std::nullopt, false, stored.error().display(), false};
        return Outcome{std::move(*stored), true, std::nullopt, true};
    }
    if (const auto* stored = std::get_if<M::Stored>(&outcome)) {
        return Outcome{stored->key, true, std::nullopt, true};
    }
    if (const auto* kept = std::get_if<M::StoredLegacyKept>(&outcome)) {
        return Outcome{kept->key, true,
                       "Your API key is now in the system credential store, but the old "
                       "plaintext file at " +
                           legacy_file.string() +
                           " could not be deleted. It will be removed at the next launch.",
                       true};
    }
    // Only NotStored is left of the cases handled; std::get throws std::bad_variant_access on any
    // other alternative.
    const auto& not_stored = std::get<M::NotStored>(outcome);
    return Outcome{not_stored.key, false, not_stored.error.display(), true};
}

}  // namespace

nlohmann::ordered_json ApiKeyStatus::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["has_key"] = has_key;
    out["hint"] = hint ? nlohmann::ordered_json(*hint) : nlohmann::ordered_json(nullptr);
    out["persisted"] = persisted;
    out["warning"] = warning ? nlohmann::ordered_json(*warning) : nlohmann::ordered_json(nullptr);
    return out;
}

Result<void> load_once(const AppState& app, credentials::CredentialStore& store) {
    // Quick exit with no store access once a load, set or clear has finished; write_outcome checks
    // again, since another load may finish between here and there.
    if (app.lock()->api_key_loaded) return {};

    // The environment wins outright; neither file is looked at.
    if (auto key = key_from_environment()) {
        write_outcome(app, Outcome{std::move(*key), false, std::string(kEnvWarning), true});
        return {};
    }

    // Without the data directory the load returns an error and stays undone; startup_load logs it
    // and tries again.
    const auto data_dir = platform::app_data_dir();
    if (!data_dir) {
        return std::unexpected(ToolError(
            ErrorKind::NotFound,
            "Could not resolve this machine's application data directory: " + data_dir.error()));
    }
    const fs::path legacy_file = *data_dir / "credentials";
    // Migration and the store read run with no lock held; write_outcome's check keeps a concurrent
    // set or clear from being undone by this result.
    const auto migration = credentials::migrate_legacy(store, legacy_file);
    write_outcome(app, outcome_of(migration, legacy_file, store));
    return {};
}

Result<void> load_once(const AppState& app) {
    return load_once(app, file_store());
}

Result<bool> has_api_key(const AppState& app, credentials::CredentialStore& store) {
    if (auto loaded = load_once(app, store); !loaded) return std::unexpected(loaded.error());
    return app.lock()->api_key.has_value();
}

Result<ApiKeyStatus> get_api_key_status(const AppState& app, credentials::CredentialStore& store) {
    if (auto loaded = load_once(app, store); !loaded) return std::unexpected(loaded.error());
    auto guard = app.lock();
    return snapshot(*guard);
}

Result<ApiKeyStatus> set_api_key(const AppState& app, std::string_view key,
                                 credentials::CredentialStore& store) {
    // Trimmed before both checks and the store, so "  k1 " is stored and used as "k1".
    const std::string trimmed(text::trim(key));
    if (trimmed.empty()) {
        return std::unexpected(ToolError(ErrorKind::NoApiKey, "API key is empty.")
                                   .with_hint("Paste the key from the Korvane cockpit."));
    }
    // A line break would add lines of its own to the credential file, and any
    // such key is refused at every request anyway.
    if (credentials::has_forbidden_bytes(trimmed))
        return std::unexpected(errors::key_has_forbidden_characters());
    // The store is written before the lock is taken; a failed write still sets the key for this
    // run, unpersisted, with the store's error as warning.
    const auto stored = store.set(trimmed);
    auto guard = app.lock();
    guard->api_key = trimmed;
    guard->api_key_persisted = stored.has_value();
    guard->api_key_warning =
        stored ? std::nullopt : std::optional<std::string>(stored.error().display());
    // Marks the load done so a load still running cannot replace this key with what it read
    // earlier.
    guard->api_key_loaded = true;
    return snapshot(*guard);
}

Result<ApiKeyStatus> clear_api_key(const AppState& app, credentials::CredentialStore& store) {
    // Like set_api_key, this touches the store without the lock and marks the load done, so a key
    // found by a running load does not come back.
    const auto removed = store.remove();
    auto guard = app.lock();
    guard->api_key.reset();
    guard->api_key_persisted = false;
    guard->api_key_warning =
        removed ? std::nullopt : std::optional<std::string>(removed.error().display());
    guard->api_key_loaded = true;
    return snapshot(*guard);
}

Result<bool> has_api_key(const AppState& app) {
    return has_api_key(app, file_store());
}

Result<ApiKeyStatus> get_api_key_status(const AppState& app) {
    return get_api_key_status(app, file_store());
}

Result<ApiKeyStatus> set_api_key(const AppState& app, std::string_view key) {
    return set_api_key(app, key, file_store());
}

Result<ApiKeyStatus> clear_api_key(const AppState& app) {
    return clear_api_key(app, file_store());
}

void startup_load(const AppState& app, std::stop_token stop) {
    startup_load(app, file_store(), std::move(stop));
}

void startup_load(const AppState& app, credentials::CredentialStore& store, std::stop_token stop) {
    // At least one attempt, even when the configured count is zero or negative.
    const int attempts = std::max(1, app.config().key_load_attempts);
    const auto spacing = app.config().key_load_spacing;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // Failures go only to stderr; the thread has no caller to return them to.
        if (auto loaded = load_once(app, store); !loaded) {
            const std::string line = "startup credential read failed on attempt " +
                                     std::to_string(attempt) + ": " + loaded.error().message + "\n";
            std::fputs(line.c_str(), stderr);
        }
        // Done covers a successful load and also a set or clear from the page meanwhile.
        if (app.lock()->api_key_loaded) return;
        // There is no wait after the last attempt, e.g. 3 attempts with spacing s run at 0, s and
        // 2s; a false return from sleep_unless_stopped ends the thread at once, without the
        // give-up line.
        if (attempt < attempts && !sleep_unless_stopped(stop, spacing)) return;
    }
    const std::string line = "startup credential read gave up after " + std::to_string(attempts) +
                             " attempts; the app still works, and the next Validate will retry\n";
    std::fputs(line.c_str(), stderr);
}

// The thread works on its own AppState, moved into the lambda, rather than on the caller's.
TextResult<void> spawn_startup_load(ThreadGroup& owner, AppState app) {
    return owner.spawn("startup credential read", [app = std::move(app)](std::stop_token stop) {
        startup_load(app, std::move(stop));
    });
}

}  // namespace korvane::commands::settings
