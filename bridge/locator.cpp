/*
 * Reads the record that the application leaves under its local data directory and turns it into an
 * Endpoint, or into an error that can be shown to the user. read_endpoint finds the path through
 * endpoint_path, and read_endpoint_file reads every byte, checks that they are UTF-8 and hands the
 * text to decode_endpoint. decode_endpoint parses JSON by hand with a Reader that counts lines and
 * columns, so each error text carries a position. A record is accepted either as an object with
 * the six named fields, each exactly once and with unknown keys skipped, or as an array of six
 * values in field order. message words any failure for the user, and display uses utf8_lossy so
 * that paths can always be printed.
 */
#include "locator.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "../src/platform/data_dir_rule.h"

namespace korvane::bridge {

namespace fs = std::filesystem;

namespace {

// Field names in record order. The position in this array is the index that field_value switches
// on, and the array form reads its values in this order, so reordering the array changes both.
constexpr std::array<std::string_view, 6> kFields = {"schema", "enabled", "url",
                                                     "token",  "pid",     "app_version"};
// skip_members fails once depth passes this value. object_record skips unknown values starting at
// depth 1, so a skipped value with 127 nested containers is accepted and one with 128 fails.
constexpr int kDepthLimit = 128;

// Position in the text as line (from 1) and column (bytes consumed on that
// line), the way the error texts count.
struct Reader {
    std::string_view text;
    // Index of the next unread byte. peek and take do no bounds check, so every caller tests
    // done() first.
    std::size_t at = 0;
    std::size_t line = 1;
    std::size_t column = 0;

    bool done() const { return at >= text.size(); }
    char peek() const { return text[at]; }
    char take() {
        const char c = text[at++];
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
        return c;
    }
    // Only the four JSON whitespace bytes are skipped. Any other byte stops the loop and is left
    // for the caller to judge.
    void skip_space() {
        while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            take();
        }
    }

    // An error at the place reached so far.
    std::string here(std::string_view what) const {
        // Reports the counted position, which is the column of the last byte consumed. Errors that
        // come after a whole token has been read use this one.
        return std::string(what) + " at line " + std::to_string(line) + " column " +
               std::to_string(column);
    }
    // An error at the next character, which is not consumed.
    std::string ahead(std::string_view what) const {
        // A pending newline is reported as column 0 of the next line, as if it had been taken.
        // Otherwise column + 1 names the unread byte, so after "ab" an error here reads column 3.
        if (!done() && peek() == '\n') {
            return std::string(what) + " at line " + std::to_string(line + 1) + " column 0";
        }
        return std::string(what) + " at line " + std::to_string(line) + " column " +
               std::to_string(column + 1);
    }
};

using Fail = std::unexpected<std::string>;

// Exactly four hex digits of either case, read most significant first. For example "00e9" gives
// 0xe9. Running short of input or meeting a non-hex byte fails after that byte has been consumed.
std::expected<std::uint32_t, std::string> hex4(Reader& r) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (r.done()) return Fail(r.here("EOF while parsing a string"));
        const char c = r.take();
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return Fail(r.here("invalid escape"));
        }
    }
    return value;
}

