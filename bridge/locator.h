// Where the running application says its endpoint is: the bridge's own
// reader of the discovery file `endpoint.json`. It only reads, and judges
// none of the record's values; the start-up checks do that.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvane::bridge {

// The bridge's copy of the discovery record.
struct Endpoint {
    std::uint32_t schema = 0;
    bool enabled = false;
    std::string url;
    std::string token;
    std::uint32_t pid = 0;
    std::string app_version;

    bool operator==(const Endpoint&) const = default;
};

// The data-directory rule gives no directory.
struct NoDataDir {};
// There is no file at `path`.
struct NotFound {
    std::filesystem::path path;
};
// The file is there but could not be read or is not a valid record.
struct Unreadable {
    std::filesystem::path path;
    std::string reason;
};
using EndpointError = std::variant<NoDataDir, NotFound, Unreadable>;

// The application's data directory for the user who runs the bridge, by the
// same rule the application follows; none where that rule gives none.
std::optional<std::filesystem::path> app_local_data_dir();

// The discovery file's path in that directory.
std::expected<std::filesystem::path, EndpointError> endpoint_path();

// Reads the discovery file anew: its path and the record.
std::expected<std::pair<std::filesystem::path, Endpoint>, EndpointError> read_endpoint();

// Decodes the text of a discovery file. The error is the reader's
// description followed by " at line L column C".
std::expected<Endpoint, std::string> decode_endpoint(std::string_view text);

// Reads and decodes the file at `path`: NotFound when there is none,
// Unreadable with the system's text and number, the UTF-8 fault or the
// decoding error otherwise.
std::expected<Endpoint, EndpointError> read_endpoint_file(const std::filesystem::path& path);

// The lines the bridge ends with for each failure (no line feed at the end).
std::string message(const EndpointError& error);

// A path as text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

// True when `bytes` is valid UTF-8.
bool is_utf8(std::string_view bytes);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvane::bridge
