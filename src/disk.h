// Free space on the volume that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>

#include "errors.h"

namespace korvane::disk {

// Bytes available to the user on the volume of `path` (the directory itself,
// or a file's parent), or the reason it could not be read.
TextResult<std::uint64_t> free_bytes(const std::filesystem::path& path);

}  // namespace korvane::disk
