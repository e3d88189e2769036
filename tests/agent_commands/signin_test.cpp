// Signing in to Quarn through the page's commands: the real command table on
// the GTK host under Xvfb, with the sign-in window on the local Quarn's web
// app, the watcher and the preflight running in the thread group that owns
// the application's background threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "host/gtk/gtk_host.h"
#include "manifest/manifest.h"
#include "mcp/signin.h"
#include "quarn_fake.h"
#include "shell/command_table.h"
#include "support/page_eval.h"
#include "support/test_support.h"
#include "support/x11.h"
#include "web_app.h"

namespace korvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The sign-in window's label as a std::string, the form host_->window and the page helpers take;
// every lookup of that window goes through it.
const std::string kSignInLabel(mcp::signin::kWindowLabel);

class AgentSignIn : public ::testing::Test {
  protected:
    // These are only defaults: a test may change config_ in its body before calling run, because
    // run reads config_ when it builds the app context, not here.
    AgentSignIn() {
        config_.web_origin = quarn_.origin();
        config_.sign_in.answer_wait = 5s;
        config_.sign_in.watch_limit = 60s;
    }

    // Runs the host on this (the main) thread and `driver` on another; the
    // watcher, the preflight and the command tasks end before the host goes.
    void run(const std::function<void()>& driver) {
        // Built from config_ at this point, so settings a test changed after construction, such as
        // watch_interval or an unreachable web_origin, take effect.
        auto made = manifest::build_app_context(manifest::embedded_assets(), config_);
        ASSERT_TRUE(made) << made.error();
        auto host =
            host::gtk::create(std::make_shared<const manifest::AppContext>(std::move(*made)));
        ASSERT_TRUE(host) << host.error().message;
        host_ = std::move(*host);
        // The context points at tasks_, threads_ and the host, so it can only be made once the
        // host exists; the checks later read state_ directly to see what the commands recorded.
        context_.emplace(shell::CommandContext{.app = AppState(config_),
                                               .mcp = state_,
                                               .tasks = &tasks_,
                                               .host = host_.get(),
                                               .threads = &threads_,
                                               .server_options = {}});
        // The driver thread reads announcements_ while this listener updates it, which is why the
        // counter is atomic.
        host_->listen(std::string(mcp::signin::kIdentityChanged),
                      [this](const host::Event&) { ++announcements_; });
        std::thread thread;
        // run blocks this thread in the host's loop; the start callback only spawns the driver and
        // returns at once, since call() waits for work posted with run_on_main and would deadlock
        // if the driver ran on the loop's own thread.
        const int status = host_->run(
            [&](host::Host& h) -> host::Status {
                // quit comes last because it makes run return; the watcher and preflight threads
                // are stopped and joined, and the command tasks get 30 seconds to finish, before
                // that happens.
                thread = std::thread([&] {
                    driver();
                    threads_.request_stop();
                    threads_.join();
                    tasks_.wind_down(std::chrono::steady_clock::now() + 30s);
                    h.quit();
                });
                return {};
            },
            [](host::Host&) {});
        // The thread is still default-constructed if the start callback never ran, and joining it
        // would throw.
        if (thread.joinable()) thread.join();
        EXPECT_EQ(status, 0);
    }

