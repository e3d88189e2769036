// Listing a folder through its descriptor, so that a walk reaches each folder
// below its parent instead of by a path that may lead elsewhere by then, and
// climbing back up through "..".
#pragma once

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <string_view>

#include "unique_fd.h"

namespace korvane {

// One entry of a folder being listed.
struct FolderEntry {
    // The folder, open while the entry is visited.
    int folder;
    // Its name, ending in a NUL byte, for calls relative to `folder`.
    const char* name;
    // A DT_ constant: what the listing says, else what a look at the entry
    // without following a link says; DT_UNKNOWN when even that failed.
    unsigned char type;
    // What that look saw; none when the listing told the type.
    const struct stat* info;
};

// Visits every entry of the folder open at `folder` but "." and "..", and
// closes it. False, with errno telling why, when it cannot be listed or its
// listing fails part way (the entries read until then were visited).
bool list_entries(UniqueFd folder, const std::function<void(const FolderEntry&)>& visit);

// What a file or folder is, whatever name leads to it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    static FileId of(const struct stat& info) { return {info.st_dev, info.st_ino}; }
    bool operator==(const FileId&) const = default;
};

// The folder above the one open at `dir`, reached through "..".
struct FolderAbove {
    UniqueFd fd;
    struct stat info {};
};

// Climbs from the folder open at `dir` to the one above it, opened with
// `flags` (O_DIRECTORY and O_CLOEXEC are added). The errno when it cannot be
// opened or looked at. At the top of the file system the folder above is
// the folder itself.
std::expected<FolderAbove, int> folder_above(int dir, int flags);

// Not an errno: the folder above is not the one expected.
inline constexpr int kNotTheFolderAbove = -1;

// The way back up a walk: the folder above the one open at `dir`, only when
// it is still `expected`, the very folder the walk came down from (else the
// one at `dir` was moved, and kNotTheFolderAbove); the errno when the climb
// itself fails.
std::expected<UniqueFd, int> climb_back(int dir, FileId expected, int flags);

}  // namespace korvane
