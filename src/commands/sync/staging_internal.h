// The single steps of placing one file into the staging folder, shared by the
// staging worker and its tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/sync/sources.h"
#include "commands/sync/staging.h"
#include "unique_fd.h"

namespace korvane::commands::sync {

// The message of a source that cannot be copied: "Failed to copy {source}:
// {the system's text}".
std::string copy_failure(std::string_view source, int err);

// The message of a source for which the staging volume has no room: "Failed
// to stage {source}: " and what check_staging_room says of `needed`.
std::string room_failure(const std::filesystem::path& staging, std::string_view source,
                         std::uint64_t needed, std::uint64_t usable);

// Every countable file below `folder` (as staging_contents counts them) with
// its full path and size, without building a path object per file: the
// staging worker lists the folder at every look.
void visit_countable_files(const std::filesystem::path& folder,
                           const std::function<void(const std::string&, std::uint64_t)>& visit);

// What staging a source with these facts costs under the model (as
// CostModel::weigh counts it): 0 when it cannot be read or will be linked.
std::uint64_t staging_cost(const CostModel& model, const SourceFacts& facts);

// One file on its way into the staging folder: created under a temporary
// name in its folder, to be renamed to its final name there.
struct PreparedFile {
    std::shared_ptr<const UniqueFd> folder;  // the target's folder, held open
    std::string temp_name;                   // below it
    std::string name;                        // the final name below it
    std::string temp;                        // full paths, for messages and owners
    std::string target;
    bool linked = false;  // else `copy` is open for the contents
    UniqueFd copy;
    std::uint64_t copied = 0;  // the bytes a whole copy wrote
};

// What making a temporary file came to: made; its name taken; or, for a
// link, declined (the source is then opened and copied, or passed over).
enum class Made { Ready, NameTaken, NotLinked };

// How a copy ended when it did not fail.
enum class Copied { Whole, Stopped };

// The staging folder held open while files are placed into it, so that each
// step resolves only the path below it. Creating or renaming there never
// replaces anything that exists: a taken name is reported, not overwritten.
// The staging folder itself is never created: it goes with the session.
class StagingDir {
  public:
    explicit StagingDir(std::filesystem::path path);
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder's path and a separator: a file's place there is this and
    // its `dest`.
    const std::string& prefix() const { return prefix_; }

    // Hard-links the source to a temporary name beside the target, then
    // looks at the file linked, which nothing can swap any more: kept only
    // when it is a settled regular file that the user can read. Anything
    // else, and a link the system refuses, is NotLinked: the caller opens
    // the source and copies it or passes it over. What was linked is told in
    // `linked`.
    TextResult<Made> link(const SeedFile& file, SourceFolders::Located source, PreparedFile& out,
                          std::chrono::system_clock::time_point now, struct stat* linked = nullptr);

    // Hard-links the very file that is open, once it was opened and looked
    // at. A link the system refuses is NotLinked: the caller copies it.
    TextResult<Made> link_open(const SeedFile& file, const OpenSource& source, PreparedFile& out);

    // Creates the empty temporary file beside the target that the open
    // source is copied into.
    TextResult<Made> create(const SeedFile& file, const OpenSource& source, PreparedFile& out);

    // Copies the source into the temporary file, never more than the size
    // it has as an attempt begins, and checks that the source did not
    // change meanwhile: a copy is a state the file really had. Every byte is
    // claimed of `room` before it is written: a source that has grown past
    // what the room can give fails with the disk-room message, and so does
    // one whose size reads 0 (the system's own files, read to their end)
    // once its copy has filled the room and more is left. A source that
    // keeps changing over every attempt fails. Stops early, between two
    // pieces, when a stop is requested; `probe` is called after each piece.
    TextResult<Copied> fill(PreparedFile& file, const SeedFile& seed, const OpenSource& source,
                            RoomClaim& room, const std::stop_token& stop = {},
                            const StagingProbe& probe = {}) const;

    // Renames the temporary file to its final name, never over an existing
    // one: false when the name is taken (the temporary file is then removed).
    TextResult<bool> publish(const PreparedFile& file) const;

    // Removes the temporary file; errors are ignored.
    void discard(const PreparedFile& file) const;

  private:
    // Names `out` after the target and makes the folders above it that are
    // missing, one level at a time, so that any depth the system takes
    // works; then `attempt` makes the temporary file in that folder (0, or
    // its errno), once more should the folder have gone meanwhile. The
    // errno of the last attempt.
    TextResult<int> place(const SeedFile& file, PreparedFile& out,
                          const std::function<int(int)>& attempt);

    // The folder `relative` names below the staging folder, made where
    // missing; the errno of the failure.
    std::expected<std::shared_ptr<const UniqueFd>, int> folder(const std::string& relative);

    std::filesystem::path path_;
    std::string prefix_;  // the folder's path and a separator
    UniqueFd fd_;
    int open_error_ = 0;
    std::string cached_;  // the folder last made or found, below the staging folder
    std::shared_ptr<const UniqueFd> cached_fd_;
};

// How many times a changing source is copied in all before it is given up.
inline constexpr int kCopyAttempts = 4;

}  // namespace korvane::commands::sync
