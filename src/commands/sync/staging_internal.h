// The single steps of placing one file into the staging folder, shared by the
// staging worker and its tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "commands/sync/staging.h"

namespace korvane::commands::sync {

using StagingProbe = decltype(StagingLimits::probe);

// A source named relative to its folder, which stays open while files of the
// same folder follow one another, so that each step resolves one name instead
// of the whole path.
class SourceFolders {
  public:
    struct Located {
        int dir;           // a folder descriptor, or AT_FDCWD
        const char* name;  // below it (the full path with AT_FDCWD)
    };

    SourceFolders() = default;
    ~SourceFolders();
    SourceFolders(const SourceFolders&) = delete;
    SourceFolders& operator=(const SourceFolders&) = delete;

    // Valid while `source` lives and until the next call.
    Located locate(const std::filesystem::path& source);

  private:
    std::string folder_;
    int fd_ = -1;
};

// Every countable file below `folder` (as staging_contents counts them) with
// its full path and size, without building a path object per file: the
// staging worker lists the folder at every look.
void visit_countable_files(const std::filesystem::path& folder,
                           const std::function<void(const std::string&, std::uint64_t)>& visit);

// What one look at a source tells: its size (following a link; 0 when it
// cannot be read) and whether it may be hard-linked (may_hard_link).
struct SourceFacts {
    std::uint64_t size = 0;
    bool linkable = false;
};
SourceFacts source_facts(const std::filesystem::path& source,
                         std::chrono::system_clock::time_point now);
SourceFacts source_facts(SourceFolders::Located source, const std::filesystem::path& path,
                         std::chrono::system_clock::time_point now);

// One file on its way into the staging folder: created at `temp`, to be
// renamed to `target` (full paths, and the same names below the folder).
struct PreparedFile {
    std::string temp;
    std::string target;
    std::string relative_temp;
    std::string relative_target;
};

// The staging folder held open while files are placed into it, so that each
// step resolves only the path below it. Creating or renaming there never
// replaces anything that exists: a taken name is reported, not overwritten.
class StagingDir {
  public:
    explicit StagingDir(std::filesystem::path path);
    ~StagingDir();
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Creates the temporary file: a hard link to the source when `linkable`
    // (a failed link falls back to copying), else a copy that opens the source
    // read-only. The temporary name is created exclusively, so nothing that
    // already exists is ever opened for writing: none when it is taken.
    // Missing parent folders are created on the way. `located` names the
    // source for the link (by default its full path).
    TextResult<std::optional<PreparedFile>> prepare(
        const SeedFile& file, bool linkable,
        std::optional<SourceFolders::Located> located = std::nullopt,
        const StagingProbe& probe = {}) const;
    // Renames the temporary file to its final name, never over an existing
    // one: false when the name is taken (the temporary file is then removed).
    TextResult<bool> publish(const PreparedFile& file) const;

  private:
    int dir() const;
    // The name for the *at calls: below the folder when it is held open,
    // else the full path.
    const std::string& at(const std::string& relative, const std::string& full) const {
        return fd_ >= 0 ? relative : full;
    }

    std::filesystem::path path_;
    std::string prefix_;  // the folder's path and a separator
    int fd_ = -1;
};

// The same two steps on their own, deciding linkability now.
TextResult<std::optional<PreparedFile>> prepare_staged_file(const SeedFile& file,
                                                            const std::filesystem::path& staging);
TextResult<bool> publish_staged_file(const std::filesystem::path& staging,
                                     const PreparedFile& file);

}  // namespace korvane::commands::sync
