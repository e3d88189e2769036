// ui_harness: the application without its window, for the page's browser
// tests. It serves the embedded page over loopback HTTP through the
// application's own asset code, with the real Content-Security-Policy header,
// and answers the page's command channel through the desktop host's channel
// and permission checks and the real command table, with the real start-up.
// The browser test runs the host's own page-side bridge in the page and
// forwards its messages here (not over the page's network).
//
// KORVANE_TEST_APPROVAL_WAIT_MS, when set, is how long a call waits for the
// user's confirmation, in milliseconds.
//
// Prints "PAGES <port>" and "CONTROL <port>" on standard output, then serves
// until SIGTERM or SIGINT, when it takes the application's exit path.
//
// Control endpoints (for the test only):
//   GET  /bridge         the host's page-side bridge script for this run
//   POST /message        one message the bridge posted; answers the reply text.
//                        ?window=agent sends it as the agent window's page
//                        (index.html#agent) instead of the main window's;
//                        ?window=quarn-signin&url=U as the sign-in window's
//                        page at U
//   POST /drag           {"kind","paths","position"}: files dragged over the
//                        main window; answers the events delivered to its page
//                        as [{"listener","event","payload"}]
//   GET  /file-dialogs   the folder and file dialogs the page opened
//   POST /answer-file    {"index","chosen"}: the user's answer to one of them
//   GET  /opened-urls    the URLs handed to the system browser
//   GET  /window?label=L a window the application made:
//                        {"open","opening","url","init_script","requests"},
//                        or null; "opening" counts the windows made with
//                        that label so far, so a window closed and made
//                        again between two reads is seen as a new one
#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "host/gtk/bridge.h"
#include "manifest/manifest.h"
#include "mcp/state.h"
#include "shell/command_table.h"
#include "shell/exit.h"
#include "shell/setup.h"
#include "shell/tasks.h"
#include "state.h"
#include "support/fake_host.h"
#include "support/stop_signals.h"

namespace {

using nlohmann::json;
using namespace korvane;
using namespace std::chrono_literals;

constexpr const char* kMainPage = "korvane://localhost/index.html";
constexpr const char* kAgentPage = "korvane://localhost/index.html#agent";

std::string random_secret() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json dialog_json(const host::FileDialog& dialog) {
    return {{"title", dialog.title},
            {"directory", dialog.directory},
            {"multiple", dialog.multiple},
            {"save", dialog.save},
            {"parent", dialog.parent}};
}

host::DragKind drag_kind(const std::string& name) {
    if (name == "enter") return host::DragKind::Enter;
    if (name == "over") return host::DragKind::Over;
    if (name == "drop") return host::DragKind::Drop;
    return host::DragKind::Leave;
}

}  // namespace

