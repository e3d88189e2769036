// Signing in for real: the sign-in window of the GTK host under Xvfb on the
// local Quarn's web app, the page script asking the web app's own
// authentication object for tokens, the watcher noticing a sign-in made
// through the page, and the preflight that follows.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/gtk/gtk_host.h"
#include "manifest/manifest.h"
#include "mcp/preflight.h"
#include "mcp/signin.h"
#include "quarn_fake.h"
#include "support/page_eval.h"
#include "support/test_support.h"
#include "support/x11.h"
#include "web_app.h"

namespace korvane::mcp {
namespace {

using nlohmann::json;
using signin::SignInError;
using testing::QuarnFake;
using testing::StderrCapture;
using testing::TokenPlan;
using testing::wait_until;
using testing::WebApp;
using testing::WebUser;
using Kind = SignInError::Kind;
using namespace std::chrono_literals;

// Bound used for page loads and sign-ins through the form; one test also uses it as the answer
// wait so that a slow but working page never runs that wait out.
constexpr auto kPageTimeout = 60s;
// Owned copy of the sign-in window's label, because the page helpers and `host_->window` take it
// as a `std::string`.
const std::string kLabel(signin::kWindowLabel);

// Fixture that drives a real GTK host. Members are built in declaration order and destroyed in
// reverse. The display, home, fake and web app exist before the host is made. The host is made
// inside `run`, so a test may still change `config_` or `clock_` in its body before calling `run`.
class SignInWindow : public ::testing::Test {
  protected:
    // Short watch intervals keep the watcher tests within seconds, and `watch_limit` stays long
    // enough for a real sign-in through the form.
    SignInWindow() {
        config_.web_origin = fake_.origin();
        config_.sign_in.answer_wait = 5s;
        config_.sign_in.watch_interval = 200ms;
        config_.sign_in.watch_limit = 60s;
    }

    // `ASSERT_*` inside a void helper returns only from the helper. On failure `host_` stays null,
    // which is why `run` checks it again right after calling this.
    void make_host() {
        auto context = manifest::build_app_context(manifest::embedded_assets(), config_);
        ASSERT_TRUE(context) << context.error();
        auto host =
            host::gtk::create(std::make_shared<const manifest::AppContext>(std::move(*context)));
        ASSERT_TRUE(host) << host.error().message;
        host_ = std::move(*host);
    }

    // Gathers everything the background sign-in tasks share. The version function's result shows
    // up as `webapp=f00d` in the preflight line checked at the end of the first test.
    signin::Background background() {
        return {threads_, *host_, state_, config_, clock_, [] { return std::string("f00d"); }};
    }

    // Runs the host on this (the main) thread with the sign-in window opened
    // in its setup, and `driver` on another thread. The background tasks are
    // stopped and joined before the host quits.
    void run(std::function<void()> driver) {
        // The host is built here, not in the constructor, so that `config_` changes made in a test
        // body before `run` are seen by `build_app_context`.
        make_host();
        ASSERT_TRUE(host_);
        // Captured by reference in the setup callback. If `signin::open` fails, the thread is
        // never started and the `joinable` check below skips the join.
        std::thread thread;
        const int status = host_->run(
            [&](host::Host& h) -> host::Status {
                if (auto opened = signin::open(h); !opened) {
                    return host::failure(host::ErrorCode::Failed, opened.error());
                }
                thread = std::thread([&] {
                    // A failed `ASSERT` in `driver` only returns from `driver`. The stop, join and
                    // quit below still run, so the host loop ends instead of hanging.
                    driver();
                    // Background tasks must end before `quit`, because they use `*host_`, `state_`
                    // and `config_`.
                    threads_.request_stop();
                    threads_.join();
                    h.quit();
                });
                return {};
            },
            [](host::Host&) {});
        // `host_->run` returns once `quit` is called, but the driver thread may still be
        // unwinding. It is joined before `status` is checked or any fixture member is touched.
        if (thread.joinable()) thread.join();
        EXPECT_EQ(status, 0);
    }

    // Runs `body` as script in the sign-in window's page and yields its JSON result or an error
    // text.
    std::expected<json, std::string> eval(const std::string& body,
                                          std::chrono::milliseconds timeout = 30s) {
        return testing::eval_in(*host_, kLabel, body, timeout);
    }

