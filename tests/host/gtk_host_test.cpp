// The GTK host in a real window under Xvfb: the embedded page under its
// policy, the command channel, refused calls, file drops made by a real drag
// between two windows, the sign-in window's limits, window requests and
// attention, modal dialogs, opening a file or a link and the quit path; and
// the sanitizer setting of the programs that show WebKit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <jsc/jsc.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/gtk/gtk_host.h"
#include "support/page_eval.h"
#include "support/test_support.h"
#include "support/x11.h"

namespace korvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kPageTimeout = 60s;

class GtkHostTest : public ::testing::Test {
  protected:
    void make_host() {
        auto context = manifest::build_app_context(manifest::embedded_assets(), config_);
        ASSERT_TRUE(context) << context.error();
        context_ = std::make_shared<const manifest::AppContext>(std::move(*context));
        auto host = host::gtk::create(context_);
        ASSERT_TRUE(host) << host.error().message;
        host_ = std::move(*host);
    }

    // Runs the host on this (the main) thread and `driver` on another; the
    // host quits when the driver returns, unless the driver made it quit.
    int run(std::function<void(host::Host&)> driver, host::SetupHook setup = {}) {
        std::thread thread;
        const int status = host_->run(
            [&](host::Host& h) -> host::Status {
                if (setup) {
                    auto ready = setup(h);
                    if (!ready) return ready;
                }
                thread = std::thread([&] {
                    driver(h);
                    h.quit();
                });
                return {};
            },
            [&](host::Host& h) {
                ++exits_;
                exit_on_main_ = h.is_main_thread();
            });
        if (thread.joinable()) thread.join();
        return status;
    }

    // Runs `body` as an async function in the page of window `label`.
    std::expected<json, std::string> eval(const std::string& label, const std::string& body,
                                          std::chrono::milliseconds timeout = 30s) {
        return testing::eval_in(*host_, label, body, timeout);
    }

    // The same, with a failure turned into a text that shows in a test's
    // message.
    json js(const std::string& label, const std::string& body) {
        auto result = eval(label, body);
        return result ? *result : json("evaluation failed: " + result.error());
    }

    // Waits until the window's page has loaded and its host object is there.
    bool page_ready(const std::string& label) {
        return wait_until(
            [&] {
                auto ready = eval(label,
                                  "return document.readyState === 'complete' && "
                                  "typeof window.__KORVANE__ === 'object'",
                                  5s);
                return ready && *ready == true;
            },
            kPageTimeout, 100ms);
    }

    // Runs `task` on the main thread and waits for it.
    template <class F>
    auto on_main(F task) -> decltype(task()) {
        auto promise = std::make_shared<std::promise<decltype(task())>>();
        auto future = promise->get_future();
        host_->run_on_main([promise, task] {
            if constexpr (std::is_void_v<decltype(task())>) {
                task();
                promise->set_value();
            } else {
                promise->set_value(task());
            }
        });
        return future.get();
    }

    XvfbDisplay display_;
    TestHome home_;
    AppConfig config_;
    std::shared_ptr<const manifest::AppContext> context_;
    std::unique_ptr<host::Host> host_;
    std::atomic<int> exits_{0};
    std::atomic<bool> exit_on_main_{false};
};

TEST_F(GtkHostTest, TheMainWindowShowsTheEmbeddedPageUnderItsPolicy) {
    // Another origin that the page might try to reach.
    httplib::Server other;
    std::atomic<int> other_hits{0};
    other.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++other_hits;
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content("reached", "text/plain");
    });
    const int port = other.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread server([&] { other.listen_after_bind(); });
    make_host();
    std::atomic<int> progress_calls{0};
    host_->set_command_handler([&](host::CommandCall& call) {
        if (call.name != "get_daemon_progress") return false;
        ++progress_calls;
        call.responder.resolve(json{{"queued", 0},
                                    {"ready", false},
                                    {"ready_note", "Connecting to Korvane Quarn…"},
                                    {"auto_sync_running", false},
                                    {"is_seeding", false}});
        return true;
    });
    const int status = run([&](host::Host& h) {
        ASSERT_TRUE(page_ready("main"));
        auto info = h.window("main")->info();
        ASSERT_TRUE(info) << info.error().message;
        EXPECT_EQ(info->title, "Korvane Quarn Uploader");
        EXPECT_EQ(info->url, "korvane://localhost/index.html");
        EXPECT_EQ(info->inner_size, (host::PhysicalSize{500, 600}));
        EXPECT_FALSE(info->resizable);
        EXPECT_TRUE(info->visible);

        // The page's own progress poll through native.js came back with its
        // answer: the drop zone shows the engine's note.
        ASSERT_TRUE(wait_until(
            [&] {
                auto text = eval("main",
                                 "return document.querySelector('[data-element=\"drop-zone\"]')"
                                 "?.textContent");
                return text && *text == "Connecting to Korvane Quarn…";
            },
            kPageTimeout));
        EXPECT_GE(progress_calls.load(), 1);

        EXPECT_EQ(js("main", "return document.title"), json("Korvane Quarn Uploader"));
        EXPECT_EQ(js("main", "return getComputedStyle(document.body).backgroundColor"),
                  json("rgb(38, 38, 38)"));
        EXPECT_EQ(js("main", "return window.isSecureContext"), json(true));
        // The fonts come from the own origin.
        EXPECT_EQ(js("main",
                     "await document.fonts.ready; return document.fonts.check('16px \"Source "
                     "Sans 3\"')"),
                  json(true));
        // The policy came with the document: inline scripts do not run,
        // inline styles apply, connections go only to the own origin.
        EXPECT_EQ(js("main",
                     "const s = document.createElement('script');"
                     "s.textContent = 'window.inlineRan = true';"
                     "document.body.appendChild(s);"
                     "return window.inlineRan === true"),
                  json(false));
        EXPECT_EQ(js("main",
                     "const d = document.createElement('div');"
                     "d.setAttribute('style', 'color: rgb(1, 2, 3)');"
                     "document.body.appendChild(d);"
                     "return getComputedStyle(d).color"),
                  json("rgb(1, 2, 3)"));
        EXPECT_EQ(js("main",
                     "const r = await fetch('/logo.svg'); return (await r.text())"
                     ".startsWith('<svg')"),
                  json(true));
        EXPECT_EQ(js("main", "try { await fetch('http://127.0.0.1:" + std::to_string(port) +
                                 "/'); return 'fetched' } catch (e) { return 'blocked' }"),
                  json("blocked"));
    });
    other.stop();
    server.join();
    EXPECT_EQ(other_hits.load(), 0) << "the request never left the page";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exits_.load(), 1);
    EXPECT_TRUE(exit_on_main_.load());
}