    // One page command through the command table, called on the main thread
    // as the host's channel calls it.
    host::Answer call(const std::string& command) {
        // The promise is shared with the responder: if the wait below times out, call() returns
        // while the responder still holds it, so a late answer sets a live promise instead of a
        // destroyed one.
        auto answered = std::make_shared<std::promise<host::Answer>>();
        auto future = answered->get_future();
        host_->run_on_main([this, command, answered] {
            host::CommandCall call{
                .name = command,
                .args = json::object(),
                .window = "main",
                .origin = "korvane://localhost",
                .responder = host::Responder(
                    command, [answered](host::Answer answer) { answered->set_value(answer); })};
            // dispatch_command returns false for a name the table lacks; answering here turns that
            // into an immediate failure instead of a 60-second wait.
            if (!shell::dispatch_command(*context_, call)) {
                call.responder.answer({false, "not in the table"});
            }
        });
        // A missing answer becomes an ordinary failed Answer, so the checks report it rather than
        // the driver blocking forever.
        if (future.wait_for(60s) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }

    bool page_shows(std::string_view element) {
        return web_page_shows(*host_, kSignInLabel, element, 60s);
    }

    // Types the address and password into the web app's form and submits it.
    bool sign_in_through_the_page() {
        return sign_in_through_web_page(*host_, kSignInLabel, web_.user().email,
                                        web_.user().password, 60s);
    }

    // nullopt when the window is gone or its info cannot be read; a hidden window still yields
    // info with visible false, which is how the tests tell hidden from closed.
    std::optional<host::WindowInfo> sign_in_window() {
        auto window = host_->window(kSignInLabel);
        if (!window) return std::nullopt;
        auto info = window->info();
        if (!info) return std::nullopt;
        return *info;
    }

    // The preflight report is stored in the background, so tests poll this with wait_until.
    bool preflight_stored() { return state_.lock()->snapshot.preflight.has_value(); }

    // Members are destroyed in reverse order, so the X display, the home and the fake Quarn
    // outlive the host and everything that uses them.
    XvfbDisplay display_;
    TestHome home_;
    QuarnFake quarn_;
    WebApp web_{quarn_};
    AppConfig config_;
    mcp::McpState state_;
    std::atomic<int> announcements_{0};
    std::unique_ptr<host::Host> host_;
    std::optional<shell::CommandContext> context_;
    // Declared last, so they end before the host goes even if a test fails early.
    shell::TaskPool tasks_;
    ThreadGroup threads_;
};

TEST_F(AgentSignIn, RefreshRecordsTheSessionAndSignOutForgetsItKeepingTheReport) {
    // The watcher would take the sign-in first; here the refresh must.
    config_.sign_in.watch_interval = 10min;
    run([&] {
        auto refreshed = call("agent_refresh_session");
        EXPECT_EQ(refreshed.value, json("The Quarn sign-in window is not open."));
        EXPECT_FALSE(refreshed.ok);

        auto opened = call("agent_sign_in");
        ASSERT_TRUE(opened.ok) << opened.value.dump();
        EXPECT_TRUE(opened.value.is_null());
        auto info = sign_in_window();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->url, quarn_.origin() + "/");
        EXPECT_TRUE(info->visible);
        // Right after agent_sign_in the watcher is the only thread in threads_.
        EXPECT_EQ(threads_.running(), 1u) << "the watcher runs";

        // Waiting for the loaded form makes the refresh below see a live page with nobody signed
        // in, which must neither record claims nor announce.
        ASSERT_TRUE(page_shows("sign-in"));
        refreshed = call("agent_refresh_session");
        EXPECT_FALSE(refreshed.ok);
        EXPECT_EQ(refreshed.value, json("Nobody is signed in to Quarn."));
        EXPECT_FALSE(state_.lock()->session_claims);
        EXPECT_EQ(announcements_, 0);

        ASSERT_TRUE(sign_in_through_the_page());
        refreshed = call("agent_refresh_session");
        ASSERT_TRUE(refreshed.ok) << refreshed.value.dump();
        const json& snapshot = refreshed.value;
        EXPECT_EQ(snapshot["identity"]["user_email"], web_.user().email);
        // The expiry must come back as an unsigned number and match the claims kept in the state,
        // checked below under one lock.
        ASSERT_TRUE(snapshot["identity"]["user_expires_ms"].is_number_unsigned());
        EXPECT_EQ(snapshot["sign_in_expired"], false);
        // Composed: the display fields are filled in.
        EXPECT_EQ(snapshot["endpoint_path"], (home_.app_data() / "mcp" / "endpoint.json").string());
        {
            auto inner = state_.lock();
            ASSERT_TRUE(inner->session_claims);
            EXPECT_EQ(inner->session_claims->sub, web_.user().email);
            EXPECT_EQ(snapshot["identity"]["user_expires_ms"], inner->session_claims->exp_ms);
        }
        // Hidden, not closed; the preflight follows.
        EXPECT_TRUE(wait_until([&] { return sign_in_window() && !sign_in_window()->visible; }));
        ASSERT_TRUE(wait_until([&] { return preflight_stored(); }, 60s));
        EXPECT_FALSE(state_.lock()->snapshot.preflight->inconclusive);
        EXPECT_TRUE(wait_until([&] { return announcements_ >= 2; }))
            << "the identity and the report are both announced";

        // Run again on request: a new report replaces the old one.
        state_.lock()->snapshot.preflight.reset();
        auto again = call("agent_run_preflight");
        EXPECT_TRUE(again.ok);
        EXPECT_TRUE(again.value.is_null());
        ASSERT_TRUE(wait_until([&] { return preflight_stored(); }, 60s));
        EXPECT_EQ(state_.lock()->snapshot.preflight->results.size(), 10u);

        // Taken before signing out so the check at the end sees that sign-out announces too.
        const int before = announcements_;
        auto out = call("agent_sign_out");
        ASSERT_TRUE(out.ok) << out.value.dump();
        EXPECT_TRUE(out.value["identity"]["user_email"].is_null());
        EXPECT_TRUE(out.value["identity"]["user_expires_ms"].is_null());
        EXPECT_EQ(out.value["sign_in_expired"], false);
        EXPECT_TRUE(out.value["preflight"].is_object()) << "the report stays";
        EXPECT_FALSE(state_.lock()->session_claims);
        EXPECT_TRUE(wait_until([&] { return !host_->window(kSignInLabel); }))
            << "signing out closes the window";
        EXPECT_GT(announcements_, before);
    });
}

