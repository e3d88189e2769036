// The endpoint on the wire: the bearer check, the transport's checks and
// refusals, sessions and their replies, stopping, and the start-up restore.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "mcp/endpoint.h"
#include "mcp/prompts.h"
#include "mcp/running.h"
#include "mcp/server.h"
#include "mcp/settings.h"
#include "mcp/wire.h"
#include "support/test_support.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;
namespace wire = testing::wire;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

using testing::kAccept;
using Running = testing::RunningEndpoint;

// The one message of an event-stream reply.
json message_of(const wire::Reply& reply) {
    // The body must be exactly one event: the prefix, the JSON text, then the two newlines that
    // end the event. Of a 21-character prefix and a body of 40 characters, the 17 characters
    // between them are parsed. Any other body, such as the empty one of a 202, gives a null value
    // instead of a parse, so the callers' comparisons fail rather than throw.
    const std::string prefix = "event: message\ndata: ";
    if (!reply.body.starts_with(prefix) || !reply.body.ends_with("\n\n")) return json();
    return json::parse(reply.body.substr(prefix.size(), reply.body.size() - prefix.size() - 2));
}

// Each case sends a ping with a valid Host, Accept and Content-Type and only its own Authorization
// fields. Every case must get the same bare 401: the same body and the same two headers, whatever
// is wrong with the token.
TEST(McpBearer, EveryWrongOrMissingTokenGetsTheBare401) {
    Running server;
    // Kept outside the block so that, by the time the cases run, the server that made this token
    // has already been stopped.
    std::string earlier_token;
    {
        // Another start makes a token of its own; the first server's token
        // is then "the token of an earlier start" for the second.
        Running earlier;
        earlier_token = earlier.token;
        // If two starts ever shared a token, the "token of an earlier start" case would be sent a
        // valid token and would not test anything.
        EXPECT_NE(earlier.token, server.token);
    }
    const std::string good = server.bearer();
    const std::string host = server.host();
    const struct {
        const char* what;
        wire::Fields auth;
        // Only the last case sets a path. Its 401 on "/elsewhere", where a good token would get
        // 404, shows that the token is checked before the path is.
        std::string path = "/mcp";
    } cases[] = {
        {"no Authorization", {}},
        {"lower-case scheme", {{"Authorization", "bearer " + server.token}}},
        {"trailing space", {{"Authorization", good + " "}}},
        {"token of an earlier start", {{"Authorization", "Bearer " + earlier_token}}},
        {"second field right, first wrong",
         {{"Authorization", "Bearer x"}, {"Authorization", good}}},
        {"tab before the token", {{"Authorization", "Bearer\t" + server.token}}},
        {"token alone", {{"Authorization", server.token}}},
        {"one digit off",
         {{"Authorization", good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0")}}},
        {"before the path is looked at", {}, "/elsewhere"},
    };
    // A fresh connection per case, since each refusal closes its connection.
    for (const auto& c : cases) {
        wire::Fields fields = {
            {"Host", host}, {"Accept", kAccept}, {"Content-Type", "application/json"}};
        // The case's Authorization fields come after the common ones. An empty list sends no
        // Authorization at all.
        fields.insert(fields.end(), c.auth.begin(), c.auth.end());
        const auto reply = wire::exchange(
            server.port,
            wire::request("POST", c.path, fields, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, 401) << c.what;
        EXPECT_EQ(reply->body, "missing or wrong bearer token") << c.what;
        // 29 is the byte count of "missing or wrong bearer token", which the Content-Length header
        // checked next must also state.
        EXPECT_EQ(reply->body.size(), 29u);
        // The body the request declares is left unread, so the connection
        // ends with the reply; the check adds no header of its own.
        EXPECT_EQ(reply->headers, (wire::Fields{{"Content-Length", "29"}, {"Connection", "close"}}))
            << c.what << ": no header of its own";
    }

    // The right token in the first field passes whatever a second one says.
    const auto passed = wire::exchange(
        server.port,
        wire::request("GET", "/mcp",
                      {{"Host", host}, {"Authorization", good}, {"Authorization", "x"}}));
    // A GET to /mcp with a good first token gets 405, the method refusal, not 401. This shows the
    // check read only the first of the two Authorization fields.
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->status, 405);
}

TEST(McpBearer, ARefusedBodyIsNeverReadAsTheNextRequest) {
    // Two requests are pipelined in one send: a refused POST with a body, then a well-formed GET.
    // If the server went on reading after the refusal, the GET would get a reply of its own.
    Running server;
    wire::Fields wrong = {{"Host", server.host()},
                          {"Authorization", "Bearer nope"},
                          {"Accept", kAccept},
                          {"Content-Type", "application/json"}};
    // With a body: the connection ends after the refusal, so nothing of the
    // unread body, nor anything after it, is read as a request.
    wire::Connection with_body(server.port);
    // The GET is built with server.fields(), so it would pass every check if it were ever read as
    // a request.
    ASSERT_TRUE(with_body.send(
        wire::request("POST", "/mcp", wrong, R"({"jsonrpc":"2.0","id":1,"method":"ping"})") +
        wire::request("GET", "/mcp", server.fields())));
    const auto refused = with_body.receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->header("Connection"), "close");
    // The peer closing with no second reply shows that neither the unread body nor the GET behind
    // it was parsed.
    EXPECT_TRUE(with_body.closed_by_peer(10s));

    // Without a body too: a client without the token keeps no connection.
    wire::Connection bodiless(server.port);
    // This is the same pipelining but with no body on the refused request. Even then the
    // connection is not kept for the next request.
    ASSERT_TRUE(bodiless.send(wire::request("GET", "/mcp", wrong) +
                              wire::request("GET", "/mcp", server.fields())));
    const auto first = bodiless.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 401);
    EXPECT_EQ(first->header("Connection"), "close");
    EXPECT_TRUE(bodiless.closed_by_peer(10s)) << "the request after the refusal was read";
}

// Every case is compared as a whole reply: status, header list and body. Several cases break more
// than one rule, which fixes the order of the checks. "no Host" carries an Origin, yet the Host
// refusal wins. "any Origin" carries an unknown protocol version, yet Origin wins. "no Accept"
// carries a text Content-Type, yet the 406 wins.
TEST(McpTransport, RefusalsComeInOrderWithTheirExactReplies) {
    Running server;
    const std::string host = server.host();
    const std::string bearer = server.bearer();
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    // The session is opened first, so the cases that reach JSON parsing are past the session
    // check.
    const std::string session = server.initialize();
    const wire::Fields json_type = {{"Content-Type", "application/json"}};
    // This builds a JSON-RPC error body with a null id. For example, rpc_error(-32001, "Session
    // not found") gives {"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not
    // found"},"id":null}.
    const auto rpc_error = [](int code, const std::string& message) {
        return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" +
               message + R"("},"id":null})";
    };
    // These are the plain-text replies that the HTTP layer itself gives, with a Content-Length
    // equal to the body's byte count.
    const auto plain = [&](int status, std::string body) {
        return wire::Reply{status,
                           {{"Content-Type", "text/plain; charset=utf-8"},
                            {"Content-Length", std::to_string(body.size())}},
                           body};
    };
    // Extra headers such as Allow come before Content-Type and Content-Length, in the order the
    // expected reply lists them.
    const auto refusal = [&](int status, int code, const std::string& message,
                             wire::Fields extra = {}) {
        const std::string body = rpc_error(code, message);
        wire::Fields headers = extra;
        headers.emplace_back("Content-Type", "application/json");
        headers.emplace_back("Content-Length", std::to_string(body.size()));
        return wire::Reply{status, headers, body};
    };
    // These are the same five versions that the header check accepts in
    // ProtocolVersionIsNegotiatedAndTheHeaderChecked.
    const std::string versions = "2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25, 2026-07-28";

    const struct {
        const char* what;
        std::string method;
        wire::Fields fields;
        std::string body;
        wire::Reply expected;
        // Refused on its head while it declares a body, which stays unread:
        // the reply ends the connection.
        bool body_unread = false;
        // This is the default path. Only "another path" replaces it, and its 404 carries an empty
        // body with a length of 0.
        std::string path = "/mcp";
    } cases[] = {
        {"no Host",
         "POST",
         {{"Authorization", bearer}, {"Accept", kAccept}, {"Origin", "http://a.b"}},
         ping,
         plain(400, "Bad Request: missing Host header"),
         true},
        {"Host by name",
         "POST",
         {{"Host", "localhost:" + std::to_string(server.port)},
          {"Authorization", bearer},
          {"Origin", "http://a.b"}},
         ping,
         plain(403, "Forbidden: Host header is not allowed"),
         true},
        {"Host without the port",
         "POST",
         {{"Host", "127.0.0.1"}, {"Authorization", bearer}},
         ping,
         plain(403, "Forbidden: Host header is not allowed"),
         true},
        {"any Origin",
         "POST",
         {{"Host", host},
          {"Authorization", bearer},
          {"Origin", "http://127.0.0.1:" + std::to_string(server.port)},
          {"MCP-Protocol-Version", "1999-01-01"}},
         ping,
         plain(403, "Forbidden: Origin header is not allowed"),
         true},
        {"a malformed Origin",
         "POST",
         {{"Host", host}, {"Authorization", bearer}, {"Origin", "not an origin"}},
         ping,
         plain(403, "Forbidden: Invalid Origin header"),
         true},
        {"an unknown protocol version",
         "GET",
         {{"Host", host}, {"Authorization", bearer}, {"MCP-Protocol-Version", "1999-01-01"}},
         "",
         refusal(400, -32000,
                 "Bad Request: Unsupported protocol version: 1999-01-01 (supported versions: " +
                     versions + ")")},
        {"GET",
         "GET",
         {{"Host", host}, {"Authorization", bearer}, {"Accept", "text/event-stream"}},
         "",
         refusal(405, -32000, "Method not allowed.", {{"Allow", "POST, DELETE"}})},
        {"PUT",
         "PUT",
         {{"Host", host}, {"Authorization", bearer}},
         ping,
         refusal(405, -32000, "Method not allowed.", {{"Allow", "POST, DELETE"}}),
         true},
        {"another path", "POST", server.fields(), ping,
         wire::Reply{404, {{"Content-Length", "0"}}, ""}, true, "/other"},
        {"Accept without the event stream",
         "POST",
         {{"Host", host},
          {"Authorization", bearer},
          {"Accept", "application/json"},
          {"Content-Type", "application/json"}},
         ping,
         refusal(406, -32000,
                 "Not Acceptable: Client must accept both application/json and text/event-stream"),
         true},
        {"no Accept",
         "POST",
         {{"Host", host}, {"Authorization", bearer}, {"Content-Type", "text/plain"}},
         ping,
         refusal(406, -32000,
                 "Not Acceptable: Client must accept both application/json and text/event-stream"),
         true},
        {"a text body",
         "POST",
         {{"Host", host},
          {"Authorization", bearer},
          {"Accept", kAccept},
          {"Content-Type", "text/plain"}},
         ping,
         refusal(415, -32000, "Unsupported Media Type: Content-Type must be application/json"),
         true},
        {"no Content-Type",
         "POST",
         {{"Host", host}, {"Authorization", bearer}, {"Accept", kAccept}},
         ping,
         refusal(415, -32000, "Unsupported Media Type: Content-Type must be application/json"),
         true},
        {"malformed JSON", "POST", server.fields(session),
         "{\"jsonrpc\":", refusal(400, -32700, "Parse error: Invalid JSON")},
        {"a message with a NUL byte after it", "POST", server.fields(session),
         ping + std::string("\0{}", 3), refusal(400, -32700, "Parse error: Invalid JSON")},
        {"a batch", "POST", server.fields(session), "[" + ping + "]",
         refusal(400, -32600, "Invalid Request: batched messages are not supported")},
        {"not JSON-RPC 2.0", "POST", server.fields(session),
         R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
         refusal(400, -32700, "Parse error: Invalid JSON-RPC message")},
        {"a fractional id", "POST", server.fields(session),
         R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
         refusal(400, -32700, "Parse error: Invalid JSON-RPC message")},
        {"no session", "POST", server.fields(), ping,
         refusal(400, -32000, "Bad Request: Mcp-Session-Id header is required")},
        {"an unknown session", "POST", server.fields("0123"), ping,
         refusal(404, -32001, "Session not found")},
        {"initialize inside a session", "POST", server.fields(session),
         R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
         refusal(400, -32600, "Invalid Request: Server already initialized")},
        {"DELETE without a session",
         "DELETE",
         {{"Host", host}, {"Authorization", bearer}},
         "",
         refusal(400, -32000, "Bad Request: Mcp-Session-Id header is required")},
        {"DELETE of an unknown session",
         "DELETE",
         {{"Host", host}, {"Authorization", bearer}, {"Mcp-Session-Id", "feed"}},
         "",
         refusal(404, -32001, "Session not found")},
    };
    // Each case is a single exchange on a fresh connection, so one case's closed connection cannot
    // affect the next.
    for (const auto& c : cases) {
        const auto reply =
            wire::exchange(server.port, wire::request(c.method, c.path, c.fields, c.body));
        ASSERT_TRUE(reply) << c.what;
        wire::Reply expected = c.expected;
        // Cases refused after their body was read (parse errors, batches, session errors) keep the
        // connection, so their expected headers carry no Connection field.
        if (c.body_unread) expected.headers.emplace_back("Connection", "close");
        // The status and body are put in the message, because a whole-reply mismatch alone would
        // not show which part differed.
        EXPECT_EQ(*reply, expected) << c.what << ": " << reply->status << " " << reply->body;
    }
}