TEST_F(GtkHostTest, InvokeReachesNativeCommandsAndGetsTheirAnswers) {
    make_host();
    std::mutex mutex;
    std::vector<std::string> callers;
    std::vector<std::thread> workers;
    host_->set_command_handler([&](host::CommandCall& call) {
        {
            std::lock_guard lock(mutex);
            callers.push_back(call.name + " " + call.window + " " + call.origin);
        }
        if (call.name == "echo") {
            // Answered from another thread, after the dispatch has returned.
            workers.emplace_back([responder = call.responder, args = call.args] {
                std::this_thread::sleep_for(20ms);
                responder.resolve(json{{"echo", args}});
            });
            return true;
        }
        if (call.name == "fail") {
            call.responder.reject(
                json{{"kind", "BUSY"}, {"message", "Try again in a moment."}, {"retryable", true}});
            return true;
        }
        return false;
    });
    run([&](host::Host&) {
        ASSERT_TRUE(page_ready("main"));
        EXPECT_EQ(js("main", "return await window.__KORVANE__.invoke('echo', {a: [1, 'x']})"),
                  (json{{"echo", {{"a", {1, "x"}}}}}));
        EXPECT_EQ(
            js("main",
               "try { await window.__KORVANE__.invoke('fail'); return 'resolved' }"
               "catch (e) { return e }"),
            (json{{"kind", "BUSY"}, {"message", "Try again in a moment."}, {"retryable", true}}));
        EXPECT_EQ(js("main",
                     "try { await window.__KORVANE__.invoke('nope', {}); return 'resolved' }"
                     "catch (e) { return e }"),
                  json("Command nope not found"));
        // A message that does not come from the host's page object is refused.
        EXPECT_EQ(js("main",
                     "try { await window.webkit.messageHandlers.korvane.postMessage("
                     "JSON.stringify({n: 'guess', cmd: 'echo', args: {}})); return 'answered' }"
                     "catch (e) { return 'refused' }"),
                  json("refused"));
        // A message is read as any text from outside: the message, its
        // arguments and 126 arrays are 128 levels; one more is refused
        // before any handler sees it.
        EXPECT_EQ(js("main",
                     "const deep = (n) => JSON.parse('['.repeat(n) + ']'.repeat(n));"
                     "const echoed = async (n) => {"
                     "  try {"
                     "    const answer = await window.__KORVANE__.invoke('echo', {a: deep(n)});"
                     "    return JSON.stringify(answer.echo.a) === JSON.stringify(deep(n));"
                     "  } catch (e) { return 'refused' }"
                     "};"
                     "return [await echoed(126), await echoed(127)]"),
                  (json{true, "refused"}));
        // So is what a script gives back.
        const auto nested = [](std::size_t levels) {
            return std::string(levels, '[') + std::string(levels, ']');
        };
        EXPECT_EQ(js("main", "return JSON.parse('" + nested(128) + "')"), json::parse(nested(128)));
        EXPECT_EQ(eval("main", "return JSON.parse('" + nested(129) + "')"),
                  std::unexpected(std::string("the result is not JSON")));
    });
    for (auto& worker : workers)
        worker.join();
    std::lock_guard lock(mutex);
    // The page's own polls came from the main window's own page; of the
    // rest, only the test's three calls arrived: the forged message reached
    // no handler.
    std::vector<std::string> tested;
    bool polled = false;
    for (const auto& caller : callers) {
        if (caller.starts_with("echo ") || caller.starts_with("fail ") ||
            caller.starts_with("nope ") || caller.starts_with("guess ")) {
            tested.push_back(caller);
        } else {
            EXPECT_TRUE(caller.ends_with(" main korvane://localhost")) << caller;
            polled = polled || caller.starts_with("get_daemon_progress ");
        }
    }
    EXPECT_TRUE(polled);
    EXPECT_EQ(tested, (std::vector<std::string>{
                          "echo main korvane://localhost", "fail main korvane://localhost",
                          "nope main korvane://localhost", "echo main korvane://localhost"}));
}

