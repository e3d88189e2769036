// The engine's configuration files (`daemon.conf`, `auto.conf`): the TOML
// text with its fixed layout and where it is written.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "state.h"

namespace korvane::commands::sync {

// One watched folder of the engine; keys are written in this order.
struct FolderConfig {
    std::string path;
    bool delete_after_upload = false;
    std::optional<std::string> confirmation_delay;  // e.g. "1s"; left out when absent
};

// The engine's configuration: one `[folder.<name>]` table per folder, in name
// order.
struct SyncConfig {
    std::map<std::string, FolderConfig> folder;

    // The TOML text: a header line per folder, one "key = value" line per key,
    // an empty line between tables, every line ending in a line feed.
    std::string to_toml() const;
};

// A TOML basic string (in double quotes) holding exactly `text`.
std::string toml_basic_string(std::string_view text);

// The configuration for a `raw` folder plus the four stub folders under the
// session's `stubs` folder. Paths are written as given: on this system a
// backslash is an ordinary character of a file name.
SyncConfig build_sync_config(std::string_view raw_folder, bool delete_after_upload,
                             std::optional<std::string_view> confirmation_delay,
                             const SessionPaths& paths);

// Writes `file_name` ("daemon.conf" or "auto.conf") in the session's
// `config` folder and returns its path.
TextResult<std::filesystem::path> write_sync_config(
    std::string_view raw_folder, bool delete_after_upload,
    std::optional<std::string_view> confirmation_delay, std::string_view file_name,
    const SessionPaths& paths);

}  // namespace korvane::commands::sync
