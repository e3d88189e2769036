/*
 * Provides test-side HTTP/1.1 wire tools over loopback TCP. Connection is a client socket that
 * sends raw bytes and parses replies, keeping bytes read past one reply in pending_ so that
 * pipelined replies parse in turn, and recording in end_ how the peer ended. Crowd holds idle
 * connections plus dribbling ones that a background thread feeds one byte of a never-ending head
 * per interval. Churn keeps a fixed number of nonblocking connections open, reopening each slot as
 * the server drops it. ScriptedServer listens on a kernel-chosen loopback port, serves one
 * connection at a time on its thread, records each request under a mutex and answers with whatever
 * the script returns.
 */
#include "mcp/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "file_limits.h"
#include "thread_group.h"

namespace korvane::testing::wire {

namespace {

// ASCII case-insensitive compare. The cast to unsigned char keeps std::tolower defined for bytes
// above 127.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Waits until `fd` is readable; false on timeout or stop.
bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    // A poll error such as EINTR also counts as not readable. A hangup makes poll return above
    // zero, so a closed peer reads as readable and the caller's recv then sees 0.
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Only lines after a CRLF are checked, so the request or status line is skipped, and the first
// matching field wins. For "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", pos becomes 17, the line
// splits at colon 14, and stoul skips the leading space to give 5. A non-numeric value makes stoul
// throw.
std::optional<std::size_t> content_length(std::string_view head) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        const auto end = head.find("\r\n", pos);
        const auto line = head.substr(pos, end == std::string_view::npos ? head.npos : end - pos);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && iequal(line.substr(0, colon), "Content-Length")) {
            return std::stoul(std::string(line.substr(colon + 1)));
        }
    }
    return std::nullopt;
}

}  // namespace

// Matches names case-insensitively and returns the first match in the order the fields arrived.
std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (iequal(field, name)) return value;
    }
    return std::nullopt;
}

// A buffer size of 0 leaves the system default receive buffer untouched.
Connection::Connection(std::uint16_t port) : Connection(port, 0) {}

// A failed socket or connect leaves the descriptor closed rather than throwing, so callers must
// check connected() before use, as exchange does.
Connection::Connection(std::uint16_t port, int receive_buffer)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Set before connecting, so that the window offered follows it.
    if (receive_buffer > 0) {
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fd_.close();
    }
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE. On false, part of the bytes may already have gone out.
bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Waits for writability in 50 ms steps, so a stop is noticed within about 50 ms even when the peer
// stops reading and the send buffer stays full. MSG_DONTWAIT keeps the send itself from blocking,
// and transient errors retry.
bool Connection::send(std::string_view bytes, const std::stop_token& stop) {
    while (!bytes.empty()) {
        pollfd p{fd_.get(), POLLOUT, 0};
        if (::poll(&p, 1, 50) == 0) {
            if (stop.stop_requested()) return false;
            continue;
        }
        const ssize_t sent =
            ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Half-closes: the server sees end of input while replies can still be read.
void Connection::finish_sending() {
    ::shutdown(fd_.get(), SHUT_WR);
}

// One deadline covers head and body together. fill reads one chunk of up to 4096 bytes; a timeout
// returns false without touching end_, while end of stream or an error sets end_ to Clean or Reset
// and marks ended.
std::optional<Reply> Connection::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    const auto fill = [&]() {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd_.get(), left)) return false;
        char buffer[4096];
        const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (got <= 0) {
            end_ = got == 0 ? End::Clean : End::Reset;
            ended = true;
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
        return true;
    };
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
    }
    // The head keeps the CRLF of its last field so every line is terminated for the parsers below;
    // the erase also drops the blank line. For "HTTP/1.1 204 X\r\n\r\n", head_end is 14, head is
    // 16 bytes and 18 bytes are erased.
    const std::string head = pending_.substr(0, head_end + 2);
    pending_.erase(0, head_end + 4);

    Reply reply;
    const auto first_end = head.find("\r\n");
    const std::string status_line = head.substr(0, first_end);
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" yields 404. stoi
    // throws if they are not digits.
    reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
    std::size_t pos = first_end + 2;
    // Each field splits at its first colon, with leading spaces stripped from the value but
    // trailing ones kept.
    while (pos < head.size()) {
        const auto end = head.find("\r\n", pos);
        const std::string line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
        pos = end + 2;
    }
    // Interim replies, 204 and 304 have no body whatever they say.
    if (reply.status < 200 || reply.status == 204 || reply.status == 304) return reply;
    // With a length, exactly that many bytes are taken and the rest stays pending; a timeout gives
    // nullopt. Without one, reading runs until the peer ends or the deadline passes, and whatever
    // arrived becomes the body, so a timeout here still returns a reply.
    if (const auto length = content_length(head)) {
        while (pending_.size() < *length) {
            if (!fill()) return std::nullopt;
        }
        reply.body = pending_.substr(0, *length);
        pending_.erase(0, *length);
    } else {
        while (!ended && fill()) {
        }
        reply.body = std::exchange(pending_, {});
    }
    return reply;
}

