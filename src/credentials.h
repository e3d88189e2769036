// The user's `.quarn` directory and the laboratory API key's credential file
// `env`: key-value lines under a comment header, rewritten atomically.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::credentials {

// `.quarn` in HOME (when set and not empty), else in USERPROFILE, else in
// HOMEDRIVE followed by HOMEPATH. Nothing is created.
std::optional<std::filesystem::path> quarn_dir();

// The credential file in the `.quarn` directory.
inline constexpr std::string_view kKeyFileName = "env";

// The name under which the key is kept in `env`.
inline constexpr std::string_view kKeyName = "KORVANE_API_KEY";

// The three header lines every rewrite puts at the top of `env` (181 bytes).
inline constexpr std::string_view kHeader =
    "# Korvane Quarn Uploader configuration.\n"
    "         # Written by the app; safe to edit by hand or to deploy by configuration\n"
    "         # management. Keep the file readable only by you.\n";

struct StoreError {
    std::string reason;

    // The sentence shown to the user as the key status's warning.
    std::string display() const;

    bool operator==(const StoreError&) const = default;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

using Pair = std::pair<std::string, std::string>;

// Held for the whole of each get, set and remove of the process, so a
// read-modify-write never loses another thread's pairs.
extern std::mutex FILE_LOCK;

// A key that holds a control byte other than a tab (a line break above all)
// can neither be kept on one line of `env` nor be sent in a request header.
bool has_forbidden_bytes(std::string_view key);

// The pairs of `env` in file order; a missing file gives none.
StoreResult<std::vector<Pair>> read_pairs();

// Replaces `env` by the header and the pairs, through `env.tmp` and a rename.
StoreResult<void> write_pairs(const std::vector<Pair>& pairs);

// The pairs of a file's text, as read_pairs parses them.
std::vector<Pair> parse_pairs(std::string_view text);

// Where the laboratory API key is kept between runs.
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // The stored key; none when there is none or it is empty.
    virtual StoreResult<std::optional<std::string>> get() = 0;
    // Stores the key as given (the caller trims it).
    virtual StoreResult<void> set(std::string_view key) = 0;
    // The store's "delete" (a reserved word here): removes the key.
    virtual StoreResult<void> remove() = 0;
};

// The one implementation: the `KORVANE_API_KEY` line of `env`. It has no state
// of its own; every operation works on the file afresh.
class DotQuarnStore final : public CredentialStore {
  public:
    StoreResult<std::optional<std::string>> get() override;
    StoreResult<void> set(std::string_view key) override;
    StoreResult<void> remove() override;
};

// The outcome of taking over a key from the old plaintext key file.
struct LegacyMigration {
    // No key was taken over from the old file.
    struct Nothing {
        bool operator==(const Nothing&) const = default;
    };
    // The key is in the store and no old file remains.
    struct Stored {
        std::string key;
        bool operator==(const Stored&) const = default;
    };
    // The key is in the store but deleting the old file failed.
    struct StoredLegacyKept {
        std::string key;
        bool operator==(const StoredLegacyKept&) const = default;
    };
    // The old file's key could not be stored (or did not read back); it is
    // still usable for this run.
    struct NotStored {
        std::string key;
        StoreError error;
        bool operator==(const NotStored&) const = default;
    };

    std::variant<Nothing, Stored, StoredLegacyKept, NotStored> outcome;

    bool operator==(const LegacyMigration&) const = default;
};

// Moves a key left in the old plaintext file into the store, or deletes that
// file when the store already holds a key. Fails only when the store's first
// read fails, and then touches nothing.
StoreResult<LegacyMigration> migrate_legacy(CredentialStore& store,
                                            const std::filesystem::path& legacy_file);

// Eight bullets (U+2022), then the key's last four characters when it has
// nine or more.
std::string mask(std::string_view key);

}  // namespace korvane::credentials
