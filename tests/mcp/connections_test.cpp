// The endpoint's connections under clients that are slow, idle or many: a
// client without the token holds up no one, every wait on a client has its
// deadline, open connections are bounded, and a stop ends within its grace
// whatever is connected. The listener runs here with a stand-in session
// server, so that a test can hold an answer for as long as it needs and
// count what was answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/gate.h"
#include "mcp/listener.h"
#include "mcp/running.h"
#include "mcp/wire.h"
#include "support/test_support.h"

namespace korvane::mcp {
namespace {

namespace wire = testing::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::Gate;
using testing::kInitialize;
const std::string kToken(64, 'a');
// A client's receive buffer that keeps a large reply waiting in the
// server's buffers.
constexpr int kSmallBuffer = 4096;

// A session server that answers every request with an empty tool list,
// holding the tool calls its gate names, and counts what it answered.
class StandIn final : public transport::SessionServer {
  public:
    StandIn(Gate& gate, std::atomic<int>& answered) : gate_(gate), answered_(answered) {}
    transport::ServerInfo get_info() const override { return {"stand-in", "1", ""}; }
    std::optional<transport::Handled> handle_request(std::string_view method,
                                                     const nlohmann::json& params) override {
        const std::string name = params.is_object() ? params.value("name", "") : "";
        const auto answer = [this, name] {
            nlohmann::ordered_json result = {{"tools", nlohmann::ordered_json::array()}};
            if (name == "big") result["padding"] = std::string(kBigAnswer, 'x');
            if (name == "large") result["padding"] = std::string(kLargeAnswer, 'x');
            ++answered_;
            return transport::Answer(std::move(result));
        };
        if (method != "tools/call") return answer();
        return transport::Deferred([this, answer, name] {
            gate_.pass(name);
            return answer();
        });
    }

    // The size of the padding in the answer to a call of the tool "big":
    // more than any socket buffers hold.
    static constexpr std::size_t kBigAnswer = 32 << 20;
    // The same for "large": more than the server's buffers hold beside a
    // client that keeps its own small and reads on.
    static constexpr std::size_t kLargeAnswer = 1 << 20;

  private:
    Gate& gate_;
    std::atomic<int>& answered_;
};

// The listener serving on a thread of its own, its workers owned here.
class Served {
  public:
    explicit Served(server::Options options = {}) : serving_(options, workers_) {
        const int bound = serving_.bind_loopback();
        if (bound < 0) throw std::runtime_error("no loopback port");
        port = static_cast<std::uint16_t>(bound);
        serving_.route_to(
            host(), [this] { return std::make_shared<StandIn>(gate, answered); },
            "Bearer " + kToken);
        thread_ = std::jthread([this] {
            serving_.serve();
            ended_at_ = Clock::now();
            ended_ = true;
        });
    }
    ~Served() {
        serving_.halt();
        thread_.join();
        workers_.request_stop();
        workers_.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    wire::Fields fields(std::optional<std::string> session = std::nullopt) const {
        return testing::request_fields(host(), "Bearer " + kToken, std::move(session));
    }
    // Opens a session on `connection`.
    std::string initialize(wire::Connection& connection) {
        connection.send(wire::request("POST", "/mcp", fields(), kInitialize));
        const auto reply = connection.receive(30s);
        if (!reply || reply->status != 200 || !reply->header("Mcp-Session-Id")) {
            throw std::runtime_error("initialize failed");
        }
        return *reply->header("Mcp-Session-Id");
    }
    std::string initialize() {
        wire::Connection connection(port);
        return initialize(connection);
    }
    std::string list(const std::string& session) const {
        return wire::request("POST", "/mcp", fields(session),
                             R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    }
    std::string call(const std::string& session, const std::string& tool) const {
        return wire::request("POST", "/mcp", fields(session),
                             R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" +
                                 tool + R"("}})");
    }

    void halt() { serving_.halt(); }
    bool ended() const { return ended_; }
    Clock::time_point ended_at() const { return ended_at_; }

    std::uint16_t port = 0;
    Gate gate;
    std::atomic<int> answered{0};

