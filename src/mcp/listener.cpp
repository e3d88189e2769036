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

namespace korvane::mcp::server {

namespace {

using transport::HttpReply;
using transport::HttpRequest;

// One connection as the HTTP layer reads it. Besides the bytes it hands
// on, it keeps the head of the request being read exactly as it came, so
// that header values are judged as sent (the HTTP layer trims them).
class ConnectionStream final : public httplib::Stream {
  public:
    ConnectionStream(int fd, int stop_fd, std::chrono::seconds timeout)
        : fd_(fd), stop_fd_(stop_fd), timeout_ms_(static_cast<int>(timeout.count() * 1000)) {}

    bool is_readable() const override { return buffered() || wait(POLLIN, timeout_ms_); }
    bool is_writable() const override { return wait(POLLOUT, timeout_ms_); }

    ssize_t read(char* ptr, size_t size) override {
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
    }
    // The request line and header fields as received.
    const std::string& head() const { return head_; }

  private:
    static constexpr std::size_t kHeadLimit = 64 * 1024;

    bool buffered() const { return begin_ < end_; }

    bool wait(short events, int timeout_ms) const {
        // A stopped server still finishes the request it is serving.
        pollfd fd = {fd_, events, 0};
        return ::poll(&fd, 1, timeout_ms) > 0 && (fd.revents & (events | POLLHUP | POLLERR)) != 0;
    }

    void keep_head(const char* data, std::size_t size) {
        if (head_done_) return;
        const std::size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
        head_.append(data, std::min(size, kHeadLimit - std::min(kHeadLimit, head_.size())));
        if (head_.find("\r\n\r\n", from) != std::string::npos ||
            head_.find("\n\n", from) != std::string::npos || head_.size() >= kHeadLimit) {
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
};

// The connection whose request this thread is serving.
thread_local const ConnectionStream* CURRENT_CONNECTION = nullptr;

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
            if (!served || closed) break;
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
// without the white space before it (what follows it is kept).
transport::Headers fields_of(std::string_view head) {
    transport::Headers fields;
    std::size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos + 1 < head.size()) {
        const std::size_t start = pos + 1;
        pos = head.find('\n', start);
        std::string_view line =
            head.substr(start, pos == std::string_view::npos ? head.npos : pos - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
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

HttpRequest to_request(const httplib::Request& req) {
    HttpRequest out;
    out.method = req.method;
    out.path = req.path;
    if (CURRENT_CONNECTION != nullptr) {
        out.headers = fields_of(CURRENT_CONNECTION->head());
    } else {
        for (const auto& [name, value] : req.headers)
            out.headers.emplace_back(name, value);
    }
    out.body = req.body;
    return out;
}

void fill(httplib::Response& res, HttpReply reply) {
    res.status = reply.status;
    for (auto& [name, value] : reply.headers)
        res.set_header(name, value);
    res.body = std::move(reply.body);
}

bool has_pending_body(const httplib::Request& req) {
    const auto length = req.get_header_value("Content-Length");
    return (!length.empty() && length != "0") || req.has_header("Transfer-Encoding");
}

bool reads_body(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

void install_handlers(Listener& http, Serving* self, const Options& options) {
    const std::size_t workers = options.workers;
    http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    http.set_keep_alive_timeout(options.keep_alive.count());
    http.set_keep_alive_max_count(options.requests_per_connection);
    http.set_payload_max_length(transport::kMaxBodyBytes);

    // A raw pointer: the handlers live inside the Serving object.
    const auto answer = [self](const httplib::Request& req, httplib::Response& res) {
        if (self->stopped()) {
            res.status = 503;
            res.set_header("Connection", "close");
            return;
        }
        fill(res, self->answer(to_request(req)));
    };
    // Requests without a body are answered before routing; the others once
    // their body has been read, so nothing of it is left on the connection.
    http.set_pre_routing_handler([answer](const httplib::Request& req, httplib::Response& res) {
        const bool pending = has_pending_body(req);
        if (pending && reads_body(req.method)) return httplib::Server::HandlerResponse::Unhandled;
        answer(req, res);
        if (pending) res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    http.Post(".*", answer);
    http.Put(".*", answer);
    http.Patch(".*", answer);
    http.Delete(".*", answer);
    // The library gives every body without a type "text/plain"; the bearer
    // refusal and the empty replies carry no type of their own.
    http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.get_header_value("Content-Type") == "text/plain") res.headers.erase("Content-Type");
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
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

HttpReply Serving::answer(const HttpRequest& request) {
    if (auto refused = check_bearer(request.headers, impl_->expected_authorization)) {
        return std::move(*refused);
    }
    return impl_->transport->handle(request);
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
