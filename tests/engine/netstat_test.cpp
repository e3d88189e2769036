// The bytes a process has sent, read from the kernel's TCP socket counters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "netstat.h"
#include "support/test_support.h"

namespace korvane {
namespace {

// A fd closed at the end of the scope.
struct Socket {
    // A value of -1 means no descriptor, so wrapping the result of a failed socket() or accept()
    // is harmless: the destructor closes only non-negative descriptors.
    int fd = -1;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// A loopback connection inside this process; none when the family is not
// available here.
struct Connection {
    // Both ends are held through unique_ptr, so moving a Connection into the optional transfers
    // ownership. Copying a Socket would copy its descriptor, and both destructors would then close
    // it.
    std::unique_ptr<Socket> sender, receiver;
};

// Returns nullopt at the first failing call. The listener is closed on return, but the accepted
// pair stays open.
std::optional<Connection> connect_loopback(int family) {
    Socket listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) return std::nullopt;
    sockaddr_storage address{};
    // Set per family to the size of the address actually used, so bind and connect read only that
    // many bytes of the storage.
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    // The port is still zero from the zeroed storage, so bind picks a free one. getsockname then
    // writes the bound address, port included, back into address, and connect at the next step
    // uses it.
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.fd, 1) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::nullopt;
    }
    Connection connection;
    connection.sender = std::make_unique<Socket>(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // If socket() failed, the fd is -1 and connect fails too, so one check covers both cases. The
    // early return destroys the partly filled connection and closes what it holds.
    if (::connect(connection.sender->fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        return std::nullopt;
    }
    // With a backlog of one, the completed connect is already queued, so accept returns at once in
    // this single thread.
    connection.receiver = std::make_unique<Socket>(::accept(listener.fd, nullptr, nullptr));
    if (connection.receiver->fd < 0) return std::nullopt;
    return connection;
}

void send_and_drain(Connection& connection, std::size_t bytes) {
    // The receiver is drained in another thread. Without a concurrent reader, send would block
    // once both socket buffers were full, and the loop below would never finish.
    std::thread drain([&] {
        std::vector<char> buffer(1 << 16);
        std::size_t got = 0;
        while (got < bytes) {
            const ssize_t n = ::recv(connection.receiver->fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
        }
    });
    const std::string data(bytes, 'q');
    std::size_t sent = 0;
    while (sent < bytes) {
        const ssize_t n = ::send(connection.sender->fd, data.data() + sent, bytes - sent, 0);
        ASSERT_GT(n, 0) << std::strerror(errno);
        sent += static_cast<std::size_t>(n);
    }
    drain.join();
}

TEST(BytesSent, CountsWhatThisProcessSendsOverIpv4AndIpv6) {
    // Each family's check compares against a reading taken just before its own transfer. Bytes
    // from the IPv4 round therefore never count toward the IPv6 one.
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        auto connection = connect_loopback(family);
        if (!connection) {
            ASSERT_NE(family, AF_INET) << "no IPv4 loopback";
            // Reached only for IPv6, because the assert above stops the test for IPv4. The skip
            // comes after the IPv4 checks have already passed.
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        const auto before = netstat::bytes_sent(pid);
        ASSERT_TRUE(before);
        send_and_drain(*connection, 300'000);
        // The counter is polled until it reaches the sent total, since it need not have caught up
        // when send returned.
        ASSERT_TRUE(testing::wait_until([&] {
            const auto after = netstat::bytes_sent(pid);
            return after && *after >= *before + 300'000;
        }));
        // Only the sending end counts: the receiving socket, in this process
        // too, adds nothing (retransmissions under load may add a little).
        const auto after = netstat::bytes_sent(pid);
        // The 450,000 bound is 1.5 times the payload. If the receiving socket's traffic were
        // counted as well, the total would exceed before + 600,000 and fail here.
        EXPECT_LT(*after, *before + 450'000);
    }
}

TEST(BytesSent, IsZeroForAProcessWithoutConnectionsAndNoneWhenUnreadable) {
    testing::ReapedChild quiet({"/bin/sleep", "30"});
    // A process with no sockets reads as zero, not as unreadable.
    EXPECT_EQ(netstat::bytes_sent(static_cast<std::uint32_t>(quiet.pid())), 0u);

    testing::ReapedChild gone({"/bin/true"});
    // Once the child has exited, its pid can no longer be read, and the result is nullopt rather
    // than zero.
    ASSERT_TRUE(gone.wait_exit(std::chrono::seconds(10)));
    EXPECT_EQ(netstat::bytes_sent(static_cast<std::uint32_t>(gone.pid())), std::nullopt);

    // Both extremes of the pid range are expected to read as unreadable.
    EXPECT_EQ(netstat::bytes_sent(0), std::nullopt);
    EXPECT_EQ(netstat::bytes_sent(0xFFFF'FFFFu), std::nullopt);
}

}  // namespace
}  // namespace korvane