    // The web app's page has loaded, with the page script installed.
    bool page_ready(std::string_view element) {
        return testing::web_page_shows(*host_, kLabel, element, kPageTimeout);
    }

    // Signs the user in through the page's form, as a person would.
    bool sign_in_through_the_page(const WebUser& user) {
        return testing::sign_in_through_web_page(*host_, kLabel, user.email, user.password,
                                                 kPageTimeout);
    }

    // Empty both when the window no longer exists and when its info cannot be read.
    std::optional<host::WindowInfo> window_info() {
        auto window = host_->window(kLabel);
        if (!window) return std::nullopt;
        auto info = window->info();
        if (!info) return std::nullopt;
        return *info;
    }

    // Uses the fixture's `clock_`, so a test that replaces the clock controls how much life a
    // token is judged to have left.
    signin::TokenResult fetch_usable() {
        return signin::fetch_usable_token(*host_, config_.sign_in, clock_);
    }

    // Declared first so the X display outlives the host and every window on it.
    testing::XvfbDisplay display_;
    testing::TestHome home_;
    QuarnFake fake_;
    // Needs `fake_`, which is declared above it and therefore already built.
    WebApp web_{fake_};
    AppConfig config_;
    // Default clock unless a test assigns its own before `run`.
    signin::Clock clock_;
    McpState state_;
    std::unique_ptr<host::Host> host_;
    // Declared last, so it is gone before the host even if a test fails early.
    ThreadGroup threads_;
};

TEST_F(SignInWindow, SigningInThroughThePageIsNoticedAndFollowedByAPreflight) {
    // Captures stderr for the whole test, including lines written after `run` returns.
    StderrCapture err;
    // `visible` starts true, so if the window's info cannot be read the check that the window was
    // hidden first fails.
    struct Announcement {
        bool identity = false;
        bool visible = true;
        bool preflight = false;
    };
    // The listener may fire on a thread other than the driver, so `announcements` is only touched
    // under this mutex.
    std::mutex mutex;
    std::vector<Announcement> announcements;
    std::vector<std::string> wrong_threads;
    run([&] {
        host_->listen(std::string(signin::kIdentityChanged), [&](const host::Event&) {
            Announcement seen;
            {
                // Reads identity and preflight under the state lock in one go, so both describe
                // the same moment.
                auto inner = state_.lock();
                seen.identity = inner->snapshot.identity.user_email.has_value();
                seen.preflight = inner->snapshot.preflight.has_value();
            }
            if (auto info = window_info()) seen.visible = info->visible;
            std::lock_guard lock(mutex);
            announcements.push_back(seen);
        });
        ASSERT_TRUE(page_ready("sign-in"));
        auto info = window_info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->title, "Sign in to Quarn");
        EXPECT_EQ(info->url, fake_.origin() + "/");
        // Physical inner size of the sign-in window.
        EXPECT_EQ(info->inner_size, (host::PhysicalSize{520, 720}));
        EXPECT_TRUE(info->visible);

        // Starts the watcher in the background. It polls every `watch_interval` (200ms here) for
        // up to `watch_limit`.
        signin::watch_until_signed_in(background());
        // Nobody has signed in yet: the watcher keeps asking, silently.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(err.text().find("sign-in:"), std::string::npos) << err.text();
        // Before anyone signs in, polling must leave no claims and write no `sign-in:` line.
        EXPECT_FALSE(state_.lock()->session_claims);

        ASSERT_TRUE(sign_in_through_the_page(web_.user()));
        // The preflight is stored after the identity, so waiting for it also covers the identity.
        ASSERT_TRUE(wait_until([&] { return state_.lock()->snapshot.preflight.has_value(); }, 30s));

        // Copied out under the lock so the assertions below run without holding the state lock.
        AgentSnapshot snapshot;
        std::optional<SessionClaims> claims;
        {
            auto inner = state_.lock();
            snapshot = inner->snapshot;
            claims = inner->session_claims;
        }
        ASSERT_TRUE(claims);
        EXPECT_EQ(claims->sub, web_.user().email);
        EXPECT_EQ(snapshot.identity.user_email, web_.user().email);
        EXPECT_EQ(snapshot.identity.user_expires_ms, claims->exp_ms);
        EXPECT_FALSE(snapshot.sign_in_expired);
        ASSERT_TRUE(snapshot.preflight);
        // The preflight probes ten paths against the fake, and every probe must come back `Ok` for
        // a real sign-in.
        EXPECT_EQ(snapshot.preflight->results.size(), 10u);
        for (const auto& result : snapshot.preflight->results)
            EXPECT_EQ(result.verdict, Verdict::Ok) << result.path;
        EXPECT_FALSE(snapshot.preflight->inconclusive);

        // Hidden, not closed: it stays the source of later tokens.
        info = window_info();
        ASSERT_TRUE(info);
        EXPECT_FALSE(info->visible);
        // A token can still be fetched through the hidden window, which is why hiding must not
        // close it.
        auto later = fetch_usable();
        ASSERT_TRUE(later) << later.error().display();
        EXPECT_EQ(later->claims.sub, web_.user().email);

        // Opening again brings the same page to the front; it is not reloaded.
        ASSERT_TRUE(eval("window.keptMarker = 'kept'; return true"));
        ASSERT_TRUE(signin::open(*host_));
        EXPECT_TRUE(wait_until([&] {
            auto shown = window_info();
            return shown && shown->visible;
        }));
        EXPECT_EQ(eval("return window.keptMarker"), json("kept"));
    });
    // The driver thread has been joined, but the lock is still taken because the listener writes
    // under the same mutex.
    std::lock_guard lock(mutex);
    // Exactly two announcements: one when the identity is stored, one when the preflight report is
    // stored.
    ASSERT_EQ(announcements.size(), 2u);
    // The identity is stored and the window hidden before the change is
    // announced; the preflight's report follows with its own announcement.
    EXPECT_TRUE(announcements[0].identity);
    EXPECT_FALSE(announcements[0].visible);
    EXPECT_FALSE(announcements[0].preflight);
    EXPECT_TRUE(announcements[1].preflight);
    const std::string written = err.text();
    EXPECT_NE(written.find("agent preflight: 10 probed, degraded=[], core_failed=false, "
                           "webapp=f00d, uploader=0.4.0\n"),
              std::string::npos)
        << written;
    EXPECT_EQ(written.find("sign-in:"), std::string::npos) << written;
}

TEST_F(SignInWindow, AUsableTokenHasTwentyFiveSecondsLeft) {
    // Expiry in seconds. The clock and the claims' `exp_ms` are in milliseconds, hence the `*
    // 1000` in the cases.
    constexpr std::uint64_t kExp = 4'000'000'000;
    std::atomic<std::uint64_t> fresh_exp{kExp + 60};
    std::atomic<std::uint64_t> now{0};
    clock_ = [&] { return now.load(); };
    // `skip` is the skipCache flag of each request: a cached ask gets expiry `kExp`, a skipCache
    // ask gets `fresh_exp`.
    web_.plan_tokens([&](bool skip) {
        TokenPlan plan;
        plan.exp = skip ? fresh_exp.load() : kExp;
        return plan;
    });
    run([&] {
        ASSERT_TRUE(sign_in_through_the_page(web_.user()));
        struct Case {
            std::uint64_t now_ms;
            std::uint64_t fresh_exp;
            std::vector<bool> requests;
            std::optional<std::uint64_t> exp_ms;
        };
        // The page serves its cached token until it expires; skipCache mints.
        const std::uint64_t fresh = (kExp + 60) * 1000;
        // A token is usable with 25 000 ms left but not with 24 999. Case 1: 25s left on the
        // cached token, so one cached request is enough. Case 2: 24.999s left, so a skipCache
        // request follows and yields `fresh`. Case 3: the cached token has expired and the fresh
        // one has exactly 25s left. Case 4: the fresh token is short too, a second skipCache
        // request is made, and the fetch fails.
        const std::vector<Case> cases = {
            {kExp * 1000 - 25'000, kExp + 60, {false}, kExp * 1000},
            {kExp * 1000 - 24'999, kExp + 60, {false, true}, fresh},
            {fresh - 25'000, kExp + 60, {false, true}, fresh},
            {fresh - 24'999, kExp + 60, {false, true, true}, std::nullopt},
        };
        for (const auto& c : cases) {
            fresh_exp = c.fresh_exp;
            now = c.now_ms;
            auto token = fetch_usable();
            // The cases expect only the current fetch's requests here, as `false` for cached and
            // `true` for skipCache.
            EXPECT_EQ(web_.token_requests(), c.requests) << c.now_ms;
            if (c.exp_ms) {
                ASSERT_TRUE(token) << token.error().display();
                EXPECT_EQ(token->claims.exp_ms, *c.exp_ms) << c.now_ms;
            } else {
                ASSERT_FALSE(token);
                EXPECT_EQ(token.error(), SignInError::unusable("the Quarn session is expiring "
                                                               "and could not be refreshed"));
            }
        }
    });
}

TEST_F(SignInWindow, APageWithoutASessionAnswersNoSessionUntilTheWatcherGivesUp) {
    // The log line below shows this 1500ms limit written as `1s`.
    config_.sign_in.watch_limit = 1500ms;
    // The page stays put, so every request is answered, if slowly on a busy
    // machine: no wait may run out and be logged.
    config_.sign_in.answer_wait = kPageTimeout;
    StderrCapture err;
    run([&] {
        ASSERT_TRUE(page_ready("sign-in"));
        // The page has loaded but nobody has signed in.
        auto token = fetch_usable();
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error(), (SignInError{Kind::NobodySignedIn, {}}));
        // Nothing was asked of the web app: the page has no session object.
        EXPECT_TRUE(web_.token_requests().empty());

        // The watcher polls until the limit, writes one line, and ends, which leaves no background
        // task running.
        signin::watch_until_signed_in(background());
        EXPECT_TRUE(wait_until([&] { return threads_.running() == 0; }, kPageTimeout));
        EXPECT_EQ(err.text(), "sign-in: nobody finished signing in within 1s\n");
        EXPECT_FALSE(state_.lock()->session_claims);
        // The watcher giving up leaves the window open and visible. `window_info()` is
        // dereferenced because the window still exists at this point.
        EXPECT_TRUE(window_info()->visible);

        // Once the window is gone, a watcher ends silently at its first look,
        // and fetches fail.
        signin::close(*host_);
        // Closing is asynchronous, so the test waits until the host no longer finds the window
        // before starting a new watcher.
        ASSERT_TRUE(wait_until([&] { return !host_->window(kLabel); }));
        signin::watch_until_signed_in(background());
        EXPECT_TRUE(wait_until([&] { return threads_.running() == 0; }, kPageTimeout));
        // Unchanged text: the second watcher wrote nothing when it found no window.
        EXPECT_EQ(err.text(), "sign-in: nobody finished signing in within 1s\n");
        token = fetch_usable();
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error(), (SignInError{Kind::WindowNotOpen, {}}));
        // Hiding a missing window writes a line and does not fail.
        signin::hide(*host_);
        EXPECT_EQ(err.text(),
                  "sign-in: nobody finished signing in within 1s\n"
                  "sign-in: nothing to hide; the window is gone\n");
    });
}

TEST_F(SignInWindow, APageThatNeverAnswersRunsOutTheWait) {
    // A one-second answer wait, so the timing checks below can bound the fetch between 1s and 4s.
    config_.sign_in.answer_wait = 1s;
    web_.plan_tokens([](bool) {
        TokenPlan plan;
        plan.kind = TokenPlan::Kind::NoAnswer;
        return plan;
    });
    StderrCapture err;
    run([&] {
        ASSERT_TRUE(sign_in_through_the_page(web_.user()));
        const auto started = std::chrono::steady_clock::now();
        // The boolean is sent as the request's skipCache flag, as the recorded requests in the
        // other tests show.
        auto token = signin::fetch_token(*host_, false, config_.sign_in);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error(), (SignInError{Kind::NoAnswer, {}}));
        // The fetch waits the full `answer_wait` before reporting `NoAnswer`; the upper bound
        // allows for slack on a loaded machine.
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 4s);

        // The watcher says so and keeps waiting.
        signin::watch_until_signed_in(background());
        // A timed-out answer makes the watcher write a "still waiting" line and go on polling, not
        // stop.
        EXPECT_TRUE(wait_until(
            [&] {
                return err.text().find(
                           "sign-in: still waiting (Quarn did not answer in time.)\n") !=
                       std::string::npos;
            },
            10s));
        EXPECT_FALSE(state_.lock()->session_claims);
    });
}

TEST_F(SignInWindow, ConcurrentFetchesEachGetAToken) {
    run([&] {
        ASSERT_TRUE(sign_in_through_the_page(web_.user()));
        std::vector<std::optional<signin::TokenResult>> results(2);
        {
            // Each `std::jthread` joins in its destructor, so both results are filled in once this
            // block ends.
            std::vector<std::jthread> fetches;
            for (auto& result : results) {
                fetches.emplace_back(
                    [&] { result = signin::fetch_token(*host_, true, config_.sign_in); });
            }
        }
        for (const auto& result : results) {
            ASSERT_TRUE(result && *result) << (result ? result->error().display() : "none");
            EXPECT_EQ((*result)->claims.sub, web_.user().email);
        }
        // Two skipCache requests, one per fetch: neither fetch reused the other's call.
        EXPECT_EQ(web_.token_requests(), (std::vector<bool>{true, true}));
    });
}

// Another fetch's answer may be a cached token with little life left: a
// fetch that asked for a fresh one must not take it.
TEST_F(SignInWindow, AFetchTakesOnlyTheAnswerToItsOwnCall) {
    // Long enough that neither fetch runs out while the fresh answer is held back.
    config_.sign_in.answer_wait = 60s;
    struct Shared {
        std::promise<void> cached_taken;
        // Released by `cached_taken.set_value()` once the cached fetch has returned.
        std::shared_future<void> fresh_may_go = cached_taken.get_future().share();
        std::atomic<std::uint64_t> cached_exp{0};
    };
    // Held through a `shared_ptr` copied into the plan callback, so the callback never sees a
    // destroyed `Shared`.
    auto shared = std::make_shared<Shared>();
    web_.plan_tokens([shared](bool skip_cache) {
        TokenPlan plan;
        if (skip_cache) {
            // The fresh token comes only after the other fetch has its answer.
            (void)shared->fresh_may_go.wait_for(60s);
            return plan;
        }
        const auto now =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        // The cached token gets only ten seconds of life, so taking it by mistake would give the
        // fresh fetch a smaller `exp_ms` than the check below demands.
        plan.exp = now + 10;
        plan.iat = now;
        shared->cached_exp = *plan.exp;
        return plan;
    });
    run([&] {
        ASSERT_TRUE(sign_in_through_the_page(web_.user()));
        std::optional<signin::TokenResult> fresh;
        std::optional<signin::TokenResult> cached;
        {
            std::jthread asking(
                [&] { fresh = signin::fetch_token(*host_, true, config_.sign_in); });
            // The fresh request must reach the web app first. Only then is the cached fetch
            // started, so its answer arrives while the fresh one is still waiting.
            EXPECT_TRUE(
                wait_until([&] { return web_.token_requests() == std::vector<bool>{true}; }));
            cached = signin::fetch_token(*host_, false, config_.sign_in);
            // Set only after the cached fetch has its result, so the fresh answer can only come
            // later.
            shared->cached_taken.set_value();
        }
        ASSERT_TRUE(cached && *cached) << (cached ? cached->error().display() : "none");
        EXPECT_EQ((*cached)->claims.exp_ms, shared->cached_exp * 1000);
        ASSERT_TRUE(fresh && *fresh) << (fresh ? fresh->error().display() : "none");
        // If the fresh fetch had taken the cached answer, both would carry the same `exp_ms`.
        EXPECT_GT((*fresh)->claims.exp_ms, (*cached)->claims.exp_ms)
            << "the fetch that asked for a fresh token took the other fetch's cached one";
        EXPECT_EQ(web_.token_requests(), (std::vector<bool>{true, false}));
    });
}

TEST_F(SignInWindow, WhatThePageSaysMakesTheError) {
    // `next` is written by the driver and read by the plan callback, which may run on another
    // thread.
    std::mutex mutex;
    TokenPlan next;
    web_.plan_tokens([&](bool) {
        std::lock_guard lock(mutex);
        return next;
    });
    run([&] {
        ASSERT_TRUE(sign_in_through_the_page(web_.user()));
        const std::string unreadable = "eyJhbGciOiJub25lIn0.e30.sig";  // payload {}
        struct Case {
            TokenPlan::Kind kind;
            std::string text;
            signin::TokenResult result;
        };
        // A thrown error or value becomes an `unusable` error carrying its text. A null answer or
        // an empty verbatim answer means nobody is signed in. A verbatim token whose payload lacks
        // the claims gives "could not be read".
        const std::vector<Case> cases = {
            {TokenPlan::Kind::Throw, "network down",
             std::unexpected(SignInError::unusable("network down"))},
            {TokenPlan::Kind::ThrowValue, "plain words",
             std::unexpected(SignInError::unusable("plain words"))},
            {TokenPlan::Kind::Null, "", std::unexpected(SignInError{Kind::NobodySignedIn, {}})},
            {TokenPlan::Kind::Verbatim, "", std::unexpected(SignInError{Kind::NobodySignedIn, {}})},
            {TokenPlan::Kind::Verbatim, unreadable,
             std::unexpected(SignInError::unusable("the session token could not be read"))},
        };
        for (const auto& c : cases) {
            {
                std::lock_guard lock(mutex);
                // Only the kind and text change per case; the remaining plan fields stay unset.
                next = TokenPlan{c.kind, c.text, std::nullopt, std::nullopt};
            }
            EXPECT_EQ(signin::fetch_token(*host_, true, config_.sign_in), c.result) << c.text;
        }
    });
}

// Without a usable token the preflight stores, and announces, the
// inconclusive report, and writes no line.
TEST_F(SignInWindow, APreflightWithoutASignInIsInconclusive) {
    StderrCapture err;
    // A stored report that is not inconclusive, so the check below proves the preflight replaced
    // it.
    state_.lock()->snapshot.preflight =
        Report{{{"/x", "jobs", Verdict::Gone, true}}, {"jobs"}, false, false};
    std::atomic<int> announced{0};
    run([&] {
        host_->listen(std::string(signin::kIdentityChanged),
                      [&](const host::Event&) { ++announced; });
        // Only the page is loaded; nobody signs in, so no usable token exists.
        ASSERT_TRUE(page_ready("sign-in"));
        signin::spawn_preflight(background());
        // One announcement: the inconclusive report is stored and announced without any sign-in.
        ASSERT_TRUE(wait_until([&] { return announced.load() == 1; }));
        EXPECT_EQ(state_.lock()->snapshot.preflight, preflight::inconclusive());
    });
    EXPECT_EQ(err.text().find("agent preflight"), std::string::npos);
    // No probe of the current user reached the fake, because without a token the preflight does
    // not ask.
    EXPECT_TRUE(fake_.requests_to("/sections/data/api/users/current").empty());
}

// The demo as `scripts/run --demo` starts it (scripts/demo-session), with a
// stand-in for the application that notes the web origin it was given: the
// demo's local Quarn serves the web app there, the credentials the demo
// prints sign in through the window, its internal API passes the preflight,
// and its request log keeps no secret.
class DemoSignIn : public SignInWindow {
  protected:
    DemoSignIn() {
        namespace fs = std::filesystem;
        // Directory handed to the demo script as its place to find programs.
        const fs::path bin = home_.root() / "bin";
        fs::create_directories(bin);
        fs::create_symlink(testing::bin_dir() / "quarn_fake", bin / "quarn_fake");
        // Programs the demo starts but this test does not use resolve to `/bin/true`, which exits
        // at once with success.
        fs::create_symlink("/bin/true", bin / "korvane_sync");
        // The demo only names the bridge in the configuration it prints.
        fs::create_symlink("/bin/true", bin / "korvane-mcp");
        // The uploader writes the web origin it was given to `$HOME/../web-origin` and keeps
        // running until SIGTERM. The test reads that file as `state_ / "web-origin"`, so the
        // uploader's `HOME` is expected to sit one level below the state directory.
        testing::write_file(
            bin / "korvane-uploader",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$KORVANE_QUARN_WEB_ORIGIN\" >\"$HOME/../web-origin\"\n"
            "trap 'exit 0' TERM\n"
            "while :; do sleep 0.1; done\n");
        fs::permissions(bin / "korvane-uploader", fs::perms::owner_all);
        const fs::path script = fs::path(KORVANE_SOURCE_DIR) / "scripts" / "demo-session";
        // `$0` is the script, `$1` the bin directory and `$2` the state directory, with stdout
        // redirected to `$3`. `exec` replaces the shell, so the pid signalled in the destructor is
        // the demo script itself.
        demo_.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" >\"$3\"",
                                               script.string(), bin.string(), state_.string(),
                                               (home_.root() / "demo.out").string()});
        // The shell creates the file before printf fills it: wait for the whole line.
        wait_until([&] { return testing::read_file(state_ / "web-origin").ends_with('\n'); }, 30s);
        // Replaces the fake's origin set by the base constructor. Since the host is made later in
        // `run`, it loads the demo's web app.
        config_.web_origin = first_line(state_ / "web-origin");
    }
    // Runs before the base fixture's members are destroyed, so the demo and its local server stop
    // while the test home still exists.
    ~DemoSignIn() override {
        if (demo_) {
            ::kill(demo_->pid(), SIGTERM);
            demo_->wait_exit(20s);
        }
    }

    // Text up to the first newline, or the whole text when there is none.
    static std::string first_line(const std::filesystem::path& file) {
        const std::string text = testing::read_file(file);
        return text.substr(0, text.find('\n'));
    }

    // The e-mail address and password the demo prints.
    std::optional<WebUser> printed_user() {
        const std::string out = testing::read_file(home_.root() / "demo.out");
        const std::string label = "web app there as";
        const auto at = out.find(label);
        if (at == std::string::npos) return std::nullopt;
        std::istringstream line(out.substr(at + label.size()));
        WebUser user;
        std::string slash;
        line >> user.email >> slash >> user.password;
        if (slash != "/") return std::nullopt;
        return user;
    }

    // Inside `DemoSignIn` this path hides the base fixture's `McpState state_`. Base methods such
    // as `background()` still use the `McpState`. Its default initializer runs before the
    // constructor body, which uses it.
    std::filesystem::path state_ = home_.root() / "state";
    // Empty until the demo is started, so the destructor signals only a started demo.
    std::optional<testing::ReapedChild> demo_;
};

