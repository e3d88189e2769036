#include "whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"
#include "unique_fd.h"

namespace korvane {

namespace {

ReadError system_error(int errnum) {
    return {errnum, platform::error_text(errnum)};
}

// What stands where a regular file was wanted, as a refusal says it.
std::string not_regular(mode_t mode) {
    const char* what = "something";
    if (S_ISFIFO(mode)) what = "a FIFO";
    if (S_ISCHR(mode)) what = "a character device";
    if (S_ISBLK(mode)) what = "a block device";
    if (S_ISSOCK(mode)) what = "a socket";
    return std::string(what) + ", not a regular file";
}

// 8192 as "8,192".
std::string grouped(std::size_t value) {
    std::string digits = std::to_string(value);
    for (auto at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return digits;
}

ReadError too_large(std::size_t limit) {
    return {0, "larger than " + grouped(limit) + " bytes"};
}

}  // namespace

std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& path,
                                                      std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(system_error(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_error(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(system_error(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(ReadError{0, not_regular(info.st_mode)});
    if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > limit) {
        return std::unexpected(too_large(limit));
    }
    // The size told is not trusted (the system's own files tell 0, and a file
    // may grow meanwhile): what is read counts. Whole pieces are asked for,
    // as some of the system's files want.
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(system_error(errno));
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
        if (content.size() > limit) return std::unexpected(too_large(limit));
    }
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace korvane