  private:
    ThreadGroup workers_;
    server::Serving serving_;
    std::atomic<bool> ended_{false};
    Clock::time_point ended_at_;
    std::jthread thread_;
};

TEST(McpConnections, SlowAndIdleClientsWithoutTheTokenHoldUpNoOne) {
    Served server;
    const std::string session = server.initialize();
    wire::Crowd crowd(server.port, 200, 200);
    ASSERT_TRUE(crowd.all_connected());
    wire::Connection client(server.port);
    for (int i = 0; i < 10; ++i) {
        const auto start = Clock::now();
        ASSERT_TRUE(client.send(server.list(session)));
        const auto reply = client.receive(30s);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->status, 200) << reply->body;
        // Generous for a loaded machine; without the fix it never answers.
        EXPECT_LT(took, 5s) << "request " << i;
    }
}

TEST(McpConnections, EveryWaitOnAClientHasItsDeadline) {
    // Each wait has a time of its own, so that a connection closed by the
    // wrong one shows: it closes too early, or only when a longer one ends.
    server::Options options;
    options.head_time = 300ms;
    options.body_time = 900ms;
    options.idle_time = 2700ms;
    Served server(options);
    const std::string session = server.initialize();
    const std::string head_part = "POST /mcp HTTP/1.1\r\nHost: " + server.host() + "\r\n";
    const std::string body_head =
        wire::request("POST", "/mcp", server.fields(session), std::string(1000, ' '));
    const struct {
        const char* what;
        // Sent at once.
        std::string first;
        // Then one byte of this every 20 ms, for as long as the test waits.
        std::string dribble;
        // Whether a reply comes before the wait begins.
        bool replied;
        std::chrono::milliseconds deadline;
    } cases[] = {
        {"a head that grows a byte at a time", head_part, "X-Slow: " + std::string(10000, 'x'),
         false, options.head_time},
        {"a body that grows a byte at a time", body_head.substr(0, body_head.size() - 1000),
         std::string(999, ' '), false, options.body_time},
        {"an idle connection", "", "", false, options.idle_time},
        {"an idle connection after a reply", server.list(session), "", true, options.idle_time},
        {"an idle connection after a worker's reply", server.call(session, "quick"), "", true,
         options.idle_time},
    };
    for (const auto& c : cases) {
        wire::Connection connection(server.port);
        if (!c.first.empty()) {
            ASSERT_TRUE(connection.send(c.first)) << c.what;
        }
        if (c.replied) {
            const auto reply = connection.receive(30s);
            ASSERT_TRUE(reply) << c.what;
            EXPECT_EQ(reply->status, 200) << c.what;
        }
        // The wait on the client begins no earlier than now.
        const auto start = Clock::now();
        bool closed = false;
        for (std::size_t at = 0; !closed && Clock::now() - start < 20s; ++at) {
            if (!c.dribble.empty()) connection.send({&c.dribble[at % c.dribble.size()], 1});
            closed = connection.closed_by_peer(20ms);
        }
        const auto took = Clock::now() - start;
        ASSERT_TRUE(closed) << c.what << ": still open while the client kept it busy";
        // Each deadline is three times the one before: a wait timed by
        // another one ends far earlier or far later.
        EXPECT_GE(took, c.deadline * 2 / 3) << c.what << ": closed before its deadline";
        EXPECT_LT(took, c.deadline * 5 / 2) << c.what << ": closed by another deadline";
    }

    // A reply the client does not take: once the client has left it for
    // three times the time a reply has, what it then reads is cut off.
    wire::Connection slow_reader(server.port);
    ASSERT_TRUE(slow_reader.send(server.call(session, "big")));
    // From the reply's first bytes on.
    ASSERT_TRUE(testing::wait_until([&] { return slow_reader.arrived() > 0; }, 60s));
    std::this_thread::sleep_for(3 * options.body_time);
    EXPECT_FALSE(slow_reader.receive(30s)) << "a reply left untaken was written on";
}

TEST(McpConnections, RequestsSentBackToBackAreAnsweredInTheirOrder) {
    Served server;
    const std::string session = server.initialize();
    server.gate.hold("first");
    const auto id_of = [](const wire::Reply& reply) {
        const auto data = reply.body.find("data: ");
        return nlohmann::json::parse(reply.body.substr(data + 6))["id"];
    };
    const struct {
        const char* what;
        // Whether the client says it has nothing more to send after them.
        bool then_done;
    } cases[] = {{"the connection stays open", false}, {"the client has said all it will", true}};
    for (const auto& c : cases) {
        wire::Connection connection(server.port);
        // A call a worker holds, one answered at once, and one more call.
        ASSERT_TRUE(connection.send(server.call(session, "first") + server.list(session) +
                                    server.call(session, "second")));
        if (c.then_done) connection.finish_sending();
        ASSERT_TRUE(server.gate.wait_for_waiting(1));
        server.gate.release("first");
        std::vector<nlohmann::json> ids;
        for (int i = 0; i < 3; ++i) {
            const auto reply = connection.receive(30s);
            ASSERT_TRUE(reply) << c.what << ": reply " << i;
            EXPECT_EQ(reply->status, 200) << c.what;
            ids.push_back(id_of(*reply));
        }
        EXPECT_EQ(ids, (std::vector<nlohmann::json>{2, 1, 2})) << c.what;
        if (c.then_done) {
            EXPECT_TRUE(connection.closed_by_peer(10s)) << c.what;
        }
        server.gate.hold("first");
    }
}

TEST(McpConnections, PastTheBoundTheLongestWaitingWithoutAHeadMakesRoom) {
    server::Options options;
    options.max_connections = 4;
    Served server(options);
    server.gate.hold("slow");

    // One connection whose head came: its request is being answered.
    wire::Connection busy(server.port);
    const std::string session = server.initialize(busy);
    ASSERT_TRUE(busy.send(server.call(session, "slow")));
    ASSERT_TRUE(server.gate.wait_for_waiting(1));
    // Three that sent nothing, oldest first.
    std::vector<std::unique_ptr<wire::Connection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<wire::Connection>(server.port));
        // Taken in before the next one comes: a byte short of a head shows it.
        ASSERT_TRUE(idle.back()->send("P"));
        ASSERT_FALSE(idle.back()->closed_by_peer(50ms));
    }
    // A fifth connection is served, and the oldest without a head made room.
    const auto served = wire::exchange(server.port, server.list(session));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_TRUE(idle[0]->closed_by_peer(10s)) << "the longest waiting was closed";
    EXPECT_FALSE(idle[1]->closed_by_peer(100ms));
    EXPECT_FALSE(idle[2]->closed_by_peer(100ms));
    // The busy one was never a candidate: its answer still comes.
    server.gate.release("slow");
    const auto answered = busy.receive(30s);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
}

