// The HTTP side of the agent access server: the listener on the loopback
// interface, the connections it serves, the request head as it was sent,
// and the bearer check in front of the transport.
#include "mcp/listener.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "text.h"

namespace korvane::mcp::server {

namespace {

using transport::HttpReply;
using transport::HttpRequest;

// One connection as the HTTP layer reads it. Besides the bytes it hands
// on, it keeps the head of the request being read exactly as it came, so
// that header values are judged as sent (the HTTP layer trims them), and it
// ends a head that grows past kHeadLimit, so that no request can make the
// HTTP layer hold an unbounded head in memory.
class ConnectionStream final : public httplib::Stream {
  public:
    ConnectionStream(int fd, int stop_fd, std::chrono::seconds timeout)
        : fd_(fd), stop_fd_(stop_fd), timeout_ms_(static_cast<int>(timeout.count() * 1000)) {}

    bool is_readable() const override { return buffered() || wait(POLLIN, timeout_ms_); }
    bool is_writable() const override { return wait(POLLOUT, timeout_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        if (!head_done_ && head_.size() >= kHeadLimit) return -1;
        if (!buffered()) {
            if (!wait(POLLIN, timeout_ms_)) return -1;
            const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (got <= 0) return got;
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const std::size_t take = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, take);
        keep_head(buffer_.data() + begin_, take);
        begin_ += take;
        return static_cast<ssize_t>(take);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!wait(POLLOUT, timeout_ms_)) return -1;
        return ::send(fd_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(::getsockname, ip, port);
    }
    socket_t socket() const override { return fd_; }

    // Until the next request arrives, or the server stops, or the
    // keep-alive time passes; true when a request is there to be read.
    bool wait_for_request(std::chrono::seconds keep_alive) const {
        if (buffered()) return true;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(keep_alive.count() * 1000));
        return ready > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & POLLIN) != 0;
    }

    void start_request() {
        head_.clear();
        head_done_ = false;
        settled_ = false;
        close_ = false;
    }
    // The request line and header fields as received, up to and with the
    // empty line that ends them.
    const std::string& head() const { return head_; }
    // Whether the whole head has arrived (false: it broke off or grew too long).
    bool head_complete() const { return head_done_; }

    // The request was answered with all of its body read, so the next
    // request on this connection starts where it ended.
    void settle() { settled_ = true; }
    // The connection ends after this reply: what is left of the request on
    // it is never read.
    void close_after_reply() { close_ = true; }
    bool may_carry_on() const { return settled_ && !close_; }

  private:
    // Far more than any client of the endpoint sends.
    static constexpr std::size_t kHeadLimit = 64 * 1024;

    bool buffered() const { return begin_ < end_; }

    bool wait(short events, int timeout_ms) const {
        // A stopped server still finishes the request it is serving.
        pollfd fd = {fd_, events, 0};
        return ::poll(&fd, 1, timeout_ms) > 0 && (fd.revents & (events | POLLHUP | POLLERR)) != 0;
    }

    // The HTTP layer reads the head byte by byte and ends it at the first
    // line that is only CR LF, so the head kept here ends just there too.
    void keep_head(const char* data, std::size_t size) {
        if (head_done_) return;
        const std::size_t from = head_.size() < 2 ? 0 : head_.size() - 2;
        head_.append(data, std::min(size, kHeadLimit - std::min(kHeadLimit, head_.size())));
        if (const auto end = head_.find("\n\r\n", from); end != std::string::npos) {
            head_.resize(end + 3);
            head_done_ = true;
        }
    }

    template <class Query>
    void address_of(Query query, std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (query(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.ss_family != AF_INET) {
            return;
        }
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(v4->sin_port);
    }

    int fd_;
    int stop_fd_;
    int timeout_ms_;
    std::array<char, 16 * 1024> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string head_;
    bool head_done_ = false;
    bool settled_ = false;
    bool close_ = false;
};

// The connection whose request this thread is serving.
thread_local ConnectionStream* CURRENT_CONNECTION = nullptr;

// The HTTP server, serving its connections itself: it keeps each request's
// head as sent, and its stop reaches idle connections at once, also before
// it has started listening; a socket bound but never served is released.
class Listener : public httplib::Server {
  public:
    explicit Listener(const server::Options& options)
        : options_(options), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Listener() override {
        if (stop_fd_ >= 0) ::close(stop_fd_);
    }