// Encodes one code point as 1 to 4 bytes. For example, 0xe9 becomes 0xc3 0xa9. The largest value
// that string_value can pass here is 0x10ffff, from the highest surrogate pair.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// A string whose opening quote is next; its escapes decoded.
std::expected<std::string, std::string> string_value(Reader& r) {
    // Drops the opening quote, which the caller has already peeked.
    r.take();
    std::string out;
    while (true) {
        if (r.done()) return Fail(r.here("EOF while parsing a string"));
        const char c = r.take();
        if (c == '"') return out;
        // The cast keeps bytes of 0x80 and above from reading as negative. Those bytes are copied
        // unchanged, and only raw bytes below 0x20 are refused.
        if (static_cast<unsigned char>(c) < 0x20) {
            return Fail(r.here("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (r.done()) return Fail(r.here("EOF while parsing a string"));
        switch (r.take()) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto unit = hex4(r);
                if (!unit) return Fail(unit.error());
                std::uint32_t cp = *unit;
                // A low surrogate with no high surrogate before it is refused.
                if (cp >= 0xdc00 && cp <= 0xdfff) {
                    return Fail(r.here("lone leading surrogate in hex escape"));
                }
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    if (r.done() || r.take() != '\\' || r.done() || r.take() != 'u') {
                        return Fail(r.here("unexpected end of hex escape"));
                    }
                    auto low = hex4(r);
                    if (!low) return Fail(low.error());
                    if (*low < 0xdc00 || *low > 0xdfff) {
                        return Fail(r.here("lone leading surrogate in hex escape"));
                    }
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return Fail(r.here("invalid escape"));
        }
    }
}

// The number exactly as spelled, for use in error texts and stoull. integer is cleared by a
// fraction or an exponent, and negative records a leading minus.
struct Number {
    std::string text;
    bool integer = true;
    bool negative = false;
};

// Checks the JSON number grammar without converting anything. The caller has already seen a '-' or
// a digit, because the peek below is unguarded.
std::expected<Number, std::string> number_value(Reader& r) {
    Number n;
    const auto digit = [&r] { return !r.done() && r.peek() >= '0' && r.peek() <= '9'; };
    if (r.peek() == '-') {
        n.negative = true;
        n.text += r.take();
    }
    if (!digit())
        return Fail(r.done() ? r.here("EOF while parsing a value") : r.ahead("invalid number"));
    if (r.peek() == '0') {
        n.text += r.take();
        // A leading zero may not be followed by another digit, so "012" fails while "0" and "0.5"
        // pass.
        if (digit()) return Fail(r.ahead("invalid number"));
    } else {
        while (digit())
            n.text += r.take();
    }
    if (!r.done() && r.peek() == '.') {
        n.integer = false;
        n.text += r.take();
        if (!digit())
            return Fail(r.done() ? r.here("EOF while parsing a value") : r.ahead("invalid number"));
        while (digit())
            n.text += r.take();
    }
    if (!r.done() && (r.peek() == 'e' || r.peek() == 'E')) {
        n.integer = false;
        n.text += r.take();
        // The exponent sign is optional, but at least one digit must follow. So "1e" and "1e+"
        // fail, and "1e+5" passes.
        if (!r.done() && (r.peek() == '+' || r.peek() == '-')) n.text += r.take();
        if (!digit())
            return Fail(r.done() ? r.here("EOF while parsing a value") : r.ahead("invalid number"));
        while (digit())
            n.text += r.take();
    }
    return n;
}

// Only the first letter was used to choose this word, so "tru" or "trux" fails here. "truex"
// matches "true" and leaves the 'x' for the caller to reject.
std::expected<void, std::string> literal(Reader& r, std::string_view word) {
    for (const char expected : word) {
        if (r.done()) return Fail(r.here("EOF while parsing a value"));
        if (r.peek() != expected) return Fail(r.ahead("expected ident"));
        r.take();
    }
    return {};
}

// Any well-formed value, consumed and dropped.
std::expected<void, std::string> skip_value(Reader& r, int depth);

// Called with the opening bracket already taken. Keys inside skipped objects are decoded only so
// that they can be checked, and then dropped, so duplicate keys are not noticed here.
std::expected<void, std::string> skip_members(Reader& r, int depth, char close) {
    if (depth > kDepthLimit) return Fail(r.here("recursion limit exceeded"));
    const bool object = close == '}';
    const char* eof = object ? "EOF while parsing an object" : "EOF while parsing a list";
    r.skip_space();
    if (r.done()) return Fail(r.here(eof));
    if (r.peek() == close) {
        r.take();
        return {};
    }
    while (true) {
        if (object) {
            if (r.done()) return Fail(r.here(eof));
            if (r.peek() != '"') return Fail(r.ahead("key must be a string"));
            if (auto key = string_value(r); !key) return Fail(key.error());
            r.skip_space();
            if (r.done()) return Fail(r.here(eof));
            if (r.peek() != ':') return Fail(r.ahead("expected `:`"));
            r.take();
        }
        // Recursion goes through skip_value, which adds one to depth for each container it opens.
        if (auto skipped = skip_value(r, depth); !skipped) return skipped;
        r.skip_space();
        if (r.done()) return Fail(r.here(eof));
        const char next = r.peek();
        if (next == close) {
            r.take();
            return {};
        }
        if (next != ',') {
            return Fail(r.ahead(object ? "expected `,` or `}`" : "expected `,` or `]`"));
        }
        r.take();
        r.skip_space();
        // A comma directly before the closing bracket is refused, so "[1,]" fails.
        if (!r.done() && r.peek() == close) return Fail(r.ahead("trailing comma"));
    }
}

// Dispatches on the first byte. Containers open one level deeper, and scalars are checked by the
// same readers used for real fields.
std::expected<void, std::string> skip_value(Reader& r, int depth) {
    r.skip_space();
    if (r.done()) return Fail(r.here("EOF while parsing a value"));
    switch (r.peek()) {
        case '"':
            if (auto s = string_value(r); !s) return Fail(s.error());
            return {};
        case '{':
            r.take();
            return skip_members(r, depth + 1, '}');
        case '[':
            r.take();
            return skip_members(r, depth + 1, ']');
        case 't':
            return literal(r, "true");
        case 'f':
            return literal(r, "false");
        case 'n':
            return literal(r, "null");
        default:
            if (r.peek() == '-' || (r.peek() >= '0' && r.peek() <= '9')) {
                if (auto n = number_value(r); !n) return Fail(n.error());
                return {};
            }
            return Fail(r.ahead("expected value"));
    }
}

// How a string is shown in an error: quoted, with the usual escapes.
std::string shown_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[12];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// A value of an unwanted kind: consumed as far as needed to describe it,
// and the invalid-type error for it.
std::string wrong_type(Reader& r, std::string_view wanted) {
    const auto invalid = [&r, wanted](const std::string& found) {
        return r.here("invalid type: " + found + ", expected " + std::string(wanted));
    };
    // Unguarded peek, because every caller has checked done(). A value that is itself malformed
    // reports its own error in place of the type error.
    switch (r.peek()) {
        case '"': {
            auto s = string_value(r);
            if (!s) return s.error();
            return invalid("string " + shown_string(*s));
        }
        case '{':
            r.take();
            // Only the opening bracket is consumed, so the position given is just past it.
            return invalid("map");
        case '[':
            r.take();
            return invalid("sequence");
        case 't':
            if (auto l = literal(r, "true"); !l) return l.error();
            return invalid("boolean `true`");
        case 'f':
            if (auto l = literal(r, "false"); !l) return l.error();
            return invalid("boolean `false`");
        case 'n':
            if (auto l = literal(r, "null"); !l) return l.error();
            return invalid("null");
        default:
            if (r.peek() == '-' || (r.peek() >= '0' && r.peek() <= '9')) {
                auto n = number_value(r);
                if (!n) return n.error();
                // For example, "enabled": 3 gives invalid type: integer `3`, expected a boolean,
                // placed after the 3.
                return invalid((n->integer ? "integer `" : "floating point `") + n->text + "`");
            }
            return r.ahead("expected value");
    }
}

// Converts a JSON integer to 32 bits. Non-numbers go to wrong_type, and fractions or exponents are
// refused as floating point.
std::expected<std::uint32_t, std::string> u32_value(Reader& r) {
    r.skip_space();
    if (r.done()) return Fail(r.here("EOF while parsing a value"));
    if (r.peek() != '-' && (r.peek() < '0' || r.peek() > '9')) return Fail(wrong_type(r, "u32"));
    auto n = number_value(r);
    if (!n) return Fail(n.error());
    if (!n->integer)
        return Fail(r.here("invalid type: floating point `" + n->text + "`, expected u32"));
    // More than ten characters cannot fit, and short-circuiting means stoull never sees a minus
    // sign or a string long enough to overflow. "4294967296" has ten characters, so it passes this
    // test and then fails against the maximum.
    const bool too_long = n->text.size() > 10;
    if (n->negative || too_long ||
        std::stoull(n->text) > std::numeric_limits<std::uint32_t>::max()) {
        return Fail(r.here("invalid value: integer `" + n->text + "`, expected u32"));
    }
    return static_cast<std::uint32_t>(std::stoull(n->text));
}

std::expected<bool, std::string> bool_value(Reader& r) {
    r.skip_space();
    if (r.done()) return Fail(r.here("EOF while parsing a value"));
    // Only 't' or 'f' can begin a boolean. literal then checks the rest of the word.
    if (r.peek() == 't' || r.peek() == 'f') {
        const bool value = r.peek() == 't';
        if (auto l = literal(r, value ? "true" : "false"); !l) return Fail(l.error());
        return value;
    }
    return Fail(wrong_type(r, "a boolean"));
}

std::expected<std::string, std::string> text_value(Reader& r) {
    r.skip_space();
    if (r.done()) return Fail(r.here("EOF while parsing a value"));
    if (r.peek() == '"') return string_value(r);
    return Fail(wrong_type(r, "a string"));
}

// The field at `index` (in record order) read into `record`.
std::expected<void, std::string> field_value(Reader& r, std::size_t index, Endpoint& record) {
    // Index 4, pid, falls to the default branch, as does any index above 5.
    switch (index) {
        case 0: {
            auto v = u32_value(r);
            if (!v) return Fail(v.error());
            record.schema = *v;
            return {};
        }
        case 1: {
            auto v = bool_value(r);
            if (!v) return Fail(v.error());
            record.enabled = *v;
            return {};
        }
        // The conditional chooses which string member receives the decoded text.
        case 2:
        case 3:
        case 5: {
            auto v = text_value(r);
            if (!v) return Fail(v.error());
            (index == 2   ? record.url
             : index == 3 ? record.token
                          : record.app_version) = std::move(*v);
            return {};
        }
        default: {
            auto v = u32_value(r);
            if (!v) return Fail(v.error());
            record.pid = *v;
            return {};
        }
    }
}

// Called with '{' next. seen marks known fields as they are read. A repeated known key fails,
// while unknown keys, repeated or not, are skipped at depth 1.
std::expected<Endpoint, std::string> object_record(Reader& r) {
    r.take();
    Endpoint record;
    std::array<bool, 6> seen{};
    r.skip_space();
    if (r.done()) return Fail(r.here("EOF while parsing an object"));
    if (r.peek() != '}') {
        while (true) {
            if (r.done()) return Fail(r.here("EOF while parsing an object"));
            if (r.peek() != '"') return Fail(r.ahead("key must be a string"));
            auto key = string_value(r);
            if (!key) return Fail(key.error());
            std::size_t index = kFields.size();
            for (std::size_t i = 0; i < kFields.size(); ++i) {
                if (kFields[i] == *key) index = i;
            }
            if (index < kFields.size() && seen[index]) {
                // Raised as soon as the repeated key has been read, before its colon or value are
                // looked at.
                return Fail(r.here("duplicate field `" + *key + "`"));
            }
            r.skip_space();
            if (r.done()) return Fail(r.here("EOF while parsing an object"));
            if (r.peek() != ':') return Fail(r.ahead("expected `:`"));
            r.take();
            if (index < kFields.size()) {
                if (auto read = field_value(r, index, record); !read) return Fail(read.error());
                seen[index] = true;
            } else if (auto skipped = skip_value(r, 1); !skipped) {
                return Fail(skipped.error());
            }
            r.skip_space();
            if (r.done()) return Fail(r.here("EOF while parsing an object"));
            if (r.peek() == '}') break;
            if (r.peek() != ',') return Fail(r.ahead("expected `,` or `}`"));
            r.take();
            r.skip_space();
            if (!r.done() && r.peek() == '}') return Fail(r.ahead("trailing comma"));
        }
    }
    // Takes the '}', reached either by the break above or by an empty object.
    r.take();
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        // The first missing field in kFields order is the one named, so {} reports `schema`.
        if (!seen[i]) return Fail(r.here("missing field `" + std::string(kFields[i]) + "`"));
    }
    return record;
}

// Called with '[' next. Each of the six positions goes through field_value with its own index. For
// example, [1,true,"u"] ends early and reports invalid length 3.
std::expected<Endpoint, std::string> array_record(Reader& r) {
    r.take();
    Endpoint record;
    const auto too_short = [&r](std::size_t count) {
        return Fail(r.here("invalid length " + std::to_string(count) +
                           ", expected struct Endpoint with 6 elements"));
    };
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        r.skip_space();
        if (r.done()) return Fail(r.here("EOF while parsing a list"));
        if (r.peek() == ']') {
            r.take();
            return too_short(i);
        }
        if (i > 0) {
            // Between values a comma is required. A ']' at this point was already handled above as
            // too short.
            if (r.peek() != ',') return Fail(r.ahead("expected `,` or `]`"));
            r.take();
            r.skip_space();
        }
        if (auto read = field_value(r, i, record); !read) return Fail(read.error());
    }
    r.skip_space();
    if (r.done()) return Fail(r.here("EOF while parsing a list"));
    // A seventh element is seen as the comma after the sixth value and is reported as trailing
    // characters.
    if (r.peek() != ']') return Fail(r.ahead("trailing characters"));
    r.take();
    return record;
}

}  // namespace