TEST_F(GtkHostTest, CallsNoSetGrantsAreRefused) {
    make_host();
    run([&](host::Host& h) {
        ASSERT_TRUE(page_ready("main"));
        auto refused = [&](const std::string& label, const std::string& call) {
            auto result = eval(label, "try { await window.__KORVANE__.invoke(" + call +
                                          "); return 'allowed' } catch (e) { return e }");
            EXPECT_TRUE(result) << result.error();
            return result ? result->dump() : std::string();
        };
        EXPECT_NE(refused("main", "'window:close'").find("window:close is not allowed"),
                  std::string::npos);
        EXPECT_NE(refused("main", "'window:set_size', {width: 10}").find("window:set_size"),
                  std::string::npos);
        EXPECT_TRUE(h.window("main"));

        auto agent = h.create_window(
            {"agent", host::OwnPage{"index.html#agent"}, "Agent access", {500, 600}});
        ASSERT_TRUE(agent) << agent.error().message;
        ASSERT_TRUE(page_ready("agent"));
        EXPECT_EQ(js("agent", "return location.hash"), json("#agent"));
        EXPECT_NE(refused("agent", "'dialog:open', {directory: true}").find("dialog:open"),
                  std::string::npos);
        EXPECT_NE(refused("agent",
                          "'shell:open', {url: "
                          "'https://help.korvane.cloud/en/article/korvane-cloud-rest-api'}")
                      .find("shell:open"),
                  std::string::npos);
        // The agent window may close itself. The page may be gone before an
        // evaluation could answer, so the call is fired without waiting.
        ASSERT_TRUE(h.window("agent")->eval("window.__KORVANE__.invoke('window:close')"));
        EXPECT_TRUE(wait_until([&] { return h.window("agent") == nullptr; }, 30s));
        EXPECT_TRUE(h.window("main"));
    });
}

// A window that offers files for dragging, as a file manager would.
struct DragSource {
    GtkWidget* window = nullptr;
    std::vector<std::string> uris;
    // Drags that have wholly ended, animation included.
    std::atomic<int> ended{0};
};

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                      gpointer user) {
    auto* source = static_cast<DragSource*>(user);
    std::vector<gchar*> uris;
    for (auto& uri : source->uris)
        uris.push_back(uri.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

TEST_F(GtkHostTest, DroppedFilesReachThePageWithTheirPaths) {
    make_host();
    TempDir files;
    const std::vector<std::string> paths = {(files.path() / "run 1.csv").string(),
                                            (files.path() / "notes.txt").string()};
    DragSource source;
    for (const auto& path : paths) {
        write_file(path, "data");
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        source.uris.emplace_back(uri);
        g_free(uri);
    }

    run([&](host::Host& h) {
        ASSERT_TRUE(page_ready("main"));
        ASSERT_EQ(js("main",
                     "window.seen = [];"
                     "for (const name of ['host:drag-enter', 'host:drag-over', "
                     "'host:drag-drop', 'host:drag-leave'])"
                     "  await window.__KORVANE__.listen(name, (e) => window.seen.push(e));"
                     "return true"),
                  json(true));
        on_main([&] {
            source.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(source.window), "drag source");
            gtk_window_move(GTK_WINDOW(source.window), 700, 100);
            gtk_widget_set_size_request(source.window, 120, 120);
            GtkWidget* box = gtk_event_box_new();
            gtk_container_add(GTK_CONTAINER(source.window), box);
            GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
            gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
            g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), &source);
            g_signal_connect(box, "drag-end",
                             G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer user) {
                                 ++static_cast<DragSource*>(user)->ended;
                             }),
                             &source);
            gtk_widget_show_all(source.window);
        });
        ASSERT_TRUE(wait_until(
            [&] { return on_main([&] { return gtk_widget_get_mapped(source.window) != 0; }); }));
        auto main_position = h.window("main")->info();
        ASSERT_TRUE(main_position);
        const auto origin = main_position->inner_position;

        auto xdotool = [](std::vector<std::string> args) {
            args.insert(args.begin(), "xdotool");
            auto result = run_program(args, 60s);
            return result && result->status == 0;
        };
        auto at = [&](int x, int y) {
            return std::vector<std::string>{"mousemove", std::to_string(origin.x + x),
                                            std::to_string(origin.y + y)};
        };
        auto seen_until = [&](const char* last) {
            std::expected<json, std::string> seen;
            const bool done = wait_until(
                [&] {
                    seen = eval("main", "return window.seen");
                    return seen && seen->is_array() && !seen->empty() &&
                           seen->back()["event"] == last;
                },
                30s, 100ms);
            EXPECT_TRUE(done) << (seen ? seen->dump() : seen.error());
            return seen ? *seen : json();
        };
        auto seen_one = [&](const char* name) {
            return wait_until(
                [&] {
                    auto seen = eval("main", "return window.seen");
                    if (!seen || !seen->is_array()) return false;
                    return std::any_of(seen->begin(), seen->end(),
                                       [&](const json& e) { return e["event"] == name; });
                },
                30s, 100ms);
        };
        // Press on the source, pull past the drag threshold and on over the
        // main window. The page hears of the drag once its paths have come
        // ("enter", at the latest position); only a move after that is an
        // "over", so the next move waits for the enter.
        auto drag_over_the_window = [&] {
            std::vector<std::string> args = {"mousemove", "760", "160",   "sleep", "0.3",
                                             "mousedown", "1",   "sleep", "0.3",   "mousemove",
                                             "740",       "170", "sleep", "0.3"};
            const auto over = at(240, 310);
            args.insert(args.end(), over.begin(), over.end());
            return xdotool(args) && seen_one("host:drag-enter") && xdotool(at(250, 320)) &&
                   seen_one("host:drag-over");
        };

        // A drag that ends on the window: enter, over, drop.
        ASSERT_TRUE(drag_over_the_window());
        ASSERT_TRUE(xdotool({"mouseup", "1"}));
        const json events = seen_until("host:drag-drop");
        ASSERT_GE(events.size(), 3u) << events.dump();
        EXPECT_EQ(events.front()["event"], "host:drag-enter");
        EXPECT_EQ(events.front()["payload"]["paths"], json(paths));
        EXPECT_EQ(events[1]["event"], "host:drag-over");
        const json& drop = events.back()["payload"];
        EXPECT_EQ(drop["paths"], json(paths));
        EXPECT_EQ(drop["position"], (json{{"x", 250}, {"y", 320}}))
            << "physical pixels within the web view";
        for (const auto& e : events)
            EXPECT_NE(e["event"], "host:drag-leave") << events.dump();

        // The view stayed on its page instead of opening a dropped file.
        EXPECT_EQ(js("main", "return location.href"), json("korvane://localhost/index.html"));

        // A drag that passes over the window and goes back: enter, over,
        // leave. (It ends in a failed drag, so it comes last: the source's
        // snap-back can swallow the next press.)
        ASSERT_TRUE(wait_until([&] { return source.ended.load() == 1; }, 30s));
        ASSERT_EQ(js("main", "window.seen = []; return true"), json(true));
        ASSERT_TRUE(drag_over_the_window());
        ASSERT_TRUE(xdotool({"mousemove", "760", "160"}));
        const json passing = seen_until("host:drag-leave");
        ASSERT_TRUE(xdotool({"mouseup", "1"}));
        ASSERT_GE(passing.size(), 3u) << passing.dump();
        EXPECT_EQ(passing.front()["event"], "host:drag-enter");
        EXPECT_EQ(passing.front()["payload"]["paths"], json(paths));
        EXPECT_EQ(passing[1]["event"], "host:drag-over");
        EXPECT_EQ(passing.back()["payload"], nullptr);
        for (const auto& e : passing)
            EXPECT_NE(e["event"], "host:drag-drop");
        EXPECT_EQ(js("main", "return location.href"), json("korvane://localhost/index.html"));
        on_main([&] { gtk_widget_destroy(source.window); });
    });
}

