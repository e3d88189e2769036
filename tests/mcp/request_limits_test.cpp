// What the endpoint reads of a request before it knows who sent it: only the
// head. Heads whose lines the HTTP layer would read differently are refused,
// a refused request's body is never read, an encoded body is never inflated,
// and every body that is read is framed as declared and capped at 4 MiB, in
// chunks as well. The memory cases run against agent access in a process of
// its own (the harness the SDK tests use), whose peak memory is read from
// /proc.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/agent_process.h"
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
using testing::kInitialize;
using Running = testing::RunningEndpoint;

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
    testing::AgentProcess agent;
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
    // The system's figure is an estimate that may read lower than before.
    const std::uint64_t after = agent.peak_kb();
    EXPECT_LT(static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before), 8 * 1024)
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
    options.idle_time = 120s;
    return options;
}

std::string bad_request(std::string_view why) {
    return R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: )" +
           std::string(why) + R"("},"id":null})";
}

// An endpoint under attack: where it listens and the token it takes.
struct Target {
    std::uint16_t port = 0;
    std::string host;
    std::string bearer;

    wire::Fields fields(std::optional<std::string> session = std::nullopt) const {
        wire::Fields out = {{"Host", host},
                            {"Authorization", bearer},
                            {"Accept", kAccept},
                            {"Content-Type", "application/json"}};
        if (session) out.emplace_back("Mcp-Session-Id", *session);
        return out;
    }
    // A live session: the witness that nothing hidden was served.
    std::string open_session() const {
        const auto reply =
            wire::exchange(port, wire::request("POST", "/mcp", fields(), kInitialize));
        if (!reply || reply->status != 200 || !reply->header("Mcp-Session-Id")) {
            throw std::runtime_error("no session");
        }
        return *reply->header("Mcp-Session-Id");
    }
    bool session_alive(const std::string& session) const {
        const auto reply =
            wire::exchange(port, wire::request("POST", "/mcp", fields(session),
                                               R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
        return reply && reply->status == 200;
    }
    // A request that ends the session, should it ever be served.
    std::string ending(const std::string& session) const {
        return wire::request(
            "DELETE", "/mcp",
            {{"Host", host}, {"Authorization", bearer}, {"Mcp-Session-Id", session}});
    }
};

struct Malformed {
    const char* what;
    std::string bytes;
    int status;
};

// Heads that a strict reading refuses, each with a request that would end
// `session` hidden after it or in its body, and a head without the token
// whose Range field a lenient server would expand.
std::vector<Malformed> malformed_heads(const Target& t, const std::string& session) {
    const std::string hidden = t.ending(session);
    const std::string length = std::to_string(hidden.size());
    const std::string line = "POST /mcp HTTP/1.1\r\n";
    const std::string host = "Host: " + t.host + "\r\n";
    const std::string auth = "Authorization: " + t.bearer + "\r\n";
    const std::string rest =
        "Accept: " + std::string(kAccept) + "\r\nContent-Type: application/json\r\n";
    const std::string head = line + host + auth + rest;
    const auto chunked = [&](std::string_view size_line) {
        return head + "Transfer-Encoding: chunked\r\n\r\n" + std::string(size_line) +
               "\r\nhello\r\n0\r\n\r\n" + hidden;
    };
    return {
        {"whitespace before the colon of Content-Length",
         head + "Content-Length : " + length + "\r\n\r\n" + hidden, 400},
        {"a tab before the colon of Content-Length",
         head + "Content-Length\t: " + length + "\r\n\r\n" + hidden, 400},
        {"whitespace before the colon of Transfer-Encoding",
         head + "Transfer-Encoding : chunked\r\n\r\n" + hidden, 400},
        {"a folded line that holds a Content-Length",
         line + "Host: " + t.host + "\r\n Content-Length: " + length + "\r\n" + auth + rest +
             "\r\n" + hidden,
         400},
        {"a folded line after an empty value",
         head + "X-Note:\r\n Content-Length: " + length + "\r\n\r\n" + hidden, 400},
        {"a line without a colon", head + "Content-Length " + length + "\r\n\r\n" + hidden, 400},
        {"a bare CR inside a value",
         head + "X-Note: a\rb\r\nContent-Length: " + length + "\r\n\r\n" + hidden, 400},
        {"a bare LF after the request line",
         "POST /mcp HTTP/1.1\n" + host + auth + rest + "Content-Length: " + length + "\r\n\r\n" +
             hidden,
         400},
        {"a bare LF after a field",
         line + "Host: " + t.host + "\n" + auth + rest + "Content-Length: " + length + "\r\n\r\n" +
             hidden,
         400},
        {"an empty bare line before the token",
         line + host + "X-Note: a\n\n" + auth + rest + "Content-Length: " + length + "\r\n\r\n" +
             hidden,
         400},
        {"a field that hides another",
         line + auth + "Host: elsewhere\n" + host + rest + "Content-Length: " + length +
             "\r\n\r\n" + hidden,
         400},
        {"two Host fields, the right one first",
         head + "Host: elsewhere\r\nContent-Length: " + length + "\r\n\r\n" + hidden, 400},
        {"two Host fields, the right one second",
         line + "Host: elsewhere\r\n" + host + auth + rest + "Content-Length: " + length +
             "\r\n\r\n" + hidden,
         400},
        {"two equal Content-Length fields",
         head + "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n\r\n" + hidden,
         400},
        {"two different Content-Length fields",
         head + "Content-Length: 0\r\nContent-Length: " + length + "\r\n\r\n" + hidden, 400},
        {"a Content-Length that is a list",
         head + "Content-Length: " + length + ", " + length + "\r\n\r\n" + hidden, 400},
        {"a Content-Length and chunks",
         head + "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n\r\n" + hidden,
         400},
        {"chunks and a Content-Length",
         head + "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n\r\n" + hidden,
         400},
        {"two Transfer-Encoding fields",
         head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             hidden,
         400},
        {"a coding other than chunked", head + "Transfer-Encoding: gzip\r\n\r\n" + hidden, 400},
        {"a chunk size after a space", chunked(" 5"), 400},
        {"a chunk size after a tab", chunked("\t5"), 400},
        {"a chunk size with a sign", chunked("+5"), 400},
        {"a chunk size in C notation", chunked("0x5"), 400},
        {"leave asked for a body over the limit",
         head + "Expect: 100-continue\r\nContent-Length: 5000000\r\n\r\n" + hidden, 413},
        {"leave asked for a body in a coding it refuses",
         head + "Expect: 100-continue\r\nTransfer-Encoding: gzip\r\n\r\n" + hidden, 400},
        {"a refusal for a client that asked to close",
         line + host + rest + "Connection: close\r\nContent-Length: " + length + "\r\n\r\n" +
             hidden,
         401},
        {"an 8,000-digit Range without the token or a Host",
         "GET / HTTP/1.1\r\nRange: bytes=0-" + std::string(8000, '0') + "\r\n\r\n", 401},
    };
}

// Sends each malformed head on a connection of its own, with a session of
// its own to witness: each gets its status with a length and one
// "Connection: close", its connection ends, and the session survives.
void expect_malformed_heads_refused(const Target& target) {
    const std::size_t count = malformed_heads(target, "").size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string session = target.open_session();
        const Malformed c = malformed_heads(target, session)[i];
        wire::Connection connection(target.port);
        ASSERT_TRUE(connection.send(c.bytes)) << c.what;
        const auto reply = connection.receive(30s);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what << ": " << reply->body;
        EXPECT_TRUE(reply->header("Content-Length")) << c.what;
        EXPECT_FALSE(reply->header("Content-Range")) << c.what;
        EXPECT_LT(reply->body.size(), 256u) << c.what;
        const auto connection_fields =
            std::count_if(reply->headers.begin(), reply->headers.end(),
                          [](const auto& field) { return field.first == "Connection"; });
        // Every one of them ends its connection.
        EXPECT_EQ(connection_fields, 1) << c.what;
        EXPECT_EQ(reply->header("Connection"), "close") << c.what;
        EXPECT_TRUE(connection.closed_by_peer(10s)) << c.what;
        EXPECT_TRUE(target.session_alive(session)) << c.what << ": the hidden request was served";
    }
}

TEST(McpRequestHead, MalformedHeadsAreRefusedAndNothingHiddenInThemIsServed) {
    Running server(lasting_connections());
    expect_malformed_heads_refused({server.port, server.host(), server.bearer()});
    // The same request with every line as it should be is served.
    const auto reply =
        wire::exchange(server.port, wire::request("POST", "/mcp", server.fields(), kInitialize));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
}

TEST(McpRequestHead, AgentAccessOnASmallStackAnswersEveryMalformedHeadAndLives) {
    // Many computing machines give threads the stack limit of the shell.
    testing::AgentProcess agent({.stack_kib = 1024, .open_files = std::nullopt});
    expect_malformed_heads_refused({agent.port(), agent.host(), agent.bearer()});
    EXPECT_TRUE(agent.alive());
}

TEST(McpRequestBody, TheBodyOfARefusedRequestIsNeverServed) {
    Running server(lasting_connections());
    const Target target{server.port, server.host(), server.bearer()};
    const std::string session = target.open_session();
    const std::string hidden = target.ending(session);
    const auto with = [&](wire::Fields fields, std::string_view name, std::string value) {
        for (auto& field : fields) {
            if (field.first == name) field.second = value;
        }
        if (value.empty()) std::erase_if(fields, [&](const auto& f) { return f.first == name; });
        return fields;
    };
    const struct {
        const char* what;
        std::string method;
        std::string path;
        wire::Fields fields;
        int status;
    } cases[] = {
        {"no token", "POST", "/mcp", with(target.fields(), "Authorization", ""), 401},
        {"another Host", "POST", "/mcp", with(target.fields(), "Host", "localhost"), 403},
        {"an Origin", "POST", "/mcp", server.fields_and({{"Origin", "http://a.b"}}), 403},
        {"another path", "POST", "/other", target.fields(), 404},
        {"a method it does not serve", "PUT", "/mcp", target.fields(), 405},
        {"no Accept for the event stream", "POST", "/mcp",
         with(target.fields(), "Accept", "application/json"), 406},
        {"a body that is not JSON", "POST", "/mcp",
         with(target.fields(), "Content-Type", "text/plain"), 415},
        {"an encoded body", "POST", "/mcp", server.fields_and({{"Content-Encoding", "gzip"}}), 415},
    };
    for (const auto& c : cases) {
        wire::Connection connection(server.port);
        ASSERT_TRUE(connection.send(wire::request(c.method, c.path, c.fields, hidden)));
        const auto reply = connection.receive();
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what << ": " << reply->body;
        EXPECT_TRUE(connection.closed_by_peer(10s)) << c.what;
        EXPECT_TRUE(target.session_alive(session)) << c.what << ": its body was served";
    }
    // A length over the limit: what follows the head is the hidden request.
    wire::Connection connection(server.port);
    ASSERT_TRUE(
        connection.send(head("POST", server.fields_and({{"Content-Length", "5000000"}})) + hidden));
    const auto reply = connection.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(connection.closed_by_peer(10s));
    EXPECT_TRUE(target.session_alive(session)) << "what followed the head was served";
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
         bad_request("a duplicate or conflicting Transfer-Encoding")},
        {"two different lengths",
         {{"Content-Length", "2"}, {"Content-Length", "3"}},
         "{}",
         400,
         bad_request("conflicting Content-Length")},
        {"a length that is no number",
         {{"Content-Length", "0x10"}},
         "",
         400,
         bad_request("a malformed or conflicting Content-Length")},
        {"a coding other than chunked",
         {{"Transfer-Encoding", "gzip, chunked"}},
         "0\r\n\r\n",
         400,
         bad_request("the only Transfer-Encoding taken is chunked")},
        {"a chunk size that is no number",
         {{"Transfer-Encoding", "chunked"}},
         "zz\r\n{}\r\n0\r\n\r\n",
         400,
         bad_request("a broken chunk")},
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
    const std::string half(kInitialize.substr(0, 20));
    const std::string rest(kInitialize.substr(20));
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

