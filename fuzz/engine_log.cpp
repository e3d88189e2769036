// The scan of the engine's logs (`read_log_since` on a real file, then
// `engine_error_in` and `current_file_in` on what it read).
//
// Input: a first line "OFFSET PADDING" (decimal; either may be left out) and
// the log's text. PADDING filler bytes are written before the text, so the
// 64 KiB window that one scan reads can be reached with a short input.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "commands/sync/progress.h"
#include "support/fuzz.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
namespace sync = korvane::commands::sync;

std::uint64_t number(std::string_view& line) {
    while (line.starts_with(' '))
        line.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc()) return 0;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    return value;
}

void check_scans(std::string_view text) {
    if (const auto message = sync::engine_error_in(text)) {
        // The message of the first marker of the table that the text holds.
        const auto* entry =
            std::find_if(std::begin(sync::kEngineErrors), std::end(sync::kEngineErrors),
                         [&](const auto& e) { return text.find(e.marker) != text.npos; });
        KORVANE_FUZZ_CHECK(entry != std::end(sync::kEngineErrors), "a marker is there");
        KORVANE_FUZZ_CHECK(*message == entry->message, "the first marker's message");
    }
    if (const auto file = sync::current_file_in(text)) {
        KORVANE_FUZZ_CHECK(!file->empty(), "a current file has a name");
        KORVANE_FUZZ_CHECK(file->find_first_of("\r\n") == std::string::npos, "one line");
        KORVANE_FUZZ_CHECK(korvane::text::trim(*file) == *file, "trimmed");
        KORVANE_FUZZ_CHECK(text.find(*file, text.rfind(sync::kCurrentFileMarker)) != text.npos,
                           "the name follows the last marker");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = korvane::fuzz::as_text(data, size);
    std::string_view head = input.substr(0, input.find('\n'));
    const std::uint64_t offset = number(head);
    const std::uint64_t padding = std::min<std::uint64_t>(number(head), 2 * sync::kLogWindow);
    const std::string_view text = input.find('\n') == std::string_view::npos
                                      ? std::string_view()
                                      : input.substr(input.find('\n') + 1);

    std::string content;
    content.reserve(padding + text.size());
    for (std::uint64_t i = 0; i < padding; ++i)
        content += i % 64 == 63 ? '\n' : 'x';
    content += text;
    const fs::path log = korvane::fuzz::scratch_dir() / "engine.stdout.log";
    {
        std::ofstream out(log, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    const auto read = sync::read_log_since(log, offset);
    KORVANE_FUZZ_CHECK(read.has_value(), "a readable log reads");
    if (offset > content.size()) {
        KORVANE_FUZZ_CHECK(read->empty(), "nothing from a log that shrank below the offset");
    } else {
        const std::size_t start = static_cast<std::size_t>(std::max<std::uint64_t>(
            offset, content.size() > sync::kLogWindow ? content.size() - sync::kLogWindow : 0));
        const std::string_view tail = std::string_view(content).substr(start);
        KORVANE_FUZZ_CHECK(korvane::text::is_valid_utf8(*read), "what is read is UTF-8");
        if (korvane::text::is_valid_utf8(tail)) {
            KORVANE_FUZZ_CHECK(*read == tail, "the text since the offset, within the window");
        }
    }
    check_scans(*read);
    // The scans never depend on the text being UTF-8.
    check_scans(text);
    return 0;
}