TEST(McpSession, LifecycleRepliesAreSingleEventsWithCompactMessages) {
    Running server;
    // The id is a string and the version is an older one, so the reply must echo both as given
    // rather than fall back to defaults.
    const auto init = server.post(
        R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    ASSERT_EQ(init.status, 200) << init.body;
    const auto session = init.header("Mcp-Session-Id");
    ASSERT_TRUE(session);
    // A session id is 32 lower-case hex digits.
    EXPECT_TRUE(std::regex_match(*session, std::regex("[0-9a-f]{32}"))) << *session;
    EXPECT_EQ(init.header("Content-Type"), "text/event-stream");
    EXPECT_TRUE(init.body.starts_with(
        "event: message\ndata: "
        "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":{\"protocolVersion\":\"2025-06-18\","
        "\"capabilities\":{\"prompts\":{},\"tools\":{}},\"serverInfo\":{\"name\":\"korvane-quarn\","
        "\"version\":\"0.4.0\"},\"instructions\":\"Korvane Quarn Uploader: work in Quarn"))
        << init.body;
    EXPECT_TRUE(init.body.ends_with("reading the response directly.\"}}\n\n")) << init.body;
    // The event carries no "id:" line, only the event name and the data.
    EXPECT_EQ(init.body.find("\nid:"), std::string::npos) << "no event id";
    // The instructions text must equal what prompts::instructions makes from the configured web
    // origin.
    EXPECT_EQ(message_of(init)["result"]["instructions"],
              prompts::instructions(server.app.config().web_origin));

    // A notification gets 202 with an empty body and a Content-Length of 0 as its only header.
    const auto notified =
        server.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session);
    EXPECT_EQ(notified, (wire::Reply{202, {{"Content-Length", "0"}}, ""}));
    // A client's response to the server (a result with an id) is accepted the same way as a
    // notification, with 202 and no body.
    const auto answered = server.post(R"({"jsonrpc":"2.0","id":9,"result":{}})", session);
    EXPECT_EQ(answered.status, 202);
    EXPECT_EQ(answered.body, "");

    // Several expected replies stop partway through a string. For these, only the start of the
    // message is fixed.
    const struct {
        std::string request;
        std::string reply;
    } exchanges[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})",
         R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"local_get_uploader_status","description":"Call this when another tool is refused,)"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Quarn_whoami","arguments":{}}})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool: Quarn_whoami"}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":4,"result":{"resources":[]}})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"resources/templates/list"})",
         R"({"jsonrpc":"2.0","id":5,"result":{"resourceTemplates":[]}})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"completion/complete","params":{"ref":{"type":"ref/prompt","name":"analyze_job"},"argument":{"name":"job_id","value":"1"}}})",
         R"({"jsonrpc":"2.0","id":6,"result":{"completion":{"values":[]}}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"resources/read","params":{"uri":"x"}})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: resources/read"}})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"resources/subscribe","params":{"uri":"x"}})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: resources/subscribe"}})"},
        {R"({"jsonrpc":"2.0","id":9,"method":"resources/unsubscribe","params":{"uri":"x"}})",
         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found: resources/unsubscribe"}})"},
        {R"({"jsonrpc":"2.0","id":10,"method":"logging/setLevel","params":{"level":"debug"}})",
         R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"Method not found: logging/setLevel"}})"},
        {R"({"jsonrpc":"2.0","id":11,"method":"prompts/get","params":{"name":"Analyze_job"}})",
         R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"unknown prompt: Analyze_job"}})"},
        {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"arguments":{}}})",
         R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"Invalid params: `name` must be a string"}})"},
        {R"({"jsonrpc":"2.0","id":"s","method":"prompts/get","params":{"name":"analyze_activity","arguments":{"days":7}}})",
         R"({"jsonrpc":"2.0","id":"s","result":{"messages":[{"role":"user","content":{"type":"text","text":")"},
    };
    for (const auto& e : exchanges) {
        const auto reply = server.post(e.request, session);
        EXPECT_EQ(reply.status, 200) << e.request;
        EXPECT_EQ(reply.header("Mcp-Session-Id"), session);
        // Only the start is compared, so the truncated replies above match whatever follows them.
        EXPECT_TRUE(reply.body.starts_with("event: message\ndata: " + e.reply)) << e.request << "\n"
                                                                                << reply.body;
        EXPECT_TRUE(reply.body.ends_with("}\n\n"));
        // Exactly three newlines appear: one after the event line and two that end the event. So
        // the JSON fits on one data line and contains no newline of its own.
        EXPECT_EQ(std::count(reply.body.begin(), reply.body.end(), '\n'), 3)
            << "one event, one data line";
    }
    // The request is sent again in full, so that the end of the prompt text can be checked. The
    // days argument is echoed at its end.
    const auto days = message_of(server.post(
        R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"analyze_activity","arguments":{"days":7}}})",
        session));
    EXPECT_TRUE(days["result"]["messages"][0]["content"]["text"].get<std::string>().ends_with(
        "say that plainly.\n\nRequested: days = 7."));

    // DELETE ends the session; it is unknown from then on.
    const auto ended =
        wire::exchange(server.port, wire::request("DELETE", "/mcp",
                                                  {{"Host", server.host()},
                                                   {"Authorization", server.bearer()},
                                                   {"Mcp-Session-Id", *session}}));
    ASSERT_TRUE(ended);
    // A DELETE of a live session gets 200 with an empty body.
    EXPECT_EQ(*ended, (wire::Reply{200, {{"Content-Length", "0"}}, ""}));
    // The same session id is refused with 404 once it has been deleted.
    EXPECT_EQ(server.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session).status, 404);
}