TEST_F(GtkHostTest, TheSignInWindowMaySendOnlyItsToken) {
    httplib::Server web;
    web.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "<!doctype html><html><body><script>window.pageSawInit = window.initMarker || "
            "null;</script><iframe src=\"/frame\"></iframe></body></html>",
            "text/html");
    });
    web.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><p>frame</p>", "text/html");
    });
    web.Get("/next", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><p>next</p>", "text/html");
    });
    std::atomic<int> trap_hits{0};
    web.Get("/trap", [&](const httplib::Request&, httplib::Response& res) {
        ++trap_hits;
        res.set_content("<!doctype html><p>trap</p>", "text/html");
    });
    const int port = web.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread server([&] { web.listen_after_bind(); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    config_.web_origin = origin;
    make_host();

    std::mutex mutex;
    std::vector<host::Event> tokens;
    std::atomic<bool> listener_on_main{false};
    host_->listen("quarn-session-token", [&](const host::Event& event) {
        listener_on_main = host_->is_main_thread();
        std::lock_guard lock(mutex);
        tokens.push_back(event);
    });
    std::atomic<int> signin_commands{0};
    host_->set_command_handler([&](host::CommandCall& call) {
        if (call.window == "quarn-signin") ++signin_commands;
        call.responder.resolve(nullptr);
        return true;
    });

    run([&](host::Host& h) {
        host::WindowOptions options("quarn-signin", host::ExternalPage{origin + "/"},
                                    "Sign in to Quarn", {520, 720});
        options.init_script = "window.initMarker = 'init';";
        auto window = h.create_window(options);
        ASSERT_TRUE(window) << window.error().message;
        ASSERT_TRUE(page_ready("quarn-signin"));
        EXPECT_EQ(js("quarn-signin", "return window.pageSawInit"), json("init"))
            << "the initialisation script runs before the page's scripts";

        EXPECT_EQ(js("quarn-signin",
                     "await window.__KORVANE__.emit('quarn-session-token', "
                     "{ok: true, token: 'a.b.c'}); return 'sent'"),
                  json("sent"));
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return !tokens.empty();
        }));
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(tokens[0].payload, R"({"ok":true,"token":"a.b.c"})");
            EXPECT_EQ(tokens[0].window, "quarn-signin");
        }
        EXPECT_TRUE(listener_on_main.load());

        auto refused = [&](const std::string& call) {
            auto result = eval("quarn-signin", "try { await window.__KORVANE__." + call +
                                                   "; return 'allowed' } catch (e) { return e }");
            return result ? result->dump() : result.error();
        };
        EXPECT_NE(refused("invoke('get_daemon_progress')").find("is not allowed"),
                  std::string::npos);
        EXPECT_NE(refused("emit('agent-identity-changed', null)").find("not allowed for the event"),
                  std::string::npos);
        EXPECT_NE(refused("listen('quarn-session-token', () => {})").find("event:listen"),
                  std::string::npos);
        EXPECT_NE(refused("invoke('window:title')").find("window:title"), std::string::npos);
        // A payload is JSON text as the reader of outside text takes it, so
        // no listener is handed one nested past 128 levels.
        EXPECT_NE(refused("emit('quarn-session-token', JSON.parse('" + std::string(129, '[') +
                          std::string(129, ']') + "'))")
                      .find("payload is not JSON text"),
                  std::string::npos);
        // A frame inside the page has no host object and cannot forge one.
        EXPECT_EQ(js("quarn-signin",
                     "const frame = document.querySelector('iframe').contentWindow;"
                     "const noObject = typeof frame.__KORVANE__ === 'undefined';"
                     "try { await frame.webkit.messageHandlers.korvane.postMessage("
                     "'{\"n\":\"x\",\"cmd\":\"event:emit\",\"args\":{\"event\":"
                     "\"quarn-session-token\",\"payload\":\"1\"}}'); return 'answered' }"
                     "catch (e) { return noObject ? 'refused' : 'object' }"),
                  json("refused"));

        // It cannot leave for the own pages or for local files.
        for (const std::string target :
             {"korvane://localhost/index.html", "file:///etc/hostname"}) {
            ASSERT_TRUE(eval("quarn-signin", "location.href = '" + target + "'; return true"));
            EXPECT_FALSE(wait_until(
                [&] {
                    auto url = eval("quarn-signin", "return location.href", 5s);
                    return !url || *url != origin + "/";
                },
                3s, 100ms))
                << target;
        }
        // The windows of the own pages do not leave them either.
        ASSERT_TRUE(page_ready("main"));
        ASSERT_TRUE(eval("main", "location.href = '" + origin + "/trap'; return true"));
        EXPECT_FALSE(wait_until([&] { return trap_hits.load() > 0; }, 3s, 100ms));
        EXPECT_EQ(js("main", "return location.href"), json("korvane://localhost/index.html"));

        // An ordinary navigation on its own origin still works.
        ASSERT_TRUE(eval("quarn-signin", "location.href = '/next'; return true"));
        EXPECT_TRUE(wait_until([&] {
            auto url = eval("quarn-signin", "return location.href", 5s);
            return url && *url == origin + "/next";
        }));
    });
    web.stop();
    server.join();
    EXPECT_EQ(signin_commands.load(), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(tokens.size(), 1u);
}

