// The endpoint's reading of a connection's bytes (`server::RequestReader`):
// the one strict parse of each head, the bearer and transport checks on it,
// the framing of the body and the limits, exactly as the listener runs them,
// without a socket.
//
// Input: the first byte chooses how the rest arrives (in pieces of 1 to 64
// bytes, or all at once); the rest is what a client sends on one connection.
// The bytes are read as a connection reads them: a refused request that
// ends its connection ends the reading, a served one starts the next.
//
// Properties:
// - However the bytes are cut into pieces, the requests, refusals and their
//   order are the same, but for when a malformed head is seen: its 400,
//   which ends the connection, may come before the head is whole, or, when
//   the bytes end first, not at all (the parser looks at the rest of a head
//   once its end is there).
// - A request that is served carries the token as its first Authorization,
//   one Host (the server's own), at most one Content-Length or
//   Transfer-Encoding (then "chunked"), no Origin, and a body within the
//   limit, as long as its Content-Length says.
// - A request without the token is refused, with 400 or 401.
// - While the reader asks for more, it never leaves more than the head limit
//   unread, which is what lets a connection bound its buffer.
// - Leave to send a body is given only to a request that passed, and a
//   refusal sent in its place carries no "100".
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/request_reader.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "support/fuzz.h"
#include "text.h"

namespace {

namespace mcp = korvane::mcp;
namespace transport = korvane::mcp::transport;
using mcp::server::RequestReader;

constexpr std::string_view kHost = "127.0.0.1:4000";
constexpr std::string_view kAuthorization =
    "Bearer 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What became of one request on the connection.
struct Event {
    RequestReader::Step step;
    int status = 0;
    bool closes = false;
    transport::HttpRequest request;

    bool operator==(const Event& other) const {
        return step == other.step && status == other.status && closes == other.closes &&
               request.method == other.request.method && request.path == other.request.path &&
               request.headers == other.request.headers && request.body == other.request.body;
    }
};

std::size_t count(const transport::Headers& headers, std::string_view name) {
    std::size_t n = 0;
    for (const auto& [field, value] : headers)
        n += korvane::text::equals_ignoring_ascii_case(field, name) ? 1 : 0;
    return n;
}

void check_served(const transport::HttpRequest& request) {
    const auto& headers = request.headers;
    KORVANE_FUZZ_CHECK(transport::first_header(headers, "Authorization") == kAuthorization,
                       "a served request carries the token first");
    KORVANE_FUZZ_CHECK(count(headers, "Host") == 1, "a served request names one Host");
    KORVANE_FUZZ_CHECK(transport::first_header(headers, "Host") == kHost,
                       "a served request names the server");
    KORVANE_FUZZ_CHECK(count(headers, "Origin") == 0, "a served request has no Origin");
    const std::size_t lengths = count(headers, "Content-Length");
    const std::size_t codings = count(headers, "Transfer-Encoding");
    KORVANE_FUZZ_CHECK(lengths + codings <= 1, "a served request declares its body one way");
    if (codings == 1) {
        KORVANE_FUZZ_CHECK(
            korvane::text::equals_ignoring_ascii_case(
                transport::trim_ows(*transport::first_header(headers, "Transfer-Encoding")),
                "chunked"),
            "the only coding served is chunked");
    }
    if (lengths == 1) {
        const auto declared =
            transport::trim_ows(*transport::first_header(headers, "Content-Length"));
        // Leading zeros are allowed: the digits are read as a decimal number.
        std::uint64_t length = 0;
        const auto read =
            std::from_chars(declared.data(), declared.data() + declared.size(), length);
        KORVANE_FUZZ_CHECK(read.ec == std::errc() && read.ptr == declared.data() + declared.size(),
                           "a served Content-Length is a number");
        KORVANE_FUZZ_CHECK(length == request.body.size(),
                           "a served body is as long as its Content-Length says");
    }
    KORVANE_FUZZ_CHECK(request.body.size() <= transport::kMaxBodyBytes,
                       "a served body is within the limit");
    for (const auto& [name, value] : headers) {
        KORVANE_FUZZ_CHECK(name.find_first_of(" \t\r\n:") == std::string::npos,
                           "a field name is a token");
        KORVANE_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos,
                           "a field value stays on its line");
    }
}

