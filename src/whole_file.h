// Whole small files through plain system calls: a failed read is a value, not
// a stream exception, and no descriptor is left for a child process to
// inherit.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// Why a small file was not read.
struct ReadError {
    // The errno of the call that failed (EISDIR for a folder, ENOENT for
    // nothing there); 0 when the file was refused.
    int errnum = 0;
    // The system's text for it, or why the file was refused ("a FIFO, not a
    // regular file", "larger than 8,192 bytes").
    std::string text;
};

// The whole content of a small file (a record, a key, a setting). Only a
// regular file is read, and only up to `limit` bytes: the file is opened
// without blocking and without taking a terminal, so a FIFO or a device
// standing in its place is refused at once, and a file that holds more than
// `limit` bytes (whatever size it claims) is refused without reading it all.
std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& path,
                                                      std::size_t limit);

// Writes all of `data` to `fd`, going on after an interruption or a short
// write; 0, or the errno of the failure.
int write_all(int fd, std::string_view data);

}  // namespace korvane
