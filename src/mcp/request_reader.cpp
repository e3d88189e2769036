#include "mcp/request_reader.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>

#include "text.h"

namespace korvane::mcp::server {

namespace http = boost::beast::http;
using boost::beast::error_code;
using transport::HttpReply;

// The one parser of a request: the library's strict one, plus the few
// refusals it leaves to its user. It keeps each field as it was sent, so
// that values are judged with the white space after them (the library
// trims it). A folded line, which the library would join to the field
// before it, and a second Host, Content-Length or Transfer-Encoding end
// the parse, as does any coding other than chunked: each would let a peer
// read the head or the body's end differently.
class RequestReader::Parser final : public http::basic_parser<true> {
  public:
    Parser() {
        // The body's limit is applied once the head is judged; before that
        // a declared length must not be refused ahead of the bearer check.
        body_limit(boost::none);
    }

    // Parses from `bytes`; the count taken.
    std::size_t feed(std::string_view bytes, error_code& ec) {
        first_ = bytes.data();
        last_ = bytes.data() + bytes.size();
        return put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    }

    // Why the parse was refused here rather than by the library; empty
    // when it was not.
    const std::string& refusal() const { return refusal_; }

    std::string method;
    std::string path;
    int version = 0;
    transport::Headers fields;
    bool expects_continue = false;
    std::string body;

  private:
    void on_request_impl(http::verb, boost::beast::string_view method_text,
                         boost::beast::string_view target, int http_version, error_code&) override {
        method.assign(method_text.data(), method_text.size());
        const std::string_view whole(target.data(), target.size());
        path = std::string(whole.substr(0, whole.find('?')));
        version = http_version;
    }

    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

    void on_field_impl(http::field field, boost::beast::string_view name_text,
                       boost::beast::string_view value_text, error_code& ec) override {
        // Trailer fields of a chunked body come after the head was judged:
        // they are read past, never used.
        if (is_header_done()) return;
        const std::string_view name(name_text.data(), name_text.size());
        const auto value = as_sent(name, {value_text.data(), value_text.size()});
        if (!value) return stop("a folded header line", ec);
        const std::string_view plain = transport::trim_ows(*value);
        switch (field) {
            case http::field::host:
                if (++hosts_ > 1) return stop("more than one Host", ec);
                break;
            case http::field::content_length:
                if (++lengths_ > 1) return stop("more than one Content-Length", ec);
                if (plain.find_first_not_of("0123456789") != std::string_view::npos) {
                    return stop("Content-Length is not a length", ec);
                }
                break;
            case http::field::transfer_encoding:
                if (++codings_ > 1) return stop("more than one Transfer-Encoding", ec);
                if (!text::equals_ignoring_ascii_case(plain, "chunked")) {
                    return stop("the only Transfer-Encoding taken is chunked", ec);
                }
                break;
            case http::field::expect:
                expects_continue = text::equals_ignoring_ascii_case(plain, "100-continue");
                break;
            default:
                break;
        }
        fields.emplace_back(std::string(name), std::string(*value));
    }

    void on_header_impl(error_code&) override {}

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length)
            body.reserve(static_cast<std::size_t>(
                std::min<std::uint64_t>(*length, transport::kMaxBodyBytes)));
    }

    std::size_t on_body_impl(boost::beast::string_view data, error_code&) override {
        body.append(data.data(), data.size());
        return data.size();
    }

    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                   error_code&) override {
        body.append(data.data(), data.size());
        return data.size();
    }

    void on_finish_impl(error_code&) override {}

    // The value as it stands on its line: the library's view of it runs on
    // to the end of the line, but for the white space after it. None when
    // the field is folded: the library then hands over a value of its own
    // making, outside the input, or one that starts on a later line.
    std::optional<std::string_view> as_sent(std::string_view name, std::string_view value) const {
        const char* start = value.data();
        if (start < first_ || start > last_ || value.size() > std::size_t(last_ - start)) {
            return std::nullopt;
        }
        const char* after_colon = name.data() + name.size() + 1;
        if (after_colon > start ||
            !std::all_of(after_colon, start, [](char c) { return c == ' ' || c == '\t'; })) {
            return std::nullopt;
        }
        const char* end = start + value.size();
        // The line's CR LF is in the input, so this stops inside it.
        while (end < last_ && (*end == ' ' || *end == '\t'))
            ++end;
        return std::string_view(start, static_cast<std::size_t>(end - start));
    }

    void stop(std::string_view why, error_code& ec) {
        refusal_ = why;
        ec = http::error::bad_field;
    }

    const char* first_ = nullptr;
    const char* last_ = nullptr;
    int hosts_ = 0;
    int lengths_ = 0;
    int codings_ = 0;
    std::string refusal_;
};

