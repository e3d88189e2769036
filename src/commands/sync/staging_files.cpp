// The staging folder as the engine sees it: which files it takes, and walks
// that list and count them.
#include <limits>
#include <vector>

#include "commands/sync/staging.h"
#include "text.h"

namespace korvane::commands::sync {
namespace fs = std::filesystem;

namespace {

// Visits every regular file below `folder` that counts. Links are never
// followed; an entry or folder that cannot be read is passed over.
template <class Visit>
void walk_countable(const fs::path& folder, Visit&& visit) {
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path directory = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(directory, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // The entry's type as the directory listing gave it, so a poll
            // does not cost one system call per file; links stay unfollowed.
            std::error_code entry_ec;
            if (it->is_symlink(entry_ec) || entry_ec) continue;
            if (it->is_directory(entry_ec)) {
                pending.push_back(it->path());
            } else if (!entry_ec && it->is_regular_file(entry_ec) && !entry_ec &&
                       is_engine_uploadable(it->path())) {
                visit(*it);
            }
        }
    }
}

}  // namespace

bool is_engine_uploadable(const fs::path& path) {
    const fs::path file_name = path.filename();
    const std::string& name = file_name.native();
    if (!name.empty() && name.front() == '.' && text::is_valid_utf8(name)) return false;
    return path.extension().native() != ".tmp";
}

std::map<fs::path, std::uint64_t> staging_contents(const fs::path& folder) {
    std::map<fs::path, std::uint64_t> contents;
    walk_countable(folder, [&](const fs::directory_entry& entry) {
        std::error_code ec;
        const std::uintmax_t size = entry.file_size(ec);
        contents.emplace(entry.path(), ec ? 0 : static_cast<std::uint64_t>(size));
    });
    return contents;
}

std::uint64_t count_files_recursive(const fs::path& folder) {
    std::uint64_t count = 0;
    walk_countable(folder, [&](const fs::directory_entry&) { ++count; });
    return count;
}

Departed departed(const std::map<fs::path, std::uint64_t>& earlier,
                  const std::map<fs::path, std::uint64_t>& current) {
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
