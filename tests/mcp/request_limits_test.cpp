// What the endpoint reads of a request before it knows who sent it: only the
// head. Heads whose lines the HTTP layer would read differently are refused,
// a refused request's body is never read, an encoded body is never inflated,
// and every body that is read is framed as declared and capped at 4 MiB, in
// chunks as well. The memory cases run against agent access in a process of
// its own (the harness the SDK tests use), whose peak memory is read from
// /proc.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/endpoint.h"
#include "mcp/running.h"
#include "mcp/server.h"
#include "mcp/settings.h"
#include "mcp/wire.h"
#include "support/test_support.h"
#include "support/x11.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;
namespace wire = testing::wire;
using namespace std::chrono_literals;

using testing::kAccept;
using Running = testing::RunningEndpoint;
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Agent access as the application restores it at launch, in a process of its
// own with its own home.
class AgentProcess {
  public:
    AgentProcess() {
        settings::save(home_.app_data(), {true, true, AccessMode::ReadOnly});
        child_.emplace(std::vector<std::string>{(testing::bin_dir() / "mcp_harness").string()});
        const fs::path discovery = endpoint::path_in(home_.app_data());
        std::optional<endpoint::Endpoint> record;
        testing::wait_until(
            [&] {
                auto read = endpoint::Endpoint::from_text(testing::read_file(discovery));
                if (read && read->enabled && read->pid == static_cast<std::uint32_t>(pid())) {
                    record = std::move(*read);
                }
                return record.has_value() || child_->exited();
            },
            60s);
        if (!record) throw std::runtime_error("agent access did not start");
        token_ = record->token;
        port_ = static_cast<std::uint16_t>(std::stoi(record->url.substr(17)));
    }
    ~AgentProcess() {
        if (!child_->exited()) ::kill(pid(), SIGTERM);
        child_->wait_exit(30s);
    }

    pid_t pid() const { return child_->pid(); }
    bool alive() const { return !child_->exited(); }
    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string bearer() const { return "Bearer " + token_; }

    // The process's peak resident memory so far, in kB.
    std::uint64_t peak_kb() const {
        std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
        }
        return 0;
    }

  private:
    testing::TestHome home_;
    std::optional<testing::ReapedChild> child_;
    std::string token_;
    std::uint16_t port_ = 0;
};

// A head with these fields, the lines ending in CR LF.
std::string head(std::string_view method, const wire::Fields& fields) {
    std::string text = std::string(method) + " /mcp HTTP/1.1\r\n";
    for (const auto& [name, value] : fields)
        text += name + ": " + value + "\r\n";
    return text + "\r\n";
}

// Sends `total` bytes of chunks of one MiB while the peer takes them; the
// count sent.
std::size_t send_chunks(wire::Connection& connection, std::size_t total) {
    const std::string chunk = "100000\r\n" + std::string(1 << 20, '[') + "\r\n";
    std::size_t sent = 0;
    while (sent < total && connection.send(chunk))
        sent += 1 << 20;
    if (sent == total) connection.send("0\r\n\r\n");
    return sent;
}

// 256 MiB of zeros as gzip: about a quarter of a megabyte.
std::string gzip_bomb() {
    auto made = testing::run_program({"sh", "-c", "head -c 268435456 /dev/zero | gzip -c"}, 120s);
    if (!made || made->status != 0) throw std::runtime_error("gzip failed");
    return made->out;
}