// Peeks, so waiting data is not consumed. True only for an orderly close (recv returns 0); waiting
// data or a reset gives false.
bool Connection::closed_by_peer(std::chrono::milliseconds timeout) {
    if (!readable(fd_.get(), timeout)) return false;
    char byte;
    return ::recv(fd_.get(), &byte, 1, MSG_PEEK) == 0;
}

// Counts bytes queued in the kernel, not those already moved into pending_; 0 if the ioctl fails.
std::size_t Connection::arrived() const {
    int count = 0;
    if (::ioctl(fd_.get(), FIONREAD, &count) != 0) return 0;
    return static_cast<std::size_t>(count);
}

// Nonblocking read of at most `most` bytes into pending_, where a later receive will parse them.
// Returns 0 both when nothing waits and at end of stream.
std::size_t Connection::take(std::size_t most) {
    std::string buffer(most, '\0');
    const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0) return 0;
    pending_.append(buffer.data(), static_cast<std::size_t>(got));
    return static_cast<std::size_t>(got);
}

// Discards incoming data until the peer ends or errors (true) or nothing arrives before the
// deadline (false). Clamping left at zero means a passed deadline still makes one immediate check.
bool Connection::ended(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::max(std::chrono::milliseconds(0),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        if (!readable(fd_.get(), left)) return false;
        char buffer[4096];
        const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (got <= 0) return true;
    }
}

// Phrases for test messages; the final return covers values outside the enum.
std::ostream& operator<<(std::ostream& out, Connection::End end) {
    switch (end) {
        case Connection::End::Open:
            return out << "still open";
        case Connection::End::Clean:
            return out << "an orderly end";
        case Connection::End::Reset:
            return out << "a reset";
    }
    return out;
}

// Idle connections only connect; every dribbling connection gets the same byte at the same index.
// The head never contains a blank line, and the modulo wraps from the padding back to 'P', so the
// server never sees it end.
Crowd::Crowd(std::uint16_t port, std::size_t idle, std::size_t dribbling,
             std::chrono::milliseconds every) {
    for (std::size_t i = 0; i < idle; ++i)
        idle_.push_back(std::make_unique<Connection>(port));
    for (std::size_t i = 0; i < dribbling; ++i)
        dribbling_.push_back(std::make_unique<Connection>(port));
    // Longer than any head limit, so it never ends on its own.
    const std::string head =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAccept: application/json\r\nX-Padding: " + std::string(128 * 1024, 'x');
    // Each has begun its head once the crowd stands.
    const auto send_byte = [this, head](std::size_t at) {
        const char byte = head[at % head.size()];
        for (auto& connection : dribbling_)
            connection->send({&byte, 1});
    };
    send_byte(0);
    // The counter starts at 1 because byte 0 was sent above. send_byte captures this, so the
    // thread reads dribbling_ until stopped.
    thread_ = std::jthread([send_byte, every](std::stop_token stop) {
        for (std::size_t at = 1; sleep_unless_stopped(stop, every); ++at)
            send_byte(at);
    });
}

// Stopping and joining in the body ends the writer thread before any member connection is
// destroyed.
Crowd::~Crowd() {
    thread_.request_stop();
    thread_.join();
}

bool Crowd::all_connected() const {
    for (const auto* group : {&idle_, &dribbling_}) {
        for (const auto& connection : *group) {
            if (!connection->connected()) return false;
        }
    }
    return true;
}

// Checks connections in turn, each waiting up to `each`: 3 idle and 2 dribbling at 100 ms take up
// to 500 ms. Only orderly closes count.
std::size_t Crowd::closed(std::chrono::milliseconds each) {
    std::size_t count = 0;
    for (auto* group : {&idle_, &dribbling_}) {
        for (auto& connection : *group)
            count += connection->closed_by_peer(each) ? 1 : 0;
    }
    return count;
}

// The thread starts last, after port_, bytes_ and slots_ are set, since run reads them all.
Churn::Churn(std::uint16_t port, std::size_t count, std::string bytes)
    : port_(port), bytes_(std::move(bytes)), slots_(count) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// A nonblocking connect normally fails with EINPROGRESS; the slot still counts in opened_, and the
