// Listing a folder through its descriptor, so that a walk reaches each folder
// below its parent instead of by a path that may lead elsewhere by then.
#pragma once

#include <sys/stat.h>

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
// closes it. False when it cannot be listed.
bool list_entries(UniqueFd folder, const std::function<void(const FolderEntry&)>& visit);

}  // namespace korvane
