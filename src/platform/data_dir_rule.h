// Where the per-user application data directory lies on Linux. Both programs
// (the application and the bridge) compile this one rule, so they always look
// in the same place; it therefore uses nothing but the standard library.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane::platform {

inline constexpr const char* kBundleIdentifier = "cloud.korvane.uploader";

// The data directory for the given environment values (null when a variable
// is unset; an empty value counts as unset): $XDG_DATA_HOME when it is an
// absolute path (XDG asks that a relative one be ignored), else
// $HOME/.local/share, then the bundle identifier. None without either.
// Nothing is created or checked on disk.
inline std::optional<std::filesystem::path> data_dir_for(const char* xdg_data_home,
                                                         const char* home) {
    const auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
    if (set(xdg_data_home) && std::filesystem::path(xdg_data_home).is_absolute()) {
        return std::filesystem::path(xdg_data_home) / kBundleIdentifier;
    }
    if (set(home)) return std::filesystem::path(home) / ".local" / "share" / kBundleIdentifier;
    return std::nullopt;
}

// The same rule applied to this process's environment.
inline std::optional<std::filesystem::path> data_dir_from_environment() {
    return data_dir_for(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace korvane::platform