// Strict UTF-8 check. Lead bytes C0, C1 and F5 to FF are refused, each continuation byte must be
// 10xxxxxx, and three-byte surrogates, overlong forms and values above 0x10ffff are refused.
bool is_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the last byte of the sequence, so a sequence cut off by the
        // end of the input fails.
        if (i + extra >= bytes.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Keeps valid sequences and replaces bytes that begin none. A valid sequence validates at exactly
// one length, so the first n that passes is that sequence.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The longest valid sequence starting here, else one replacement.
        std::size_t length = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
            if (is_utf8(bytes.substr(i, n))) {
                length = n;
                break;
            }
        }
        // Each bad byte becomes its own replacement, and the scan goes on from the next byte. So
        // "\xc3(" gives one replacement followed by "(".
        if (length == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out += bytes.substr(i, length);
            i += length;
        }
    }
    return out;
}

// Paths are raw bytes and need not be UTF-8, so they are made printable before going into message
// text.
std::string display(const fs::path& path) {
    return utf8_lossy(path.native());
}

// The whole text must be one record. Whitespace around it is allowed, and anything else after it
// is reported as trailing characters.
std::expected<Endpoint, std::string> decode_endpoint(std::string_view text) {
    Reader r{text};
    r.skip_space();
    if (r.done()) return Fail(r.here("EOF while parsing a value"));
    std::expected<Endpoint, std::string> record;
    if (r.peek() == '{') {
        record = object_record(r);
    } else if (r.peek() == '[') {
        record = array_record(r);
    } else {
        // For example, the text "x" in quotes gives invalid type: string "x", expected struct
        // Endpoint.
        return Fail(wrong_type(r, "struct Endpoint"));
    }
    if (!record) return record;
    r.skip_space();
    if (!r.done()) return Fail(r.ahead("trailing characters"));
    return record;
}

