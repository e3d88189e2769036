/*
 * Writes this run's application log one timestamped line at a time. Also builds the log viewer's
 * text from the application log and the engine's stdout and stderr logs. Both find the log
 * directory through paths::log_dir, so neither writes nor reads a file until that directory is
 * known. Each section is read whole, up to kLogViewLimit, and is checked for valid UTF-8 before
 * its text is shown.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "commands/sync.h"
#include "commands/sync/log.h"
#include "paths.h"
#include "text.h"
#include "whole_file.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;

namespace {

// The logs are never trimmed; the view shows one up to this size.
constexpr std::size_t kLogViewLimit = 16 * 1024 * 1024;

}  // namespace

// Example: 42 and "spawn: OK" give "[42] spawn: OK\n". The message is appended unchanged, so a
// newline inside it splits the entry across lines.
std::string log_line(std::int64_t unix_seconds, std::string_view message) {
    std::string line = "[" + std::to_string(unix_seconds) + "] ";
    line.append(message);
    line.push_back('\n');
    return line;
}

void log_entry(std::string_view message) {
    const auto directory = paths::log_dir();
    // Without a log directory, entries are dropped silently.
    if (!directory) return;
    const fs::path file = *directory / "uploader.log";
    // Each line is its own open, write and close in append mode, so writers on
    // different threads never interleave within a line.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The count is clamped at 0, so a clock set before the epoch yields "[0]" rather than a
    // negative number.
    const auto seconds =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    const std::string line = log_line(seconds, message);
    // A short or failed write is ignored.
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string read_log_section(std::string_view title, const std::optional<fs::path>& path) {
    std::string out;
    if (!path) {
        out.append("=== ").append(title).append(" ===\n");
        out.append("(no session directory; nothing was logged)\n");
        return out;
    }
    std::string body;
    // A failed read puts the read error's text where the body would be. Invalid UTF-8 is replaced
    // by a note rather than shown.
    if (auto content = read_whole_file(*path, kLogViewLimit); !content) {
        body = "(" + std::string(title) + " not readable: " + content.error().text + ")";
    } else if (!text::is_valid_utf8(*content)) {
        body = "(" + std::string(title) + " not readable: stream did not contain valid UTF-8)";
    } else {
        body = std::move(*content);
    }
    out.append("=== ").append(title).append(" (").append(path->string()).append(") ===\n");
    out.append(body).push_back('\n');
    return out;
}

std::string get_sync_log() {
    constexpr std::pair<std::string_view, std::string_view> kSections[] = {
        {"Uploader Log", "uploader.log"},
        {"korvane_sync stdout", "engine.stdout.log"},
        {"korvane_sync stderr", "engine.stderr.log"},
    };
    std::string out;
    // Sections come in a fixed order: application log, engine stdout, engine stderr. log_dir is
    // asked again for each one.
    for (const auto& [title, file] : kSections) {
        std::optional<fs::path> path;
        if (auto directory = paths::log_dir()) path = *directory / file;
        out += read_log_section(title, path);
    }
    return out;
}

}  // namespace korvane::commands::sync