TEST(McpHostileBody, NothingOfAnUnauthorisedOrEncodedBodyIsReadOrInflated) {
    AgentProcess agent;
    const std::string bomb = gzip_bomb();
    ASSERT_LT(bomb.size(), 300'000u);
    const auto fields = [&](bool with_token, wire::Fields more) {
        wire::Fields out = {{"Host", agent.host()}, {"Accept", kAccept}};
        if (with_token) out.emplace_back("Authorization", agent.bearer());
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    // Warm up, so that the serving threads and the first connection count
    // before the peak is read.
    ASSERT_TRUE(
        wire::exchange(agent.port(), wire::request("POST", "/mcp", fields(false, {}), "{}")));
    const std::uint64_t before = agent.peak_kb();
    ASSERT_GT(before, 0u);

    // 256 MiB in chunks, without the token: refused on the head.
    {
        wire::Connection connection(agent.port());
        ASSERT_TRUE(
            connection.send(head("POST", fields(false, {{"Content-Type", "application/json"},
                                                        {"Transfer-Encoding", "chunked"}}))));
        send_chunks(connection, std::size_t{256} << 20);
        const auto reply = connection.receive(30s);
        ASSERT_TRUE(reply) << "no reply to the refused request";
        EXPECT_EQ(reply->status, 401);
        EXPECT_EQ(reply->body, "missing or wrong bearer token");
    }
    // A gzip body that inflates to 256 MiB, with the token and without.
    const struct {
        bool with_token;
        int status;
    } encoded[] = {{false, 401}, {true, 415}};
    for (const auto& c : encoded) {
        const auto reply = wire::exchange(
            agent.port(), wire::request("POST", "/mcp",
                                        fields(c.with_token, {{"Content-Type", "application/json"},
                                                              {"Content-Encoding", "gzip"}}),
                                        bomb));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body;
    }
    const std::uint64_t after = agent.peak_kb();
    EXPECT_LT(after - before, 8u * 1024)
        << "peak memory rose from " << before << " kB to " << after << " kB";

    // The process lives on and serves a client with the token.
    const auto served = wire::exchange(
        agent.port(),
        wire::request("POST", "/mcp", fields(true, {{"Content-Type", "application/json"}}),
                      kInitialize));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_TRUE(agent.alive());
}

// Idle connections stay open far longer than any test waits, so a connection
// that ends was ended on purpose.
server::Options lasting_connections() {
    server::Options options;
    options.keep_alive = 120s;
    return options;
}

std::string bad_request(std::string_view why) {
    return R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: )" +
           std::string(why) + R"("},"id":null})";
}

TEST(McpRequestHead, ALineEndingInABareLineFeedIsRefused) {
    Running server(lasting_connections());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port);
    const std::string auth = "Authorization: Bearer " + server.token;
    const std::string rest = "Accept: " + std::string(kAccept) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(kInitialize.size()) + "\r\n";
    const std::string refused = bad_request("a line of the request head ends in a bare line feed");
    const struct {
        const char* what;
        std::string head;
        // The HTTP layer refuses a bare request line itself, with no body.
        bool by_the_http_layer = false;
    } cases[] = {
        {"after the request line", "POST /mcp HTTP/1.1\n" + host + "\r\n" + auth + "\r\n" + rest,
         true},
        {"after a field", "POST /mcp HTTP/1.1\r\n" + host + "\n" + auth + "\r\n" + rest},
        // The HTTP layer skips the bare lines and reads on to the token.
        {"an empty bare line before the token",
         "POST /mcp HTTP/1.1\r\n" + host + "\r\nX-Note: a\n\n" + auth + "\r\n" + rest},
        {"a field that hides another",
         "POST /mcp HTTP/1.1\r\n" + auth + "\r\nHost: elsewhere\n" + host + "\r\n" + rest},
    };
    for (const auto& c : cases) {
        wire::Connection connection(server.port);
        ASSERT_TRUE(connection.send(c.head + "\r\n" + kInitialize));
        const auto reply = connection.receive();
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, 400) << c.what << ": " << reply->body;
        EXPECT_EQ(reply->body, c.by_the_http_layer ? "" : refused) << c.what;
        EXPECT_TRUE(connection.closed_by_peer(10s)) << c.what;
    }
    // The same head with every line ending in CR LF is served.
    wire::Connection connection(server.port);
    ASSERT_TRUE(connection.send("POST /mcp HTTP/1.1\r\n" + host + "\r\n" + auth + "\r\n" + rest +
                                "\r\n" + kInitialize));
    const auto reply = connection.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
}