TEST_F(GtkHostTest, WindowsAnswerRequestsFromAnyThreadUntilTheyClose) {
    make_host();
    run([&](host::Host& h) {
        host::WindowOptions options("extra", host::OwnPage{"index.html"}, "Extra", {300, 200});
        options.focused = false;
        options.position = host::PhysicalPosition{40, 50};
        auto extra = h.create_window(options);
        ASSERT_TRUE(extra) << extra.error().message;
        auto window = *extra;
        EXPECT_EQ(h.window("extra"), window);
        for (auto refused : {
                 h.create_window({"extra", host::OwnPage{"index.html"}, "Again", {1, 1}}),
                 h.create_window({"bad", host::ExternalPage{"file:///etc/passwd"}, "Bad", {1, 1}}),
             }) {
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().code, host::ErrorCode::InvalidArgument)
                << refused.error().message;
        }
        ASSERT_TRUE(page_ready("extra"));

        EXPECT_EQ(window->scale_factor(), 1.0);
        EXPECT_TRUE(wait_until([&] {
            auto p = window->outer_position();
            return p && *p == host::PhysicalPosition{40, 50};
        }));
        ASSERT_TRUE(window->set_outer_position({140, 150}));
        EXPECT_TRUE(wait_until([&] {
            auto p = window->outer_position();
            return p && *p == host::PhysicalPosition{140, 150};
        }));
        auto info = window->info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->inner_size, (host::PhysicalSize{300, 200}));
        EXPECT_TRUE(info->resizable);

        ASSERT_TRUE(window->hide());
        EXPECT_TRUE(wait_until([&] {
            auto i = window->info();
            return i && !i->visible;
        }));
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(window->unminimize());
        ASSERT_TRUE(window->set_focus());
        ASSERT_TRUE(window->request_user_attention());
        EXPECT_TRUE(wait_until([&] {
            auto i = window->info();
            return i && i->visible;
        }));
        ASSERT_TRUE(window->eval("document.title = 'changed by eval'"));
        EXPECT_TRUE(wait_until(
            [&] { return eval("extra", "return document.title") == json("changed by eval"); }));
        const auto& icon = h.context().default_window_icon;
        EXPECT_TRUE(window->set_icon(icon));
        auto bad_icon = window->set_icon(host::Image{2, 2, {0, 0, 0}});
        ASSERT_FALSE(bad_icon);
        EXPECT_EQ(bad_icon.error().code, host::ErrorCode::InvalidArgument);

        ASSERT_TRUE(window->close());
        EXPECT_TRUE(wait_until([&] { return h.window("extra") == nullptr; }));
        auto shown = window->show();
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error().code, host::ErrorCode::WindowGone);
        EXPECT_EQ(shown.error().message, "window extra is closed");
        auto position = window->outer_position();
        ASSERT_FALSE(position);
        EXPECT_EQ(position.error().code, host::ErrorCode::WindowGone);
        EXPECT_EQ(h.window_labels(), std::vector<std::string>{"main"});
    });
}

// Whether the X window's WM_HINTS carry the urgency bit; none when they
// cannot be read.
std::optional<bool> urgent(const std::string& id) {
    auto hints = run_program({"xprop", "-id", id, "WM_HINTS"});
    if (!hints || hints->status != 0) return std::nullopt;
    return hints->out.find("urgency") != std::string::npos;
}

