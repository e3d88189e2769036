/*
 * Keeps the API key as one name=value line in the `env` file under the user's `.quarn` directory.
 * DotQuarnStore's get, set and remove each hold FILE_LOCK while they read all pairs through
 * read_pairs and parse_pairs and change the list in memory. Set and remove then hand the list to
 * write_pairs, which rewrites the whole file through a temporary file and a rename. migrate_legacy
 * moves a key from the old plaintext file into any CredentialStore and deletes that file only once
 * the key reads back.
 */
#include "credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "text.h"
#include "whole_file.h"

namespace korvane::credentials {
namespace fs = std::filesystem;

static_assert(kHeader.size() == 181);

std::mutex FILE_LOCK;

namespace {

constexpr std::string_view kNoHome = "cannot locate a home directory";
constexpr std::string_view kForbiddenBytes = "the key contains characters it cannot contain";

// A key is tens of bytes. The credential file holds a few key-value lines
// (a configuration tool may add its own); the old key file held the key
// alone.
constexpr std::size_t kKeyFileLimit = 65'536;
constexpr std::size_t kLegacyKeyLimit = 4'096;

StoreError store_error(std::string reason) {
    return StoreError{std::move(reason)};
}

// Builds texts such as "cannot create /x/.quarn: " followed by the platform's text for the errno,
// so callers pass the errno taken right after the failing call.
std::string describe(const fs::path& path, std::string_view what, int errnum) {
    std::string out;
    out.append(what).append(" ").append(path.string()).append(": ");
    out.append(platform::error_text(errnum));
    return out;
}

}  // namespace

std::string StoreError::display() const {
    return "The API key could not be saved: " + reason +
           ". It will be used for this session but you will have to enter it again next time.";
}

bool has_forbidden_bytes(std::string_view key) {
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab is the one control byte let through, and DEL counts as one: "ab\ncd" is refused at
        // the line break, while "ab\tcd" passes.
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
    }
    return false;
}

std::vector<Pair> parse_pairs(std::string_view content) {
    std::vector<Pair> pairs;
    // Example: "  A = b \r\n# note\nnoeq\nC=" gives (A, b) and (C, empty). The CR is dropped, both
    // sides are trimmed, and comment lines and lines without '=' are skipped. Only the first '='
    // splits, so a value may hold '='. Duplicate names are all kept, in file order.
    while (!content.empty()) {
        const auto end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim(line);
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        pairs.emplace_back(std::string(text::trim(line.substr(0, equals))),
                           std::string(text::trim(line.substr(equals + 1))));
    }
    return pairs;
}

StoreResult<std::vector<Pair>> read_pairs() {
    const auto dir = quarn_dir();
    if (!dir) return std::unexpected(store_error(std::string(kNoHome)));
    const fs::path file = *dir / kKeyFileName;
    auto content = read_whole_file(file, kKeyFileLimit);
    if (!content) {
        // A missing file is an empty list rather than an error, so the first set on a fresh
        // machine creates the file.
        if (content.error().errnum == ENOENT) return std::vector<Pair>{};
        return std::unexpected(
            store_error(file.string() + " is unreadable: " + content.error().text));
    }
    if (!text::is_valid_utf8(*content)) {
        return std::unexpected(
            store_error(file.string() + " is unreadable: stream did not contain valid UTF-8"));
    }
    return parse_pairs(*content);
}

StoreResult<void> write_pairs(const std::vector<Pair>& pairs) {
    const auto dir = quarn_dir();
    if (!dir) return std::unexpected(store_error(std::string(kNoHome)));

    // The directory is created owner-only. An existing directory is accepted; any other failure,
    // or a non-directory under that name, is reported with mkdir's errno.
    if (::mkdir(dir->c_str(), 0700) != 0) {
        const int err = errno;
        struct stat st {};
        if (!(err == EEXIST && ::stat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            return std::unexpected(store_error(describe(*dir, "cannot create", err)));
        }
    }

    const fs::path tmp = *dir / "env.tmp";
    const fs::path file = *dir / kKeyFileName;
    // A temporary file left behind (with a wider mode, or a link planted in
    // its place) must not shape the new file: start from nothing, and refuse
    // to follow or reuse whatever appears there meanwhile.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(store_error(describe(tmp, "cannot write", errno)));
    }
    // O_EXCL fails if anything reappeared at the name after the unlink, and O_NOFOLLOW refuses a
    // link, so the data goes only into a file created here with mode 0600.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(store_error(describe(tmp, "cannot write", errno)));

    // The header always starts the file. Comment lines added elsewhere are not parsed as pairs, so
    // they do not survive a rewrite.
    std::string content(kHeader);
    for (const auto& [key, value] : pairs) {
        content.append(key).append("=").append(value).append("\n");
    }
    int failure = write_all(fd, content);
    // write_all's nonzero result is used as an errno. fsync puts the data on disk before the
    // rename, so `env` is not replaced by a partly written file.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (failure != 0) {
        ::close(fd);
        return std::unexpected(store_error(describe(tmp, "cannot write", failure)));
    }
    if (::close(fd) != 0) {
        const int err = errno;
        return std::unexpected(store_error(describe(tmp, "cannot write", err)));
    }
    // The rename replaces `env` in one step, so a reader sees the old file or the whole new one.
    // On failure the temporary file is removed and `env` is left as it was.
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(store_error(describe(file, "cannot replace", err)));
    }
    return {};
}

