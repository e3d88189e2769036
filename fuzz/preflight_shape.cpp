// The preflight's judgement of Quarn's answer to a probe against the shape
// recorded for it (`preflight::classify`, `walk`, `first_element_collection`).
//
// Input: a first line "PROBE STATUS [PATH]": the index of a probe of the
// compiled-in fingerprint document (taken modulo their number), the answer's
// HTTP status, and optionally a slash path to look up in the answer; then
// the answer's body.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mcp/internal.h"
#include "mcp/manifest.h"
#include "mcp/preflight.h"
#include "support/fuzz.h"

namespace {

namespace preflight = korvane::mcp::preflight;
using korvane::mcp::Verdict;
using nlohmann::json;

std::size_t number(std::string_view& line) {
    while (line.starts_with(' '))
        line.remove_prefix(1);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    return error == std::errc() ? value : 0;
}

bool has_kind(const json& value, preflight::FieldKind kind) {
    using enum preflight::FieldKind;
    switch (kind) {
        case String:
            return value.is_string();
        case Number:
            return value.is_number();
        case Boolean:
            return value.is_boolean();
        case Array:
            return value.is_array();
        case Object:
            return value.is_object();
    }
    return false;
}

// A slash path whose segments a JSON pointer reads the same way: no "~", and
// no array index with a sign or a leading zero.
bool pointer_safe(std::string_view path) {
    if (path.find('~') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const auto end = path.find('/', start);
        const auto segment = path.substr(start, end - start);
        if (segment.starts_with('+') || (segment.size() > 1 && segment.starts_with('0'))) {
            return false;
        }
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The value at `path` as a JSON pointer finds it.
const json* pointed(const json& value, std::string_view path) {
    try {
        const json::json_pointer pointer("/" + std::string(path));
        if (!value.contains(pointer)) return nullptr;
        return &value.at(pointer);
    } catch (const json::exception&) {
        return nullptr;
    }
}

// The collection that the first element check looks into: the answer itself
// unless the check's path names one inside it.
const json* collection_of(const json& answer, const preflight::Probe& probe) {
    const auto& at = probe.element.front().at;
    const auto marker = at.find("/0/");
    return marker == std::string::npos ? &answer : pointed(answer, at.substr(0, marker));
}

bool meets(const json& answer, const preflight::FieldCheck& check) {
    const json* found = pointed(answer, check.at);
    return found != nullptr && has_kind(*found, check.kind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvane::fuzz::as_text(data, size);
    const auto line_end = text.find('\n');
    std::string_view line = text.substr(0, line_end);
    const std::string_view body =
        line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 1);

    const auto& probes = korvane::mcp::manifest::fingerprints();
    const preflight::Probe& probe = probes[number(line) % probes.size()];
    const auto status = static_cast<std::uint16_t>(number(line) % 1000);
    const std::string_view path = line.starts_with(' ') ? line.substr(1) : std::string_view{};

    // As a probe's request hands it over: an answer read from a 2xx body,
    // else null with the status (0 when a 2xx body could not be read).
    const auto read = korvane::mcp::internal::read_body(body);
    const bool success = status >= 200 && status <= 299;
    const json answer = success && read ? *read : json(nullptr);
    const std::uint16_t given = success && !read ? 0 : status;
    const Verdict verdict = preflight::classify(probe, given, answer);

    if (given == 401 || given == 403) {
        KORVANE_FUZZ_CHECK(verdict == Verdict::Forbidden, "a refusal is forbidden");
    } else if (given == 404 || given == 405) {
        KORVANE_FUZZ_CHECK(verdict == Verdict::Gone, "a missing route is gone");
    } else if (!success || !read) {
        KORVANE_FUZZ_CHECK(verdict == Verdict::Unreachable, "no answer is unreachable");
    } else if (verdict == Verdict::Ok) {
        for (const auto& check : probe.envelope)
            KORVANE_FUZZ_CHECK(meets(answer, check), "an ok answer meets its envelope");
        for (const auto& check : probe.element)
            KORVANE_FUZZ_CHECK(meets(answer, check), "an ok answer meets its element checks");
    } else if (verdict == Verdict::Skipped) {
        KORVANE_FUZZ_CHECK(!probe.element.empty(), "only element checks are skipped");
        const json* collection = collection_of(answer, probe);
        KORVANE_FUZZ_CHECK(collection && collection->is_array() && collection->empty(),
                           "skipped for an empty collection");
    } else {
        KORVANE_FUZZ_CHECK(verdict == Verdict::Changed, "a 2xx answer is judged on its shape");
        bool fails = false;
        for (const auto& check : probe.envelope)
            fails = fails || !meets(answer, check);
        for (const auto& check : probe.element)
            fails = fails || !meets(answer, check);
        using enum preflight::Shape;
        const bool shaped =
            probe.shape == Array ? answer.is_array()
            : probe.shape == Object
                ? answer.is_object()
                : answer.is_object() && answer.contains("items") && answer["items"].is_array();
        const bool no_collection = !probe.element.empty() && [](const json* c) {
            return c == nullptr || !c->is_array();
        }(collection_of(answer, probe));
        KORVANE_FUZZ_CHECK(fails || !shaped || no_collection, "a changed answer fails a check");
    }

    // The lookup under the checks, against a JSON pointer.
    if (read) {
        (void)preflight::first_element_collection(*read, path);
        if (pointer_safe(path)) {
            KORVANE_FUZZ_CHECK(preflight::walk(*read, path) == pointed(*read, path),
                               "a slash path finds what a JSON pointer finds");
        }
    }
    return 0;
}
