// The small file steps that the discovery file, the settings and the audit
// log share. Failures are errno values; the callers word their own messages.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace korvane::mcp::private_file {

// Opens `path` for writing with flags (O_TRUNC or O_APPEND), creating it
// with mode 0600 when missing. Sets errno and returns an invalid fd on failure.
UniqueFd open_for_writing(const char* path, int flags);

// Narrows the open file to mode 0600, which also tightens a file that
// existed with wider permissions. 0 or an errno value.
int narrow(const UniqueFd& fd);

// Writes all of `data`, retrying short writes. 0 or an errno value.
int write_all(const UniqueFd& fd, std::string_view data);

// The whole file as text; none when it cannot be read, is not UTF-8, or is
// no small regular file (read_whole_file, up to 64 KiB).
std::optional<std::string> read_text(const std::filesystem::path& path);

}  // namespace korvane::mcp::private_file
