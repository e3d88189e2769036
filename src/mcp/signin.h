// The Quarn sign-in window and the session token. The application never asks
// for or stores the user's credentials, nor a token: it shows the web app in
// a window of its own, lets the user sign in there, and asks the page for a
// fresh, short-lived token each time one is needed. A script installed in the
// window asks the web app's authentication object for the token and hands it
// back as the application event "quarn-session-token". After a sign-in the
// window is hidden, not closed: it stays the source of every later token.
//
// Also here: the sign-in watcher, which notices a finished sign-in, and the
// task that runs the preflight (mcp/preflight.h) and stores its report.
//
// Threads: `fetch_token` and `fetch_usable_token` wait for the page's answer,
// which the host delivers on its main thread, so they must never be called
// there. The window operations may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app_config.h"
#include "errors.h"
#include "host/host.h"
#include "mcp/records.h"
#include "mcp/state.h"
#include "mcp/token.h"
#include "thread_group.h"

namespace korvane::mcp::signin {

inline constexpr std::string_view kWindowLabel = "quarn-signin";
inline constexpr std::string_view kWindowTitle = "Sign in to Quarn";
inline constexpr double kWindowWidth = 520;
inline constexpr double kWindowHeight = 720;
// From the page script to the application; its payload is a token message.
inline constexpr std::string_view kTokenEvent = "quarn-session-token";
// From the application to every window when the identity or the preflight
// report changed; no payload.
inline constexpr std::string_view kIdentityChanged = "agent-identity-changed";

// The page script, installed as the window's initialisation script. It
// defines `window.__quarnSendToken(skipCache, request)`, which answers only
// through the token event: {ok: true, token, request} or
// {ok: false, reason, request}.
std::string_view page_script();

// Why no token could be had.
struct SignInError {
    enum class Kind { NobodySignedIn, WindowNotOpen, Unusable, NoAnswer };
    Kind kind = Kind::NobodySignedIn;
    // What made the session unusable (Unusable only).
    std::string detail;

    static SignInError unusable(std::string detail) { return {Kind::Unusable, std::move(detail)}; }
    // The text shown for it.
    std::string display() const;
    bool operator==(const SignInError&) const = default;
};

using TokenResult = std::expected<SessionToken, SignInError>;

// Wall-clock milliseconds since the Unix epoch; empty means the system clock.
using Clock = std::function<std::uint64_t()>;

// Shows the window (brought to the front, not reloaded) or builds it on the
// web app's origin: "bad sign-in URL: ..." or "could not open the sign-in
// window: ..." when that fails.
TextResult<void> open(host::Host& host);
void hide(host::Host& host);
// Failures are ignored.
void close(host::Host& host);
void announce(host::Host& host);

// Reads the text of a token message.
TokenResult parse_message(std::string_view text);

// Asks the window's page for a token, `skip_cache` making the web app mint a
// fresh one, and waits up to `settings.answer_wait` for the window's answer
// to this very call. Answers to other fetches are not taken: one of them may
// carry a cached token where this fetch asked for a fresh one. A stop
// request ends the wait as NoAnswer.
TokenResult fetch_token(host::Host& host, bool skip_cache, const SignInSettings& settings,
                        std::stop_token stop = {});

// A token with at least `settings.usable_for` of life left: the cached one
// when it has that much, else a freshly minted one.
TokenResult fetch_usable_token(host::Host& host, const SignInSettings& settings,
                               const Clock& clock = {}, std::stop_token stop = {});

// Stores a completed sign-in in the agent state under one hold of its lock:
// the identity's user and expiry, the claims, and `sign_in_expired` false.
void record_sign_in(const McpState& state, const SessionClaims& claims);

// What the background tasks of sign-in reach. The owner's threads must be
// stopped and joined before the host goes.
struct Background {
    ThreadGroup& owner;
    host::Host& host;
    McpState state;
    AppConfig config;
    Clock clock;
    // The web-app build that the route catalogue describes, for the
    // preflight's summary line.
    std::function<std::string()> webapp_sha;
};

// Starts the watcher in `owner` and returns: every `watch_interval` it asks
// the window for a usable token, for at most `watch_limit`. A finished
// sign-in is recorded, then the window hidden, the change announced and a
// preflight started. It stops silently once the window is gone or someone
// else recorded a sign-in.
void watch_until_signed_in(const Background& background);

// Starts a preflight in `owner` and returns: a usable token, the probes
// (or the inconclusive report), the report stored in the snapshot, the change
// announced, and for a conclusive report the summary line on standard error.
// A stop request ends it without storing anything.
void spawn_preflight(const Background& background);

}  // namespace korvane::mcp::signin
