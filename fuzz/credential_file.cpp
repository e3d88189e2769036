// The credential file `~/.quarn/env` as the application reads and rewrites it
// (`credentials::read_pairs`, `DotQuarnStore`), and the take-over of a key
// from the old plaintext key file (`migrate_legacy`).
//
// Input: the file's text; after a line "--- legacy key file ---", the old
// key file's text. Without an old file, the key is stored and then removed:
// every other pair of the file survives both rewrites, in its order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "credentials.h"
#include "support/fuzz.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
namespace credentials = korvane::credentials;
using credentials::Pair;

// The key that check_rewrites stores; it must come back both from store.get() and as the value of
// a pair read from the file.
constexpr std::string_view kStoredKey = "lab.key-from-the-window";

// Truncating makes each input start from exactly the fuzzer's bytes, and binary mode writes them
// unchanged.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Rereads the file after the store has written it; a refusal here means the store wrote text its
// own reader will not accept.
std::vector<Pair> pairs_now() {
    auto pairs = credentials::read_pairs();
    KORVANE_FUZZ_CHECK(pairs.has_value(), "a file the store wrote reads");
    return *pairs;
}

// The store's key as a model: the first pair named kKeyName decides, and an empty value there
// means no key even if a later key line has one. For example, pairs {key "", key "abc"} give
// nullopt.
std::optional<std::string> key_in(const std::vector<Pair>& pairs) {
    for (const auto& [name, value] : pairs) {
        if (name == credentials::kKeyName) {
            return value.empty() ? std::nullopt : std::optional<std::string>(value);
        }
    }
    return std::nullopt;
}

// The branches follow migrate_legacy's precedence: a key already in the file wins; then an empty
// or non-UTF-8 old file gives Nothing; then a key with forbidden bytes is not stored; only
// otherwise is the old key taken over.
void check_migration(credentials::DotQuarnStore& store, const std::vector<Pair>& before,
                     const fs::path& legacy_file, std::string_view legacy_text) {
    using M = credentials::LegacyMigration;
    const auto migrated = credentials::migrate_legacy(store, legacy_file);
    KORVANE_FUZZ_CHECK(migrated.has_value(), "the store's first read works");
    const auto& outcome = migrated->outcome;
    if (const auto stored_key = key_in(before)) {
        // The store wins; the old file goes.
        KORVANE_FUZZ_CHECK(std::holds_alternative<M::Stored>(outcome), "the stored key stays");
        KORVANE_FUZZ_CHECK(std::get<M::Stored>(outcome).key == *stored_key, "the stored key");
        KORVANE_FUZZ_CHECK(!fs::exists(legacy_file), "the old file is gone");
        return;
    }
    // Non-UTF-8 old text counts as holding no key, because it maps to an empty view; " abc \n"
    // trims to "abc".
    const std::string key(korvane::text::is_valid_utf8(legacy_text)
                              ? korvane::text::trim(legacy_text)
                              : std::string_view());
    if (key.empty()) {
        KORVANE_FUZZ_CHECK(std::holds_alternative<M::Nothing>(outcome), "no key to take over");
        return;
    }
    if (credentials::has_forbidden_bytes(key)) {
        KORVANE_FUZZ_CHECK(std::holds_alternative<M::NotStored>(outcome),
                           "a key that cannot be kept on one line is not stored");
        // A refused key leaves the file's effective key as it was; other pairs are not compared on
        // this path.
        KORVANE_FUZZ_CHECK(key_in(pairs_now()) == key_in(before), "the file keeps its key");
        return;
    }
    KORVANE_FUZZ_CHECK(std::holds_alternative<M::Stored>(outcome), "the old key is taken over");
    KORVANE_FUZZ_CHECK(std::get<M::Stored>(outcome).key == key, "the old file's key");
    const auto got = store.get();
    KORVANE_FUZZ_CHECK(got.has_value() && *got == key, "the store gives the old key");
    KORVANE_FUZZ_CHECK(!fs::exists(legacy_file), "the old file is gone");
}

