/*
 * Finds the space free to the user on the volume holding a path: it checks that the path exists,
 * moves from a file to its parent folder and asks the platform layer.
 */
#include "disk.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/platform.h"

namespace korvane::disk {
namespace fs = std::filesystem;

TextResult<std::uint64_t> free_bytes(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected("could not read free space for " + path.string() + ": " +
                               platform::error_text(errno));
    }
    fs::path asked = path;
    // For a file its parent is asked; a bare name such as "data.csv" has no parent, so "." is
    // asked instead.
    if (!S_ISDIR(info.st_mode)) {
        asked = path.has_parent_path() && !path.parent_path().empty() ? path.parent_path()
                                                                      : fs::path(".");
    }
    if (asked.native().find('\0') != std::string::npos) {
        return std::unexpected("path " + asked.string() +
                               " is not a valid C string: nul byte found in provided data");
    }
    auto bytes = platform::volume_free_bytes(asked);
    if (!bytes) {
        return std::unexpected("could not read free space for " + asked.string() + ": " +
                               bytes.error());
    }
    return *bytes;
}

}  // namespace korvane::disk