// On X11 an attention request sets the window's urgency hint; a hint that
// stayed set would make every later request change nothing. Focusing the
// window answers the request, and the next one is seen anew.
TEST_F(GtkHostTest, EachAttentionRequestIsSeenAnewOnceTheWindowWasFocused) {
    make_host();
    run([&](host::Host& h) {
        host::WindowOptions options("extra", host::OwnPage{"index.html"}, "Needs attention",
                                    {300, 200});
        options.focused = false;
        auto made = h.create_window(options);
        ASSERT_TRUE(made) << made.error().message;
        auto window = *made;
        auto main = h.window("main");
        ASSERT_TRUE(main);
        std::string id;
        ASSERT_TRUE(wait_until(
            [&] {
                auto found = run_program(
                    {"xdotool", "search", "--onlyvisible", "--name", "^Needs attention$"});
                if (!found || found->status != 0 || found->out.empty()) return false;
                id = found->out.substr(0, found->out.find('\n'));
                return true;
            },
            kPageTimeout, 100ms));
        const auto focused = [&](host::Window& w) {
            auto info = w.info();
            return info && info->focused;
        };
        ASSERT_TRUE(main->set_focus());
        ASSERT_TRUE(wait_until([&] { return focused(*main); }));
        EXPECT_EQ(urgent(id), false);

        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(window->request_user_attention());
            EXPECT_TRUE(wait_until([&] { return urgent(id) == true; })) << round;
            ASSERT_TRUE(window->set_focus());
            ASSERT_TRUE(wait_until([&] { return focused(*window); })) << round;
            EXPECT_TRUE(wait_until([&] { return urgent(id) == false; })) << round;
            // The user turns to another window before the next request.
            ASSERT_TRUE(main->set_focus());
            ASSERT_TRUE(wait_until([&] { return focused(*main) && !focused(*window); })) << round;
        }

        // A request while the window has the focus leaves no hint behind for
        // later. The focus moving on comes after it, so the hint it might
        // have set is there to see by then.
        ASSERT_TRUE(window->set_focus());
        ASSERT_TRUE(wait_until([&] { return focused(*window); }));
        ASSERT_TRUE(window->request_user_attention());
        ASSERT_TRUE(main->set_focus());
        ASSERT_TRUE(wait_until([&] { return focused(*main) && !focused(*window); }));
        EXPECT_EQ(urgent(id), false);
    });
}

// The shown dialogs of one kind (main thread).
std::vector<GtkWindow*> dialogs_of(GType type) {
    std::vector<GtkWindow*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found.push_back(GTK_WINDOW(w->data));
    }
    g_list_free(windows);
    return found;
}

TEST_F(GtkHostTest, DialogsAreModalToTheirWindowAndOneChooserOpensAtATime) {
    make_host();
    run([&](host::Host& h) {
        ASSERT_TRUE(page_ready("main"));
        // A cover over the whole page counts the presses that reach it and
        // keeps them from the page's own controls.
        ASSERT_EQ(js("main",
                     "const cover = document.createElement('div');"
                     "cover.style.cssText = 'position:fixed;inset:0;z-index:2147483647';"
                     "window.presses = 0;"
                     "cover.addEventListener('mousedown', (e) => {"
                     "  window.presses++; e.preventDefault(); });"
                     "document.body.appendChild(cover); return true"),
                  json(true));
        auto info = h.window("main")->info();
        ASSERT_TRUE(info) << info.error().message;
        const auto origin = info->inner_position;
        int pressed = 0;
        // Each press at another spot of the page, so no two make a double click.
        auto press_main = [&] {
            ++pressed;
            auto result =
                run_program({"xdotool", "mousemove", std::to_string(origin.x + 100 + 40 * pressed),
                             std::to_string(origin.y + 300), "sleep", "0.2", "click", "1"});
            return result && result->status == 0;
        };
        int reached = 0;
        auto page_saw = [&] { return js("main", "return window.presses") == json(reached); };

        // Without a dialog, a press reaches the page.
        ASSERT_TRUE(press_main());
        ++reached;
        ASSERT_TRUE(wait_until(page_saw));

        struct Case {
            const char* name;
            const char* call;
            GType type;
            int response;
        };
        const Case cases[] = {
            {"folder chooser",
             "window.__KORVANE__.invoke('dialog:open', "
             "{directory: true, title: 'Select local root path'})",
             GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_RESPONSE_CANCEL},
            {"message",
             "window.__KORVANE__.invoke('dialog:message', {title: 'Note', message: 'Saved.'})",
             GTK_TYPE_MESSAGE_DIALOG, GTK_RESPONSE_OK},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(js("main", std::string("window.pending = ") + c.call + "; return true"),
                      json(true));
            GtkWindow* dialog = nullptr;
            ASSERT_TRUE(wait_until(
                [&] {
                    return on_main([&] {
                        auto shown = dialogs_of(c.type);
                        dialog = shown.size() == 1 && gtk_widget_get_mapped(GTK_WIDGET(shown[0]))
                                     ? shown[0]
                                     : nullptr;
                        return dialog != nullptr;
                    });
                },
                30s));
            const bool modal = on_main([&] { return gtk_window_get_modal(dialog) != FALSE; });
            const std::string parent = on_main([&] {
                GtkWindow* over = gtk_window_get_transient_for(dialog);
                const char* title = over != nullptr ? gtk_window_get_title(over) : nullptr;
                return std::string(title != nullptr ? title : "(none)");
            });
            EXPECT_TRUE(modal);
            EXPECT_EQ(parent, "Korvane Quarn Uploader");

            if (c.type == GTK_TYPE_FILE_CHOOSER_DIALOG) {
                // A second request opens no chooser over the first: it reads
                // as cancelled at once.
                EXPECT_EQ(js("main",
                             "return await window.__KORVANE__.invoke('dialog:open', "
                             "{directory: true, title: 'Select local root path'})"),
                          json(nullptr));
                EXPECT_EQ(on_main([&] { return dialogs_of(c.type).size(); }), 1u);
            }

            // Aside, so that the press below lands on the main window itself ...
            on_main([&] { gtk_window_move(dialog, origin.x + 600, origin.y); });
            ASSERT_TRUE(wait_until([&] {
                return on_main([&] {
                    GdkRectangle frame{};
                    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(dialog)), &frame);
                    return frame.x >= origin.x + 600;
                });
            }));
            // ... which takes no input while the dialog is open.
            ASSERT_TRUE(press_main());
            EXPECT_FALSE(wait_until([&] { return !page_saw(); }, 2s, 100ms));

            on_main([&] { gtk_dialog_response(GTK_DIALOG(dialog), c.response); });
            EXPECT_EQ(js("main", "return await window.pending"), json(nullptr));
            EXPECT_TRUE(on_main([&] { return dialogs_of(c.type).empty(); }));
            // Once it is gone, the window takes input again.
            ASSERT_TRUE(press_main());
            ++reached;
            EXPECT_TRUE(wait_until(page_saw));
        }
    });
}