    // An HTTP/1.0 client cannot ask for leave: it is answered, never told to
    // go on, and its connection ends.
    wire::Connection old_client(server.port);
    std::string old_head = head("POST", fields);
    old_head.replace(old_head.find("HTTP/1.1"), 8, "HTTP/1.0");
    ASSERT_TRUE(old_client.send(old_head + std::string(kInitialize)));
    const auto answered = old_client.receive();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200) << "an HTTP/1.0 request was given leave to send";
    EXPECT_TRUE(old_client.closed_by_peer(10s));
}

}  // namespace
}  // namespace korvane::mcp

namespace korvane::mcp {
namespace {

TEST(McpServerStop, AgentAccessEndsOnATerminateSignalWithinItsBoundWhateverIsConnected) {
    testing::AgentProcess agent;
    wire::Crowd crowd(agent.port(), 100, 200);
    ASSERT_TRUE(crowd.all_connected());
    // A client with the token keeps its connection open too.
    wire::Connection client(agent.port());
    ASSERT_TRUE(client.send(wire::request("POST", "/mcp",
                                          {{"Host", agent.host()},
                                           {"Authorization", agent.bearer()},
                                           {"Accept", kAccept},
                                           {"Content-Type", "application/json"}},
                                          kInitialize)));
    ASSERT_TRUE(client.receive(30s));

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    ASSERT_TRUE(agent.wait_exit(60s));
    // The stop's grace is a second; the rest is a loaded machine's margin.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(agent.exit_status(), 0);
    EXPECT_EQ(crowd.closed(1s), crowd.size());
}

}  // namespace
}  // namespace korvane::mcp
