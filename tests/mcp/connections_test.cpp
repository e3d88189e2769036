// The endpoint's connections under clients that are slow, idle or many: a
// client without the token holds up no one, every wait on a client has its
// deadline, open connections are bounded, and a stop ends within its grace
// whatever is connected. The listener runs here with a stand-in session
// server, so that a test can hold an answer for as long as it needs and
// count what was answered.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/listener.h"
#include "mcp/running.h"
#include "mcp/wire.h"
#include "support/test_support.h"

namespace korvane::mcp {
namespace {

namespace wire = testing::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::kAccept;
using testing::kInitialize;
const std::string kToken(64, 'a');

// Tool calls named here are held until released (or a minute passes).
class Gate {
  public:
    void hold(const std::string& name) {
        std::lock_guard lock(mutex_);
        held_.insert(name);
    }
    void release(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            held_.erase(name);
        }
        changed_.notify_all();
    }
    void pass(const std::string& name) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [&] { return !held_.contains(name); });
        --waiting_;
    }
    bool wait_for_waiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return waiting_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;  // guarded by mutex_
    int waiting_ = 0;             // guarded by mutex_
};

// A session server that answers every request with an empty tool list,
// holding the tool calls its gate names, and counts what it answered.
class StandIn final : public transport::SessionServer {
  public:
    StandIn(Gate& gate, std::atomic<int>& answered) : gate_(gate), answered_(answered) {}
    transport::ServerInfo get_info() const override { return {"stand-in", "1", ""}; }
    bool may_wait(std::string_view method) const override { return method == "tools/call"; }
    std::optional<transport::Answer> handle_request(std::string_view method,
                                                    const nlohmann::json& params) override {
        if (method == "tools/call") gate_.pass(params.value("name", ""));
        ++answered_;
        return nlohmann::ordered_json{{"tools", nlohmann::ordered_json::array()}};
    }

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
        wire::Fields out = {{"Host", host()},
                            {"Authorization", "Bearer " + kToken},
                            {"Accept", kAccept},
                            {"Content-Type", "application/json"}};
        if (session) out.emplace_back("Mcp-Session-Id", *session);
        return out;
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
    server::Options options;
    options.head_time = 300ms;
    options.body_time = 300ms;
    options.idle_time = 300ms;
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
    } cases[] = {
        {"a head that grows a byte at a time", head_part, "X-Slow: " + std::string(10000, 'x')},
        {"a body that grows a byte at a time", body_head.substr(0, body_head.size() - 1000),
         std::string(999, ' ')},
        {"an idle connection", "", ""},
        {"an idle connection after a reply", server.list(session), ""},
        {"an idle connection after a worker's reply", server.call(session, "quick"), ""},
    };
    for (const auto& c : cases) {
        wire::Connection connection(server.port);
        ASSERT_TRUE(connection.send(c.first)) << c.what;
        const auto start = Clock::now();
        bool closed = false;
        for (std::size_t at = 0; !closed && Clock::now() - start < 20s; ++at) {
            if (!c.dribble.empty()) connection.send({&c.dribble[at % c.dribble.size()], 1});
            if (!c.first.empty() && c.dribble.empty() && at == 0) {
                const auto reply = connection.receive(30s);
                ASSERT_TRUE(reply) << c.what;
                EXPECT_EQ(reply->status, 200) << c.what;
            }
            closed = connection.closed_by_peer(20ms);
        }
        EXPECT_TRUE(closed) << c.what << ": still open while the client kept it busy";
    }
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

}  // namespace
}  // namespace korvane::mcp
