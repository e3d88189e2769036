// The documents compiled into the program for agent access, each read once
// on first use and then shared read-only.
// - The route catalogue (routes.json beside this file): every route of the
//   web app's internal API that agents may look up, with its methods, its
//   capability word and the effect of each method.
// - The fingerprint document (fingerprints.json): the shape in which each
//   internal-API route of the named tools is known to answer; the preflight
//   judges Quarn's answers against it. It is written by hand.
// Both are checked when the program is built, so a document that does not
// read never reaches a user.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/preflight.h"

namespace korvane::mcp::manifest {

struct Route {
    // Literal segments, "{name}" for one segment, "{name...}" for the rest.
    std::string path;
    // Upper case, sorted.
    std::vector<std::string> methods;
    std::string capability;
    // Method to effect word ("read", "write" or "read_but_grants").
    std::map<std::string, std::string, std::less<>> effects;

    bool operator==(const Route&) const = default;
};

struct Catalogue {
    // The web-app build the catalogue was generated from.
    std::string webapp_sha;
    // In catalogue order: the first route that matches a path decides.
    std::vector<Route> routes;
};

// The text of the compiled-in routes.json.
std::string_view catalogue_text();

// Reads a catalogue document: an object with "webapp_sha" and "routes", each
// route with "path", "methods", "capability" and "effects". Other members are
// ignored. The error says what was wrong.
std::expected<Catalogue, std::string> read_catalogue(std::string_view text);

// Reads `text`, or stops the process: the compiled-in document is generated,
// and one that does not read is a fault of the build.
Catalogue catalogue_or_stop(std::string_view text);

// The compiled-in catalogue, read on the first call; concurrent first callers
// wait for that one reading.
const Catalogue& catalogue();

// A path that names exactly the resource it spells out: it begins with "/",
// holds no control character, white space, "#", "?" or "\", and each of its
// segments is plain (below).
bool is_plain_path(std::string_view path);

// A path segment that names itself however loosely a server reads it before
// routing. Servers decode escapes more than once, drop a segment's ";"
// parameters, and fold look-alike characters to their compatibility form
// (NFKC), in any order; so every reading that these steps reach from the
// segment, in any order and any number of times, must be valid UTF-8, must
// not be "." or "..", and must hold no "/" or "\". A segment with more
// readings than a real name ever has is not plain either.
bool is_plain_segment(std::string_view segment);

// ---- Probe fingerprints

struct Fingerprints {
    std::vector<preflight::Probe> probes;
};

// The compiled-in text of fingerprints.json.
std::string_view fingerprints_document();

// Reads a fingerprint document strictly: a missing required member, a member
// given twice, a wrong JSON type, an unknown shape or kind, or anything but
// white space after the document makes it unreadable; the error says what
// and where.
std::expected<Fingerprints, std::string> parse_fingerprints(std::string_view text);

// The compiled-in probes in document order, read once on first use and then
// shared read-only for the rest of the process. A document that does not read
// throws std::logic_error("fingerprints.json is hand-authored and must parse:
// ...") and leaves nothing behind, so the next call reads it again.
const std::vector<preflight::Probe>& fingerprints();

}  // namespace korvane::mcp::manifest