    bool ready() const { return stop_fd_ >= 0; }
    bool stopped() const { return stopped_; }

    // Refuses new connections and requests and wakes the idle connections;
    // a request in flight finishes.
    void halt() {
        stopped_ = true;
        close_socket();
        const std::uint64_t one = 1;
        if (::write(stop_fd_, &one, sizeof one) < 0) {
            // Already signalled: the counter only grows.
        }
    }

    void close_socket() {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
    }

  private:
    bool process_and_close_socket(socket_t sock) override {
        // A reply goes out in more than one write; none may wait for the
        // client's acknowledgement of the one before.
        const int on = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ConnectionStream stream(sock, stop_fd_, std::chrono::seconds(5));
        bool served = false;
        for (std::size_t left = options_.requests_per_connection;
             left > 0 && !stopped_ && stream.wait_for_request(options_.keep_alive); --left) {
            bool closed = false;
            stream.start_request();
            CURRENT_CONNECTION = &stream;
            served = process_request(stream, left == 1, closed, nullptr);
            CURRENT_CONNECTION = nullptr;
            // A request the HTTP layer answered on its own (a head it could
            // not parse) leaves its body, if any, unread: nothing after it
            // can be told apart from that body.
            if (!served || closed || !stream.may_carry_on()) break;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return served;
    }

    const server::Options options_;
    const int stop_fd_;
    std::atomic<bool> stopped_{false};
};

// The header fields of a raw request head, in their order, each value
// without the white space before it (what follows it is kept). Every line
// must end in CR LF: the HTTP layer skips a line that ends in a bare line
// feed, so such a head would be judged on fields other than the ones it
// read.
std::expected<transport::Headers, HttpReply> fields_of(std::string_view head, bool complete) {
    if (!complete) {
        return std::unexpected(
            transport::bad_request("the request head is incomplete or too long"));
    }
    for (std::size_t at = head.find('\n'); at != std::string_view::npos;
         at = head.find('\n', at + 1)) {
        if (at == 0 || head[at - 1] != '\r') {
            return std::unexpected(
                transport::bad_request("a line of the request head ends in a bare line feed"));
        }
    }
    transport::Headers fields;
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        if (pos == std::string_view::npos || pos == start) break;
        const std::string_view line = head.substr(start, pos - start);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return fields;
}

// How a request's body is delimited.
struct Framing {
    enum class Kind { None, Length, Chunked } kind = Kind::None;
    std::uint64_t length = 0;
};

// The framing the head declares. A length over the limit is refused here,
// before a byte of the body is read; a head that declares both framings,
// or either one ambiguously, is refused, since peers could read its body
// differently.
std::expected<Framing, HttpReply> framing_of(const transport::Headers& fields) {
    std::optional<std::string_view> length;
    std::optional<std::string_view> coding;
    for (const auto& [name, value] : fields) {
        if (text::equals_ignoring_ascii_case(name, "Content-Length")) {
            if (length && transport::trim_ows(*length) != transport::trim_ows(value)) {
                return std::unexpected(transport::bad_request("conflicting Content-Length"));
            }
            length = value;
        } else if (text::equals_ignoring_ascii_case(name, "Transfer-Encoding")) {
            if (coding) {
                return std::unexpected(transport::bad_request("more than one Transfer-Encoding"));
            }
            coding = value;
        }
    }
    if (coding) {
        if (length) {
            return std::unexpected(
                transport::bad_request("both Content-Length and Transfer-Encoding"));
        }
        if (!text::equals_ignoring_ascii_case(transport::trim_ows(*coding), "chunked")) {
            return std::unexpected(
                transport::bad_request("the only Transfer-Encoding taken is chunked"));
        }
        return Framing{Framing::Kind::Chunked, 0};
    }
    if (!length) return Framing{};
    const std::string_view digits = transport::trim_ows(*length);
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::unexpected(transport::bad_request("Content-Length is not a length"));
    }
    const std::uint64_t value = std::stoull(std::string(digits));
    if (value > transport::kMaxBodyBytes) return std::unexpected(transport::body_too_large());
    return Framing{Framing::Kind::Length, value};
}

// Reads exactly `size` bytes onto `out`; false when the connection ends or
// stalls first.
bool read_exactly(httplib::Stream& stream, std::size_t size, std::string& out) {
    char buffer[16 * 1024];
    while (size > 0) {
        const ssize_t got = stream.read(buffer, std::min(size, sizeof buffer));
        if (got <= 0) return false;
        out.append(buffer, static_cast<std::size_t>(got));
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// One line ending in CR LF, without it; none when the connection ends or
// stalls first, the line grows past `limit`, or it ends in a bare line feed.
std::optional<std::string> read_line(httplib::Stream& stream, std::size_t limit) {
    std::string line;
    char c = 0;
    while (line.size() <= limit) {
        if (stream.read(&c, 1) != 1) return std::nullopt;
        if (c == '\n') {
            if (!line.ends_with('\r')) return std::nullopt;
            line.pop_back();
            return line;
        }
        line.push_back(c);
    }
    return std::nullopt;
}

// A chunked body, counted against the limit chunk by chunk as it is read:
// a chunk that would take it past the limit is refused before it is read.
std::expected<std::string, HttpReply> read_chunked(httplib::Stream& stream) {
    // Chunk-size lines and trailer fields are short; extensions are ignored.
    constexpr std::size_t kLineLimit = 4096;
    constexpr std::size_t kTrailerLimit = 64;
    std::string body;
    while (true) {
        const auto line = read_line(stream, kLineLimit);
        if (!line) return std::unexpected(transport::bad_request("a broken chunk"));
        const std::string_view size_text =
            transport::trim_ows(std::string_view(*line).substr(0, line->find(';')));
        if (size_text.empty() || size_text.size() > 16 ||
            size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
            return std::unexpected(transport::bad_request("a broken chunk size"));
        }
        const std::uint64_t size = std::stoull(std::string(size_text), nullptr, 16);
        if (size == 0) break;
        if (size > transport::kMaxBodyBytes - body.size()) {
            return std::unexpected(transport::body_too_large());
        }
        std::string end;
        if (!read_exactly(stream, static_cast<std::size_t>(size), body) ||
            !read_exactly(stream, 2, end) || end != "\r\n") {
            return std::unexpected(transport::bad_request("a broken chunk"));
        }
    }
    for (std::size_t trailers = 0;; ++trailers) {
        const auto line = read_line(stream, kLineLimit);
        if (!line || trailers > kTrailerLimit) {
            return std::unexpected(transport::bad_request("a broken chunked trailer"));
        }
        if (line->empty()) return body;
    }
}

// The body of a request whose head has been judged, read to its end.
std::expected<std::string, HttpReply> read_body(httplib::Stream& stream, const Framing& framing) {
    switch (framing.kind) {
        case Framing::Kind::None:
            return std::string();
        case Framing::Kind::Length: {
            std::string body;
            body.reserve(static_cast<std::size_t>(framing.length));
            if (!read_exactly(stream, static_cast<std::size_t>(framing.length), body)) {
                return std::unexpected(transport::bad_request("the body broke off"));
            }
            return body;
        }
        case Framing::Kind::Chunked:
            return read_chunked(stream);
    }
    return std::string();
}

void fill(httplib::Response& res, HttpReply reply) {
    res.status = reply.status;
    for (auto& [name, value] : reply.headers)
        res.set_header(name, value);
    res.body = std::move(reply.body);
}

void install_handlers(Listener& http, Serving* self, const Options& options) {
    const std::size_t workers = options.workers;
    http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    http.set_keep_alive_timeout(options.keep_alive.count());
    http.set_keep_alive_max_count(options.requests_per_connection);

    // A client that waits for leave to send its body gets it only once its
    // head has passed; a refused one gets the refusal instead.
    http.set_expect_100_continue_handler(
        [self](const httplib::Request& req, httplib::Response& res) {
            ConnectionStream& connection = *CURRENT_CONNECTION;
            HttpReply reply = self->refusal_before_body(req.method, req.path, connection);
            if (reply.status == 100) return 100;
            connection.close_after_reply();
            fill(res, std::move(reply));
            res.set_header("Connection", "close");
            return res.status;
        });
    // Every request is answered here, before the HTTP layer would read its
    // body: the head is judged first, and only a request that passes has its
    // body read, by the framing it declares and within the size limit.
    http.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
        ConnectionStream& connection = *CURRENT_CONNECTION;
        fill(res, self->serve(req.method, req.path, connection));
        if (!connection.may_carry_on()) res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    // The library gives every body without a type "text/plain"; the bearer
    // refusal and the empty replies carry no type of their own. A reply that
    // ends its connection promises no keep-alive either.
    http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.get_header_value("Content-Type") == "text/plain") res.headers.erase("Content-Type");
        if (res.get_header_value("Connection") == "close") res.headers.erase("Keep-Alive");
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
            if (CURRENT_CONNECTION != nullptr) CURRENT_CONNECTION->close_after_reply();
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "agent access: request failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "agent access: request failed\n");
            }
            res.status = 500;
            res.body.clear();
        });
}

}  // namespace

