// Build-time check of the compiled-in fingerprint document: it must read, and
// hold exactly the probes the preflight relies on, in their order. Run by the
// build before the application is linked, so a document that does not read
// never reaches a user. Prints what is wrong and exits 1.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "mcp/manifest.h"

namespace {

using korvane::mcp::preflight::FieldCheck;
using korvane::mcp::preflight::FieldKind;
using korvane::mcp::preflight::Probe;
using korvane::mcp::preflight::Shape;

// Builds the reference probe list once, in a function-local static, and returns that same vector
// on every later call; the helper maps and field list below are read only by that first
// initialization.
const std::vector<Probe>& expected() {
    using K = FieldKind;
    const std::map<std::string, std::string> paged = {{"currentPage", "1"}, {"pageSize", "5"}};
    const std::map<std::string, std::string> paged_all = {
        {"currentPage", "1"}, {"pageSize", "5"}, {"view", "all"}};
    const std::vector<FieldCheck> total_items = {{"total", K::Number}, {"items", K::Array}};
    // Order matters here: main compares position by position, so swapping two entries fails the
    // check even if both are present.
    static const std::vector<Probe> probes = {
        {"orientation", "/users/current", Shape::Object, true, {{"email", K::String}}, {}, {}},
        {"orientation", "/laboratories", Shape::Array, false, {}, {}, {}},
        {"projects",
         "/my-experiments",
         Shape::Object,
         true,
         {{"experiments", K::Array}},
         {{"experiments/0/component", K::String}},
         {}},
        {"projects", "/projects", Shape::Array, false, {}, {}, {}},
        {"projects", "/data-sources", Shape::Array, true, {}, {}, {}},
        {"environments",
         "/analysis/environments",
         Shape::Envelope,
         true,
         total_items,
         {{"items/0/name", K::String}},
         paged_all},
        {"templates",
         "/analysis/job-templates",
         Shape::Envelope,
         true,
         total_items,
         {{"items/0/name", K::String}},
         paged_all},
        {"jobs",
         "/analysis/jobs",
         Shape::Envelope,
         true,
         total_items,
         {{"items/0/id", K::String}},
         paged},
        {"jobs", "/analysis/overview", Shape::Envelope, true, {{"total", K::Number}}, {}, paged},
        {"sessions",
         "/analysis/sessions",
         Shape::Envelope,
         true,
         {{"total", K::Number}},
         {},
         paged},
    };
    return probes;
}

}  // namespace

int main() {
    namespace manifest = korvane::mcp::manifest;
    // The parse result holds either the probes or an error message; when parsing fails, nothing
    // else is compared and the exit code is 1.
    auto parsed = manifest::parse_fingerprints(manifest::fingerprints_document());
    if (!parsed) {
        std::fprintf(stderr, "fingerprints.json is hand-authored and must parse: %s\n",
                     parsed.error().c_str());
        return 1;
    }
    const auto& want = expected();
    const auto& have = parsed->probes;
    // A count mismatch marks failure but does not stop the loop, so the shared prefix is still
    // compared; with 9 probes read against 10 expected, the count and any of the first 9 that
    // differ are all reported.
    bool good = have.size() == want.size();
    if (!good) {
        std::fprintf(stderr, "fingerprints.json holds %zu probes; the preflight relies on %zu\n",
                     have.size(), want.size());
    }
    // Bounded by both sizes so neither vector is indexed past its end.
    for (std::size_t i = 0; i < want.size() && i < have.size(); ++i) {
        if (have[i] != want[i]) {
            // The printed position is one-based; both paths are shown to identify the mismatch.
            std::fprintf(stderr, "fingerprints.json: probe %zu (%s) is not the one expected (%s)\n",
                         i + 1, have[i].path.c_str(), want[i].path.c_str());
            good = false;
        }
    }
    // Exits 0 only when the counts agree and every position compares equal.
    return good ? 0 : 1;
}
