// The user's `.quarn` directory and the laboratory API key's credential file.
#pragma once

#include <filesystem>
#include <optional>

namespace korvane::credentials {

// `.quarn` in HOME (when set and not empty), else in USERPROFILE, else in
// HOMEDRIVE followed by HOMEPATH. Nothing is created.
std::optional<std::filesystem::path> quarn_dir();

}  // namespace korvane::credentials
