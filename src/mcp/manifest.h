// The documents compiled into the program for agent access. The fingerprint
// document (fingerprints.json beside this file) records the shape in which
// each internal-API route of the named tools is known to answer; the
// preflight judges Quarn's answers against it. It is written by hand and
// checked when the program is built, so a document that does not read never
// reaches a user.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/preflight.h"

namespace korvane::mcp::manifest {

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
