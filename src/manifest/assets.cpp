/*
 * Answers requests to the application's own origin from the embedded table. serve turns the
 * request path into a short list of candidate keys. lookup finds the first entry whose key is
 * equal and brotli-decompresses it. mime_type_for sets the Content-Type, and for HTML documents
 * policy_with_digest builds the Content-Security-Policy. Nothing is cached, so each served request
 * decompresses its entry again.
 */
#include "manifest/assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>

namespace korvane::manifest {
namespace {

constexpr std::string_view kEntryDocument = "/index.html";

// Streams the whole input through one decoder in 64 KiB output chunks. The loop runs while the
// decoder reports a full buffer and appends what each pass produced, the buffer size minus the
// unused space. A truncated stream ends with NEEDS_MORE_INPUT and an invalid one with ERROR, and
// both leave complete false.
std::optional<std::string> decompress(std::span<const unsigned char> input) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 64 * 1024> buffer;
    const std::uint8_t* next_in = input.data();
    std::size_t available_in = input.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = buffer.data();
        std::size_t available_out = buffer.size();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    // Trailing bytes after the end of the stream make it corrupt too.
    const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    // The decoder is destroyed on both paths after it was created, before either result is
    // returned.
    BrotliDecoderDestroyInstance(state);
    if (!complete) return std::nullopt;
    return out;
}

// A tail longer than the text is never a match, so a long extension such as ".woff2" cannot reach
// before the start of a short key.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// Linear scan. The first entry with an equal key decides, and if it fails to decompress the result
// is none even when a later entry has the same key.
std::optional<std::string> lookup(const AssetTable& table, std::string_view key) {
    for (const auto& entry : table.entries) {
        if (entry.key == key) return decompress(entry.brotli);
    }
    return std::nullopt;
}

// Rebuilds the policy directive by directive, copying each one unchanged. The digest goes only
// after a directive whose first word is exactly script-src, so script-src-elem is left alone. For
// example "default-src 'self'; script-src 'self'" with digest D becomes "default-src 'self';
// script-src 'self' D". An empty digest returns the policy as it was.
std::string policy_with_digest(std::string_view csp, std::string_view digest) {
    std::string out;
    std::size_t start = 0;
    while (start <= csp.size()) {
        std::size_t end = csp.find(';', start);
        if (end == std::string_view::npos) end = csp.size();
        std::string_view directive = csp.substr(start, end - start);
        out += directive;
        std::size_t name_start = directive.find_first_not_of(' ');
        if (!digest.empty() && name_start != std::string_view::npos &&
            directive.substr(name_start).starts_with("script-src") &&
            (directive.size() == name_start + 10 || directive[name_start + 10] == ' ')) {
            out += ' ';
            out += digest;
        }
        // The last directive gets no ';' after it, so the separators stay as in the input; an
        // empty csp yields one empty directive and an empty result.
        if (end == csp.size()) break;
        out += ';';
        start = end + 1;
    }
    return out;
}

// The first suffix that matches, in table order, decides; any other extension falls back to
// application/octet-stream.
std::string mime_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},     {".svg", "image/svg+xml"},     {".png", "image/png"},
        {".ico", "image/x-icon"}, {".json", "application/json"}, {".woff2", "font/woff2"},
        {".woff", "font/woff"},   {".txt", "text/plain"},
    };
    for (const auto& [ext, type] : kTypes) {
        if (ends_with(key, ext)) return std::string(type);
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> serve(const AssetTable& table, std::string_view csp,
                                 std::string_view request_path) {
    // Cuts at the first '?' or '#': "/app?x=1#top" becomes "/app".
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    // Keys carry a leading "/"; requests are made to agree with them, so a
    // script is answered as itself and not as the entry document.
    std::string base = path.empty()          ? std::string(kEntryDocument)
                       : path.front() == '/' ? std::string(path)
                                             : "/" + std::string(path);
    // Tried in order. For "/settings" they are "/settings", "/settings.html",
    // "/settings/index.html", then "/index.html"; for "/" the third is "/index.html". The last
    // candidate makes any unknown path fall back to the entry document.
    const std::string candidates[] = {
        base,
        base + ".html",
        ends_with(base, "/") ? base + "index.html" : base + "/index.html",
        std::string(kEntryDocument),
    };
    for (const auto& key : candidates) {
        auto body = lookup(table, key);
        if (!body) continue;
        ServedAsset served{key, mime_type_for(key), std::move(*body), {}};
        // Only documents carry the policy header; scripts, styles and images get an empty header
        // list.
        if (ends_with(key, ".html")) {
            served.headers.emplace_back("Content-Security-Policy",
                                        policy_with_digest(csp, table.script_digest));
        }
        return served;
    }
    return std::nullopt;
}

}  // namespace korvane::manifest