// Expects `before` to be exactly what the file held when the store was made, since every
// expectation is built from it.
void check_rewrites(credentials::DotQuarnStore& store, const std::vector<Pair>& before) {
    // Storing replaces the first key line, or adds one at the end.
    std::vector<Pair> expected = before;
    // Only the first key line is overwritten; later duplicate key lines keep their old values in
    // `expected`.
    bool replaced = false;
    for (auto& [name, value] : expected) {
        if (name == credentials::kKeyName) {
            value = std::string(kStoredKey);
            replaced = true;
            break;
        }
    }
    if (!replaced) expected.emplace_back(std::string(credentials::kKeyName), kStoredKey);
    KORVANE_FUZZ_CHECK(store.set(kStoredKey).has_value(), "the key is stored");
    // Comparing whole vectors checks values and order together, not just presence.
    KORVANE_FUZZ_CHECK(pairs_now() == expected, "storing keeps every other pair");
    const auto got = store.get();
    KORVANE_FUZZ_CHECK(got.has_value() && *got == kStoredKey, "the stored key reads back");

    // Removing takes out every key line and nothing else.
    std::erase_if(expected, [](const Pair& pair) { return pair.first == credentials::kKeyName; });
    // `expected` has lost every kKeyName pair by now, including duplicates that storing left
    // alone, so remove must drop all of them.
    KORVANE_FUZZ_CHECK(store.remove().has_value(), "the key is removed");
    KORVANE_FUZZ_CHECK(pairs_now() == expected, "removing keeps every other pair");
    const auto gone = store.get();
    // The outer optional is the read's success and the inner one is the key, so this is a
    // successful read that finds no key.
    KORVANE_FUZZ_CHECK(gone.has_value() && !gone->has_value(), "no key after removing");
}

}  // namespace

// Runs once before any input: HOME is overwritten so the store's directory resolves inside the
// scratch directory, and `.quarn` is created because write_file does not create parent
// directories.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The store finds its directory through HOME.
    ::setenv("HOME", korvane::fuzz::scratch_dir().c_str(), 1);
    fs::create_directories(korvane::fuzz::scratch_dir() / ".quarn");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // input[0] is always the env file's text; a second part, if any, becomes the old key file.
    const auto input =
        korvane::fuzz::parts(korvane::fuzz::as_text(data, size), "--- legacy key file ---");
    const std::string_view file_text = input[0];
    const fs::path file = korvane::fuzz::scratch_dir() / ".quarn" / "env";
    const fs::path legacy_file = korvane::fuzz::scratch_dir() / "legacy-key";
    write_file(file, file_text);

    const auto read = credentials::read_pairs();
    KORVANE_FUZZ_CHECK(read.has_value() == korvane::text::is_valid_utf8(file_text),
                       "a file is readable exactly when it is UTF-8");
    credentials::DotQuarnStore store;
    const auto got = store.get();
    KORVANE_FUZZ_CHECK(got.has_value() == read.has_value(), "the store reads as the file does");
    // Past this point the file has been read, so got also holds a value and *got below is a real
    // read.
    if (!read) return 0;
    for (const auto& [name, value] : *read) {
        KORVANE_FUZZ_CHECK(korvane::text::trim(name) == name && korvane::text::trim(value) == value,
                           "names and values are trimmed");
        KORVANE_FUZZ_CHECK(name.find_first_of("=\n") == std::string::npos, "one name");
        KORVANE_FUZZ_CHECK(value.find('\n') == std::string::npos, "one line");
        KORVANE_FUZZ_CHECK(!name.starts_with('#'), "comments are no pairs");
    }
    KORVANE_FUZZ_CHECK(*got == key_in(*read), "the key is the first key line's value");

    // Each input tests either migration or the rewrites, never both; the old file is then removed
    // without throwing so the next input does not find it left over.
    if (input.size() > 1) {
        write_file(legacy_file, input[1]);
        check_migration(store, *read, legacy_file, input[1]);
        std::error_code ignored;
        fs::remove(legacy_file, ignored);
    } else {
        check_rewrites(store, *read);
    }
    return 0;
}
