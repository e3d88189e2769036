// The engine's configuration files, written by a small TOML writer of our own:
// the byte layout is fixed and the key order matters to people reading it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "commands/sync/config.h"
#include "commands/sync/engine.h"
#include "platform/platform.h"
#include "text.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;

namespace {

// One stub folder per name, each written as its own [folder.<name>] table under the session's
// stubs folder.
constexpr const char* kStubFolders[] = {"auxiliary", "metadata", "processed", "work"};

// TOML's bare-key alphabet: ASCII letters, digits, underscore and dash; an empty key has to be
// quoted.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (const char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// e.g. raw stays bare, while a name with a space such as my folder is written as a quoted key.
std::string toml_key(std::string_view key) {
    return is_bare_key(key) ? std::string(key) : toml_basic_string(key);
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
                    out += escaped;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Tables come out in the map's key order, which for build_sync_config gives auxiliary, metadata,
// processed, raw, work.
std::string SyncConfig::to_toml() const {
    std::string out;
    bool first = true;
    for (const auto& [name, entry] : folder) {
        // The blank line goes before every table but the first, so the text ends with the last
        // table's line feed, not an empty line.
        if (!first) out.push_back('\n');
        first = false;
        out += "[folder." + toml_key(name) + "]\n";
        out += "path = " + toml_basic_string(entry.path) + "\n";
        out += std::string("delete_after_upload = ") +
               (entry.delete_after_upload ? "true" : "false") + "\n";
        // The delay is written as a quoted string, e.g. confirmation_delay = "5s".
        if (entry.confirmation_delay) {
            out += "confirmation_delay = " + toml_basic_string(*entry.confirmation_delay) + "\n";
        }
    }
    return out;
}

SyncConfig build_sync_config(std::string_view raw_folder, bool delete_after_upload,
                             std::optional<std::string_view> confirmation_delay,
                             const SessionPaths& paths) {
    SyncConfig config;
    // The lossy conversion means a stub path that is not valid UTF-8 does not stop the
    // configuration from being built.
    const std::string stub_base = text::to_utf8_lossy(paths.stubs.native());
    for (const char* name : kStubFolders) {
        // Stub folders never delete after upload and have no confirmation delay, whatever the raw
        // folder's settings.
        config.folder[name] = FolderConfig{
            .path = stub_base + "/" + name, .delete_after_upload = false, .confirmation_delay = {}};
    }
    config.folder["raw"] = FolderConfig{
        .path = std::string(raw_folder),
        .delete_after_upload = delete_after_upload,
        .confirmation_delay = confirmation_delay
                                  ? std::optional<std::string>(std::string(*confirmation_delay))
                                  : std::nullopt,
    };
    return config;
}

TextResult<fs::path> write_sync_config(std::string_view raw_folder, bool delete_after_upload,
                                       std::optional<std::string_view> confirmation_delay,
                                       std::string_view file_name, const SessionPaths& paths) {
    // The session folders are created first so that the open below finds the config folder.
    if (auto dirs = ensure_session_dirs(paths); !dirs) return std::unexpected(dirs.error());

    const std::string body =
        build_sync_config(raw_folder, delete_after_upload, confirmation_delay, paths).to_toml();
    const fs::path file = paths.config / fs::path(std::string(file_name));

    // O_TRUNC rewrites an existing file of the same name in full; 0666 is narrowed by the process
    // umask.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected("Failed to write sync config: " + platform::error_text(errno));
    }
    std::size_t written = 0;
    while (written < body.size()) {
        const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
        if (n < 0) {
            // A write interrupted by a signal is retried, and a short write goes on from where it
            // stopped.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected("Failed to write sync config: " + platform::error_text(err));
        }
        written += static_cast<std::size_t>(n);
    }
    // close can report a write error that was deferred, so its failure fails the whole write.
    if (::close(fd) != 0) {
        return std::unexpected("Failed to write sync config: " + platform::error_text(errno));
    }
    return file;
}

}  // namespace korvane::commands::sync