struct Serving::Impl {
    explicit Impl(const Options& options) : http(options) {}

    Listener http;
    std::optional<transport::Transport> transport;
    std::string expected_authorization;
};

Serving::Serving(const Options& options) : impl_(std::make_unique<Impl>(options)) {
    install_handlers(impl_->http, this, options);
}

Serving::~Serving() = default;

bool Serving::ready() const {
    return impl_->http.ready();
}

int Serving::bind_loopback() {
    return impl_->http.bind_to_any_port("127.0.0.1");
}

void Serving::route_to(std::string allowed_host, transport::SessionFactory factory,
                       std::string expected_authorization) {
    impl_->transport.emplace(std::move(allowed_host), std::move(factory));
    impl_->expected_authorization = std::move(expected_authorization);
}

bool Serving::serve() {
    return impl_->http.listen_after_bind();
}

void Serving::halt() {
    impl_->http.halt();
}

void Serving::release() {
    impl_->http.close_socket();
}

bool Serving::stopped() const {
    return impl_->http.stopped();
}

std::optional<HttpReply> Serving::judge(const HttpRequest& head) const {
    if (auto refused = check_bearer(head.headers, impl_->expected_authorization)) return refused;
    return impl_->transport->check_head(head);
}

HttpReply Serving::serve(std::string_view method, std::string_view path,
                         httplib::Stream& connection_stream) {
    auto& connection = static_cast<ConnectionStream&>(connection_stream);
    if (stopped()) {
        connection.close_after_reply();
        return HttpReply{503, {}, ""};
    }
    auto fields = fields_of(connection.head(), connection.head_complete());
    if (!fields) {
        connection.close_after_reply();
        return std::move(fields.error());
    }
    HttpRequest request{std::string(method), std::string(path), std::move(*fields), {}};
    const auto framing = framing_of(request.headers);
    if (auto refused = judge(request)) {
        // A body it declares stays unread: the connection ends instead.
        const bool bodiless =
            framing && (framing->kind == Framing::Kind::None ||
                        (framing->kind == Framing::Kind::Length && framing->length == 0));
        if (bodiless) {
            connection.settle();
        } else {
            connection.close_after_reply();
        }
        return std::move(*refused);
    }
    if (!framing) {
        connection.close_after_reply();
        return framing.error();
    }
    auto body = read_body(connection, *framing);
    if (!body) {
        connection.close_after_reply();
        return std::move(body.error());
    }
    request.body = std::move(*body);
    connection.settle();
    return impl_->transport->answer(request);
}

HttpReply Serving::refusal_before_body(std::string_view method, std::string_view path,
                                       httplib::Stream& connection_stream) const {
    const auto& connection = static_cast<ConnectionStream&>(connection_stream);
    auto fields = fields_of(connection.head(), connection.head_complete());
    if (!fields) return std::move(fields.error());
    return judge(HttpRequest{std::string(method), std::string(path), std::move(*fields), {}})
        .value_or(HttpReply{100, {}, ""});
}

std::optional<HttpReply> check_bearer(const transport::Headers& headers,
                                      std::string_view expected) {
    const auto value = transport::first_header(headers, "Authorization");
    bool pass = value.has_value();
    if (pass) {
        for (const char c : *value) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && byte != '\t') || byte > 0x7e) pass = false;
        }
    }
    if (pass && value->size() == expected.size()) {
        // Every byte is compared, whatever the earlier ones gave.
        unsigned char difference = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            difference |= static_cast<unsigned char>((*value)[i] ^ expected[i]);
        }
        pass = difference == 0;
    } else {
        pass = false;
    }
    if (pass) return std::nullopt;
    return HttpReply{401, {}, std::string(kBearerRefusal)};
}

}  // namespace korvane::mcp::server
