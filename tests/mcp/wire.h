// HTTP at the byte level for the endpoint's tests: a client connection that
// sends exactly the bytes a test writes and reads one reply as it arrives,
// and a scripted server that records every request exactly as it was sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace korvane::testing::wire {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int status = 0;
    // In the order they came.
    Fields headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    bool operator==(const Reply&) const = default;
};

// One client connection to 127.0.0.1:port.
class Connection {
  public:
    explicit Connection(std::uint16_t port);
    // With a receive buffer of about `receive_buffer` bytes, so that what
    // the server writes waits in its own buffers while this client reads.
    Connection(std::uint16_t port, int receive_buffer);
    bool connected() const { return fd_.valid(); }
    // Sends the bytes as they are.
    bool send(std::string_view bytes);
    // The same, giving up once `stop` is requested while the peer takes
    // nothing; for a sender beside a reader.
    bool send(std::string_view bytes, const std::stop_token& stop);
    // Tells the peer nothing more will be sent; replies still come.
    void finish_sending();
    // Reads one reply (body by Content-Length; none means up to the end of
    // the connection). None when the connection ended first or nothing came
    // within the timeout.
    std::optional<Reply> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the peer closed the connection (within the timeout).
    bool closed_by_peer(std::chrono::milliseconds timeout);
    // The same, reading past whatever came before the end.
    bool ended(std::chrono::milliseconds timeout);
    // Bytes that have arrived and are not read yet.
    std::size_t arrived() const;
    // Takes up to `most` of the bytes that have arrived, without waiting,
    // for receive() to read later: what a client that reads slowly does.
    // The count taken.
    std::size_t take(std::size_t most);

    // How the connection ended, as the reads so far saw it: an orderly end
    // or a reset (or another error).
    enum class End { Open, Clean, Reset };
    End end() const { return end_; }
    // Bytes read that no whole reply has taken: what a cut left over.
    std::size_t unparsed() const { return pending_.size(); }

  private:
    UniqueFd fd_;
    std::string pending_;
    End end_ = End::Open;
};

std::ostream& operator<<(std::ostream& out, Connection::End end);

// Clients without the token: idle connections, and connections that send a
// request head one byte each, in turn, every `every`, until stopped. Each
// dribbling connection has sent its first byte once the crowd is made.
class Crowd {
  public:
    Crowd(std::uint16_t port, std::size_t idle, std::size_t dribbling,
          std::chrono::milliseconds every = std::chrono::milliseconds(200));
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    bool all_connected() const;
    // How many of them the server has closed, each looked at for `each`.
    std::size_t closed(std::chrono::milliseconds each = std::chrono::milliseconds(10));
    std::size_t size() const { return idle_.size() + dribbling_.size(); }

  private:
    std::vector<std::unique_ptr<Connection>> idle_;
    std::vector<std::unique_ptr<Connection>> dribbling_;
    std::jthread thread_;
};

// Clients that keep `count` connections open to the port, each opened again
// as soon as the server has closed it, as fast as they can. Each connection
// sends `bytes` once connected (nothing when empty) and reads whatever comes.
class Churn {
  public:
    Churn(std::uint16_t port, std::size_t count, std::string bytes);
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;

    // Connections opened so far.
    std::size_t opened() const { return opened_.load(); }

  private:
    struct Slot {
        UniqueFd fd;
        bool sent = false;
    };
    void open(Slot& slot);
    void run(const std::stop_token& stop);

    const std::uint16_t port_;
    const std::string bytes_;
    std::vector<Slot> slots_;
    std::atomic<std::size_t> opened_{0};
    std::jthread thread_;
};

// Raises the test process's own soft open-file limit as the application
// raises its own, for tests that open many connections; false when that
// gives fewer than `needed`.
bool raise_open_file_limit(std::size_t needed);

// A request with these header fields, in this order, then Content-Length
// when there is a body.
std::string request(std::string_view method, std::string_view target, const Fields& headers,
                    std::string_view body = {});

// One request on a fresh connection.
std::optional<Reply> exchange(std::uint16_t port, const std::string& bytes);

// One request as the server received it.
struct Received {
    // The request line and the header fields, exactly as sent (CRLF kept).
    std::string head;
    std::string body;
};

// A loopback HTTP/1.1 server that answers each request with the next scripted
// reply (the raw bytes after the head are up to the script: a reply is given
// as its full text) and keeps every request it got. Connections are kept open
// between requests.
class ScriptedServer {
  public:
    using Script = std::function<std::string(const Received&, std::size_t index)>;
    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<Received> received() const;
    // Connections accepted so far (a probe that only connects counts).
    std::size_t accepted() const { return accepted_.load(); }

  private:
    void serve(const std::stop_token& stop);
    void serve_connection(int fd, const std::stop_token& stop);

    Script script_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Received> received_;  // guarded by mutex_
    std::atomic<std::size_t> accepted_{0};
    std::jthread thread_;
};

// A reply of the scripted server: status line, the fields, Content-Length, body.
std::string reply_text(int status, const Fields& headers, std::string_view body);

}  // namespace korvane::testing::wire