int main() {
    const testing::StopSignals stop_signals;

    // The application's own start-up order: the two shared states, the
    // command table, the context, then the host's loop with the setup hook.
    AppConfig config = AppConfig::from_environment();
    // A test of the approval dialog lets a waiting call lapse sooner.
    if (const char* wait = std::getenv("KORVANE_TEST_APPROVAL_WAIT_MS")) {
        config.approval_wait = std::chrono::milliseconds(std::atoll(wait));
    }
    mcp::McpState agent_state;
    AppState app(config);
    shell::TaskPool tasks;
    ThreadGroup threads;
    auto built = manifest::build_app_context(manifest::embedded_assets(), config);
    if (!built) {
        std::fprintf(stderr, "ui_harness: %s\n", built.error().c_str());
        return 1;
    }
    auto context = std::make_shared<const manifest::AppContext>(std::move(*built));
    testing::FakeHost host(context);
    const shell::CommandContext commands{.app = app,
                                         .mcp = agent_state,
                                         .tasks = &tasks,
                                         .host = &host,
                                         .threads = &threads,
                                         .server_options = {}};
    host.set_command_handler(
        [&commands](host::CommandCall& call) { return shell::dispatch_command(commands, call); });
    const int status =
        host.run([&](host::Host& h) { return shell::setup_app(commands, h, threads); },
                 [&](host::Host&) { shell::exit_cleanup(app, agent_state); });
    if (status != 0) return status;

    const std::string secret = random_secret();
    if (secret.empty()) {
        std::fprintf(stderr, "ui_harness: no random source\n");
        return 1;
    }

    httplib::Server pages;
    pages.Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
        auto served = context->serve(req.target);
        if (!served) {
            res.status = 404;
            return;
        }
        for (const auto& [name, value] : served->headers)
            res.set_header(name, value);
        res.set_content(std::move(served->body), served->mime_type);
    });

    httplib::Server control;
    control.Get("/bridge", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(host::gtk::bridge_script(secret), "text/javascript");
    });
    control.Post("/message", [&](const httplib::Request& req, httplib::Response& res) {
        const json message = json::parse(req.body, nullptr, false);
        const bool well_formed = message.is_object() && message.contains("n") &&
                                 message["n"].is_string() && message.contains("cmd") &&
                                 message["cmd"].is_string();
        if (!well_formed || message["n"].get<std::string>() != secret) {
            res.status = 403;
            res.set_content("messages are accepted from the host's page object only", "text/plain");
            return;
        }
        const std::string window = req.has_param("window") ? req.get_param_value("window") : "main";
        std::string url = window == "agent" ? kAgentPage : kMainPage;
        if (window == "quarn-signin" && req.has_param("url")) {
            url = req.get_param_value("url");
        } else if (window != "main" && window != "agent") {
            res.status = 400;
            res.set_content("the page runs in the main, the agent or the sign-in window",
                            "text/plain");
            return;
        }
        json args = message.contains("args") ? message["args"] : json::object();
        auto answer = host.call(window, url, message["cmd"].get<std::string>(), std::move(args));
        // A folder dialog waits for the test's answer; nothing else takes long.
        if (answer.wait_for(120s) != std::future_status::ready) {
            res.status = 504;
            res.set_content("the command did not answer in time", "text/plain");
            return;
        }
        const host::Answer reply = answer.get();
        res.set_content(dump(json{{"ok", reply.ok}, {reply.ok ? "value" : "error", reply.value}}),
                        "application/json");
    });
    control.Post("/drag", [&](const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("kind")) {
            res.status = 400;
            return;
        }
        host::DragEvent event;
        event.kind = drag_kind(body["kind"].get<std::string>());
        if (body.contains("paths")) event.paths = body["paths"].get<std::vector<std::string>>();
        if (body.contains("position")) {
            event.position = {body["position"]["x"].get<std::int32_t>(),
                              body["position"]["y"].get<std::int32_t>()};
        }
        const std::size_t before = host.deliveries().size();
        host.drop("main", event);
        const auto deliveries = host.deliveries();
        json out = json::array();
        for (std::size_t i = before; i < deliveries.size(); ++i) {
            if (deliveries[i].window != "main") continue;
            out.push_back({{"listener", deliveries[i].listener},
                           {"event", deliveries[i].event},
                           {"payload", deliveries[i].payload}});
        }
        res.set_content(dump(out), "application/json");
    });
    control.Get("/file-dialogs", [&](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const auto& dialog : host.file_dialogs())
            out.push_back(dialog_json(dialog));
        res.set_content(dump(out), "application/json");
    });
    control.Post("/answer-file", [&](const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("index") || !body.contains("chosen")) {
            res.status = 400;
            return;
        }
        host.answer_file(body["index"].get<std::size_t>(),
                         body["chosen"].get<std::vector<std::string>>());
        res.set_content("null", "application/json");
    });
    control.Get("/opened-urls", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(dump(json(host.opened_urls())), "application/json");
    });
    control.Get("/window", [&](const httplib::Request& req, httplib::Response& res) {
        const auto window = host.fake_window(req.get_param_value("label"));
        if (!window) return res.set_content("null", "application/json");
        const auto created = host.created_labels();
        const auto opening = std::ranges::count(created, window->label());
        res.set_content(dump(json{{"open", !window->closed()},
                                  {"opening", opening},
                                  {"url", window->url()},
                                  {"init_script", window->options().init_script},
                                  {"requests", window->requests()}}),
                        "application/json");
    });

    const int page_port = pages.bind_to_any_port("127.0.0.1");
    const int control_port = control.bind_to_any_port("127.0.0.1");
    if (page_port <= 0 || control_port <= 0) {
        std::fprintf(stderr, "ui_harness: cannot listen on loopback\n");
        return 1;
    }
    std::thread page_thread([&] { pages.listen_after_bind(); });
    std::thread control_thread([&] { control.listen_after_bind(); });
    std::printf("PAGES %d\nCONTROL %d\n", page_port, control_port);
    std::fflush(stdout);

    stop_signals.wait();
    pages.stop();
    control.stop();
    page_thread.join();
    control_thread.join();
    host.quit();
    if (!shell::stop_owned_threads(threads, tasks, app, config.exit_thread_grace)) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
