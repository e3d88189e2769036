/*
 * Small private-file steps shared by several callers: open a file for writing with owner-only
 * creation, tighten an existing file's mode, write data in full, and read back bounded UTF-8 text.
 * Failures come back as errno values or an empty optional.
 */
#include "mcp/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "text.h"
#include "whole_file.h"

namespace korvane::mcp::private_file {

namespace {

// The discovery file and the settings are a few hundred bytes.
constexpr std::size_t kReadLimit = 65'536;

}  // namespace

UniqueFd open_for_writing(const char* path, int flags) {
    // The 0600 mode applies only when open creates the file; an existing file keeps its mode until
    // narrow runs.
    return UniqueFd(::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600));
}

int narrow(const UniqueFd& fd) {
    return ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
}

int write_all(const UniqueFd& fd, std::string_view data) {
    return korvane::write_all(fd.get(), data);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto content = read_whole_file(path, kReadLimit);
    // A failed read and invalid UTF-8 both give nullopt, so callers cannot tell them apart.
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    return std::move(*content);
}

}  // namespace korvane::mcp::private_file
