// The requests of one connection to the agent access endpoint, read from
// its bytes: each head is parsed once, strictly, and judged before any of
// its body is read; only then is the body it declares read, within the body
// limit. It holds no socket, so a connection of any kind (and a fuzzer)
// feeds it what arrives and acts on what it says.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/transport.h"

namespace korvane::mcp::server {

// The longest request head read, from the request line to the empty line.
inline constexpr std::size_t kHeadLimit = 64 * 1024;

class RequestReader {
  public:
    // The refusal of a request's head, or none when its body may be read.
    // It sees the fields as they were sent: names as written, values
    // without the white space before them but with any after them.
    using Judge =
        std::function<std::optional<transport::HttpReply>(const transport::HttpRequest& head)>;

    enum class Step {
        // Nothing to act on yet: more bytes are needed.
        NeedMore,
        // The head passed and its client waits for leave to send the body:
        // send "100 Continue", then go on feeding.
        Continue,
        // The request is refused: send reply(); the connection ends after
        // it when closes() says so, and nothing after it is read.
        Refused,
        // The whole request is read: take_request().
        Ready,
    };

    // Where the current request stands, for the connection's deadlines.
    enum class Phase {
        // No byte of the next request has come.
        Idle,
        Head,
        Body,
        // Refused or Ready; next() starts on the next request.
        Done,
    };

    // `judge` must outlive the reader.
    explicit RequestReader(const Judge& judge);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Reads what it can from the front of `bytes` and sets `used` to the
    // count it took; the rest belongs to what comes after. Once it has said
    // Continue, Refused or Ready it reads nothing more until next().
    Step read(std::string_view bytes, std::size_t& used);

    Phase phase() const { return phase_; }

    // After Refused: the reply.
    const transport::HttpReply& reply() const { return reply_; }
    // After Refused or Ready: whether the connection ends after the reply
    // (a body left unread, a head that could not be read, or a client that
    // asked for it).
    bool closes() const { return closes_; }
    // After Ready: the request, moved out.
    transport::HttpRequest take_request() { return std::move(request_); }

    // Starts on the next request of the connection.
    void next();

  private:
    class Parser;

    Step refuse(transport::HttpReply reply, bool close);
    Step after_head();
    Step read_body(std::string_view bytes, std::size_t& used);

    const Judge& judge_;
    std::unique_ptr<Parser> parser_;
    Phase phase_ = Phase::Idle;
    // Bytes of the current head taken so far.
    std::size_t head_bytes_ = 0;
    bool closes_ = false;
    transport::HttpReply reply_;
    transport::HttpRequest request_;
};

// The head of a reply: the status line, the reply's own fields, its
// Content-Length and, when the connection ends after it, one
// "Connection: close"; the body follows it as it is.
std::string reply_head(const transport::HttpReply& reply, bool close);

// The interim reply that gives a waiting client leave to send its body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace korvane::mcp::server