TEST_F(DemoSignIn, TheDemoSignsInAgainstItsLocalWebApp) {
    ASSERT_TRUE(config_.web_origin.starts_with("http://127.0.0.1:")) << config_.web_origin;
    // The uploader got the same origin the demo's local server wrote to `quarn.origin`.
    EXPECT_EQ(config_.web_origin, first_line(state_ / "quarn.origin"));
    const auto user = printed_user();
    ASSERT_TRUE(user) << testing::read_file(home_.root() / "demo.out");
    std::string token_text;
    run([&] {
        ASSERT_TRUE(sign_in_through_the_page(*user));
        auto token = fetch_usable();
        ASSERT_TRUE(token) << token.error().display();
        EXPECT_EQ(token->claims.sub, user->email);
        token_text = token->text;
        // Runs the preflight directly with the token, against the demo's local server rather than
        // the fake.
        const Report report = preflight::run(config_, *token);
        EXPECT_EQ(report.results.size(), 10u);
        EXPECT_TRUE(report.degraded.empty());
        EXPECT_FALSE(report.inconclusive);
    });
    // Guards the search below, since searching for an empty string would find it at position 0 and
    // make that check fail for the wrong reason.
    ASSERT_FALSE(token_text.empty());
    const std::string log = testing::read_file(state_ / "quarn-requests.jsonl");
    // Both credential-bearing headers are logged only in redacted form.
    EXPECT_NE(log.find("\"Authorization\":\"[redacted]\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"Cookie\":\"[redacted]\""), std::string::npos) << log;
    // The jobs probe is logged by its full target, which shows the log records the preflight's
    // requests.
    EXPECT_NE(log.find("\"target\":\"/sections/data/api/analysis/jobs?currentPage=1&pageSize=5\""),
              std::string::npos);
    // Neither the token, nor the password, nor a session cookie value appears anywhere in the log.
    EXPECT_EQ(log.find(token_text), std::string::npos);
    EXPECT_EQ(log.find(user->password), std::string::npos);
    EXPECT_EQ(log.find("quarn_session="), std::string::npos);
}

}  // namespace
}  // namespace korvane::mcp
