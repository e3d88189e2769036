/*
 * Lists a folder from an open descriptor and climbs to its parent through "..", checking by device
 * and inode that the parent is the folder expected.
 */
#include "folder_entries.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <string_view>

namespace korvane {

namespace {

unsigned char type_of(mode_t mode) {
    if (S_ISDIR(mode)) return DT_DIR;
    if (S_ISREG(mode)) return DT_REG;
    if (S_ISLNK(mode)) return DT_LNK;
    if (S_ISFIFO(mode)) return DT_FIFO;
    if (S_ISSOCK(mode)) return DT_SOCK;
    if (S_ISCHR(mode)) return DT_CHR;
    if (S_ISBLK(mode)) return DT_BLK;
    return DT_UNKNOWN;
}

}  // namespace

bool list_entries(UniqueFd folder, const std::function<void(const FolderEntry&)>& visit) {
    DIR* listing = ::fdopendir(folder.get());
    if (listing == nullptr) return false;
    // From here closedir owns the descriptor; when fdopendir fails, `folder` still holds it.
    const int fd = folder.release();  // the listing closes it
    for (;;) {
        // errno is cleared before each readdir because a null result means either the end or an
        // error, and only errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry out{fd, entry->d_name, entry->d_type, nullptr};
        struct stat info {};
        // The entry is looked at only when the listing reports DT_UNKNOWN. `info` then points into
        // this iteration, so it is valid only during visit.
        if (out.type == DT_UNKNOWN &&
            ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            out.type = type_of(info.st_mode);
            out.info = &info;
        }
        visit(out);
    }
    // Saved before closedir, which may itself set errno.
    const int failed = errno;
    ::closedir(listing);
    errno = failed;
    return failed == 0;
}

std::expected<FolderAbove, int> folder_above(int dir, int flags) {
    FolderAbove above;
    above.fd = UniqueFd(::openat(dir, "..", flags | O_DIRECTORY | O_CLOEXEC));
    if (!above.fd.valid() || ::fstat(above.fd.get(), &above.info) != 0) {
        return std::unexpected(errno);
    }
    return above;
}

std::expected<UniqueFd, int> climb_back(int dir, FileId expected, int flags) {
    auto above = folder_above(dir, flags);
    if (!above) return std::unexpected(above.error());
    if (FileId::of(above->info) != expected) return std::unexpected(kNotTheFolderAbove);
    return std::move(above->fd);
}

}  // namespace korvane