// A known version is answered as asked. An unknown or empty one is answered with 2025-11-25, for
// example "2030-01-01" gets "2025-11-25".
TEST(McpSession, ProtocolVersionIsNegotiatedAndTheHeaderChecked) {
    Running server;
    const struct {
        std::string requested;
        std::string answered;
    } cases[] = {
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2026-07-28"}, {"2030-01-01", "2025-11-25"},
        {"", "2025-11-25"},
    };
    for (const auto& c : cases) {
        const auto reply = server.post(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
            c.requested + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
        // message_of gives null for a reply that is not a single event, so a failed initialize
        // shows up here as a mismatch.
        EXPECT_EQ(message_of(reply)["result"]["protocolVersion"], c.answered) << c.requested;
    }
    // Every known version passes the header check.
    const std::string session = server.initialize();
    // Each of the known versions, sent as the MCP-Protocol-Version header within the session, must
    // pass with 200.
    for (const char* version :
         {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}) {
        auto fields = server.fields(session);
        fields.emplace_back("MCP-Protocol-Version", version);
        const auto reply = wire::exchange(
            server.port,
            wire::request("POST", "/mcp", fields, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << version;
    }
}

// Eight clients each open their own session and then send 25 requests on one persistent
// connection. Ids are c*100+i, so client 3's eighth request is 307. This keeps every id distinct
// across clients, because i stays below 25.
TEST(McpSession, ManyClientsAtOnceKeepTheirOwnSessions) {
    Running server;
    std::atomic<int> failures{0};
    {
        // The jthreads join as this block ends, so every client has finished before failures is
        // read.
        std::vector<std::jthread> clients;
        for (int c = 0; c < 8; ++c) {
            clients.emplace_back([&, c] {
                const std::string session = server.initialize();
                wire::Connection connection(server.port);
                for (int i = 0; i < 25; ++i) {
                    const std::string id = std::to_string(c * 100 + i);
                    // Odd i asks for tools/list and even i asks for prompts/list, so the two
                    // handlers interleave.
                    const std::string method = i % 2 ? "tools/list" : "prompts/list";
                    if (!connection.send(wire::request("POST", "/mcp", server.fields(session),
                                                       R"({"jsonrpc":"2.0","id":)" + id +
                                                           R"(,"method":")" + method + "\"}"))) {
                        // If the send fails the connection is of no further use, so this client
                        // stops after a single failure.
                        ++failures;
                        return;
                    }
                    const auto reply = connection.receive();
                    // A reply counts as right only if it carries this client's own session id and
                    // the id it was sent with.
                    if (!reply || reply->header("Mcp-Session-Id") != session ||
                        message_of(*reply)["id"] != std::stoi(id)) {
                        ++failures;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures, 0);
}

// The same checks run for three ways of stopping: the handle's stop signal, destroying the handle,
// and a stop request to the thread owner.
TEST(McpServerStop, SignalDropOrRuntimeStopEndsTheServer) {
    enum class How { Signal, Drop, Runtime };
    for (const How how : {How::Signal, How::Drop, How::Runtime}) {
        Running server;
        // The session and the one served request make idle a kept-alive connection that is open
        // when the stop comes.
        const std::string session = server.initialize();
        // Clients that never send a whole head hold nothing up.
        wire::Crowd crowd(server.port, 20, 20);
        wire::Connection idle(server.port);
        ASSERT_TRUE(idle.send(wire::request("POST", "/mcp", server.fields(session),
                                            R"({"jsonrpc":"2.0","id":1,"method":"ping"})")));
        ASSERT_TRUE(idle.receive());

        switch (how) {
            case How::Signal:
                server.handle->send_stop();
                break;
            case How::Drop:
                server.handle.reset();
                break;
            case How::Runtime:
                server.runtime.request_stop();
                break;
        }
        // No new connection is accepted at once.
        wire::Connection later(server.port);
        // This passes when the connect fails, the send fails, or no reply comes within 500 ms.
        // Only a served request fails it.
        EXPECT_FALSE(later.connected() &&
                     later.send(wire::request("GET", "/mcp", server.fields())) &&
                     later.receive(500ms))
            << static_cast<int>(how);
        // A request on the connection that was already open is not served.
        if (idle.send(wire::request("POST", "/mcp", server.fields(session),
                                    R"({"jsonrpc":"2.0","id":2,"method":"ping"})"))) {
            // A send can still succeed into a socket that is closing, so the check is only that no
            // reply comes.
            EXPECT_FALSE(idle.receive(2s)) << static_cast<int>(how);
        }
        // The serving thread and the workers end within the stop's grace.
        EXPECT_TRUE(server.runtime.join_until(std::chrono::steady_clock::now() + 3s))
            << static_cast<int>(how);
        // Every crowd connection must be closed by the peer within a second of the join.
        EXPECT_EQ(crowd.closed(1s), crowd.size()) << static_cast<int>(how);
        // Signalling an ended server does nothing.
        if (server.handle) server.handle->send_stop();
    }
}

// Tokens are 64 lower-case hex digits, and two mints in a row differ.
TEST(McpToken, SixtyFourLowerCaseHexDigitsNewEachTime) {
    const std::string first = server::mint_token();
    const std::string second = server::mint_token();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
    EXPECT_NE(first, second);
}

// The start is made to fail at its very first descriptor, and the error must name that step, with
// no discovery file left behind.
TEST(McpServerStart, AStopSignalThatCannotBeMadeIsReportedAsSuch) {
    testing::TestHome home;
    McpState mcp;
    AppState app;
    ThreadGroup runtime;
    // One start first, with descriptors to spare: the sanitizers check each
    // dynamic type once, and that check itself needs descriptors.
    {
        // The handle is dropped at the end of this block, which stops the warm-up server. The join
        // below then waits for its thread.
        auto warm_up =
            server::start({nullptr, &runtime}, home.app_data(), mcp, app, server::Options{});
        ASSERT_TRUE(warm_up) << warm_up.error();
    }
    // Its serving thread ends, and with it every descriptor of that server.
    runtime.join();
    // The warm-up wrote a discovery file. It is removed so that the later check for its absence
    // proves the failed start wrote none.
    fs::remove(endpoint::path_in(home.app_data()));
    // The lowest free descriptor becomes the limit, so the first descriptor
    // the start asks for, its stop signal's, is refused.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open returns the lowest free descriptor. For example, if descriptors 0 to 6 are in use it
    // returns 7. After closing it, a limit of 7 leaves no descriptor number that can be given out,
    // so the next request fails with "Too many open files".
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto started = server::start({nullptr, &runtime}, home.app_data(), mcp, app, server::Options{});
    // The limit is restored before any assertion, since a failing ASSERT returns at once and would
    // otherwise leave the process without descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "could not make the server's stop signal: Too many open files");
    // A start that fails this early leaves no discovery file.
    EXPECT_FALSE(fs::exists(endpoint::path_in(home.app_data())));
}

TEST(McpServerStart, TwoStartsHaveTheirOwnPortsAndTheFileDescribesTheLatest) {
    testing::TestHome home;
    McpState mcp;
    AppState app;
    ThreadGroup runtime;
    // Both servers share one thread owner and stay running until the moves at the end.
    auto first = server::start({nullptr, &runtime}, home.app_data(), mcp, app, server::Options{});
    ASSERT_TRUE(first) << first.error();
    const auto first_record =
        endpoint::Endpoint::from_text(testing::read_file(endpoint::path_in(home.app_data())));
    auto second = server::start({nullptr, &runtime}, home.app_data(), mcp, app, server::Options{});
    ASSERT_TRUE(second) << second.error();
    const auto record =
        endpoint::Endpoint::from_text(testing::read_file(endpoint::path_in(home.app_data())));
    ASSERT_TRUE(first_record && record);
    // Each start binds its own port and mints its own token, and the file is overwritten by the
    // second start.
    EXPECT_NE(first->address(), second->address());
    EXPECT_NE(first_record->token, record->token);
    EXPECT_EQ(record->url, "http://" + second->address() + "/mcp");
    // The record carries the second server's URL and token and this process's id.
    EXPECT_EQ(*record, (endpoint::Endpoint{1, true, record->url, record->token,
                                           static_cast<std::uint32_t>(::getpid()), "0.4.0"}));
    // The discovery file is readable only by its owner, and its directory is open only to its
    // owner.
    EXPECT_EQ(testing::file_mode(endpoint::path_in(home.app_data())), 0600u);
    EXPECT_EQ(testing::file_mode(home.app_data() / "mcp"), 0700u);
    // server::start returns the handle to its caller but stores nothing in McpState. Only the
    // restore path does that.
    EXPECT_FALSE(mcp.lock()->server) << "start leaves the agent state alone";

    // A discovery file that cannot be written: nothing is served.
    fs::remove(endpoint::path_in(home.app_data()));
    // A directory at the file's path makes the write fail. The start then reports this and serves
    // nothing.
    fs::create_directory(endpoint::path_in(home.app_data()));
    auto failed = server::start({nullptr, &runtime}, home.app_data(), mcp, app, server::Options{});
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), ::testing::StartsWith("could not write the discovery file: "));
    { auto stopping = std::move(*first); }
    { auto stopping = std::move(*second); }
    // The moved-out handles are destroyed at the end of their blocks, which stops both servers, so
    // their threads must end within 3 s.
    EXPECT_TRUE(runtime.join_until(std::chrono::steady_clock::now() + 3s));
}

// Runs this thread (and what it starts) in a network namespace of its own
// whose only ephemeral port is taken, so binding a loopback port fails.
bool without_free_ports(std::optional<UniqueFd>& blocker) {
    // This needs the right to make namespaces. Without it the function returns false and the
    // caller skips its test.
    if (::unshare(CLONE_NEWNET) != 0) return false;
    // The port range belongs to the new namespace. Narrowing it to the single port 40000 leaves
    // exactly one ephemeral port.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40000";
    // The blocker must outlive the test's start, so it is held in the caller's optional.
    blocker.emplace(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(40000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Once the blocker holds 40000, a bind to an ephemeral loopback port fails with "Address
    // already in use", as the test expects.
    return ::bind(blocker->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Each test starts with a discovery file left from an earlier run, and can check whether restoring
// removed, replaced or kept it.
class McpRestore : public ::testing::Test {
  protected:
    testing::TestHome home;
    McpState mcp;
    AppState app;
    ThreadGroup runtime;
    // This is declared after home, so home.app_data() is ready when the path is computed.
    fs::path discovery = endpoint::path_in(home.app_data());
    // This is deliberately not an endpoint record. A test that still finds it can tell that the
    // file was left untouched.
    const std::string old_file = "{\"left\":\"by an earlier run\"}";

    void SetUp() override {
        fs::create_directories(discovery.parent_path());
        testing::write_file(discovery, old_file);
    }
    void TearDown() override {
        // The stored server is dropped first, which stops its serving thread. Without that, the
        // join below would wait for a thread that never ends.
        mcp.lock()->server.reset();
        runtime.join();
    }
};

TEST_F(McpRestore, SwitchedOffRemovesAnOldDiscoveryFileAndStartsNothing) {
    // The saved values come back in the snapshot as enabled, ever_enabled and mode.
    settings::save(home.app_data(), {false, true, AccessMode::ReadWrite});
    // When switched off, restoring removes the old file and starts no thread.
    restore_on_startup({nullptr, &runtime}, mcp, app, server::Options{});
    EXPECT_FALSE(fs::exists(discovery));
    EXPECT_EQ(runtime.running(), 0u);
    const auto agent = mcp.lock()->snapshot;
    EXPECT_FALSE(agent.enabled);
    EXPECT_TRUE(agent.ever_enabled);
    EXPECT_EQ(agent.mode, AccessMode::ReadWrite);
    EXPECT_FALSE(agent.address);
}

TEST_F(McpRestore, SwitchedOnStartsAndStoresTheServerOfTheNewFile) {
    settings::save(home.app_data(), {true, true, AccessMode::ReadOnly});
    restore_on_startup({nullptr, &runtime}, mcp, app, server::Options{});
    // enabled is set on the calling thread, while the address appears only once the start task has
    // run. Hence the wait before the address is read.
    EXPECT_TRUE(mcp.lock()->snapshot.enabled) << "copied before the task runs";
    ASSERT_TRUE(testing::wait_until([&] { return mcp.lock()->snapshot.address.has_value(); }));
    const auto record = endpoint::Endpoint::from_text(testing::read_file(discovery));
    ASSERT_TRUE(record) << record.error();
    const auto address = *mcp.lock()->snapshot.address;
    EXPECT_EQ(record->url, "http://" + address + "/mcp");
    EXPECT_EQ(mcp.lock()->server->address(), address);

    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(10)));
    // An initialize built from the new file's address and token succeeds. This shows the file
    // describes the server that is actually live.
    const auto reply = wire::exchange(
        port,
        wire::request(
            "POST", "/mcp",
            {{"Host", address},
             {"Authorization", "Bearer " + record->token},
             {"Accept", kAccept},
             {"Content-Type", "application/json"}},
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(McpRestore, AFailedBindLeavesItOnWithoutAddressAndTheOldFileAlone) {
    std::optional<UniqueFd> blocker;
    // Without a namespace of its own, this test cannot force the bind to fail.
    if (!without_free_ports(blocker)) GTEST_SKIP() << "no network namespace of our own here";
    settings::save(home.app_data(), {true, true, AccessMode::ReadOnly});
    // Capturing stderr starts before the restore, so the failure message is caught.
    testing::StderrCapture err;
    restore_on_startup({nullptr, &runtime}, mcp, app, server::Options{});
    // The start runs as a task. Joining waits for it, so the message and the stored state are
    // final when checked.
    runtime.join();
    EXPECT_EQ(err.text(),
              "agent access was enabled but could not start: could not bind a loopback port: "
              "Address already in use\n");
    // The lock is held across all the checks, so they see one consistent state.
    auto agent = mcp.lock();
    EXPECT_TRUE(agent->snapshot.enabled);
    EXPECT_FALSE(agent->snapshot.address);
    EXPECT_FALSE(agent->server);
    // The failed start never reached writing, so the earlier run's file remains as it was.
    EXPECT_EQ(testing::read_file(discovery), old_file);
}

TEST_F(McpRestore, WithoutADataDirectoryNothingIsRestored) {
    // With both XDG_DATA_HOME and HOME unset, no application data directory can be found.
    testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
    testing::StderrCapture err;
    restore_on_startup({nullptr, &runtime}, mcp, app, server::Options{});
    EXPECT_EQ(err.text(), "agent access: no application data directory; not restoring\n");
    EXPECT_FALSE(mcp.lock()->snapshot.enabled);
    EXPECT_EQ(runtime.running(), 0u);
    // The path was computed in the fixture before the variables were unset, so it still names the
    // old file, which restoring left in place.
    EXPECT_TRUE(fs::exists(discovery));
}

}  // namespace
}  // namespace korvane::mcp
