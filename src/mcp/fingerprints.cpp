/*
 * Parses the fingerprints JSON document into a list of preflight probes, and serves the probes of
 * the built-in document once parsed. `parse_fingerprints` reads the text with a callback that
 * notes any key given twice in one object, then requires a top-level object whose `probes` member
 * is an array, and hands each entry to `read_probe`. `read_probe` reads the required strings, then
 * the optional `confirmed`, `envelope`, `element` and `params`, through the `Member` helper.
 * Reading stops at the first problem, and the error names where it is, such as
 * "probes[2].envelope[0]". `fingerprints()` keeps the parsed probes in a function-local static and
 * throws `std::logic_error` when the built-in document does not parse.
 */
#include "mcp/manifest.h"

#include <set>
#include <stdexcept>

#include "json_fields.h"

namespace korvane::mcp::manifest {
namespace {

using json = nlohmann::json;
using preflight::FieldCheck;
using preflight::FieldKind;
using preflight::Probe;
using preflight::Shape;

using Failed = std::unexpected<std::string>;

// A member of an object: required ones must be there, and none may be null
// or of another JSON type.
struct Member {
    // A reference to the entry being read, so that entry must outlive the Member; each Member here
    // lives only within the scope that builds it.
    const json& object;
    std::string where;

    // Returns a pointer into `object`, or null when the name is absent; a JSON null counts as
    // present here, so `text` reports it as "must be a string", not as missing.
    const json* find(const char* name) const {
        const auto it = object.find(name);
        return it == object.end() ? nullptr : &*it;
    }
    std::string missing(const char* name) const {
        return where + ": missing member `" + name + "`";
    }
    std::string wrong(const char* name, const char* expected) const {
        return where + ": member `" + name + "` must be " + expected;
    }
    // Absent gives the missing-member error; present but a null, number, boolean, array or object
    // gives the wrong-type error.
    std::expected<std::string, std::string> text(const char* name) const {
        const json* value = find(name);
        if (value == nullptr) return Failed(missing(name));
        if (!value->is_string()) return Failed(wrong(name, "a string"));
        return value->get<std::string>();
    }
};

// Exact, case-sensitive match: "Object" fails with `unknown shape "Object"`, and the caller puts
// the probe's location in front.
std::expected<Shape, std::string> read_shape(const std::string& text) {
    if (text == "object") return Shape::Object;
    if (text == "envelope") return Shape::Envelope;
    if (text == "array") return Shape::Array;
    return Failed("unknown shape \"" + text + "\"");
}

std::expected<FieldKind, std::string> read_kind(const std::string& text) {
    if (text == "string") return FieldKind::String;
    if (text == "number") return FieldKind::Number;
    if (text == "boolean") return FieldKind::Boolean;
    if (text == "array") return FieldKind::Array;
    if (text == "object") return FieldKind::Object;
    return Failed("unknown kind \"" + text + "\"");
}

// An absent list is an empty vector rather than an error, so `envelope` and `element` are
// optional; a present one must be an array of objects, each with string `at` and `kind`, and any
// other members of a check are ignored.
std::expected<std::vector<FieldCheck>, std::string> read_checks(const Member& probe,
                                                                const char* name) {
    std::vector<FieldCheck> checks;
    const json* list = probe.find(name);
    if (list == nullptr) return checks;
    if (!list->is_array()) return Failed(probe.wrong(name, "an array"));
    for (std::size_t i = 0; i < list->size(); ++i) {
        // For example, "probes[1].element[3]"; every error about this check starts with it.
        const std::string where = probe.where + "." + name + "[" + std::to_string(i) + "]";
        const json& entry = (*list)[i];
        if (!entry.is_object()) return Failed(where + ": must be an object");
        const Member check{entry, where};
        auto at = check.text("at");
        if (!at) return Failed(at.error());
        auto kind_text = check.text("kind");
        if (!kind_text) return Failed(kind_text.error());
        auto kind = read_kind(*kind_text);
        if (!kind) return Failed(where + ": " + kind.error());
        checks.push_back({std::move(*at), *kind});
    }
    return checks;
}

// `capability`, `path` and `shape` are checked in that order, so the error names the first of them
// that is missing or wrong.
std::expected<Probe, std::string> read_probe(const json& entry, const std::string& where) {
    if (!entry.is_object()) return Failed(where + ": must be an object");
    const Member member{entry, where};
    Probe probe;
    auto capability = member.text("capability");
    if (!capability) return Failed(capability.error());
    probe.capability = std::move(*capability);
    auto path = member.text("path");
    if (!path) return Failed(path.error());
    probe.path = std::move(*path);
    auto shape_text = member.text("shape");
    if (!shape_text) return Failed(shape_text.error());
    auto shape = read_shape(*shape_text);
    if (!shape) return Failed(where + ": " + shape.error());
    probe.shape = *shape;
    // Optional: when absent, `confirmed` keeps the value a default-built Probe gives it.
    if (const json* confirmed = member.find("confirmed")) {
        if (!confirmed->is_boolean()) return Failed(member.wrong("confirmed", "a boolean"));
        probe.confirmed = confirmed->get<bool>();
    }
    auto envelope = read_checks(member, "envelope");
    if (!envelope) return Failed(envelope.error());
    probe.envelope = std::move(*envelope);
    auto element = read_checks(member, "element");
    if (!element) return Failed(element.error());
    probe.element = std::move(*element);
    if (const json* params = member.find("params")) {
        if (!params->is_object()) return Failed(member.wrong("params", "an object"));
        // Every value must be a string; the first value that is not ends the read with its name in
        // the error.
        for (const auto& [name, value] : params->items()) {
            if (!value.is_string()) {
                return Failed(where + ": params value `" + name + "` must be a string");
            }
            probe.params.emplace(name, value.get<std::string>());
        }
    }
    return probe;
}

}  // namespace

std::expected<Fingerprints, std::string> parse_fingerprints(std::string_view text) {
    // nlohmann keeps the last of two equal keys without a word, so the keys
    // of every object are watched while parsing.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    // One set of keys per object still open, innermost last: `object_start` pushes, `object_end`
    // pops, and each key goes into the innermost set. Thus {"a":1,"b":{"a":2}} passes, while
    // {"a":1,"a":2} records "a". Only the first duplicate is kept, and returning true keeps every
    // parsed value.
    const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !duplicate) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!open_objects.back().insert(key).second) duplicate = key;
        }
        return true;
    };
    json document;
    try {
        // A syntax error throws, and its text is turned into the error message; only after a full
        // parse is the duplicate reported.
        document = json::parse(text.begin(), text.end(), watch);
    } catch (const json::exception& error) {
        return Failed(json_fields::error_text(error));
    }
    if (duplicate) return Failed("member `" + *duplicate + "` is given twice");
    // A top-level array or scalar is refused even when it holds a valid list of probes.
    if (!document.is_object()) return Failed("the document must be an object");

    const auto probes = document.find("probes");
    if (probes == document.end()) return Failed("missing member `probes`");
    if (!probes->is_array()) return Failed("member `probes` must be an array");
    Fingerprints out;
    // Entries are read in order; the first bad one fails the whole document and discards the
    // probes already read.
    for (std::size_t i = 0; i < probes->size(); ++i) {
        auto probe = read_probe((*probes)[i], "probes[" + std::to_string(i) + "]");
        if (!probe) return Failed(probe.error());
        out.probes.push_back(std::move(*probe));
    }
    return out;
}

const std::vector<preflight::Probe>& fingerprints() {
    // Initialised once; a throwing first read leaves it uninitialised, so a
    // later call reads again.
    static const std::vector<preflight::Probe> FINGERPRINTS = [] {
        auto parsed = parse_fingerprints(fingerprints_document());
        if (!parsed) {
            throw std::logic_error("fingerprints.json is hand-authored and must parse: " +
                                   parsed.error());
        }
        return std::move(parsed->probes);
    }();
    return FINGERPRINTS;
}

}  // namespace korvane::mcp::manifest