TEST_F(GtkHostTest, FilesAndLinksOpenWhileTheMainLoopGoesOn) {
    // An opener that takes its time, as xdg-open does where it waits for the
    // viewer or the browser to close: far longer than a busy machine keeps
    // the main loop from answering. It notes what it was asked to open.
    TempDir bin;
    const auto asked = bin.path() / "asked";
    write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + asked.string() +
                                            "'\nexec sleep 60 </dev/null >/dev/null 2>&1\n");
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    ScopedEnv on_path("PATH",
                      bin.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    TempDir logs;
    const auto log = logs.path() / "uploader.log";
    write_file(log, "");
    const std::string link = config_.help_origin + "/en/article/korvane-cloud-rest-api";
    make_host();

    run([&](host::Host& h) {
        const struct {
            const char* what;
            std::function<host::Status()> open;
            std::string argument;
        } cases[] = {
            {"a file, as the menu item asks", [&] { return h.open_path(log); }, log.string()},
            {"a link, as the page's help link asks", [&] { return h.open_url(link); }, link},
        };
        for (const auto& c : cases) {
            // From the main thread, as both are asked.
            const auto asking = std::chrono::steady_clock::now();
            const auto opened = on_main(c.open);
            EXPECT_TRUE(opened) << c.what << ": " << opened.error().message;
            EXPECT_LT(std::chrono::steady_clock::now() - asking, 2s) << c.what;
            ASSERT_TRUE(wait_until([&] { return read_file(asked) == c.argument; }, 30s)) << c.what;
            // The opener still runs; the main loop answers meanwhile, not
            // only once the opener has ended.
            for (int i = 0; i < 5; ++i) {
                const auto before = std::chrono::steady_clock::now();
                on_main([] {});
                EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << c.what;
                std::this_thread::sleep_for(200ms);
            }
        }

        auto empty = on_main([&] { return h.open_path({}); });
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().code, host::ErrorCode::InvalidArgument);
    });
    // Nor does the host wait for the viewer or the browser when it goes.
    const auto closing = std::chrono::steady_clock::now();
    host_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
}

TEST_F(GtkHostTest, DecodesTheApplicationIcon) {
    make_host();
    auto image = host_->decode_png(context_->app_icon_png);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 512u);
    EXPECT_EQ(image->height, 512u);
    ASSERT_EQ(image->rgba.size(), 512u * 512u * 4u);
    EXPECT_EQ(image->rgba[3], 0) << "a transparent corner";
    const std::size_t middle = (256u * 512u + 256u) * 4u;
    EXPECT_EQ(image->rgba[middle + 3], 255);
    EXPECT_FALSE(host_->decode_png("not an image"));
}

GtkMenuItem* find_item(GtkWidget* widget, const std::string& title) {
    if (GTK_IS_MENU_ITEM(widget)) {
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        if (label != nullptr && title == label) return GTK_MENU_ITEM(widget);
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
            if (auto* found = find_item(sub, title)) return found;
        }
    }
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        GtkMenuItem* found = nullptr;
        for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
            found = find_item(GTK_WIDGET(c->data), title);
        }
        g_list_free(children);
        return found;
    }
    return nullptr;
}

bool choose(const std::string& title) {
    GList* windows = gtk_window_list_toplevels();
    GtkMenuItem* item = nullptr;
    for (GList* w = windows; w != nullptr && item == nullptr; w = w->next) {
        item = find_item(GTK_WIDGET(w->data), title);
    }
    g_list_free(windows);
    if (item != nullptr) gtk_menu_item_activate(item);
    return item != nullptr;
}

