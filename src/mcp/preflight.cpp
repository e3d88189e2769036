/*
 * Runs the preflight and condenses its answers into a report. `run` first checks the identity,
 * then starts up to kMaxInFlight workers. They share one mutex and a next-probe index, take probes
 * from `manifest::fingerprints()` in document order, request each one, and `classify` the status
 * and answer. `classify` tests the top-level shape, then the envelope and element checks, each
 * through `walk`. `summarise` turns the verdicts into the degraded capabilities and the
 * core-failed flag, and `summary_line` formats a finished report.
 */
#include "mcp/preflight.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>

#include "mcp/internal.h"
#include "mcp/manifest.h"

namespace korvane::mcp::preflight {
namespace {

using json = nlohmann::json;

bool has_kind(const json& value, FieldKind kind) {
    switch (kind) {
        case FieldKind::String:
            return value.is_string();
        case FieldKind::Number:
            return value.is_number();
        case FieldKind::Boolean:
            return value.is_boolean();
        case FieldKind::Array:
            return value.is_array();
        case FieldKind::Object:
            return value.is_object();
    }
    // Reached only for a value outside the named enumerators; such a check then fails.
    return false;
}

bool has_shape(const json& answer, Shape shape) {
    switch (shape) {
        case Shape::Object:
            return answer.is_object();
        case Shape::Envelope: {
            if (!answer.is_object()) return false;
            const auto items = answer.find("items");
            // An object whose `items` is missing or null is not an envelope.
            return items != answer.end() && items->is_array();
        }
        case Shape::Array:
            return answer.is_array();
    }
    return false;
}

bool meets(const json& answer, const FieldCheck& check) {
    // A path that leads nowhere fails like a wrong kind, and a null value fails every kind.
    const json* found = walk(answer, check.at);
    return found != nullptr && has_kind(*found, check.kind);
}

// An array index: ASCII digits after at most one "+", within 64 bits.
std::optional<std::uint64_t> read_index(std::string_view segment) {
    // One leading "+" is allowed because from_chars rejects it; "++3", "-1", "3a" and values
    // beyond 64 bits give none, while "007" reads as 7.
    if (segment.starts_with('+')) segment.remove_prefix(1);
    if (segment.empty()) return std::nullopt;
    std::uint64_t index = 0;
    const auto [end, error] =
        std::from_chars(segment.data(), segment.data() + segment.size(), index);
    if (error != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
    return index;
}

// The request of one probe, as a status and an answer.
std::pair<std::uint16_t, json> request(const AppConfig& config, const SessionToken& token,
                                       const Probe& probe, std::stop_token stop) {
    internal::QueryPairs query(probe.params.begin(), probe.params.end());
    auto answer = internal::get(config, token, probe.path, query, std::move(stop));
    // Status 0 stands for a failure with no HTTP status, which `classify` judges Unreachable; the
    // answer is then null.
    if (answer) return {200, std::move(*answer)};
    return {answer.error().http_status.value_or(0), json(nullptr)};
}

std::string quote_name(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

Report inconclusive() {
    return Report{{}, {}, false, true};
}

const json* walk(const json& value, std::string_view path) {
    const json* current = &value;
    while (true) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (current->is_object()) {
            // An empty segment, as in "a//b" or a trailing "/", looks up a member named "".
            const auto it = current->find(std::string(segment));
            if (it == current->end()) return nullptr;
            current = &*it;
        } else if (current->is_array()) {
            const auto index = read_index(segment);
            // The bound is checked on the 64-bit value before narrowing, so a huge index cannot
            // wrap to a valid one.
            if (!index || *index >= current->size()) return nullptr;
            current = &(*current)[static_cast<std::size_t>(*index)];
        } else {
            return nullptr;
        }
        if (slash == std::string_view::npos) return current;
        path.remove_prefix(slash + 1);
    }
}

Collection first_element_collection(const json& answer, std::string_view at) {
    const json* collection = &answer;
    // Only the part before the first "/0/" names the collection: for "items/0/name" that is
    // `items`; with no "/0/" the answer itself must be the array.
    if (const auto marker = at.find("/0/"); marker != std::string_view::npos) {
        collection = walk(answer, at.substr(0, marker));
        if (collection == nullptr) return Collection::NoArray;
    }
    if (!collection->is_array()) return Collection::NoArray;
    return collection->empty() ? Collection::Empty : Collection::WithElements;
}

Verdict classify(const Probe& probe, std::uint16_t status, const json& answer) {
    // Status order matters: 401/403 and 404/405 are sorted out first, and every other status
    // outside 200–299, 0 included, is Unreachable.
    if (status == 401 || status == 403) return Verdict::Forbidden;
    if (status == 404 || status == 405) return Verdict::Gone;
    if (status < 200 || status > 299) return Verdict::Unreachable;
    if (!has_shape(answer, probe.shape)) return Verdict::Changed;
    for (const auto& check : probe.envelope) {
        if (!meets(answer, check)) return Verdict::Changed;
    }
    if (probe.element.empty()) return Verdict::Ok;
    switch (first_element_collection(answer, probe.element.front().at)) {
        case Collection::NoArray:
            return Verdict::Changed;
        // An empty collection leaves the element checks nothing to judge, so the probe is Skipped
        // rather than Changed.
        case Collection::Empty:
            return Verdict::Skipped;
        case Collection::WithElements:
            break;
    }
    for (const auto& check : probe.element) {
        if (!meets(answer, check)) return Verdict::Changed;
    }
    return Verdict::Ok;
}

Report summarise(std::vector<ProbeResult> results) {
    Report report;
    std::size_t gone = 0;
    bool orientation = false;
    for (const auto& result : results) {
        if (result.verdict == Verdict::Gone) ++gone;
        // Only Gone, or Changed on a confirmed probe, degrades a capability; Forbidden,
        // Unreachable, Skipped and unconfirmed changes do not.
        const bool qualifies = result.verdict == Verdict::Gone ||
                               (result.verdict == Verdict::Changed && result.confirmed);
        if (!qualifies) continue;
        if (result.capability == "orientation") orientation = true;
        // Each capability is listed once, in the order its first qualifying result appears.
        if (std::find(report.degraded.begin(), report.degraded.end(), result.capability) ==
            report.degraded.end()) {
            report.degraded.push_back(result.capability);
        }
    }
    const std::size_t n = results.size();
    // Integer percentages avoid rounding: with 5 results, 4 gone gives 400 >= 400 and fails the
    // core, while 3 gone gives 300 and does not. No results never fails it.
    report.core_failed = n > 0 && (orientation || 100 * gone >= 80 * n);
    report.inconclusive = false;
    report.results = std::move(results);
    return report;
}

Report run(const AppConfig& config, const SessionToken& token, std::stop_token stop) {
    // The identity only decides whether the probes run; it is not kept.
    if (!internal::whoami(config, token, stop)) return inconclusive();
    const std::vector<Probe>& probes = manifest::fingerprints();

    std::mutex mutex;
    std::size_t next = 0;
    std::vector<ProbeResult> results;
    auto worker = [&] {
        while (true) {
            const Probe* probe = nullptr;
            {
                std::lock_guard lock(mutex);
                // Stop is checked only before a probe is taken; a request already out gets the
                // stop token itself.
                if (next == probes.size() || stop.stop_requested()) return;
                // The pointer stays valid because the probe list is shared read-only for the whole
                // process.
                probe = &probes[next++];
            }
            // The request and the classification run outside the lock, so workers overlap; only
            // taking an index and appending a result are serialised.
            auto [status, answer] = request(config, token, *probe, stop);
            ProbeResult result{probe->path, probe->capability, classify(*probe, status, answer),
                               probe->confirmed};
            std::lock_guard lock(mutex);
            results.push_back(std::move(result));
        }
    };
    // Each worker takes the next probe in document order as soon as its
    // request has finished, so at most kMaxInFlight are outstanding. The
    // workers are joined before the results are read.
    std::vector<std::jthread> workers;
    // With no probes, no worker starts and the report summarises an empty result list.
    const std::size_t count = std::min(kMaxInFlight, probes.size());
    for (std::size_t i = 0; i < count; ++i)
        workers.emplace_back(worker);
    for (auto& thread : workers)
        thread.join();
    return summarise(std::move(results));
}

std::string summary_line(const Report& report, std::string_view webapp_sha) {
    std::string degraded = "[";
    for (std::size_t i = 0; i < report.degraded.size(); ++i) {
        if (i > 0) degraded += ", ";
        degraded += quote_name(report.degraded[i]);
    }
    degraded += "]";
    // The count is of finished probes, which is fewer than the document holds when a stop ended
    // the run early.
    return "agent preflight: " + std::to_string(report.results.size()) +
           " probed, degraded=" + degraded +
           ", core_failed=" + (report.core_failed ? "true" : "false") +
           ", webapp=" + std::string(webapp_sha) + ", uploader=0.4.0";
}

}  // namespace korvane::mcp::preflight