namespace {

// "0" CR LF CR LF: the shortest end of a chunked body.
constexpr std::size_t kLastChunk = 5;

// What a refusal of the library's says, in the endpoint's words.
std::string_view why(const error_code& ec) {
    switch (static_cast<http::error>(ec.value())) {
        case http::error::header_limit:
            return "the request head is too long";
        case http::error::bad_line_ending:
            return "a line of the request does not end in CR LF";
        case http::error::bad_method:
        case http::error::bad_target:
        case http::error::bad_version:
            return "a malformed request line";
        case http::error::bad_field:
            return "a malformed header field";
        case http::error::bad_value:
            return "a malformed header field value";
        case http::error::bad_content_length:
            return "a malformed or conflicting Content-Length";
        case http::error::multiple_content_length:
            return "conflicting Content-Length";
        case http::error::bad_transfer_encoding:
            return "a duplicate or conflicting Transfer-Encoding";
        case http::error::bad_chunk:
        case http::error::bad_chunk_extension:
            return "a broken chunk";
        case http::error::bad_obs_fold:
            return "a folded header line";
        default:
            return "the request cannot be read";
    }
}

}  // namespace

RequestReader::RequestReader(const Judge& judge) : judge_(judge) {
    next();
}

RequestReader::~RequestReader() = default;

void RequestReader::next() {
    parser_ = std::make_unique<Parser>();
    parser_->eager(false);
    phase_ = Phase::Idle;
    head_bytes_ = 0;
    closes_ = false;
    reply_ = {};
    request_ = {};
}

RequestReader::Step RequestReader::refuse(HttpReply reply, bool close) {
    reply_ = std::move(reply);
    closes_ = close;
    phase_ = Phase::Done;
    return Step::Refused;
}

RequestReader::Step RequestReader::read(std::string_view bytes, std::size_t& used) {
    used = 0;
    if (phase_ == Phase::Done) return Step::NeedMore;
    if (phase_ == Phase::Body) return read_body(bytes, used);
    if (bytes.empty()) return Step::NeedMore;
    phase_ = Phase::Head;

    // The head may not pass the limit, however it arrives: the library
    // takes the request line and whole fields as they come, so the limit
    // counts what it has taken before.
    const std::size_t room = kHeadLimit - head_bytes_;
    const std::string_view offered = bytes.substr(0, room);
    parser_->header_limit(static_cast<std::uint32_t>(room));
    error_code ec;
    used = parser_->feed(offered, ec);
    head_bytes_ += used;
    if (ec == http::error::need_more) {
        if (offered.size() < room) return Step::NeedMore;
        ec = http::error::header_limit;
    }
    if (ec) {
        const std::string_view reason =
            parser_->refusal().empty() ? why(ec) : std::string_view(parser_->refusal());
        return refuse(transport::bad_request(reason), true);
    }
    if (!parser_->is_header_done()) return Step::NeedMore;

    const Step step = after_head();
    if (step != Step::NeedMore) return step;
    std::size_t more = 0;
    const Step body_step = read_body(bytes.substr(used), more);
    used += more;
    return body_step;
}

RequestReader::Step RequestReader::after_head() {
    Parser& parser = *parser_;
    request_ = {std::move(parser.method), std::move(parser.path), std::move(parser.fields), {}};
    closes_ = !parser.keep_alive() || parser.version < 11;
    const auto length = parser.content_length();
    const bool body_follows = parser.chunked() || (length && *length > 0);
    if (auto refused = judge_(request_)) {
        // A body it declares stays unread: nothing after it could be told
        // apart from that body, so the connection ends instead.
        return refuse(std::move(*refused), closes_ || body_follows);
    }
    if (length && *length > transport::kMaxBodyBytes) {
        return refuse(transport::body_too_large(), true);
    }
    if (!body_follows) {
        phase_ = Phase::Done;
        return Step::Ready;
    }
    // Chunks count against the limit as their sizes arrive, before their
    // data is read.
    parser.body_limit(transport::kMaxBodyBytes);
    parser.eager(true);
    phase_ = Phase::Body;
    // An HTTP/1.0 client cannot have meant the expectation: it is ignored.
    if (parser.expects_continue && parser.version >= 11) {
        return Step::Continue;
    }
    return Step::NeedMore;
}

RequestReader::Step RequestReader::read_body(std::string_view bytes, std::size_t& used) {
    used = 0;
    if (bytes.empty()) return Step::NeedMore;
    // The parser takes up the last chunk only with five bytes or more in
    // view: with fewer it trips an assertion of its own, which ends a build
    // that keeps assertions. A chunked body always ends with at least five
    // more bytes ("0", CR LF, CR LF), so waiting for them costs nothing.
    if (parser_->chunked() && bytes.size() < kLastChunk) return Step::NeedMore;
    error_code ec;
    used = parser_->feed(bytes, ec);
    if (ec == http::error::need_more) {
        // What it could not take yet is part of one chunk-size line or of
        // the trailer: neither may grow without bound.
        if (bytes.size() - used >= kHeadLimit) {
            return refuse(transport::bad_request("a chunk line or trailer is too long"), true);
        }
        return Step::NeedMore;
    }
    if (ec == http::error::body_limit) return refuse(transport::body_too_large(), true);
    if (ec) return refuse(transport::bad_request(why(ec)), true);
    if (!parser_->is_done()) return Step::NeedMore;
    request_.body = std::move(parser_->body);
    phase_ = Phase::Done;
    return Step::Ready;
}

std::string reply_head(const HttpReply& reply, bool close) {
    const auto reason =
        http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)));
    std::string out;
    out.reserve(128);
    out += "HTTP/1.1 ";
    out += std::to_string(reply.status);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [name, value] : reply.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Content-Length: ";
    out += std::to_string(reply.body.size());
    out += "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

}  // namespace korvane::mcp::server
