/*
 * Decides whether an http or https URL text would come back byte for byte after WHATWG parsing and
 * serialising. `parse_as_written` splits the text from left to right into scheme, userinfo, host,
 * port, path, query and fragment. It refuses at the first part that contains a character the
 * parser would encode or rewrite for that part, using per-part character predicates. Hosts go
 * through `check_host`, which runs the standard IPv6 parser and compares the address with its
 * serialisation, and applies the rule that a host ending in a number is IPv4. A refusal returns a
 * short reason.
 */
#include "whatwg_url.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

namespace korvane::url {
namespace {

using Refusal = std::unexpected<std::string>;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers check `is_hex` first; other characters give meaningless values.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Bytes every percent-encode set of the standard holds: C0 controls, and
// everything above "~" (DEL and every byte of a non-ASCII character).
bool c0_or_above_tilde(unsigned char c) {
    // Every byte of a non-ASCII UTF-8 character is above 0x7E, so any non-ASCII text is refused.
    return c < 0x20 || c > 0x7E;
}

// The characters the parser would percent-encode (or, for "\", rewrite) in
// each part of a special URL: the shared set plus the part's own.
bool changed_by(unsigned char c, std::string_view own) {
    return c0_or_above_tilde(c) || own.find(static_cast<char>(c)) != std::string_view::npos;
}
bool changed_in_userinfo(unsigned char c) {
    return changed_by(c, " \"#<>?`{}/:;=@[\\]^|");
}
// "^" joined the path set in 2025; a parser that still lets it through raw
// is behind the standard, not a reason to send it.
bool changed_in_path(unsigned char c) {
    return changed_by(c, " \"<>^`{}\\");
}
bool changed_in_query(unsigned char c) {
    return changed_by(c, " \"<>'");
}
bool changed_in_fragment(unsigned char c) {
    return changed_by(c, " \"<>`");
}
// Forbidden domain code points, plus upper-case letters (lower-cased) and
// non-ASCII (converted to punycode).
bool changed_or_refused_in_domain(unsigned char c) {
    // Upper-case letters would be lower-cased, which changes the bytes, so they are refused too.
    return changed_by(c, " #%/:<>?@[\\]^|") || (c >= 'A' && c <= 'Z');
}

bool any_of(std::string_view text, bool (*test)(unsigned char)) {
    for (const char c : text) {
        if (test(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

// Only `a` is folded, so `b` must already be lower case. Every caller passes lower-case literals.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// Folding makes "%2E" and "%2E%2e" match as well.
bool is_dot_segment(std::string_view segment) {
    for (const std::string_view dot : {".", "%2e"}) {
        if (equals_ignoring_case(segment, dot)) return true;
    }
    for (const std::string_view dots : {"..", ".%2e", "%2e.", "%2e%2e"}) {
        if (equals_ignoring_case(segment, dots)) return true;
    }
    return false;
}

// Always returns at least one view: "" gives {""} and "a." gives {"a", ""}.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = text.find(separator);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return out;
}

// Whether the host's last label reads as a number, which makes the whole
// host an IPv4 address to the parser.
bool ends_in_number(std::string_view host) {
    auto labels = split(host, '.');
    // A trailing dot is ignored: "1.2.3.4." tests "4". A host that is a lone empty label does not
    // end in a number.
    if (labels.back().empty()) {
        if (labels.size() == 1) return false;
        labels.pop_back();
    }
    const std::string_view last = labels.back();
    if (last.empty()) return false;
    bool digits = true;
    for (const char c : last)
        digits = digits && is_digit(c);
    if (digits) return true;
    // "0x" followed by hex digits, or by nothing, reads as a number.
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (const char c : last.substr(2)) {
            if (!is_hex(c)) return false;
        }
        return true;
    }
    return false;
}

// Four decimal numbers from 0 to 255 without leading zeros: the only IPv4
// form the parser writes back unchanged.
bool is_dotted_quad(std::string_view host) {
    // The parser writes IPv4 addresses in dotted decimal, so forms such as "127.1" or "0x7f.0.0.1"
    // would change.
    const auto parts = split(host, '.');
    if (parts.size() != 4) return false;
    for (const auto part : parts) {
        if (part.empty() || part.size() > 3) return false;
        for (const char c : part) {
            if (!is_digit(c)) return false;
        }
        // "01" is refused because the parser would write "1". With at most three digits, the value
        // stays below 1000.
        if (part.size() > 1 && part[0] == '0') return false;
        int value = 0;
        std::from_chars(part.data(), part.data() + part.size(), value);
        if (value > 255) return false;
    }
    return true;
}

// The standard's IPv6 parser: eight 16-bit pieces, or none.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Returns -1 past the end, standing in for the standard's end-of-input.
    auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
    };
    // A leading "::" fills piece 0 and sets the compression point to 1. For example, "::1" then
    // stores 1 in piece 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        // A second colon straight after a piece's colon marks "::"; a second "::" fails.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Reads up to four hex digits. A fifth digit is neither ':' nor the end, so it fails
        // below.
        while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        // An embedded IPv4 tail: the digits just read as hex are reread as decimal. It needs two
        // pieces, so it cannot start after piece 6.
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!v4) {
                        v4 = number;
                    } else if (*v4 == 0) {
                        return std::nullopt;
                    } else {
                        v4 = *v4 * 10 + number;
                    }
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                // Two numbers are packed into each piece: "1.2" gives 0x0102.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A colon must be followed by more text, so a trailing single ':' fails.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces written after the compression point to the end. For "::1", piece 1
        // swaps with piece 7, giving seven zeros then 1.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// The standard's IPv6 serialiser: lower-case hex without leading zeros, the
// first longest run of two or more zero pieces written "::".
std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
    std::optional<std::size_t> compress;
    // Starting at 1 means that only runs of two or more count. The strict `>` keeps the first of
    // equally long runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0)
            ++end;
        if (end - i > best) {
            best = end - i;
            compress = i;
        }
        i = end;
    }
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress && *compress == i) {
            // Mid-address, the previous piece already wrote its colon. For example,
            // 1:0:0:2:0:0:0:3 gives "1:0:0:2::3".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        char buf[8];
        // %x writes lower-case hex without leading zeros, at most four digits plus the terminator.
        std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(address[i]));
        out += buf;
        if (i != 7) out += ':';
    }
    return out;
}