TEST_F(AgentSignIn, TheWatcherTheCommandStartsNoticesASignInMadeInThePage) {
    // A short interval lets the watcher notice the sign-in by itself; no refresh is called in this
    // test.
    config_.sign_in.watch_interval = 200ms;
    run([&] {
        auto opened = call("agent_sign_in");
        ASSERT_TRUE(opened.ok) << opened.value.dump();
        ASSERT_TRUE(sign_in_through_the_page());
        ASSERT_TRUE(wait_until([&] { return preflight_stored(); }, 60s));
        EXPECT_EQ(state_.lock()->snapshot.identity.user_email, web_.user().email);
        EXPECT_FALSE(sign_in_window()->visible);

        // Signing in again shows the same window; the session is still there.
        opened = call("agent_sign_in");
        ASSERT_TRUE(opened.ok) << opened.value.dump();
        EXPECT_TRUE(wait_until([&] { return sign_in_window() && sign_in_window()->visible; }));
        EXPECT_TRUE(page_shows("signed-in"));
    });
}

TEST_F(AgentSignIn, AWindowThatCannotOpenStartsNoWatcher) {
    // Port 99999 lies above the largest TCP port, 65535, so the sign-in URL is refused before any
    // window opens.
    config_.web_origin = "http://127.0.0.1:99999";
    run([&] {
        auto opened = call("agent_sign_in");
        EXPECT_FALSE(opened.ok);
        // rfind from position 0 can only match at the start, so this checks that the message
        // begins with the prefix.
        EXPECT_EQ(opened.value.get<std::string>().rfind("bad sign-in URL: ", 0), 0u)
            << opened.value.dump();
        EXPECT_FALSE(host_->window(kSignInLabel));
        // With no window, no watcher thread was started either.
        EXPECT_EQ(threads_.running(), 0u);
    });
}

}  // namespace
}  // namespace korvane::testing