TEST(McpRequestBody, ABodyIsFramedAsDeclaredAndCappedAtFourMebibytes) {
    Running server(lasting_connections());
    const std::string too_large =
        R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Payload Too Large: the body is over 4 MiB"},"id":null})";
    const std::string limit = std::to_string(4 * 1024 * 1024);
    const std::string over = std::to_string(4 * 1024 * 1024 + 1);
    const struct {
        const char* what;
        wire::Fields more;
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {"a length over the limit, before any of it is sent",
         {{"Content-Length", over}},
         "",
         413,
         too_large},
        {"chunks that add up to more than the limit",
         {{"Transfer-Encoding", "chunked"}},
         "400000\r\n" + std::string(4 * 1024 * 1024, ' ') + "\r\n1\r\n ",
         413,
         too_large},
        {"both a length and chunks",
         {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
         "0\r\n\r\n",
         400,
         bad_request("both Content-Length and Transfer-Encoding")},
        {"two different lengths",
         {{"Content-Length", "2"}, {"Content-Length", "3"}},
         "{}",
         400,
         bad_request("conflicting Content-Length")},
        {"a length that is no number",
         {{"Content-Length", "0x10"}},
         "",
         400,
         bad_request("Content-Length is not a length")},
        {"a coding other than chunked",
         {{"Transfer-Encoding", "gzip, chunked"}},
         "0\r\n\r\n",
         400,
         bad_request("the only Transfer-Encoding taken is chunked")},
        {"a chunk size that is no number",
         {{"Transfer-Encoding", "chunked"}},
         "zz\r\n{}\r\n0\r\n\r\n",
         400,
         bad_request("a broken chunk size")},
        {"a chunk longer than it said",
         {{"Transfer-Encoding", "chunked"}},
         "1\r\n{}\r\n0\r\n\r\n",
         400,
         bad_request("a broken chunk")},
    };
    for (const auto& c : cases) {
        wire::Connection connection(server.port);
        ASSERT_TRUE(connection.send(head("POST", server.fields_and(c.more)) + c.body));
        const auto reply = connection.receive();
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what;
        EXPECT_EQ(reply->body, c.reply) << c.what;
        EXPECT_EQ(reply->header("Connection"), "close") << c.what;
        EXPECT_TRUE(connection.closed_by_peer(10s)) << c.what;
    }

    // Within the limit, in chunks with an extension and a trailer: read to
    // its end, so the next request on the connection is read as itself.
    wire::Connection connection(server.port);
    const std::string half = kInitialize.substr(0, 20);
    const std::string rest = kInitialize.substr(20);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", rest.size());
    ASSERT_TRUE(connection.send(
        head("POST", server.fields_and({{"Transfer-Encoding", "chunked"}})) + "14;note=1\r\n" +
        half + "\r\n" + size + "\r\n" + rest + "\r\n0\r\nX-Trailer: 1\r\n\r\n" +
        wire::request("GET", "/mcp", server.fields())));
    const auto initialized = connection.receive();
    const auto next = connection.receive();
    ASSERT_TRUE(initialized && next);
    EXPECT_EQ(initialized->status, 200) << initialized->body;
    EXPECT_TRUE(initialized->header("Mcp-Session-Id"));
    EXPECT_EQ(next->status, 405);
    // A body of exactly the limit is read too (and then judged as JSON).
    const auto at_limit = wire::exchange(
        server.port,
        wire::request("POST", "/mcp", server.fields(), std::string(4 * 1024 * 1024, ' ')));
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->status, 400);
    EXPECT_NE(at_limit->body.find("Parse error"), std::string::npos) << at_limit->body;
}

TEST(McpRequestBody, AClientWaitingForLeaveToSendIsRefusedOnItsHead) {
    Running server(lasting_connections());
    const std::string host = "127.0.0.1:" + std::to_string(server.port);
    const struct {
        const char* what;
        wire::Fields fields;
        int status;
    } cases[] = {
        {"without the token",
         {{"Host", host}, {"Accept", kAccept}, {"Content-Type", "application/json"}},
         401},
        {"with an encoded body", server.fields_and({{"Content-Encoding", "gzip"}}), 415},
    };
    for (const auto& c : cases) {
        wire::Connection connection(server.port);
        wire::Fields fields = c.fields;
        fields.emplace_back("Expect", "100-continue");
        fields.emplace_back("Content-Length", "1000000");
        ASSERT_TRUE(connection.send(head("POST", fields)));
        const auto reply = connection.receive();
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what << ": no leave to send";
        EXPECT_TRUE(connection.closed_by_peer(10s)) << c.what;
    }
    // With the token, leave is given and the body then read.
    wire::Connection connection(server.port);
    wire::Fields fields = server.fields_and(
        {{"Expect", "100-continue"}, {"Content-Length", std::to_string(kInitialize.size())}});
    ASSERT_TRUE(connection.send(head("POST", fields)));
    const auto go_on = connection.receive();
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    ASSERT_TRUE(connection.send(kInitialize));
    const auto reply = connection.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
}

}  // namespace
}  // namespace korvane::mcp