std::expected<void, std::string> check_host(std::string_view host) {
    if (host.empty()) return Refusal("no host");
    if (host.front() == '[') {
        if (host.back() != ']') return Refusal("an unclosed IPv6 address");
        const std::string_view inside = host.substr(1, host.size() - 2);
        const auto address = parse_ipv6(inside);
        if (!address) return Refusal("not an IPv6 address");
        // "[::1]" passes, while "[0::1]" or "[::0001]" parse to the same address but serialise
        // differently.
        if (serialise_ipv6(*address) != inside)
            return Refusal("an IPv6 address not in its short form");
        return {};
    }
    // '%' is among the refused bytes, so percent-encoded hosts are refused as well.
    if (any_of(host, changed_or_refused_in_domain))
        return Refusal("a host the parser changes or refuses");
    for (const auto label : split(host, '.')) {
        if (label.starts_with("xn--")) return Refusal("an internationalised host name");
    }
    if (ends_in_number(host) && !is_dotted_quad(host)) {
        return Refusal("an IPv4 address not in its dotted decimal form");
    }
    return {};
}

}  // namespace

std::expected<Parts, std::string> parse_as_written(std::string_view text) {
    Parts parts;
    std::string_view rest;
    // Matching is case-sensitive: the parser would lower-case "HTTP".
    if (text.starts_with("http://")) {
        parts.scheme = "http";
        rest = text.substr(7);
    } else if (text.starts_with("https://")) {
        parts.scheme = "https";
        rest = text.substr(8);
    } else {
        return Refusal("not an http or https URL in lower case");
    }
    // The parser skips extra slashes and backslashes after the scheme, so the text would change.
    if (rest.starts_with('/') || rest.starts_with('\\')) return Refusal("more than two slashes");

    // For these schemes the parser treats a backslash like '/', so it also ends the authority.
    const std::size_t authority_end = rest.find_first_of("/?#\\");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view host_port = authority;
    // The last '@' splits, so "a@b@host" gives userinfo "a@b", and its '@' is then refused by the
    // userinfo set.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        host_port = authority.substr(at + 1);
        // The serialiser writes no "@" for empty credentials, and no ":"
        // for an empty password.
        if (userinfo.empty()) return Refusal("empty credentials");
        const auto colon = userinfo.find(':');
        parts.username = userinfo.substr(0, colon);
        if (colon != std::string_view::npos) {
            parts.password = userinfo.substr(colon + 1);
            if (parts.password.empty()) return Refusal("an empty password");
        }
        if (any_of(parts.username, changed_in_userinfo) ||
            any_of(parts.password, changed_in_userinfo)) {
            return Refusal("credentials the parser encodes");
        }
    }

    std::string_view host = host_port;
    std::optional<std::string_view> port_text;
    // The colons inside brackets belong to the address, so the port can only follow ']'.
    if (host_port.starts_with('[')) {
        const auto close = host_port.find(']');
        if (close == std::string_view::npos) return Refusal("an unclosed IPv6 address");
        host = host_port.substr(0, close + 1);
        const std::string_view after = host_port.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Refusal("text after an IPv6 address");
            port_text = after.substr(1);
        }
    } else if (const auto colon = host_port.find(':'); colon != std::string_view::npos) {
        host = host_port.substr(0, colon);
        port_text = host_port.substr(colon + 1);
    }
    if (auto checked = check_host(host); !checked) return std::unexpected(checked.error());
    parts.host = host;

    if (port_text) {
        const std::string_view digits = *port_text;
        if (digits.empty()) return Refusal("an empty port");
        // Checked before the loop, so the accumulated value stays at or below 99999 and cannot
        // overflow.
        if (digits.size() > 5) return Refusal("a port out of range");
        unsigned value = 0;
        for (const char c : digits) {
            if (!is_digit(c)) return Refusal("a port that is not a number");
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) return Refusal("a port out of range");
        // "08080" would be written back as "8080".
        if (digits.size() > 1 && digits.front() == '0') return Refusal("a port with leading zeros");
        // The serialiser drops a default port, so writing ":80" on http or ":443" on https would
        // change the text.
        if (value == (parts.scheme == "http" ? 80U : 443U)) return Refusal("the default port");
        parts.port = static_cast<std::uint16_t>(value);
    }

    std::string_view tail =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (!tail.starts_with('/')) return Refusal("no path");
    const std::size_t path_end = tail.find_first_of("?#");
    const std::string_view path = tail.substr(0, path_end);
    // The leading '/' is skipped. For example, "/a/../b" yields "a", "..", "b", and ".." is
    // refused.
    for (const auto segment : split(path.substr(1), '/')) {
        if (is_dot_segment(segment)) return Refusal("a dot segment");
    }
    if (any_of(path, changed_in_path)) return Refusal("a path the parser changes");
    parts.path = path;
    tail = path_end == std::string_view::npos ? std::string_view{} : tail.substr(path_end);

    if (tail.starts_with('?')) {
        const std::size_t query_end = tail.find('#');
        // `query_end` counts from the '?', so the length is `query_end - 1`. For example, "?a#b"
        // has `query_end` 2 and gives "a".
        const std::string_view query = tail.substr(
            1, query_end == std::string_view::npos ? std::string_view::npos : query_end - 1);
        if (any_of(query, changed_in_query)) return Refusal("a query the parser changes");
        parts.query = query;
        tail = query_end == std::string_view::npos ? std::string_view{} : tail.substr(query_end);
    }
    if (tail.starts_with('#')) {
        // Everything after the first '#' is the fragment, including any further '#'.
        const std::string_view fragment = tail.substr(1);
        if (any_of(fragment, changed_in_fragment)) return Refusal("a fragment the parser changes");
        parts.fragment = fragment;
    }
    return parts;
}

}  // namespace korvane::url
