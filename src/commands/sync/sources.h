// What the application may read of what the user chose, and how each file
// of it is reached again when it is staged: the trust boundary between the
// user's files and the staging folder.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/sync/staging.h"
#include "unique_fd.h"

namespace korvane::commands::sync {

// What the user dropped (or chose to seed from), as it was when it was
// walked. A folder stays open from its walk until its last file is staged,
// and every file of it is reached through that descriptor, never again by
// the folder's path. A file dropped on its own is known by the identity it
// had when it was dropped: another file found under its name later is not
// it.
struct DropRoot {
    UniqueFd folder;  // the folder (O_PATH); none for a file dropped on its own
    dev_t dev = 0;    // of the folder, or of the file
    ino_t ino = 0;
    // The application's own folders it was judged against; nothing of them
    // is staged, whatever is found in the drop's place later.
    std::shared_ptr<const OwnFolders> own;
};

// The application's own folders, which are never uploaded: its data
// directory, with every session and staging folder, this run's session and
// the credential directory, as they stand when this is made. Known by device
// and inode, whatever path leads to them.
class OwnFolders {
  public:
    OwnFolders();
    // Whether the folder or file with this metadata is one of them, or the
    // credential file, whatever name it has (a hard link, a mount).
    bool is_own(const struct stat& info) const;
    // Whether what is open at `fd` is, or lies inside, one of them: a folder
    // is judged by the folders above it, a file by the folder the system has
    // it in. A file that cannot be placed in a folder counts as theirs.
    bool holds(int fd) const;

  private:
    bool folder_holds(int dir, struct stat info) const;

    std::vector<std::pair<dev_t, ino_t>> ids_;
};

// Every countable regular file below `folder`, sorted by name per directory,
// placed under the folder's own name. The folder is opened once (the links
// on the way to it are followed, but never through a process's entry in
// /proc) and each folder below it is opened below its parent, never through
// a link. Unreadable entries are passed over, and so, with a line in the
// log, are the application's own folders (when `own` is given), the entries
// of processes (always), and files whose path, or whose path in the staging
// folder `staging` (when given), is longer than the 4,095 bytes the system
// takes: the engine could not open them there.
std::vector<SeedFile> enumerate_seed_files(const std::filesystem::path& folder,
                                           const std::shared_ptr<const OwnFolders>& own,
                                           const StagingProbe& probe = {},
                                           const std::filesystem::path& staging = {});
std::vector<SeedFile> enumerate_seed_files(const std::filesystem::path& folder);

// Adds what one dropped path comes to: the files of a folder, as
// enumerate_seed_files finds them; a file dropped on its own (links
// followed), when it counts; nothing for anything else, nor (with a line in
// the log) for what belongs to the application or to a process, or is
// reached through a process's entry in /proc (a link to /proc/self/fd/1,
// /dev/stdout), wherever the way ends, or what would lie too deep in the
// staging folder `staging`.
void add_dropped(const std::string& path, const std::shared_ptr<const OwnFolders>& own,
                 const StagingProbe& probe, std::vector<SeedFile>& out,
                 const std::filesystem::path& staging = {});

// A source open for reading, and what it was when it was opened.
struct OpenSource {
    UniqueFd fd;
    struct stat info {};
};

// Not errnos: the way down leads into one of the application's own
// folders, or into the entries of a process.
inline constexpr int kOwnFolder = -1;
inline constexpr int kProcessEntry = -2;

// Why the application's own things, and the entries of processes, are
// passed over, as the log says it.
inline constexpr std::string_view kOwnRefusal = "it is one of the application's own files";
inline constexpr std::string_view kProcessRefusal =
    "it shows a running process from the inside (its environment, arguments or memory)";

// Reaches the folders below a dropped folder by their path below it, one
// level at a time, each opened below its parent without following a link,
// and never into one of the application's own folders. One folder is held
// open: the way back up goes through "..", and only to the very folder it
// came down through (else it starts again from the dropped folder), so that
// neither depth nor width of a tree costs more than a descriptor or two.
class FolderCursor {
  public:
    // The folder `relative` ("/"-separated, empty for the dropped folder
    // itself) names below `root`, open for looking up names in; valid until
    // the next call. The errno when it cannot be reached (ELOOP or ENOTDIR:
    // a link or file where a folder was), kOwnFolder or kProcessEntry.
    std::expected<int, int> reach(const std::shared_ptr<const DropRoot>& root,
                                  std::string_view relative);

  private:
    void restart(const std::shared_ptr<const DropRoot>& root);
    int current() const { return fd_.valid() ? fd_.get() : root_->folder.get(); }

    std::shared_ptr<const DropRoot> root_;
    std::string at_;                            // the folder held, below the root
    std::vector<std::pair<dev_t, ino_t>> ids_;  // of each folder from the root to it
    UniqueFd fd_;                               // none at the root itself
};

// Reaches sources the way they were chosen. A file found by a walk is reached
// through the folder that was walked, below it without following any link,
// so a file or folder swapped for a link after the walk leads nowhere. A path
// dropped directly is taken as the user named it, links and all, but only
// the very file that was dropped is opened.
class SourceFolders {
  public:
    struct Located {
        int dir;           // a folder descriptor, or AT_FDCWD
        const char* name;  // below it (the full path with AT_FDCWD)
        bool follow;       // whether a link at the name is the user's choice
    };

    // Valid while `file` lives and until the next call; the errno when the
    // folder cannot be reached (ELOOP or ENOTDIR: a link where the walk found
    // a folder; kOwnFolder, kProcessEntry).
    std::expected<Located, int> locate(const SeedFile& file);

    // Opens the source for reading without ever blocking (a FIFO or device
    // opens at once) and looks at what was opened. None when it is no longer
    // the file that was chosen: a link, FIFO, socket, device or folder where
    // the walk found a file, another file under a dropped file's name,
    // anything of the application's own, or a process's entry (a mount
    // hides those from the walk); it is passed over as the walk passes such
    // over. The errno when it cannot be opened or read.
    std::expected<std::optional<OpenSource>, int> open(const SeedFile& file);

  private:
    FolderCursor cursor_;
};

// Whether the file with this metadata, reached for `file`, is one of the
// application's own: the credential file hard-linked into a walked folder
// is reached by a name of the user's.
inline bool is_own_file(const SeedFile& file, const struct stat& info) {
    return file.root && file.root->own && file.root->own->is_own(info);
}

// Whether a file was dropped on its own, and is known by its identity.
inline bool dropped_alone(const SeedFile& file) {
    return file.root && !file.root->folder.valid();
}

// A file's size from its metadata, 0 for a negative one.
std::uint64_t file_size(const struct stat& info);

// Whether a file's own metadata allows a hard link: a regular file, not
// modified in the future, and older than kSettledAfter in whole seconds.
bool settled(const struct stat& info, std::chrono::system_clock::time_point now);

// What one look at a source tells (following a link only where the user
// dropped one): its size (0 when it cannot be read), its device, and whether
// it may be hard-linked (may_hard_link).
struct SourceFacts {
    std::uint64_t size = 0;
    std::optional<dev_t> device;  // none when it cannot be read
    bool linkable = false;
};
SourceFacts source_facts(SourceFolders& sources, const SeedFile& file,
                         std::chrono::system_clock::time_point now);

}  // namespace korvane::commands::sync
