// tools_harness: agent access of the application without its window, signed
// in at a local Quarn, for the tests that drive the tools with a real MCP
// client. The local Quarn (laboratory API and web app) runs in this process;
// the sign-in window's page is played against its web app over HTTP. Agent
// access is restored as the application's start-up does, from the settings
// in the data directory of the environment. The approval wait is
// KORVANE_TEST_APPROVAL_WAIT_MS milliseconds when that is set.
//
// Prints "ADDRESS <host:port>" and "CONTROL <port>", then serves until
// SIGTERM or SIGINT, when it takes the application's exit path.
//
// Control endpoints (for the test only), JSON in and out:
//   POST /sign-in          signs in through the page and waits for the
//                          watcher and the preflight that follows
//   POST /web-sign-out     the web app's session ends
//   POST /web-sign-in      the web app's session starts again (page only)
//   POST /mode             {"mode": "read_only" | "read_write"}
//   POST /key              {"key": text or null}
//   POST /report           {"core_failed": bool, "degraded": [...]} or null
//   GET  /snapshot         the composed agent snapshot
//   POST /decide           {"id", "approved"}
//   POST /agent-window     opens the agent window
//   GET  /agent-window     the requests the agent window received
//   POST /switch-off       drops a waiting call and stops the server
//   POST /switch-on        starts a server again; answers {"address"}
//   GET  /web-origin       the local Quarn's web app origin
//   GET  /quarn-log        [{"method", "target", "catalogued", "page"}]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "mcp/manifest.h"
#include "mcp/pending.h"
#include "mcp/proxy.h"
#include "mcp/server.h"
#include "mcp/signin.h"
#include "mcp/state.h"
#include "platform/platform.h"
#include "quarn_fake.h"
#include "shell/exit.h"
#include "state.h"
#include "support/agent_reach.h"
#include "support/fake_host.h"
#include "support/signin_page.h"
#include "support/stop_signals.h"
#include "support/test_support.h"
#include "thread_group.h"
#include "web_app.h"

namespace {

using nlohmann::json;
using namespace korvane;
using namespace std::chrono_literals;

constexpr std::string_view kApi = "/sections/data/api";

void answer(httplib::Response& res, const json& value) {
    res.set_content(value.dump(), "application/json");
}

// What the local Quarn saw, and whether the agent side may ever have sent it.
// The sign-in page's own requests are marked as such.
json describe(const testing::FakeRequest& request) {
    const std::string& path = request.path;
    const bool catalogued = testing::agent_reach(request.method, path) != testing::AgentReach::None;
    const bool page = !catalogued && (path == "/" || path == "/clerk.js" || path == "/sign-in" ||
                                      path == "/sign-out" || path == "/__clerk/token");
    return {{"method", request.method},
            {"target", request.target},
            {"catalogued", catalogued},
            {"page", page}};
}

}  // namespace