TEST(McpConnections, AStopEndsWithinItsGraceWhateverIsConnected) {
    Served server;
    const std::string session = server.initialize();
    wire::Crowd crowd(server.port, 100, 200);
    ASSERT_TRUE(crowd.all_connected());
    // One answer is held past the grace, one is released during it.
    server.gate.hold("forever");
    server.gate.hold("brief");
    wire::Connection held(server.port);
    wire::Connection brief(server.port);
    ASSERT_TRUE(held.send(server.call(session, "forever")));
    ASSERT_TRUE(brief.send(server.call(session, "brief")));
    ASSERT_TRUE(server.gate.wait_for_waiting(2));

    const auto stop = Clock::now();
    server.halt();
    server.gate.release("brief");
    // The reply on its way goes out, and says the connection ends.
    const auto reply = brief.receive(30s);
    ASSERT_TRUE(reply) << "a reply on its way was cut off";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Connection"), "close");
    // Serving ends within the grace (1 s), a generous margin aside.
    ASSERT_TRUE(testing::wait_until([&] { return server.ended(); }, 30s));
    EXPECT_LT(server.ended_at() - stop, 3s);
    EXPECT_TRUE(held.closed_by_peer(1s)) << "the held answer's connection ends with the stop";
    EXPECT_EQ(crowd.closed(200ms), crowd.size());
    // Nothing listens any more.
    wire::Connection later(server.port);
    EXPECT_FALSE(later.connected() && later.send(server.list(session)) && later.receive(500ms));
    server.gate.release("forever");
}

