// What differs per operating system, behind plain functions. Everything else
// in the application is written against these and the C++ library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors.h"
#include "platform/data_dir_rule.h"
#include "unique_fd.h"

namespace korvane::platform {

// The per-user application data directory named after the bundle identifier
// (the rule in data_dir_rule.h). Nothing is created.
TextResult<std::filesystem::path> app_data_dir();

// The running program's own executable, and the directory that holds it.
TextResult<std::filesystem::path> current_exe();

// The executable of another process; fails when it cannot be read (no such
// process, no permission, or a process that has no executable).
TextResult<std::filesystem::path> process_exe(std::uint32_t pid);

// Bytes available to an unprivileged user on the volume holding `dir`.
// The error text is the system's.
TextResult<std::uint64_t> volume_free_bytes(const std::filesystem::path& dir);

// The per-process open-file limit as (soft, hard); "unlimited" reads as the
// largest value.
std::optional<std::pair<std::uint64_t, std::uint64_t>> open_file_limit();
bool set_open_file_limit(std::uint64_t soft, std::uint64_t hard);

// Total bytes a process has sent over its TCP connections; none when the
// figure cannot be read.
std::optional<std::uint64_t> bytes_sent(std::uint32_t pid);

// Opens a file with the desktop's default application for it. Returns once
// the opener has started: on Linux the opener may not end until the viewer
// closes, so it is reaped on a background thread, never waited for here.
TextResult<void> open_with_default_app(const std::filesystem::path& file);
// Hands a URL to the desktop's browser through the same opener as files,
// returning once the opener has started. Fails with the system's text when
// no opener could be started, and for a text that does not begin as a URL
// does (an opener could take it for one of its options).
TextResult<void> open_in_browser(std::string_view url);
// The opener that open_with_default_app tries first, as messages name it.
const char* default_opener_name();

// How the desktop's opener ended: the program that ran and its exit code,
// none when a signal ended it.
struct OpenerExit {
    std::string program;
    std::optional<int> code;
};

// Opens a file as open_with_default_app does, but waits for the opener to
// exit, so that a desktop without an application for the file is reported.
// Never call it where waiting blocks a window: on Linux the opener may not
// end until the viewer closes. Fails with the system's text when no opener
// could be started.
TextResult<OpenerExit> run_default_opener(const std::filesystem::path& file);

// Where the system has the file open at `fd`: its full path as the system
// names it now. None when it cannot tell, or when the file has been removed
// from every folder (its link count is 0).
std::optional<std::string> open_file_path(int fd);

// The folder that holds the file open at `fd`, where the system has it now
// (open_file_path), opened with O_PATH: only while the file's name there
// still leads to this very file. Invalid when the file cannot be placed so.
UniqueFd open_file_folder(int fd);

// Whether what is open at `fd` is an entry of a process in the system's
// process file system, this process's or another's (its environment,
// arguments, memory), however it was reached: a link, a hard link or a
// mount elsewhere hides its name, not what it is. The system-wide files
// there (the processor's or the kernel's description) are not. An entry
// there that cannot be placed counts as a process's.
bool is_process_entry(int fd);

// Gives the very file open at `fd` a further name, `name` in the folder open
// at `dir`, never replacing anything there; 0, or the errno of the failure
// (EEXIST for a name that is taken).
int link_open_file(int fd, int dir, const char* name);

// Whether the peer of the connection at `fd`, whose sending side has been
// shut down, has acknowledged everything sent on it, the end included: from
// then on nothing written can be lost, whatever becomes of the connection.
bool peer_acknowledged_all(int fd);

// Bytes written to the connection at `fd` that its peer has not taken yet
// (acknowledged); none when the system cannot tell. While the peer takes
// any, the count falls.
std::optional<std::uint64_t> untaken_bytes(int fd);

// The system's error text for an errno value.
std::string error_text(int errnum);

}  // namespace korvane::platform
