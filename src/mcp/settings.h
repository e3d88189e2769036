// The agent settings `settings.json`: whether agent access is on, whether it
// was ever on, and the access mode. Read once at launch, written by the page's
// agent commands.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mcp/records.h"

namespace korvane::mcp::settings {

// The settings record, in the order of its keys in the file.
struct Settings {
    bool enabled = false;
    bool ever_enabled = false;
    AccessMode mode = AccessMode::ReadOnly;

    // Pretty-printed, two-space indent, no line feed after the closing brace.
    std::string to_text() const;
    // Each key may be missing (its default then holds); other keys are
    // skipped. A key given twice, a value of another type (null included), a
    // mode other than the two exact words, or anything but white space after
    // the object makes the whole text invalid.
    static std::expected<Settings, std::string> from_text(std::string_view text);

    bool operator==(const Settings&) const = default;
};

// `settings.json` in the data directory's `mcp` directory.
std::filesystem::path settings_path(const std::filesystem::path& data_dir);

// The saved settings; the defaults when the file is missing, unreadable or
// invalid. Nothing is reported.
Settings load(const std::filesystem::path& data_dir);

// Rewrites the file in place with mode 0600, creating the `mcp` directory
// when missing (without changing the mode of an existing one). Failures are
// reported on standard error, one line each.
void save(const std::filesystem::path& data_dir, const Settings& settings);

}  // namespace korvane::mcp::settings