std::optional<fs::path> app_local_data_dir() {
    return platform::data_dir_from_environment();
}

std::expected<fs::path, EndpointError> endpoint_path() {
    auto dir = app_local_data_dir();
    // Fails only when the platform rule yields no directory. No file is checked at this point.
    if (!dir) return std::unexpected(NoDataDir{});
    return *dir / "mcp" / "endpoint.json";
}

// A missing file becomes NotFound. Any other open or read failure becomes Unreadable, carrying the
// system message and the errno number.
std::expected<Endpoint, EndpointError> read_endpoint_file(const fs::path& path) {
    const auto os_error = [&path](int error) {
        return std::unexpected(Unreadable{path, std::system_category().message(error) +
                                                    " (os error " + std::to_string(error) + ")"});
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::unexpected(NotFound{path});
        return os_error(errno);
    }
    std::string text;
    char buffer[8192];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A read cut short by a signal is retried, not reported.
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            const int error = errno;
            ::close(fd);
            return os_error(error);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // The encoding is checked before parsing, so the decoders only ever see valid UTF-8.
    if (!is_utf8(text))
        return std::unexpected(Unreadable{path, "stream did not contain valid UTF-8"});
    auto record = decode_endpoint(text);
    if (!record) return std::unexpected(Unreadable{path, record.error()});
    return *record;
}