StoreResult<std::optional<std::string>> DotQuarnStore::get() {
    std::lock_guard lock(FILE_LOCK);
    auto pairs = read_pairs();
    if (!pairs) return std::unexpected(pairs.error());
    // With duplicate names the first line wins; an empty value there reads as no key even if a
    // later line holds one.
    for (auto& [key, value] : *pairs) {
        if (key != kKeyName) continue;
        if (value.empty()) return std::nullopt;
        return std::move(value);
    }
    return std::nullopt;
}

StoreResult<void> DotQuarnStore::set(std::string_view key) {
    // Such a key would add lines of its own to `env`.
    if (has_forbidden_bytes(key)) return std::unexpected(store_error(std::string(kForbiddenBytes)));
    std::lock_guard lock(FILE_LOCK);
    auto pairs = read_pairs();
    if (!pairs) return std::unexpected(pairs.error());
    // Only the first matching line is replaced, as get reads it, and later duplicates stay.
    // Without a match the key is appended after the other pairs, which keep their order.
    bool replaced = false;
    for (auto& [name, value] : *pairs) {
        if (name == kKeyName) {
            value = std::string(key);
            replaced = true;
            break;
        }
    }
    if (!replaced) pairs->emplace_back(std::string(kKeyName), std::string(key));
    return write_pairs(*pairs);
}

StoreResult<void> DotQuarnStore::remove() {
    std::lock_guard lock(FILE_LOCK);
    auto pairs = read_pairs();
    if (!pairs) return std::unexpected(pairs.error());
    std::erase_if(*pairs, [](const Pair& pair) { return pair.first == kKeyName; });
    return write_pairs(*pairs);
}

StoreResult<LegacyMigration> migrate_legacy(CredentialStore& store, const fs::path& legacy_file) {
    using M = LegacyMigration;
    // A failing store read ends the migration before the old file is read or deleted.
    auto existing = store.get();
    if (!existing) return std::unexpected(existing.error());

    auto delete_legacy = [&](std::string key) -> LegacyMigration {
        std::error_code ec;
        fs::remove(legacy_file, ec);
        if (!ec) return M{M::Stored{std::move(key)}};
        return M{M::StoredLegacyKept{std::move(key)}};
    };

    if (*existing) {
        // The store wins; the old file goes unread.
        struct stat st {};
        // The stat check makes a missing old file report Nothing. Without it, fs::remove reports
        // no error on an absent file, and the result would be Stored.
        if (::stat(legacy_file.c_str(), &st) != 0) return M{M::Nothing{}};
        return delete_legacy(std::move(**existing));
    }

    auto content = read_whole_file(legacy_file, kLegacyKeyLimit);
    if (!content || !text::is_valid_utf8(*content)) return M{M::Nothing{}};
    const std::string key(text::trim(*content));
    if (key.empty()) {
        std::error_code ignored;
        fs::remove(legacy_file, ignored);
        return M{M::Nothing{}};
    }

    // The key is read back and compared before the old file is deleted, so that copy goes only
    // once the store really holds the key.
    if (auto stored = store.set(key); !stored) return M{M::NotStored{key, stored.error()}};
    auto back = store.get();
    if (!back) return M{M::NotStored{key, back.error()}};
    if (!*back || **back != key) {
        return M{M::NotStored{key, store_error("the key file was written but did not read back")}};
    }
    return delete_legacy(key);
}

std::string mask(std::string_view key) {
    constexpr std::string_view kBullet = "\xE2\x80\xA2";
    std::string hint;
    for (int i = 0; i < 8; ++i)
        hint.append(kBullet);
    // Count characters, not bytes: a character starts at every byte that is
    // not a continuation byte.
    std::size_t chars = 0;
    for (const char c : key) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    }
    // Example: "abcdefghij" has 10 characters, so the hint is the eight bullets followed by
    // "ghij"; an 8-character key gives the bullets alone.
    if (chars < 9) return hint;
    std::size_t start = key.size();
    for (std::size_t seen = 0; start > 0 && seen < 4;) {
        --start;
        if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++seen;
    }
    hint.append(key.substr(start));
    return hint;
}

std::optional<fs::path> quarn_dir() {
    auto nonempty = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0' ? value : nullptr;
    };
    if (const char* home = nonempty("HOME")) return fs::path(home) / ".quarn";
    if (const char* profile = nonempty("USERPROFILE")) return fs::path(profile) / ".quarn";
    const char* drive = std::getenv("HOMEDRIVE");
    const char* home_path = std::getenv("HOMEPATH");
    if (drive != nullptr && home_path != nullptr) {
        return fs::path(std::string(drive) + home_path) / ".quarn";
    }
    return std::nullopt;
}

}  // namespace korvane::credentials
