// korvane-mcp: the MCP server an AI client starts over standard input and
// output. It finds the running application through its discovery file,
// checks that agent access is on, the application alive and its endpoint
// answering, then relays each message line to the endpoint and writes the
// replies' messages back, one per line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "locator.h"
#include "relay.h"

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int main() {
    using namespace korvane::bridge;
    // A client that closes our output must not end the relay.
    ::signal(SIGPIPE, SIG_IGN);

    auto found = read_endpoint();
    if (!found) die(message(found.error()));
    const auto& [path, endpoint] = *found;

    if (!endpoint.enabled) {
        die("Agent access is switched off in Korvane Quarn Uploader.\n"
            "The app is running. Open it, click MCP in the title row, and\n"
            "enable agent access - then reconnect.");
    }
    if (!process_alive(endpoint.pid)) {
        die("Korvane Quarn Uploader is not running.\n"
            "Start the app, then reconnect this server in your client.");
    }
    const std::string authority = authority_of(endpoint.url);
    if (!endpoint_answers(authority)) {
        die("The uploader's agent endpoint is stale - it points at\n" + authority +
            ", which is not answering. The app was\n"
            "probably restarted since this file was written.\n"
            "Restart the uploader, then reconnect.");
    }
    std::fprintf(stderr, "korvane-mcp: connected to %s (endpoint %s)\n", endpoint.url.c_str(),
                 display(path).c_str());
    std::fflush(stderr);

    Relay relay(endpoint.url, endpoint.token);
    relay_lines(relay, STDIN_FILENO, STDOUT_FILENO);
    return 0;
}
