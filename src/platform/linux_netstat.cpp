// Linux: the bytes a process has sent, summed over its open TCP sockets. The
// process's socket inodes come from /proc/PID/fd; the kernel's per-socket
// counters come from one sock_diag dump of the TCP sockets per address family.
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"

namespace korvane::platform {
namespace {

// The inodes of the sockets the process holds open; none when its
// descriptors cannot be listed.
std::optional<std::unordered_set<std::uint64_t>> socket_inodes(std::uint32_t pid) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return std::nullopt;
    std::unordered_set<std::uint64_t> inodes;
    constexpr std::string_view kPrefix = "socket:[";
    while (const dirent* entry = ::readdir(dir)) {
        // Every descriptor entry is named by its number, so only "." and ".." are skipped here.
        if (entry->d_name[0] == '.') continue;
        const std::string link = fd_dir + "/" + entry->d_name;
        char target[128];
        // Reads one byte less than the buffer holds; the text is never terminated, so it is used
        // only through the returned length `n`.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;  // closed meanwhile
        const std::string_view text(target, static_cast<std::size_t>(n));
        // A socket descriptor reads as "socket:[12345]": the prefix and closing bracket are
        // stripped, leaving "12345", which becomes inode 12345; any other target, such as a file
        // path or pipe, is skipped.
        if (!text.starts_with(kPrefix) || !text.ends_with(']')) continue;
        const std::string_view digits =
            text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
        std::uint64_t inode = 0;
        bool ok = !digits.empty();
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            inode = inode * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok) inodes.insert(inode);
    }
    ::closedir(dir);
    return inodes;
}

// Owns one sock_diag netlink descriptor for the length of a single count; copying is refused so it
// is closed exactly once. `fd_` stays negative when the socket cannot be made, and callers must
// check fd() before use.
class NetlinkSocket {
  public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// The bytes-sent counter of one tcp_info attribute; none when the kernel's
// record is too short to hold it.
std::optional<std::uint64_t> counter_of(const unsigned char* info, std::size_t length) {
    // Each end offset is where the field finishes in the kernel's record. A record reaching the
    // end of tcpi_bytes_sent gives that counter; a shorter one that still reaches tcpi_bytes_acked
    // gives that figure instead. memcpy is used because the attribute data need not be aligned for
    // a 64-bit read.
    constexpr std::size_t kSentEnd = offsetof(struct tcp_info, tcpi_bytes_sent) + sizeof(__u64);
    constexpr std::size_t kAckedEnd = offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof(__u64);
    std::uint64_t value = 0;
    if (length >= kSentEnd) {
        std::memcpy(&value, info + offsetof(struct tcp_info, tcpi_bytes_sent), sizeof value);
        return value;
    }
    if (length >= kAckedEnd) {
        std::memcpy(&value, info + offsetof(struct tcp_info, tcpi_bytes_acked), sizeof value);
        return value;
    }
    return std::nullopt;
}

// Adds the counters of the process's sockets of one address family to
// `total`; false when the dump fails or a socket's counter is missing.
bool sum_family(int fd, std::uint8_t family, const std::unordered_set<std::uint64_t>& inodes,
                unsigned __int128& total) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    // One dump request for every TCP socket of `family`, in every state (all bits of
    // idiag_states), asking for the tcp_info extension, whose bit is INET_DIAG_INFO minus one.
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    message.request.idiag_states = ~0u;

    // A zeroed nl_pid addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    while ((sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                            sizeof kernel)) < 0 &&
           errno == EINTR) {
    }
    if (sent < 0) return false;

    // The kernel fills dump replies up to about 32 KiB; a reply cut short
    // would lose sockets, so it makes the figure unreadable.
    alignas(nlmsghdr) static thread_local unsigned char buffer[65536];
    // A dump can span several reads; the loop reads until NLMSG_DONE arrives, or until any read
    // fails or is cut short.
    while (true) {
        iovec part{buffer, sizeof buffer};
        msghdr reply{};
        reply.msg_iov = &part;
        reply.msg_iovlen = 1;
        ssize_t received;
        while ((received = ::recvmsg(fd, &reply, 0)) < 0 && errno == EINTR) {
        }
        if (received <= 0 || (reply.msg_flags & MSG_TRUNC) != 0) return false;
        auto length = static_cast<unsigned int>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type == NLMSG_ERROR) return false;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // Only sockets whose inode this process holds are counted; inode 0 is never matched.
            if (socket->idiag_inode == 0 || !inodes.contains(socket->idiag_inode)) continue;

            std::optional<std::uint64_t> counter;
            // Attributes follow the message body, each padded to a four-byte boundary. For
            // example, an nla_len of 13 advances 16 bytes. The walk stops once fewer bytes remain
            // than a header needs, or when an attribute claims more than remains.
            std::size_t attributes_length = header->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg));
            const auto* attribute =
                reinterpret_cast<const nlattr*>(reinterpret_cast<const unsigned char*>(socket) +
                                                NLMSG_ALIGN(sizeof(inet_diag_msg)));
            while (attributes_length >= sizeof(nlattr) && attribute->nla_len >= sizeof(nlattr) &&
                   attribute->nla_len <= attributes_length) {
                if ((attribute->nla_type & NLA_TYPE_MASK) == INET_DIAG_INFO) {
                    counter =
                        counter_of(reinterpret_cast<const unsigned char*>(attribute) + NLA_HDRLEN,
                                   attribute->nla_len - NLA_HDRLEN);
                }
                const std::size_t step = NLA_ALIGN(attribute->nla_len);
                // Stepping past the last attribute would underflow the remaining length, so the
                // walk ends here instead.
                if (step >= attributes_length) break;
                attributes_length -= step;
                attribute = reinterpret_cast<const nlattr*>(
                    reinterpret_cast<const unsigned char*>(attribute) + step);
            }
            // A matched socket without a readable counter makes the whole figure unavailable
            // rather than an undercount.
            if (!counter) return false;
            // The running total is 128 bits wide, so adding many 64-bit counters cannot wrap
            // before the final clamp.
            total += *counter;
        }
    }
}

}  // namespace

std::optional<std::uint64_t> bytes_sent(std::uint32_t pid) {
    // Zero and numbers beyond pid_t's range cannot name a process and are refused before /proc is
    // read.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return std::nullopt;
    }
    const auto inodes = socket_inodes(pid);
    if (!inodes) return std::nullopt;
    // A process with no open sockets has sent nothing, so no netlink socket is needed.
    if (inodes->empty()) return 0;

    NetlinkSocket netlink;
    if (netlink.fd() < 0) return std::nullopt;
    unsigned __int128 total = 0;
    // Both IPv4 and IPv6 dumps must succeed; a failure in either gives no figure at all.
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        if (!sum_family(netlink.fd(), family, *inodes, total)) return std::nullopt;
    }
    // A sum beyond 64 bits reads as the largest value instead of wrapping.
    if (total > std::numeric_limits<std::uint64_t>::max()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(total);
}

}  // namespace korvane::platform
