// What the fuzz targets share: a check that ends the process (so the fuzzer
// records the input), the input as text and in parts, and a private
// directory for readers that take a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::fuzz {

// A property of the reader that must hold for every input. Unlike assert, it
// is never compiled out.
#define KORVANE_FUZZ_CHECK(condition, what)                                              \
    do {                                                                                 \
        if (!(condition)) ::korvane::fuzz::fail(__FILE__, __LINE__, #condition, (what)); \
    } while (false)

[[noreturn]] inline void fail(const char* file, int line, const char* condition,
                              std::string_view what) {
    std::fprintf(stderr, "%s:%d: property broken: %s (%.*s)\n", file, line, condition,
                 static_cast<int>(what.size()), what.data());
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// True when no byte of `text` is a control character other than the white
// space JSON allows between tokens: a JSON text holds no other, not even
// inside a string, where they must be escaped.
inline bool json_text_bytes(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

// A reader of JSON text whose writer writes back what it accepts: a refusal
// says what is wrong; an accepted text was JSON text, and what is written
// from the value reads back to the same value. True when `text` was accepted.
template <typename Read, typename Write>
bool check_reads_back(std::string_view text, const Read& read, const Write& write) {
    const auto value = read(text);
    if (!value) {
        KORVANE_FUZZ_CHECK(!value.error().empty(), "a refusal says what is wrong");
        return false;
    }
    KORVANE_FUZZ_CHECK(json_text_bytes(text), "an accepted text is JSON text");
    const auto again = read(write(*value));
    KORVANE_FUZZ_CHECK(again.has_value(), "what is written reads");
    KORVANE_FUZZ_CHECK(*again == *value, "what is written reads back unchanged");
    return true;
}

// The text cut at every line that is exactly `separator` (the lines
// themselves dropped): a way to give one reader several inputs at once that
// stays readable in a corpus file.
inline std::vector<std::string_view> parts(std::string_view text, std::string_view separator) {
    const std::string line = "\n" + std::string(separator) + "\n";
    std::vector<std::string_view> out;
    while (true) {
        const auto at = text.find(line);
        if (at == std::string_view::npos) {
            out.push_back(text);
            return out;
        }
        out.push_back(text.substr(0, at));
        text.remove_prefix(at + line.size());
    }
}

// A directory of this process, made on first use on a memory file system
// where there is one (file writes that flush to disk would slow every run),
// and removed at exit.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path DIR = [] {
        std::string base = "/tmp";
        if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
            base = tmp;
        } else if (std::filesystem::is_directory("/dev/shm")) {
            base = "/dev/shm";
        }
        std::string pattern = base + "/korvane-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return std::filesystem::path(pattern);
    }();
    // Registered once the path exists, so it runs before the path is destroyed.
    static const bool REMOVED_AT_EXIT = [] {
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(DIR, ignored);
        });
        return true;
    }();
    (void)REMOVED_AT_EXIT;
    return DIR;
}

}  // namespace korvane::fuzz