TEST(McpConnections, AProgramStartedMeanwhileHoldsNoneOfItsSockets) {
    Served server;
    wire::Connection connection(server.port);
    server.initialize(connection);
    const auto sockets = testing::tcp_sockets(server.port, testing::Port::Own);
    // The listening socket and the one accepted for the connection.
    ASSERT_GE(sockets.size(), 2u);
    for (const auto& socket : sockets)
        EXPECT_TRUE(socket.close_on_exec) << "descriptor " << socket.fd;
}

TEST(McpConnections, ARefusalForTheTokenTheHostOrTheOriginEndsItsConnection) {
    Served server;
    const std::string session = server.initialize();
    const auto with = [&](std::string name, std::string value) {
        wire::Fields out = server.fields(session);
        for (auto& [field, old] : out) {
            if (field == name) {
                old = std::move(value);
                return out;
            }
        }
        out.emplace_back(std::move(name), std::move(value));
        return out;
    };
    const std::string list_body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    const struct {
        const char* what;
        std::string request;
        int status;
        // Whether the connection ends after the refusal.
        bool ends;
    } cases[] = {
        {"a bare head without the token", "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n",
         401, true},
        {"a wrong token",
         wire::request("POST", "/mcp", with("Authorization", "Bearer " + std::string(64, 'b')),
                       list_body),
         401, true},
        {"another Host", wire::request("POST", "/mcp", with("Host", "localhost"), list_body), 403,
         true},
        {"an Origin", wire::request("POST", "/mcp", with("Origin", "http://127.0.0.1"), list_body),
         403, true},
        // A token holder's refusal for anything else keeps its connection.
        {"another path", wire::request("GET", "/other", server.fields(session)), 404, false},
    };
    for (const auto& c : cases) {
        wire::Connection connection(server.port);
        ASSERT_TRUE(connection.send(c.request)) << c.what;
        const auto reply = connection.receive(30s);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what;
        EXPECT_EQ(reply->header("Connection"),
                  c.ends ? std::optional<std::string>("close") : std::nullopt)
            << c.what;
        if (c.ends) {
            EXPECT_TRUE(connection.closed_by_peer(10s)) << c.what;
        } else {
            ASSERT_TRUE(connection.send(server.list(session))) << c.what;
            const auto next = connection.receive(30s);
            ASSERT_TRUE(next) << c.what;
            EXPECT_EQ(next->status, 200) << c.what;
        }
    }
}