int main() {
    const testing::StopSignals stop_signals;

    testing::QuarnFake quarn;
    testing::Laboratory lab;
    lab.projects["RVEU:2026:00042"] = {
        {"id", "RVEU:2026:00042"}, {"title", "Plate calibration"}, {"laboratoryCode", "LAB-DEMO"}};
    lab.projects["RVEU:2026:00077"] = {
        {"id", "RVEU:2026:00077"}, {"title", "Elsewhere"}, {"laboratoryCode", "LAB-OTHER"}};
    testing::serve_laboratory(quarn, lab);
    testing::WebApp web(quarn);
    quarn.on("GET", std::string(kApi) + "/share-links",
             testing::FakeReply::json(200, json::array({{{"id", "sl-1"}, {"url", "x"}}})));

    AppConfig config;
    config.api_origin = quarn.origin();
    config.web_origin = quarn.origin();
    config.sign_in.answer_wait = 5s;
    config.sign_in.watch_interval = 50ms;
    config.sign_in.watch_limit = 30s;
    if (const char* wait = std::getenv("KORVANE_TEST_APPROVAL_WAIT_MS")) {
        config.approval_wait = std::chrono::milliseconds(std::atoll(wait));
    }

    mcp::McpState agent_state;
    AppState app(config);
    ThreadGroup threads;
    testing::FakeHost host(testing::test_app_context(config));
    testing::SignInPage page(host, quarn.origin());
    const int status = host.run({}, [&](host::Host&) { shell::exit_cleanup(app, agent_state); });
    if (status != 0) return status;
    const mcp::server::AppHandle handle{.host = &host, .runtime = &threads};
    mcp::restore_on_startup(handle, agent_state, app);
    const auto data_dir = platform::app_data_dir();
    if (!data_dir) {
        std::fprintf(stderr, "tools_harness: no data directory\n");
        return 1;
    }

    const auto address_now = [&] { return agent_state.lock()->snapshot.address; };
    if (!testing::wait_until([&] { return address_now().has_value(); }, 20s, 5ms)) {
        std::fprintf(stderr, "tools_harness: agent access did not start\n");
        return 1;
    }

    const mcp::signin::Background background{
        threads, host, agent_state,
        config,  {},   [] { return mcp::manifest::catalogue().webapp_sha; }};
    httplib::Server control;
    control.Post("/sign-in", [&](const httplib::Request&, httplib::Response& res) {
        if (auto opened = mcp::signin::open(host); !opened) {
            res.status = 500;
            return answer(res, opened.error());
        }
        mcp::signin::watch_until_signed_in(background);
        if (!page.sign_in(web.user().email, web.user().password)) {
            res.status = 500;
            return answer(res, "the web app refused the sign-in");
        }
        const bool done = testing::wait_until(
            [&] { return agent_state.lock()->snapshot.preflight.has_value(); }, 30s);
        res.status = done ? 200 : 500;
        answer(res, done);
    });
    control.Post("/web-sign-out", [&](const httplib::Request&, httplib::Response& res) {
        page.sign_out();
        answer(res, true);
    });
    control.Post("/web-sign-in", [&](const httplib::Request&, httplib::Response& res) {
        answer(res, page.sign_in(web.user().email, web.user().password));
    });
    control.Post("/mode", [&](const httplib::Request& req, httplib::Response& res) {
        const auto mode =
            mcp::access_mode_from(json::parse(req.body).at("mode").get<std::string>());
        if (!mode) {
            res.status = 400;
            return;
        }
        agent_state.lock()->snapshot.mode = *mode;
        answer(res, true);
    });
    control.Post("/key", [&](const httplib::Request& req, httplib::Response& res) {
        const json key = json::parse(req.body).at("key");
        app.lock()->api_key =
            key.is_string() ? std::optional(key.get<std::string>()) : std::nullopt;
        answer(res, true);
    });
    control.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body);
        std::optional<mcp::Report> report;
        if (body.is_object()) {
            report.emplace();
            report->core_failed = body.value("core_failed", false);
            report->degraded = body.value("degraded", std::vector<std::string>{});
        }
        agent_state.lock()->snapshot.preflight = std::move(report);
        answer(res, true);
    });
    control.Get("/snapshot", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(mcp::compose_snapshot(agent_state, app, *data_dir, std::nullopt).to_text(),
                        "application/json");
    });
    control.Post("/decide", [&](const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body);
        mcp::pending::decide(
            agent_state, body.at("id").get<std::uint64_t>(),
            body.at("approved").get<bool>() ? mcp::Outcome::Approved : mcp::Outcome::Denied);
        answer(res, true);
    });
    control.Post("/agent-window", [&](const httplib::Request&, httplib::Response& res) {
        auto made = host.create_window(host::WindowOptions(
            "agent", host::OwnPage{"index.html#agent"}, "Agent access", {480, 640}));
        answer(res, made.has_value());
    });
    control.Get("/agent-window", [&](const httplib::Request&, httplib::Response& res) {
        auto window = host.fake_window("agent");
        answer(res, window ? json(window->requests()) : json(nullptr));
    });
    control.Post("/switch-off", [&](const httplib::Request&, httplib::Response& res) {
        // As the application switches off: marked off first, then the
        // waiting call withdrawn.
        std::optional<mcp::RunningServer> server;
        {
            auto agent = agent_state.lock();
            agent->snapshot.enabled = false;
            agent->snapshot.address.reset();
            server = std::exchange(agent->server, std::nullopt);
        }
        mcp::pending::clear(agent_state);
        // Stopped here, outside the lock.
        server.reset();
        answer(res, true);
    });
    control.Post("/switch-on", [&](const httplib::Request&, httplib::Response& res) {
        auto started = mcp::server::start(handle, *data_dir, agent_state, app);
        if (!started) {
            res.status = 500;
            return answer(res, started.error());
        }
        const std::string address = started->address();
        {
            auto agent = agent_state.lock();
            agent->snapshot.enabled = true;
            agent->snapshot.address = address;
            agent->server = std::move(*started);
        }
        answer(res, {{"address", address}});
    });
    control.Get("/web-origin", [&](const httplib::Request&, httplib::Response& res) {
        answer(res, config.web_origin);
    });
    control.Get("/quarn-log", [&](const httplib::Request&, httplib::Response& res) {
        json log = json::array();
        for (const auto& request : quarn.requests())
            log.push_back(describe(request));
        answer(res, log);
    });

    const int control_port = control.bind_to_any_port("127.0.0.1");
    if (control_port < 0) {
        std::fprintf(stderr, "tools_harness: no control port\n");
        return 1;
    }
    std::jthread serving([&] { control.listen_after_bind(); });
    std::printf("ADDRESS %s\nCONTROL %d\n", address_now()->c_str(), control_port);
    std::fflush(stdout);

    stop_signals.wait();
    control.stop();
    serving.join();
    host.quit();
    threads.request_stop();
    threads.join();
    quarn.stop();
    return 0;
}
