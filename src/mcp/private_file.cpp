#include "mcp/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "text.h"

namespace korvane::mcp::private_file {

UniqueFd open_for_writing(const char* path, int flags) {
    return UniqueFd(::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600));
}

int narrow(const UniqueFd& fd) {
    return ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
}

int write_all(const UniqueFd& fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd.get(), data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;  // a directory, among others
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    if (!text::is_valid_utf8(content)) return std::nullopt;
    return content;
}

}  // namespace korvane::mcp::private_file
