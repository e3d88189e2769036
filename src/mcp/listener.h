// The HTTP side of the agent access server: one listener on the loopback
// interface whose requests pass the bearer check and then reach the MCP
// transport. Used by the server's start and stop; nothing else needs it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "mcp/server.h"
#include "mcp/transport.h"
#include "thread_group.h"

namespace korvane::mcp::server {

// Everything one running server owns: a thread that accepts connections and
// runs the stop, a few I/O threads that read and judge every request, answer
// what cannot wait and write every reply, and worker threads, started as they
// are needed on `workers_owner`, that answer what may wait. A connection
// without the token never reaches a worker and is the first to go when room
// is needed; every wait on a client has a deadline.
class Serving {
  public:
    Serving(const Options& options, ThreadGroup& workers_owner);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    // False when the I/O services, and with them the server's stop signal,
    // could not be made (errno tells why).
    bool ready() const;
    // Binds 127.0.0.1 on a port the system picks: the port, or -1 (errno
    // tells why).
    int bind_loopback();
    // The transport that requests which pass the bearer check reach; set
    // once, before serving.
    void route_to(std::string allowed_host, transport::SessionFactory factory,
                  std::string expected_authorization);
    // Serves on the bound socket until halted. Why serving ended otherwise,
    // or none.
    std::optional<std::string> serve();
    // From now on no connection takes up a request; every connection is
    // closed at once but those whose reply is on its way (being answered by
    // a worker, or being written) and those that drain, which get three
    // quarters of the stop's grace. Safe from any thread, also before
    // serving starts.
    void halt();
    // Closes the bound socket of a server that will not serve.
    void release();
    bool stopped() const;

    // The most connections held open at once now: the configured bound, or
    // a quarter of the process's soft open-file limit when that is less.
    std::size_t connection_bound() const;

    // The checks of a request's head, before any of its body is read: the
    // bearer check, then the transport's. The refusal, or none.
    std::optional<transport::HttpReply> judge(const transport::HttpRequest& head) const;

    // What the connections share; only the listener's own code sees inside.
    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace korvane::mcp::server