TEST(McpConnections, ClientsWithoutTheTokenGoBeforeATokenHolderWaitingForItsNextRequest) {
    server::Options options;
    options.max_connections = 8;
    Served server(options);
    // A token holder that opened its session first, and now waits longest.
    wire::Connection holder(server.port);
    const std::string session = server.initialize(holder);
    const struct {
        const char* what;
        // What each client without the token sends once connected.
        std::string sends;
    } cases[] = {
        // Each of these ends with its refusal, whatever room is made: here
        // only the token holder's connection tells a wrong choice.
        {"clients whose bare head was refused", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"clients that send nothing", ""},
        {"clients that send half a head", "POST /mcp HTTP/1.1\r\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<wire::Connection>> crowd;
        for (int i = 0; i < 3 * static_cast<int>(options.max_connections); ++i) {
            crowd.push_back(std::make_unique<wire::Connection>(server.port));
            ASSERT_TRUE(crowd.back()->connected()) << c.what;
            if (!c.sends.empty()) {
                ASSERT_TRUE(crowd.back()->send(c.sends)) << c.what;
            }
        }
        // Room was made for all of them: as many of them are closed as the
        // bound leaves no room for.
        const std::size_t to_close = crowd.size() + 1 - options.max_connections;
        ASSERT_TRUE(testing::wait_until(
            [&] {
                return std::count_if(crowd.begin(), crowd.end(), [](const auto& connection) {
                           return connection->ended(0ms);
                       }) >= static_cast<std::ptrdiff_t>(to_close);
            },
            30s))
            << c.what << ": fewer of them than expected were closed";
        // The token holder's connection is still there, and still serves.
        ASSERT_TRUE(holder.send(server.list(session))) << c.what;
        const auto reply = holder.receive(30s);
        ASSERT_TRUE(reply) << c.what << ": the token holder's connection was closed";
        EXPECT_EQ(reply->status, 200) << c.what;
    }
}

TEST(McpConnections, ATokenHolderGoesOnlyWhenNoOtherMayAndNeverWhileBusy) {
    server::Options options;
    options.max_connections = 3;
    Served server(options);
    server.gate.hold("slow");
    // Three token holders: one is being answered, one waits for its next
    // request, one has sent half of its next head. The one being answered
    // has waited longest since its last reply, so it would be the first to
    // go if being answered did not keep it.
    wire::Connection answered(server.port);
    const std::string session = server.initialize(answered);
    wire::Connection idle(server.port);
    server.initialize(idle);
    wire::Connection half(server.port);
    server.initialize(half);
    ASSERT_TRUE(answered.send(server.call(session, "slow")));
    ASSERT_TRUE(server.gate.wait_for_waiting(1));
    const std::string next = server.list(session);
    ASSERT_TRUE(half.send(next.substr(0, next.size() / 2)));

    // A newcomer needs room: only the idle one may give it.
    const auto served = wire::exchange(server.port, server.list(session));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_TRUE(idle.closed_by_peer(10s)) << "the idle token holder made room";
    ASSERT_TRUE(half.send(next.substr(next.size() / 2)));
    const auto finished = half.receive(30s);
    ASSERT_TRUE(finished) << "a connection with half a head buffered was closed";
    EXPECT_EQ(finished->status, 200);
    server.gate.release("slow");
    const auto slow = answered.receive(30s);
    ASSERT_TRUE(slow) << "a connection being answered was closed";
    EXPECT_EQ(slow->status, 200);
}

// Waits until the server has written what the sockets hold and waits to
// write on: what has arrived on the client's side grows no more.
bool waits_to_write_on(wire::Connection& connection) {
    std::size_t arrived = 0;
    return testing::wait_until(
        [&] {
            const std::size_t now = connection.arrived();
            return std::exchange(arrived, now) == now && now > 0;
        },
        60s, 200ms);
}

TEST(McpConnections, AStopLetsAReplyBeingWrittenGoOutWhole) {
    server::Options options;
    options.stop_grace = 20s;
    Served server(options);
    const std::string session = server.initialize();
    // The client asks for a large answer, and sends its next request right
    // behind it, and does not read yet.
    wire::Connection connection(server.port);
    ASSERT_TRUE(connection.send(server.call(session, "big") + server.list(session)));
    ASSERT_TRUE(waits_to_write_on(connection));
    server.halt();
    const auto reply = connection.receive(60s);
    ASSERT_TRUE(reply) << "the reply was cut off by the stop";
    EXPECT_EQ(reply->status, 200);
    EXPECT_GT(reply->body.size(), StandIn::kBigAnswer);
    EXPECT_FALSE(connection.receive(30s)) << "the request behind it was taken up after the stop";
    // Nothing else was kept: serving ends once it is out.
    EXPECT_TRUE(testing::wait_until([&] { return server.ended(); }, 30s));
}

TEST(McpConnections, AReplyIsCutOnlyWhenItsClientTakesNoneOfItForTheWholeDeadline) {
    server::Options options;
    options.body_time = 2s;
    Served server(options);
    const std::string session = server.initialize();
    // More than the server's buffers and the client's hold at once: while
    // the client reads slowly, the server waits to write on.
    const std::size_t count = 6;
    std::string requests;
    for (std::size_t i = 0; i < count; ++i)
        requests += server.call(session, "large");
    const struct {
        const char* what;
        // After reading slowly, how long the client then takes nothing.
        std::chrono::milliseconds then_nothing;
        bool gets_every_reply;
    } cases[] = {
        {"a client that takes 4 KiB every 100 ms", 0ms, true},
        {"a client that then takes nothing", 3 * options.body_time, false},
    };
    for (const auto& c : cases) {
        wire::Connection connection(server.port, kSmallBuffer);
        ASSERT_TRUE(connection.send(requests)) << c.what;
        ASSERT_TRUE(waits_to_write_on(connection)) << c.what;
        // Far longer than the deadline, each pause far shorter.
        const auto slow_until = Clock::now() + 3 * options.body_time;
        while (Clock::now() < slow_until) {
            connection.take(4096);
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(c.then_nothing);
        std::size_t whole = 0;
        while (whole < count) {
            const auto reply = connection.receive(30s);
            if (!reply) break;
            EXPECT_EQ(reply->status, 200) << c.what;
            EXPECT_GT(reply->body.size(), StandIn::kLargeAnswer) << c.what;
            ++whole;
        }
        if (c.gets_every_reply) {
            EXPECT_EQ(whole, count) << c.what << ": the connection ended with " << connection.end()
                                    << " while the client took its replies";
        } else {
            EXPECT_LT(whole, count) << c.what << ": a reply left untaken was written on";
            EXPECT_NE(connection.end(), wire::Connection::End::Open) << c.what;
        }
    }
}

// What a client with a small receive buffer reads while it pipelines
// `requests` from a thread of its own: every reply as it comes, until the
// connection ends. `after` runs once `at` replies have come.
using AfterReplies = std::function<void(wire::Connection&)>;
struct ReadToTheEnd {
    std::vector<wire::Reply> replies;
    wire::Connection::End end = wire::Connection::End::Open;
    // Bytes of a reply cut off.
    std::size_t unparsed = 0;
};

ReadToTheEnd pipeline(std::uint16_t port, const std::string& requests, std::size_t at = 0,
                      const AfterReplies& after = {}) {
    wire::Connection connection(port, kSmallBuffer);
    ReadToTheEnd out;
    {
        std::jthread sender([&](std::stop_token stop) { connection.send(requests, stop); });
        while (auto reply = connection.receive(60s)) {
            out.replies.push_back(std::move(*reply));
            if (after && out.replies.size() == at) after(connection);
        }
    }
    out.end = connection.end();
    out.unparsed = connection.unparsed();
    return out;
}

TEST(McpConnections, AStopCutsNoReplyItWroteToAClientThatPipelines) {
    Served server;
    const std::string session = server.initialize();
    const std::size_t count = 3000;
    std::string requests;
    for (std::size_t i = 0; i < count; ++i)
        requests += server.list(session);
    // The client stops reading for a while: the stop comes once the
    // server's buffers hold all the replies they take and it waits to write
    // on, with more requests unread behind them.
    const auto read = pipeline(server.port, requests, 50, [&](wire::Connection& connection) {
        ASSERT_TRUE(waits_to_write_on(connection));
        server.halt();
    });
    ASSERT_GE(read.replies.size(), 50u);
    ASSERT_LT(read.replies.size(), count) << "the stop came after the last reply";
    for (const auto& reply : read.replies)
        EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(read.unparsed, 0u) << "a reply was cut off";
    EXPECT_EQ(read.end, wire::Connection::End::Clean) << "the connection was reset";
    EXPECT_TRUE(testing::wait_until([&] { return server.ended(); }, 30s));
}

TEST(McpConnections, AReplyThatEndsItsConnectionGoesOutWholeWhateverIsPipelinedBehind) {
    Served server;
    const std::string session = server.initialize();
    wire::Fields wrong_token = server.fields(session);
    wire::Fields other_host = server.fields(session);
    wire::Fields closing = server.fields(session);
    for (auto& [name, value] : wrong_token)
        if (name == "Authorization") value = "Bearer " + std::string(64, 'b');
    for (auto& [name, value] : other_host)
        if (name == "Host") value = "localhost";
    closing.emplace_back("Connection", "close");
    const std::string list_body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"a wrong token", wire::request("POST", "/mcp", wrong_token, list_body), 401},
        {"another Host", wire::request("POST", "/mcp", other_host, list_body), 403},
        {"a malformed head", "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\nNo colon\r\n\r\n",
         400},
        {"a request that asks to close", wire::request("POST", "/mcp", closing, list_body), 200},
    };
    // Far more than one read takes, so that some of it is still unread when
    // the connection ends.
    std::string behind;
    while (behind.size() < 256 * 1024)
        behind += server.list(session);
    for (const auto& c : cases) {
        // A large reply first, which the client's small buffer makes wait in
        // the server's while the reply that ends the connection follows it.
        const auto read = pipeline(server.port, server.call(session, "large") + c.request + behind);
        ASSERT_EQ(read.replies.size(), 2u) << c.what;
        EXPECT_EQ(read.replies[0].status, 200) << c.what;
        EXPECT_GT(read.replies[0].body.size(), StandIn::kLargeAnswer) << c.what;
        EXPECT_EQ(read.replies[1].status, c.status) << c.what;
        EXPECT_EQ(read.replies[1].header("Connection"), "close") << c.what;
        EXPECT_EQ(read.unparsed, 0u) << c.what << ": a reply was cut off";
        EXPECT_EQ(read.end, wire::Connection::End::Clean) << c.what << ": the connection was reset";
    }
}