std::expected<std::pair<fs::path, Endpoint>, EndpointError> read_endpoint() {
    auto path = endpoint_path();
    if (!path) return std::unexpected(path.error());
    auto record = read_endpoint_file(*path);
    if (!record) return std::unexpected(record.error());
    // The path is returned alongside the record, so the caller can name the file it used.
    return std::pair{*path, std::move(*record)};
}

std::string message(const EndpointError& error) {
    if (std::holds_alternative<NoDataDir>(error)) {
        return "Could not resolve this machine's application data directory.";
    }
    // Anything that is neither NoDataDir nor NotFound is taken to be Unreadable. NotFound and
    // Unreadable share the main text.
    const fs::path& path = std::holds_alternative<NotFound>(error)
                               ? std::get<NotFound>(error).path
                               : std::get<Unreadable>(error).path;
    std::string text =
        "Could not find the uploader's agent endpoint.\n"
        "\n"
        "Looked at:\n" +
        display(path) +
        "\n"
        "\n"
        "The app is running as a different user, or under a\n"
        "different home directory than this client. In the app,\n"
        "open MCP > Copy expected path and compare the two.";
    if (const auto* unreadable = std::get_if<Unreadable>(&error)) {
        // Only Unreadable adds its reason, which is either the OS message or the decoder's error
        // with its position.
        text += "\n\n(the file is there but could not be read: " + unreadable->reason + ")";
    }
    return text;
}

}  // namespace korvane::bridge
