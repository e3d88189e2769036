// Agent access in a process of its own beside a crowd of clients without the
// token that open connections as fast as they can: the crowd never holds
// more than a quarter of the process's open files, a token holder's calls are
// all answered and all audited, and a stop keeps its bound.
#include <gtest/gtest.h>
#include <fstream>
#include <string>

#include "mcp/agent_process.h"
#include "mcp/audit.h"
#include "mcp/running.h"
#include "mcp/wire.h"
#include "support/test_support.h"

namespace korvane::mcp {
namespace {

namespace wire = testing::wire;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::kInitialize;

wire::Fields fields(const AgentProcess& agent, std::optional<std::string> session = std::nullopt) {
    return testing::request_fields(agent.host(), agent.bearer(), std::move(session));
}

std::size_t audited_calls(const AgentProcess& agent, std::string_view tool) {
    std::ifstream log(audit::audit_path(agent.data_dir()));
    std::size_t count = 0;
    const std::string mark = "\"tool\":\"" + std::string(tool) + "\"";
    for (std::string line; std::getline(log, line);) {
        if (line.find(mark) != std::string::npos) ++count;
    }
    return count;
}

TEST(McpCrowd, ClientsWithoutTheTokenTakeNoDescriptorATokenHolderNeeds) {
    ASSERT_TRUE(wire::raise_open_file_limit(4096))
        << "the test needs more open files than the hard limit allows";
    const std::string status_call =
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"local_get_uploader_status","arguments":{}}})";
    for (const int open_files : {256, 1024}) {
        SCOPED_TRACE("soft open-file limit " + std::to_string(open_files));
        AgentProcess agent({.stack_kib = std::nullopt, .open_files = open_files});
        // A token holder with a session, on a connection it keeps between calls.
        wire::Connection client(agent.port());
        ASSERT_TRUE(client.send(wire::request("POST", "/mcp", fields(agent), kInitialize)));
        const auto opened = client.receive(30s);
        ASSERT_TRUE(opened && opened->header("Mcp-Session-Id"));
        const std::string session = *opened->header("Mcp-Session-Id");

        // Half of the crowd sends a head without the token, half sends
        // nothing; together they keep half as many again as the process may
        // open.
        const std::size_t each = static_cast<std::size_t>(open_files) * 3 / 4;
        wire::Churn heads(agent.port(), each,
                          "GET / HTTP/1.1\r\nHost: " + agent.host() + "\r\n\r\n");
        wire::Churn silent(agent.port(), each, "");
        ASSERT_TRUE(
            testing::wait_until([&] { return heads.opened() + silent.opened() > 2 * each; }, 60s));

        // The crowd's connections, the token holder's and the listening
        // socket, within a quarter of the limit.
        const std::size_t most = static_cast<std::size_t>(open_files) / 4 + 1;
        std::size_t most_sockets = 0;
        for (int i = 0; i < 20; ++i)
            most_sockets = std::max(most_sockets, agent.open_sockets());
        EXPECT_LE(most_sockets, most) << "before the calls";

        constexpr std::size_t kCalls = 60;
        for (std::size_t i = 0; i < kCalls; ++i) {
            ASSERT_TRUE(
                client.send(wire::request("POST", "/mcp", fields(agent, session), status_call)))
                << "call " << i << ": the token holder's connection was closed";
            const auto reply = client.receive(30s);
            ASSERT_TRUE(reply) << "call " << i << " got no answer";
            EXPECT_EQ(reply->status, 200) << reply->body;
            most_sockets = std::max(most_sockets, agent.open_sockets());
        }
        EXPECT_LE(most_sockets, most) << "during the calls";
        EXPECT_EQ(audited_calls(agent, "local_get_uploader_status"), kCalls)
            << "a call made with the token left no audit record";
    }
}

}  // namespace
}  // namespace korvane::mcp
