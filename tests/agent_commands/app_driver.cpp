// agent_app_driver: the application itself, run exactly as korvane-uploader
// runs it, with one addition for end-to-end tests: once it has started, each
// line read from standard input, {"command": NAME, "args": {...}}, is called
// as a page command from the main window's page (through the page's own
// `window.__KORVANE__.invoke`, the host's channel and the command table), and
// the page's result is written to standard output as one line
// "ANSWER {"ok": true, "value": ...}" or "ANSWER {"ok": false, "error": ...}".
// A call made before the page has loaded answers with an error; the test
// tries again. A line {"window": LABEL} answers with what the host reports
// of that window (title, url, inner size, outer position, visible), or null.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "application.h"
#include "host/host.h"
#include "thread_group.h"

namespace {

using nlohmann::json;
using namespace korvane;

std::mutex OUTPUT_LOCK;

void answer(const json& result) {
    std::lock_guard lock(OUTPUT_LOCK);
    std::printf("ANSWER %s\n", result.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

// The window with that label as the host reports it, or null.
void describe_window(host::Host& host, const std::string& label) {
    auto window = host.window(label);
    auto info = window ? window->info() : host::failure(host::ErrorCode::Failed, "no window");
    if (!info) {
        answer({{"ok", true}, {"value", nullptr}});
        return;
    }
    answer({{"ok", true},
            {"value",
             {{"title", info->title},
              {"url", info->url},
              {"inner_size", {info->inner_size.width, info->inner_size.height}},
              {"outer_position", {info->outer_position.x, info->outer_position.y}},
              {"visible", info->visible}}}});
}

void call_from_page(host::Host& host, const std::string& line) {
    const json request = json::parse(line, nullptr, false);
    if (request.is_object() && request.contains("window") && request["window"].is_string()) {
        describe_window(host, request["window"]);
        return;
    }
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
        answer({{"ok", false}, {"error", "driver: not a command line"}});
        return;
    }
    const json args = request.value("args", json::object());
    auto window = host.window("main");
    if (!window) {
        answer({{"ok", false}, {"error", "driver: no main window"}});
        return;
    }
    const std::string script = "return await window.__KORVANE__.invoke(" +
                               request["command"].dump() + ", " + args.dump() +
                               ").then((value) => ({ok: true, value: value === undefined ? null : "
                               "value}), (error) => ({ok: false, error}));";
    window->eval_with_result(script, [](host::Result<json> result) {
        if (!result) {
            answer({{"ok", false}, {"error", "driver: " + result.error().message}});
        } else {
            answer(*result);
        }
    });
}

void serve_input(host::Host& host, const std::stop_token& stop) {
    std::string pending;
    while (!stop.stop_requested()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            call_from_page(host, line);
        }
    }
}

}  // namespace

int main() {
    ApplicationHooks hooks;
    hooks.started = [](host::Host& host, ThreadGroup& threads) {
        auto spawned = threads.spawn("test driver input",
                                     [&host](std::stop_token stop) { serve_input(host, stop); });
        if (!spawned) std::fprintf(stderr, "driver: %s\n", spawned.error().c_str());
    };
    return run_application(hooks);
}