TEST(McpConnections, ADrainAfterTheLastReplyEndsWithinItsBounds) {
    const struct {
        const char* what;
        // Whether the client leaves a large reply unread, so that the end
        // the server sent after it cannot reach it.
        bool leaves_a_reply_unread;
        std::chrono::milliseconds drain_time;
        std::size_t drain_bytes;
        // What the client sends on after the reply, again and again, and
        // how long it waits between.
        std::size_t chunk;
        std::chrono::milliseconds every;
        // When the server closes, after the client has what it can take.
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds less_than;
    } cases[] = {
        {"a client that has taken everything and stays", false, 60s, 4 << 20, 1, 20ms, 0ms, 10s},
        {"a client that sends on slowly", true, 3s, 4 << 20, 1, 20ms, 1s, 10s},
        {"a client that sends on fast", true, 60s, 256 << 10, 16 << 10, 0ms, 0ms, 30s},
    };
    for (const auto& c : cases) {
        server::Options options;
        options.drain_time = c.drain_time;
        options.drain_bytes = c.drain_bytes;
        Served server(options);
        const std::string session = server.initialize();
        wire::Connection connection(server.port, kSmallBuffer);
        if (c.leaves_a_reply_unread) {
            wire::Fields closing = server.fields(session);
            closing.emplace_back("Connection", "close");
            ASSERT_TRUE(connection.send(wire::request(
                "POST", "/mcp", closing,
                R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"large"}})")));
            ASSERT_TRUE(waits_to_write_on(connection)) << c.what;
        } else {
            ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n"));
            const auto reply = connection.receive(30s);
            ASSERT_TRUE(reply) << c.what;
            EXPECT_EQ(reply->status, 401) << c.what;
        }
        // Once the server has closed, what the client sends is refused.
        const auto start = Clock::now();
        const std::string chunk(c.chunk, 'x');
        bool closed = false;
        while (!closed && Clock::now() - start < 60s) {
            closed = !connection.send(chunk);
            if (c.every > 0ms) std::this_thread::sleep_for(c.every);
        }
        const auto took = Clock::now() - start;
        ASSERT_TRUE(closed) << c.what << ": still draining";
        EXPECT_GE(took, c.at_least) << c.what;
        EXPECT_LT(took, c.less_than) << c.what;
    }
}

