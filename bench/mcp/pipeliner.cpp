// mcp_pipeliner: token holders that pipeline requests with a small receive
// buffer, for the endpoint benchmark's stop case: what each of them has read
// when the server stops under them.
//
//   mcp_pipeliner <ipv4> <port> <connections> <requests> <token> <session>
//                 [reading|non-reading]
//     Opens <connections> connections, each with a 4 KiB receive buffer,
//     and writes <requests> tools/list requests on each, one after another,
//     as fast as the server takes them, while reading every reply as it
//     comes, until the server ends the connection. Non-reading connections
//     read nothing: the server's replies wait in its buffers.
//
// Prints {"ready":true} once every connection has read its first reply (a
// non-reading one: once the server takes no more of its requests, or has
// taken them all), and once every connection has ended a last line
// {"total":{...}}: whole replies read, connections that ended inside a
// reply, ended by a reset and ended in order. SIGTERM or SIGINT ends it
// early with the same line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kReceiveBuffer = 4096;

struct Pipeline {
    int fd = -1;
    std::size_t sent = 0;
    // Read and not yet part of a whole reply.
    std::string unread;
    std::uint64_t replies = 0;
    bool ended = false;
    bool reset = false;
    // A non-reading one: the server takes no more of its requests for now,
    // or has taken them all.
    bool stalled = false;
};

// Takes every whole reply off the front of `bytes`; the count taken.
std::uint64_t take_replies(std::string& bytes) {
    std::uint64_t taken = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t head_end = bytes.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        const std::string_view head(bytes.data() + at, head_end - at);
        std::size_t length = 0;
        for (const std::string_view name : {"Content-Length: ", "content-length: "}) {
            if (const auto found = head.find(name); found != std::string_view::npos) {
                length = std::strtoul(head.data() + found + name.size(), nullptr, 10);
            }
        }
        const std::size_t end = head_end + 4 + length;
        if (end > bytes.size()) break;
        at = end;
        ++taken;
    }
    bytes.erase(0, at);
    return taken;
}

}  // namespace

int main(int argc, char** argv) {
    const bool reads = argc < 8 || std::string_view(argv[7]) == "reading";
    if ((argc != 7 && argc != 8) ||
        (argc == 8 && !reads && std::string_view(argv[7]) != "non-reading")) {
        std::fprintf(stderr,
                     "usage: %s <ipv4> <port> <connections> <requests> <token> <session> "
                     "[reading|non-reading]\n",
                     argv[0]);
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
        std::fprintf(stderr, "mcp_pipeliner: not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    const auto count = static_cast<std::size_t>(std::atol(argv[3]));
    const auto requests = static_cast<std::size_t>(std::atol(argv[4]));
    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
    const std::string request =
        std::string("POST /mcp HTTP/1.1\r\nHost: ") + argv[1] + ":" + argv[2] +
        "\r\nAuthorization: Bearer " + argv[5] +
        "\r\nAccept: application/json, text/event-stream"
        "\r\nContent-Type: application/json\r\nMcp-Session-Id: " +
        argv[6] +
        "\r\nMCP-Protocol-Version: 2025-11-25\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    std::string all;
    all.reserve(request.size() * requests);
    for (std::size_t i = 0; i < requests; ++i)
        all += request;

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Pipeline> pipelines(count);
    for (std::size_t i = 0; i < count; ++i) {
        Pipeline& p = pipelines[i];
        p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
        if (::connect(p.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            std::perror("mcp_pipeliner: connect");
            return 1;
        }
        ::fcntl(p.fd, F_SETFL, O_NONBLOCK);
        epoll_event event{};
        event.events = (reads ? static_cast<std::uint32_t>(EPOLLIN) : 0u) | EPOLLOUT | EPOLLRDHUP;
        event.data.u64 = i;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, p.fd, &event);
    }

    bool ready = false;
    std::size_t ended = 0;
    std::vector<epoll_event> events(count);
    char buffer[16384];
    while (ended < count) {
        const timespec none{};
        if (sigtimedwait(&stop_signals, nullptr, &none) > 0) break;
        const int n = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 20);
        for (int e = 0; e < n; ++e) {
            Pipeline& p = pipelines[events[e].data.u64];
            if (p.ended) continue;
            if ((events[e].events & EPOLLOUT) && p.sent < all.size()) {
                const ssize_t sent =
                    ::send(p.fd, all.data() + p.sent, all.size() - p.sent, MSG_NOSIGNAL);
                if (sent > 0) p.sent += static_cast<std::size_t>(sent);
                if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) p.stalled = true;
            }
            if (p.sent == all.size()) p.stalled = true;
            if (!reads) {
                // Only the end is looked for: a reset, or the server's end.
                if (events[e].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                    int error = 0;
                    socklen_t size = sizeof error;
                    ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                    p.ended = true;
                    p.reset = error != 0 || (events[e].events & EPOLLERR) != 0;
                    ++ended;
                    ::close(p.fd);
                    p.fd = -1;
                }
            }
            while (reads) {
                const ssize_t got = ::recv(p.fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    p.unread.append(buffer, static_cast<std::size_t>(got));
                    p.replies += take_replies(p.unread);
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (got < 0 && errno == EINTR) continue;
                // As a client does once the server has ended: it closes.
                p.ended = true;
                p.reset = got < 0;
                ++ended;
                ::close(p.fd);
                p.fd = -1;
                break;
            }
            if (!p.ended && p.sent == all.size()) {
                epoll_event event{};
                event.events = (reads ? static_cast<std::uint32_t>(EPOLLIN) : 0u) | EPOLLRDHUP;
                event.data.u64 = events[e].data.u64;
                ::epoll_ctl(poller, EPOLL_CTL_MOD, p.fd, &event);
            }
        }
        if (!ready && std::all_of(pipelines.begin(), pipelines.end(), [&](const Pipeline& p) {
                return reads ? p.replies > 0 : p.stalled;
            })) {
            ready = true;
            std::printf("{\"ready\":true}\n");
            std::fflush(stdout);
        }
    }
    std::uint64_t replies = 0;
    std::uint64_t fewest = UINT64_MAX;
    std::uint64_t most = 0;
    std::size_t cut = 0;
    std::size_t resets = 0;
    std::size_t clean = 0;
    for (const Pipeline& p : pipelines) {
        replies += p.replies;
        fewest = std::min(fewest, p.replies);
        most = std::max(most, p.replies);
        cut += p.unread.empty() ? 0 : 1;
        resets += p.ended && p.reset ? 1 : 0;
        clean += p.ended && !p.reset ? 1 : 0;
        if (p.fd >= 0) ::close(p.fd);
    }
    std::printf(
        "{\"total\":{\"connections\":%zu,\"replies\":%llu,\"fewest\":%llu,\"most\":%llu,"
        "\"inside_a_reply\":%zu,\"reset\":%zu,\"in_order\":%zu,\"open\":%zu}}\n",
        count, static_cast<unsigned long long>(replies), static_cast<unsigned long long>(fewest),
        static_cast<unsigned long long>(most), cut, resets, clean, count - ended);
    return 0;
}
