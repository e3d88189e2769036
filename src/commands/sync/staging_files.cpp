// The staging folder as the engine sees it: which files it takes, and walks
// that list and count them. Links are never followed; an entry or folder that
// cannot be read is passed over. The walks go by path text and open each
// folder below its parent rather than by path objects and whole paths: the
// worker and the state machine list the folder every few hundred
// milliseconds, whatever its depth.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "commands/sync/staging.h"
#include "commands/sync/staging_internal.h"
#include "folder_entries.h"
#include "text.h"
#include "unique_fd.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;

bool is_countable_name(std::string_view name) {
    if (!name.empty() && name.front() == '.' && text::is_valid_utf8(name)) return false;
    // ".tmp" itself, the one name whose last dot begins it, is hidden above.
    return !name.ends_with(".tmp");
}

bool is_engine_uploadable(const fs::path& path) {
    return is_countable_name(path.filename().native());
}

void visit_countable_files(const fs::path& folder,
                           const std::function<void(const std::string&, std::uint64_t)>& visit) {
    // A folder still to list: opened below its parent, which stays open
    // while any of its folders waits, so that each opening resolves one name
    // however deep the tree (as many folders open as it is deep at most).
    struct Pending {
        std::shared_ptr<const UniqueFd> parent;  // none for the top
        std::string name;
        std::string path;
    };
    std::vector<Pending> pending{{nullptr, folder.native(), folder.native()}};
    std::string path;
    while (!pending.empty()) {
        const Pending dir = std::move(pending.back());
        pending.pop_back();
        constexpr int kList = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd fd(dir.parent ? ::openat(dir.parent->get(), dir.name.c_str(), kList)
                               : ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid()) continue;
        std::shared_ptr<const UniqueFd> self;  // shared with its folders, once it has one
        list_entries(std::move(fd), [&](const FolderEntry& entry) {
            const std::string_view name = entry.name;
            path.assign(dir.path);
            if (path.empty() || path.back() != '/') path += '/';
            path.append(name);
            if (entry.type == DT_DIR) {
                if (!self) {
                    self =
                        std::make_shared<const UniqueFd>(::fcntl(entry.folder, F_DUPFD_CLOEXEC, 0));
                }
                if (self->valid()) pending.push_back({self, std::string(name), path});
            } else if (entry.type == DT_REG && is_countable_name(name)) {
                struct stat info {};
                const struct stat* seen = entry.info;
                if (!seen && ::fstatat(entry.folder, entry.name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                    seen = &info;
                }
                visit(path, seen ? file_size(*seen) : 0);
            }
        });
    }
}

std::map<std::string, std::uint64_t> staging_contents(const fs::path& folder) {
    std::map<std::string, std::uint64_t> contents;
    visit_countable_files(
        folder, [&](const std::string& path, std::uint64_t size) { contents.emplace(path, size); });
    return contents;
}

std::uint64_t count_files_recursive(const fs::path& folder) {
    std::uint64_t count = 0;
    visit_countable_files(folder, [&](const std::string&, std::uint64_t) { ++count; });
    return count;
}

Departed departed(const std::map<std::string, std::uint64_t>& earlier,
                  const std::map<std::string, std::uint64_t>& current) {
    Departed gone;
    for (const auto& [path, size] : earlier) {
        if (current.contains(path)) continue;
        ++gone.count;
        const std::uint64_t sum = gone.bytes + size;
        gone.bytes = sum < gone.bytes ? std::numeric_limits<std::uint64_t>::max() : sum;
    }
    return gone;
}

}  // namespace korvane::commands::sync