TEST(McpConnections, AStopUnderAFloodOfPipelinedHeadsEndsWithinASecond) {
    ASSERT_TRUE(wire::raise_open_file_limit(4096))
        << "the test needs more open files than the hard limit allows";
    // Every connection kept past the stop would hold it for the whole grace.
    server::Options options;
    options.stop_grace = 10s;
    Served server(options);
    std::string heads;
    for (int i = 0; i < 200; ++i)
        heads += "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";
    wire::Churn flood(server.port, 1024, heads);
    ASSERT_TRUE(testing::wait_until([&] { return flood.opened() > 4096; }, 60s));
    const auto stop = Clock::now();
    server.halt();
    ASSERT_TRUE(testing::wait_until([&] { return server.ended(); }, 60s));
    EXPECT_LT(server.ended_at() - stop, 1s);
}

TEST(McpConnections, AStopEndsWithinItsGraceWhileManyClientsTakeNothing) {
    ASSERT_TRUE(wire::raise_open_file_limit(4096))
        << "the test needs more open files than the hard limit allows";
    server::Options options;
    options.stop_grace = 4s;
    Served server(options);
    const std::string session = server.initialize();
    // Replies that fill a small receive buffer, so that neither the rest
    // nor the end that follows reaches a client that reads nothing.
    std::string pipelined;
    for (int i = 0; i < 20; ++i)
        pipelined += server.list(session);
    wire::Fields closing = server.fields(session);
    closing.emplace_back("Connection", "close");
    const std::string then_close =
        pipelined +
        wire::request("POST", "/mcp", closing, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    std::string too_large;
    for (int i = 0; i < 5; ++i)
        too_large += server.call(session, "large");
    const struct {
        const char* what;
        const std::string& sends;
        int clients;
    } kinds[] = {
        // Their connections drain after the last reply, which asked to close.
        {"clients whose last request asked to close", then_close, 300},
        // Their connections wait for the next request, and drain once the
        // stop comes.
        {"clients that keep their connection", pipelined, 300},
        // More than the server's buffers hold: a reply waits to be taken.
        {"clients that leave large replies untaken", too_large, 4},
    };
    std::vector<std::unique_ptr<wire::Connection>> clients;
    for (const auto& kind : kinds) {
        for (int i = 0; i < kind.clients; ++i) {
            clients.push_back(std::make_unique<wire::Connection>(server.port, kSmallBuffer));
            ASSERT_TRUE(clients.back()->connected()) << kind.what;
            ASSERT_TRUE(clients.back()->send(kind.sends)) << kind.what;
        }
    }
    // Every client has had replies, and the server writes no more.
    std::size_t arrived = 0;
    ASSERT_TRUE(testing::wait_until(
        [&] {
            std::size_t now = 0;
            for (const auto& client : clients) {
                const std::size_t here = client->arrived();
                if (here == 0) return false;
                now += here;
            }
            return std::exchange(arrived, now) == now;
        },
        60s, 200ms));

    const auto stop = Clock::now();
    server.halt();
    ASSERT_TRUE(testing::wait_until([&] { return server.ended(); }, 60s));
    const auto took = server.ended_at() - stop;
    EXPECT_LT(took, options.stop_grace) << "serving ended only after the stop's grace";
    // Until then, what was on its way still had its time.
    EXPECT_GE(took, options.stop_grace / 2) << "the drains and the replies on their way were cut";
}

TEST(McpConnections, ATokenHoldersNewConnectionWaitsBehindNoFlood) {
    ASSERT_TRUE(wire::raise_open_file_limit(4096))
        << "the test needs more open files than the hard limit allows";
    Served server;
    const std::string session = server.initialize();
    // Clients without the token open more connections than the bound, as
    // fast as they can, each with heads one after another; the token holder
    // comes while they do.
    std::string heads;
    for (int i = 0; i < 200; ++i)
        heads += "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";
    wire::Churn flood(server.port, 1100, heads);
    ASSERT_TRUE(testing::wait_until([&] { return flood.opened() >= 512; }, 60s));
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        const auto reply = wire::exchange(server.port, server.list(session));
        const auto took = Clock::now() - start;
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->status, 200) << "request " << i;
        EXPECT_LT(took, 1s) << "request " << i;
    }
}

TEST(McpConnections, ACallNoWorkerCanTakeIsAnswered503AndEndsItsConnection) {
    const struct {
        const char* what;
        std::function<TextResult<void>(std::function<void(std::stop_token)>)> spawn;
    } cases[] = {
        {"no thread can be started",
         [](auto) -> TextResult<void> { return std::unexpected(std::string("no threads")); }},
        {"starting a thread throws", [](auto) -> TextResult<void> { throw std::bad_alloc(); }},
    };
    for (const auto& c : cases) {
        server::Options options;
        options.spawn_worker = c.spawn;
        Served server(options);
        const std::string session = server.initialize();
        wire::Connection connection(server.port);
        ASSERT_TRUE(connection.send(server.call(session, "quick")));
        const auto reply = connection.receive(30s);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, 503) << c.what;
        EXPECT_EQ(reply->header("Connection"), "close") << c.what;
        EXPECT_TRUE(connection.closed_by_peer(10s)) << c.what;
        // What cannot wait is still answered.
        const auto listed = wire::exchange(server.port, server.list(session));
        ASSERT_TRUE(listed) << c.what;
        EXPECT_EQ(listed->status, 200) << c.what;
    }
}

}  // namespace
}  // namespace korvane::mcp
