// The page embedded in the executable: a table of brotli-compressed files
// keyed by their path, and how the own origin answers a request from it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::manifest {

struct AssetEntry {
    // The file's path with a leading "/", as in "/assets/index-3fa9c2d1.js".
    std::string_view key;
    // The file's bytes as one brotli stream.
    std::span<const unsigned char> brotli;
};

struct AssetTable {
    std::vector<AssetEntry> entries;
    // The CSP source of the page's entry script: "'sha256-" + 44 Base64 + "'".
    std::string script_digest;
};

// The table generated from the page's build (library korvane_assets).
const AssetTable& embedded_assets();

// The decompressed bytes of the entry with exactly this key; none when no
// entry has it or its stream does not decompress.
std::optional<std::string> lookup(const AssetTable& table, std::string_view key);

struct ServedAsset {
    std::string key;  // the entry that answered
    std::string mime_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The answer of the own origin to a request path (query and fragment may be
// attached): the named entry, else the path + ".html", else the path +
// "/index.html", else the entry document. Documents (".html") carry the
// Content-Security-Policy header with the script digest in script-src.
// Decompresses on every call; none only when not even the entry document
// can be read.
std::optional<ServedAsset> serve(const AssetTable& table, std::string_view csp,
                                 std::string_view request_path);

// The policy with `digest` added to the sources of its script-src directive.
std::string policy_with_digest(std::string_view csp, std::string_view digest);

// The Content-Type of an entry, by its extension.
std::string mime_type_for(std::string_view key);

}  // namespace korvane::manifest