// Reads `bytes` as a connection does, handing them over `piece` at a time
// (0: all at once).
std::vector<Event> read_connection(std::string_view bytes, std::size_t piece,
                                   const RequestReader::Judge& judge) {
    RequestReader reader(judge);
    std::vector<Event> events;
    std::string buffer;
    std::size_t fed = 0;
    bool passed = false;
    while (true) {
        std::size_t used = 0;
        const auto step = reader.read(buffer, used);
        KORVANE_FUZZ_CHECK(used <= buffer.size(), "the reader takes only what it was given");
        buffer.erase(0, used);
        switch (step) {
            case RequestReader::Step::NeedMore: {
                KORVANE_FUZZ_CHECK(buffer.size() <= mcp::server::kHeadLimit,
                                   "what waits unread stays within the head limit");
                if (fed == bytes.size()) return events;
                const std::size_t take = piece == 0 ? bytes.size() - fed : piece;
                buffer.append(bytes.substr(fed, take));
                fed += std::min(take, bytes.size() - fed);
                continue;
            }
            case RequestReader::Step::Continue:
                // Leave to send goes only to a head that passed the checks.
                passed = true;
                events.push_back({step, 100, false, {}});
                continue;
            case RequestReader::Step::Refused: {
                const int status = reader.reply().status;
                KORVANE_FUZZ_CHECK(status >= 400 && status < 500,
                                   "a refusal is the client's fault");
                KORVANE_FUZZ_CHECK(!passed || status == 400 || status == 413,
                                   "after leave to send, only the body can be refused");
                events.push_back({step, status, reader.closes(), {}});
                if (reader.closes()) return events;
                break;
            }
            case RequestReader::Step::Ready: {
                auto request = reader.take_request();
                check_served(request);
                events.push_back({step, 200, reader.closes(), std::move(request)});
                if (events.back().closes) return events;
                break;
            }
        }
        passed = false;
        reader.next();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static transport::Transport endpoint(
        std::string(kHost), [] { return std::shared_ptr<transport::SessionServer>(); });
    static const RequestReader::Judge judge = [](const transport::HttpRequest& head) {
        if (auto refused = mcp::server::check_bearer(head.headers, kAuthorization)) return refused;
        return endpoint.check_head(head);
    };
    // Without the token nothing gets further than the head.
    static const RequestReader::Judge refuse_all = [](const transport::HttpRequest& head) {
        return mcp::server::check_bearer(head.headers, "no token matches this");
    };

    const std::size_t piece = data[0] % 65;
    const std::string_view bytes = korvane::fuzz::as_text(data + 1, size - 1);

    auto whole = read_connection(bytes, 0, judge);
    auto cut = read_connection(bytes, piece == 0 ? 1 : piece, judge);
    // A refusal of what cannot be read ends the connection, so it can only
    // be the last event.
    for (auto* events : {&whole, &cut}) {
        if (!events->empty() && events->back().step == RequestReader::Step::Refused &&
            events->back().status == 400 && events->back().closes) {
            events->pop_back();
        }
    }
    KORVANE_FUZZ_CHECK(whole == cut, "the requests do not depend on how the bytes arrive");

    for (const Event& event : read_connection(bytes, piece, refuse_all)) {
        KORVANE_FUZZ_CHECK(event.step == RequestReader::Step::Refused,
                           "nothing passes without the token");
        KORVANE_FUZZ_CHECK(event.status == 400 || event.status == 401,
                           "without the token only the parse or the bearer check answers");
    }
    return 0;
}
