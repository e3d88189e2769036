// The HTTP side of the agent access server: one listener on the loopback
// interface whose requests pass the bearer check and then reach the MCP
// transport. Used by the server's start and stop; nothing else needs it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "mcp/transport.h"

namespace httplib {
class Stream;
}

namespace korvane::mcp::server {

// Everything one running server owns; shared by its serving thread and its
// stop callbacks.
class Serving {
  public:
    explicit Serving(const Options& options);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    // False when the stop signal could not be made (errno tells why).
    bool ready() const;
    // Binds 127.0.0.1 on a port the system picks: the port, or -1 (errno
    // tells why).
    int bind_loopback();
    // The transport that requests which pass the bearer check reach; set
    // once, before serving.
    void route_to(std::string allowed_host, transport::SessionFactory factory,
                  std::string expected_authorization);
    // Serves on the bound socket until halted; false when serving ended
    // with an error.
    bool serve();
    // Refuses new connections and requests and wakes the idle connections;
    // a request in flight finishes.
    void halt();
    // Closes the bound socket of a server that will not serve.
    void release();
    bool stopped() const;

    // The checks of a request's head, before any of its body is read: the
    // bearer check, then the transport's. The refusal, or none.
    std::optional<transport::HttpReply> judge(const transport::HttpRequest& head) const;
    // Answers the request whose head was just read from `connection` (as it
    // came on the wire): judges the head, then reads the body it declares
    // (within the size limit) and hands the request to the transport. A
    // refused request's body stays unread, and its connection is to end
    // after the reply.
    transport::HttpReply serve(std::string_view method, std::string_view path,
                               httplib::Stream& connection);
    // For a client that waits for leave to send its body: the refusal of its
    // head, or a reply with status 100 when it may go on.
    transport::HttpReply refusal_before_body(std::string_view method, std::string_view path,
                                             httplib::Stream& connection) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::mcp::server
