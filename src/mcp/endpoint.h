// The discovery file `endpoint.json` through which the bridge finds the
// running application: where the MCP server listens and which bearer token
// it requires.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace korvane::mcp::endpoint {

// The discovery record, in the order of its keys in the file.
struct Endpoint {
    std::uint32_t schema = 1;
    bool enabled = false;
    std::string url;
    std::string token;
    std::uint32_t pid = 0;
    std::string app_version;

    // Pretty-printed, two-space indent, no line feed after the closing brace.
    std::string to_text() const;
    // Strict: one object with all six keys, each once and of its type; other
    // keys are skipped; nothing but white space after the object. The error
    // says what is wrong.
    static std::expected<Endpoint, std::string> from_text(std::string_view text);

    bool operator==(const Endpoint&) const = default;
};

// Held by whoever decides what the discovery file says and then writes it,
// across both steps, so that the file always ends up as the latest decision
// says. Taken before the agent state lock, never while holding it (nor
// together with the AppState lock).
extern std::mutex DISCOVERY_FILE_LOCK;

// The discovery file's path in the data directory's `mcp` directory.
std::filesystem::path path_in(const std::filesystem::path& data_dir);

// Creates the `mcp` directory as needed, narrows it to 0700, and rewrites
// the file in place with mode 0600 (narrowing a wider existing file).
// Returns the file's path, or the system's text for the first failing step.
std::expected<std::filesystem::path, std::string> write(const std::filesystem::path& data_dir,
                                                        const Endpoint& record);

// Rewrites a valid discovery file with `enabled` false, all else kept. A
// missing, unreadable or invalid file is left as it is and counts as success.
std::expected<void, std::string> mark_disabled(const std::filesystem::path& data_dir);

// Deletes the discovery file; a missing file or any other error is ignored.
void remove(const std::filesystem::path& data_dir);

}  // namespace korvane::mcp::endpoint