// later poll reports completion as writability. sent is reset so each new connection sends bytes_
// again. A failed socket leaves the slot empty for the next round.
void Churn::open(Slot& slot) {
    slot.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    slot.sent = false;
    if (!slot.fd.valid()) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(slot.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0 &&
        errno != EINPROGRESS) {
        slot.fd = UniqueFd();
        return;
    }
    ++opened_;
}

// Each round reopens empty slots, polls all for 10 ms, sends bytes_ when writable and drains
// reads. End of stream or a hard error empties the slot so the next round reopens it. With empty
// bytes_, slots only read.
void Churn::run(const std::stop_token& stop) {
    std::vector<pollfd> polled(slots_.size());
    char sink[4096];
    while (!stop.stop_requested()) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            Slot& slot = slots_[i];
            if (!slot.fd.valid()) open(slot);
            const bool to_send = !slot.sent && !bytes_.empty();
            polled[i] = {slot.fd.get(), static_cast<short>(POLLIN | (to_send ? POLLOUT : 0)), 0};
        }
        if (::poll(polled.data(), polled.size(), 10) <= 0) continue;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            Slot& slot = slots_[i];
            const short events = polled[i].revents;
            if (!slot.fd.valid() || events == 0) continue;
            if ((events & POLLOUT) && !slot.sent) {
                // sent becomes true only when all of bytes_ goes out in one call.
                slot.sent = ::send(slot.fd.get(), bytes_.data(), bytes_.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(bytes_.size());
            }
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(slot.fd.get(), sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    slot.fd = UniqueFd();
                }
            }
        }
    }
}

// The raise result is ignored; success is judged by the first value of the pair reported
// afterwards, and false if no limit is reported.
bool raise_open_file_limit(std::size_t needed) {
    (void)limits::raise_open_file_limit();
    const auto limit = limits::open_file_limit();
    return limit && limit->first >= needed;
}

// Fields keep the given order and no Host is added. Content-Length is written for any body and
// always for POST, so an empty POST carries "Content-Length: 0"; request("GET", "/", {}, "") gives
// "GET / HTTP/1.1\r\n\r\n".
std::string request(std::string_view method, std::string_view target, const Fields& headers,
                    std::string_view body) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

// Uses a fresh connection that closes when the function returns, so any bytes after the first
// reply are dropped.
std::optional<Reply> exchange(std::uint16_t port, const std::string& bytes) {
    Connection connection(port);
    if (!connection.connected() || !connection.send(bytes)) return std::nullopt;
    return connection.receive();
}

// The reason phrase is fixed because receive reads only the code. Content-Length is always
// written, even for 204 and 304.
std::string reply_text(int status, const Fields& headers, std::string_view body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

// The zeroed address has port 0, so the kernel picks one and getsockname reads it back. port_ is
// set before the thread starts.
ScriptedServer::ScriptedServer(Script script)
    : script_(std::move(script)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("scripted server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

ScriptedServer::~ScriptedServer() {
    thread_.request_stop();
    thread_.join();
}

// Copies under the lock, since the serving thread appends concurrently.
std::vector<Received> ScriptedServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// The 20 ms poll bounds how long a stop waits. Connections are served one at a time, so later ones
// wait in the backlog of 16 until the current one ends.
void ScriptedServer::serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        if (!readable(listener_.get(), std::chrono::milliseconds(20))) continue;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) continue;
        ++accepted_;
        serve_connection(connection.get(), stop);
    }
}

// Serves keep-alive and pipelined requests from pending. A request without Content-Length has an
// empty body. Returns on stop, peer close, a failed send, or an answer containing "Connection:
// close", matched case-sensitively anywhere in the text.
void ScriptedServer::serve_connection(int fd, const std::stop_token& stop) {
    std::string pending;
    while (!stop.stop_requested()) {
        std::size_t head_end;
        while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
            if (stop.stop_requested()) return;
            if (!readable(fd, std::chrono::milliseconds(20))) continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(got));
        }
        Received request;
        request.head = pending.substr(0, head_end + 2);
        pending.erase(0, head_end + 4);
        const std::size_t length = content_length(request.head).value_or(0);
        while (pending.size() < length) {
            if (stop.stop_requested()) return;
            if (!readable(fd, std::chrono::milliseconds(20))) continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(got));
        }
        request.body = pending.substr(0, length);
        pending.erase(0, length);
        std::size_t index;
        {
            // Recording before the script runs lets received() see the request while the script
            // works. The index counts requests across all connections, from 0.
            std::lock_guard lock(mutex_);
            index = received_.size();
            received_.push_back(request);
        }
        const std::string answer = script_(request, index);
        std::string_view rest = answer;
        while (!rest.empty()) {
            const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        if (answer.find("Connection: close") != std::string::npos) return;
    }
}

}  // namespace korvane::testing::wire
