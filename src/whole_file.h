// Whole small files through plain system calls: a failed read is a value, not
// a stream exception, and no descriptor is left for a child process to
// inherit.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// The whole content of the file, or the errno of the failure (EISDIR for a
// folder, ENOENT for nothing there).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Writes all of `data` to `fd`, going on after an interruption or a short
// write; 0, or the errno of the failure.
int write_all(int fd, std::string_view data);

}  // namespace korvane