TEST_F(GtkHostTest, TheQuitItemTakesTheQuitPath) {
    make_host();
    std::vector<std::pair<std::string, bool>> chosen;
    host_->set_menu_handler(
        [&](const std::string& id) { chosen.emplace_back(id, host_->is_main_thread()); });
    std::atomic<bool> driver_done{false};
    const int status = run(
        [&](host::Host& h) {
            ASSERT_TRUE(page_ready("main"));
            auto info = h.window("main")->info();
            ASSERT_TRUE(info);
            EXPECT_EQ(info->inner_size, (host::PhysicalSize{500, 600}))
                << "the menu bar sits inside the window's size";
            EXPECT_TRUE(on_main([] { return choose("Korvane Quarn Help\u2026"); }));
            EXPECT_FALSE(on_main([] { return choose("Hide Others"); }))
                << "macOS-only items are left out";
            EXPECT_TRUE(on_main([] { return choose("Quit"); }));
            // The quit path ends the loop; the driver's own quit comes after.
            EXPECT_TRUE(wait_until([&] { return exits_.load() == 1; }, 30s));
            driver_done = true;
        },
        [](host::Host& h) -> host::Status {
            using host::MenuItem;
            using host::StandardItem;
            return h.set_menu(
                {{{"Korvane Quarn Uploader",
                   {MenuItem::of(StandardItem::Services), MenuItem::separator(),
                    MenuItem::of(StandardItem::Hide), MenuItem::of(StandardItem::HideOthers),
                    MenuItem::of(StandardItem::ShowAll), MenuItem::separator(),
                    MenuItem::of(StandardItem::Quit)}},
                  {"Edit",
                   {MenuItem::of(StandardItem::Undo), MenuItem::of(StandardItem::Redo),
                    MenuItem::separator(), MenuItem::of(StandardItem::Cut),
                    MenuItem::of(StandardItem::Copy), MenuItem::of(StandardItem::Paste),
                    MenuItem::separator(), MenuItem::of(StandardItem::SelectAll)}},
                  {"Help",
                   {MenuItem::custom("show-help", "Korvane Quarn Help\u2026"),
                    MenuItem::separator(),
                    MenuItem::custom("open-debug-logs", "Open Debug Logs\u2026")}}}});
        });
    EXPECT_TRUE(driver_done.load());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exits_.load(), 1);
    EXPECT_TRUE(exit_on_main_.load());
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].first, "show-help");
    EXPECT_TRUE(chosen[0].second);
}

TEST_F(GtkHostTest, ClosingTheMainWindowTakesTheQuitPath) {
    make_host();
    std::atomic<bool> window_seen_in_exit{false};
    std::optional<host::Error> late_window;
    std::thread driver;
    const int status = host_->run(
        [&](host::Host& h) -> host::Status {
            driver = std::thread([&h] {
                auto main = h.window("main");
                ASSERT_TRUE(main);
                ASSERT_TRUE(main->close());
            });
            return {};
        },
        [&](host::Host& h) {
            ++exits_;
            // The exit hook runs while the windows still stand.
            window_seen_in_exit = h.window("main") != nullptr;
            // ... but no new one is made.
            auto late = h.create_window({"late", host::OwnPage{"index.html"}, "Late", {1, 1}});
            if (!late) late_window = late.error();
        });
    driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exits_.load(), 1);
    EXPECT_TRUE(window_seen_in_exit.load());
    ASSERT_TRUE(late_window);
    EXPECT_EQ(late_window->code, host::ErrorCode::Closing);
    EXPECT_EQ(late_window->message, "the application is closing");
    EXPECT_TRUE(host_->window_labels().empty());
}

TEST_F(GtkHostTest, ASignalDuringStartUpTakesTheQuitPath) {
    make_host();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    const int status = host_->run([](host::Host&) -> host::Status { return {}; },
                                  [&](host::Host& h) {
                                      ++exits_;
                                      exit_on_main_ = h.is_main_thread();
                                  });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exits_.load(), 1);
    EXPECT_TRUE(exit_on_main_.load());
}

TEST_F(GtkHostTest, AFailedSetupIsReportedAndStillExitsThroughTheQuitPath) {
    make_host();
    StderrCapture err;
    const int status = host_->run(
        [](host::Host&) -> host::Status {
            return host::failure(host::ErrorCode::Failed, "no menu");
        },
        [&](host::Host&) { ++exits_; });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(exits_.load(), 1);
    EXPECT_NE(err.text().find("error while running application: no menu"), std::string::npos);
}

// WebKit's JavaScript engine is built without run-time type information. When
// the last hold on one of its contexts goes in a sanitized program, as it may
// when the host answers a page's call, the engine ends its shared pointers in
// its own copy of the C++ library's code; were it to bind to this program's
// sanitized copy, whose vptr check cannot tell their type, the program would
// end with a false report.
TEST(JavaScriptEngine, AContextEndsInThisProgramWithoutASanitizerReport) {
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, "[6, 7].reduce((a, b) => a * b)", -1);
    EXPECT_EQ(jsc_value_to_int32(value), 42);
    g_object_unref(value);
    g_object_unref(context);
}

// The sanitizer setting of the tests that run WebKit, which the programs they
// start inherit, in a program linked as those are: a context ends in a
// main-loop callback without a report, and a callback that reads its data as
// the wrong shared pointer is stopped with the report of the shared pointer's
// code, however much of that code the engine runs.
TEST(SanitizerSetting, LetsTheEngineBeAndStopsASharedPointerReadFromTheWrongData) {
    using ::testing::HasSubstr;
    using ::testing::Not;
#ifndef KORVANE_SANITIZED
    GTEST_SKIP() << "a build without the sanitizers";
#endif
    struct Case {
        const char* mode;
        bool stopped;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"context", false, {"42\n", "the listener heard 0 calls"}},
        {"confusion",
         true,
         {"bits/shared_ptr_base.h", "runtime error: member call on address",
          "does not point to an object of type '_Sp_counted_base'", "hold_the_upload"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto ran = run_program({(bin_dir() / "host_sanitizer_probe").string(), c.mode}, 120s);
        ASSERT_TRUE(ran) << "the probe did not end";
        for (const auto& text : c.shown)
            EXPECT_THAT(ran->out, HasSubstr(text));
        if (c.stopped) {
            EXPECT_NE(ran->status, 0) << ran->out;
            EXPECT_THAT(ran->out, Not(HasSubstr("the listener heard")));
        } else {
            EXPECT_EQ(ran->status, 0) << ran->out;
            EXPECT_THAT(ran->out, Not(HasSubstr("runtime error")));
        }
    }
}

}  // namespace
}  // namespace korvane::testing
