/*
 * Gets a Quarn session token from the sign-in window's web page and turns it into the agent
 * state's record of who is signed in. A script installed in that window defines a function that
 * asks the page's Clerk session for a token and emits the answer as an event. fetch_token calls
 * that function by eval with a fresh request number, listens for the matching event and waits for
 * it, bounded by a timeout and a stop token. fetch_usable_token fetches again with the cache
 * skipped when a token has too little life left. The watcher thread polls until a token arrives,
 * then records it, hides the window, announces the change and starts a preflight run.
 */
#include "mcp/signin.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "json_fields.h"
#include "mcp/identity.h"
#include "mcp/pending.h"
#include "mcp/preflight.h"
#include "whatwg_url.h"

namespace korvane::mcp::signin {
namespace {

using json = nlohmann::json;
using Kind = SignInError::Kind;

// Every outcome, failures included, goes back through the same event, so the waiting side hears
// back unless emit itself throws. A call without a request argument sends an answer without one,
// which fetch_token's filter ignores.
constexpr std::string_view kPageScript = R"js((function () {
  'use strict';
  function send(payload) {
    try {
      var sent = window.__KORVANE__.emit('quarn-session-token', payload);
      if (sent && typeof sent.catch === 'function') sent.catch(function () {});
    } catch (ignored) {
      // There is no other way to report it.
    }
  }
  function describe(error) {
    try {
      if (error !== null && error !== undefined && error.message !== undefined &&
          error.message !== null) {
        return String(error.message);
      }
      return String(error);
    } catch (ignored) {
      return 'unknown error';
    }
  }
  // `request` is echoed in every answer, so that each fetch takes only the
  // answer to its own call: another fetch's answer may be a cached token
  // where this one asked for a fresh one.
  window.__quarnSendToken = async function (skipCache, request) {
    function answer(payload) {
      if (request !== undefined) payload.request = request;
      send(payload);
    }
    try {
      var clerk = window.Clerk;
      if (!clerk || !clerk.session) {
        answer({ ok: false, reason: 'no-session' });
        return;
      }
      var token = skipCache === true
        ? await clerk.session.getToken({ skipCache: true })
        : await clerk.session.getToken();
      if (!token) {
        answer({ ok: false, reason: 'no-session' });
        return;
      }
      answer({ ok: true, token: token });
    } catch (error) {
      answer({ ok: false, reason: describe(error) });
    }
  };
})();
)js";

// An injected clock replaces the wall clock in milliseconds, so expiry checks can fix the current
// time.
std::uint64_t wall_now(const Clock& clock) {
    return clock ? clock() : pending::now_ms();
}

// One fetch's slot for the first answer its listener receives.
struct Slot {
    std::mutex mutex;
    std::condition_variable_any answered;
    // open turns false once an answer is taken or the waiter stops waiting, so a late answer is
    // dropped instead of being stored where nobody reads it.
    bool open = true;
    std::optional<TokenResult> result;
};

// Whether a token message carries `request` as the call it answers.
bool answers_request(std::string_view payload, std::uint64_t request) {
    static constexpr std::array<std::string_view, 1> kMembers = {"request"};
    // Only request is kept from the parse. Unparseable text, or a request that is missing,
    // negative or not an integer, counts as not being this fetch's answer.
    auto message = json_fields::parse_object(payload, kMembers);
    if (!message) return false;
    const auto it = message->find("request");
    return it != message->end() && it->is_number_unsigned() && it->get<std::uint64_t>() == request;
}

// Removes the listener however the fetch ends.
class ListenerGuard {
  public:
    // The Host is held by reference, so it must outlive the fetch.
    ListenerGuard(host::Host& host, host::ListenerId id) : host_(host), id_(id) {}
    // Unlistening in the destructor covers every return of fetch_token, including the one after a
    // failed eval.
    ~ListenerGuard() { host_.unlisten(id_); }
    ListenerGuard(const ListenerGuard&) = delete;
    ListenerGuard& operator=(const ListenerGuard&) = delete;

  private:
    host::Host& host_;
    host::ListenerId id_;
};

}  // namespace

std::string_view page_script() {
    return kPageScript;
}

std::string SignInError::display() const {
    // Each kind has a fixed sentence, and only Unusable adds its detail, for example "Quarn
    // returned an unusable session (unreadable answer: missing field `ok`)."
    switch (kind) {
        case Kind::NobodySignedIn:
            return "Nobody is signed in to Quarn.";
        case Kind::WindowNotOpen:
            return "The Quarn sign-in window is not open.";
        case Kind::Unusable:
            return "Quarn returned an unusable session (" + detail + ").";
        case Kind::NoAnswer:
            return "Quarn did not answer in time.";
    }
    // Reached only for a kind value outside the enumerators.
    return "Quarn did not answer in time.";
}

TextResult<void> open(host::Host& host) {
    // An existing window with this label is raised and success is returned, so a second open never
    // makes a second window.
    if (auto window = host.window(kWindowLabel)) {
        // Brought to the front as it is; each step may fail on its own.
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
        return {};
    }
    // The page is the web origin with a slash appended. It is checked with the URL parser before
    // any window is made, so a bad origin reports its parse error.
    const std::string address = host.context().web_origin + "/";
    if (auto parsed = url::parse_as_written(address); !parsed) {
        return std::unexpected("bad sign-in URL: " + parsed.error());
    }
    host::WindowOptions options(std::string(kWindowLabel), host::ExternalPage{address},
                                std::string(kWindowTitle), {kWindowWidth, kWindowHeight});
    // The init script puts __quarnSendToken into the page; fetch_token later calls it by eval.
    options.init_script = std::string(kPageScript);
    options.drag_drop = false;
    if (auto made = host.create_window(std::move(options)); !made) {
        return std::unexpected("could not open the sign-in window: " + made.error().message);
    }
    return {};
}

void hide(host::Host& host) {
    auto window = host.window(kWindowLabel);
    if (!window) {
        std::fprintf(stderr, "sign-in: nothing to hide; the window is gone\n");
        return;
    }
    if (auto hidden = window->hide(); !hidden) {
        std::fprintf(stderr, "sign-in: the window refused to hide: %s\n",
                     hidden.error().message.c_str());
    }
}

void close(host::Host& host) {
    // With no window open, close does nothing.
    if (auto window = host.window(kWindowLabel)) (void)window->close();
}

void announce(host::Host& host) {
    host.emit(kIdentityChanged);
}

TokenResult parse_message(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kMembers = {"ok", "token", "reason"};
    auto unreadable = [](const std::string& why) {
        return std::unexpected(SignInError::unusable("unreadable answer: " + why));
    };
    json_fields::Parsed parsed;
    // The parse may throw. The exception becomes an unreadable answer that carries the exception's
    // text.
    try {
        parsed = json_fields::parse(text, kMembers);
    } catch (const json::exception& error) {
        return unreadable(json_fields::error_text(error));
    }
    // A repeated ok, token or reason rejects the whole message.
    if (parsed.duplicate) return unreadable("duplicate field `" + *parsed.duplicate + "`");
    const json& message = parsed.value;
    if (!message.is_object()) {
        return unreadable("invalid type: " + std::string(message.type_name()) +
                          ", expected a token message");
    }
    const auto ok = message.find("ok");
    if (ok == message.end()) return unreadable("missing field `ok`");
    if (!ok->is_boolean()) return unreadable("invalid type for field `ok`, expected a boolean");
    // token and reason are read the same way: absent or null leaves them empty, and any other type
    // that is not a string rejects the message.
    std::optional<std::string> texts[2];
    const char* names[2] = {"token", "reason"};
    for (int i = 0; i < 2; ++i) {
        const auto it = message.find(names[i]);
        if (it == message.end() || it->is_null()) continue;
        if (!it->is_string()) {
            return unreadable(std::string("invalid type for field `") + names[i] +
                              "`, expected a string");
        }
        texts[i] = it->get<std::string>();
    }
    const auto& [token, reason] = texts;

    if (!ok->get<bool>()) {
        // ok false with no reason, or with the reason no-session, means nobody is signed in. Any
        // other reason, such as a thrown error's message, becomes Unusable with that text.
        if (!reason || *reason == "no-session") {
            return std::unexpected(SignInError{Kind::NobodySignedIn, {}});
        }
        return std::unexpected(SignInError::unusable(*reason));
    }
    // ok true without a token is also treated as nobody signed in.
    if (!token) return std::unexpected(SignInError{Kind::NobodySignedIn, {}});
    // The token must parse as session claims; its exp_ms is what fetch_usable_token measures.
    auto claims = SessionClaims::parse(*token);
    if (!claims) {
        return std::unexpected(SignInError::unusable("the session token could not be read"));
    }
    return SessionToken{*token, std::move(*claims)};
}

TokenResult fetch_token(host::Host& host, bool skip_cache, const SignInSettings& settings,
                        std::stop_token stop) {
    auto window = host.window(kWindowLabel);
    if (!window) return std::unexpected(SignInError{Kind::WindowNotOpen, {}});

    static std::atomic<std::uint64_t> next_request{1};
    // One process-wide counter starting at 1 numbers every fetch, so concurrent fetches never
    // share a number, and the page echoes the number back.
    const std::uint64_t request = next_request.fetch_add(1, std::memory_order_relaxed);
    // The slot is shared with the listener, which can still run after the wait ends, until the
    // guard unlistens.
    auto slot = std::make_shared<Slot>();
    // The listener is registered before the eval, so an answer that comes back at once is not
    // missed.
    const ListenerGuard listener(
        host, host.listen(std::string(kTokenEvent), [slot, request](const host::Event& event) {
            // Only the sign-in window's page speaks for the web app, and only
            // the answer to this fetch's own call is this fetch's.
            if (event.window != kWindowLabel || !answers_request(event.payload, request)) return;
            TokenResult result = parse_message(event.payload);
            std::lock_guard lock(slot->mutex);
            // Only the first matching answer is kept; later answers, and any that arrive after the
            // wait ended, are dropped.
            if (!slot->open) return;
            slot->open = false;
            slot->result = std::move(result);
            slot->answered.notify_all();
        }));

    // For request 7 without skip-cache, the script reads window.__quarnSendToken(false, 7).
    const std::string script = std::string("window.__quarnSendToken(") +
                               (skip_cache ? "true" : "false") + ", " + std::to_string(request) +
                               ")";
    if (auto evaluated = window->eval(script); !evaluated) {
        return std::unexpected(SignInError::unusable(evaluated.error().message));
    }

    std::unique_lock lock(slot->mutex);
    // The wait ends on an answer, on a stop or after answer_wait, and the predicate guards against
    // spurious wakeups.
    slot->answered.wait_for(lock, stop, settings.answer_wait,
                            [&] { return slot->result.has_value(); });
    // The slot is closed under the same lock the listener takes, so no answer lands after this
    // check.
    slot->open = false;
    // A stop and a timeout both become NoAnswer.
    if (!slot->result) return std::unexpected(SignInError{Kind::NoAnswer, {}});
    return std::move(*slot->result);
}

TokenResult fetch_usable_token(host::Host& host, const SignInSettings& settings, const Clock& clock,
                               std::stop_token stop) {
    const auto needed = static_cast<std::uint64_t>(settings.usable_for.count());
    // left is 0 for an expired token, so the unsigned subtraction never wraps. For example, exp_ms
    // 100000 and now 40000 leave 60000, which is compared with usable_for's count.
    auto left = [&](const SessionToken& token) {
        const std::uint64_t now = wall_now(clock);
        return token.claims.exp_ms > now ? token.claims.exp_ms - now : 0;
    };
    auto token = fetch_token(host, false, settings, stop);
    // A failed first fetch is returned as it is, with no retry. Only a token with too little life
    // left leads to the second fetch, which skips the cache.
    if (!token || left(*token) >= needed) return token;
    token = fetch_token(host, true, settings, stop);
    if (!token) return token;
    // A fresh token that is still too short becomes Unusable; the short token itself is not
    // returned.
    if (left(*token) < needed) {
        return std::unexpected(
            SignInError::unusable("the Quarn session is expiring and could not be refreshed"));
    }
    return token;
}

void record_sign_in(const McpState& state, const SessionClaims& claims) {
    // All four fields change in one lock hold, so a reader never sees the new email alongside the
    // old claims.
    auto inner = state.lock();
    inner->snapshot.identity.user_email = claims.sub;
    inner->snapshot.identity.user_expires_ms = claims.exp_ms;
    inner->snapshot.sign_in_expired = false;
    inner->session_claims = claims;
}

void watch_until_signed_in(const Background& background) {
    auto spawned = background.owner.spawn("sign-in watcher", [background](std::stop_token stop) {
        const SignInSettings& settings = background.config.sign_in;
        // The deadline uses the steady clock, so changes to the wall clock do not shorten or
        // lengthen the watch.
        const auto deadline = std::chrono::steady_clock::now() + settings.watch_limit;
        while (true) {
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(
                    stderr, "sign-in: nobody finished signing in within %llds\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::seconds>(settings.watch_limit)
                            .count()));
                return;
            }
            // The sleep comes first, so the first fetch waits one interval, and a stop during the
            // sleep ends the watcher.
            if (!sleep_unless_stopped(stop, settings.watch_interval)) return;
            // The user closed the window.
            if (!background.host.window(kWindowLabel)) return;
            // Signed in meanwhile by another path.
            if (background.state.lock()->session_claims) return;

            auto token = fetch_usable_token(background.host, settings, background.clock, stop);
            // A stop during the fetch ends the watcher without recording anything.
            if (stop.stop_requested()) return;
            if (!token) {
                // While nobody has signed in, polling goes on silently; a closed window ends the
                // watcher; any other error is printed and polling continues.
                if (token.error().kind == Kind::NobodySignedIn) continue;
                if (token.error().kind == Kind::WindowNotOpen) return;
                std::fprintf(stderr, "sign-in: still waiting (%s)\n",
                             token.error().display().c_str());
                continue;
            }
            // The order is record, hide, announce, then preflight, so whoever reacts to the
            // announcement already sees the new identity.
            record_sign_in(background.state, token->claims);
            hide(background.host);
            announce(background.host);
            spawn_preflight(background);
            return;
        }
    });
    if (!spawned)
        std::fprintf(stderr, "sign-in: the watcher did not start: %s\n", spawned.error().c_str());
}

void spawn_preflight(const Background& background) {
    auto spawned = background.owner.spawn("agent preflight", [background](std::stop_token stop) {
        // The report starts as inconclusive, so a failed token fetch stores an inconclusive
        // report.
        Report report = preflight::inconclusive();
        if (auto token = fetch_usable_token(background.host, background.config.sign_in,
                                            background.clock, stop)) {
            report = preflight::run(background.config, *token, stop);
        }
        // The application is closing: a cut-short run is not a report.
        if (stop.stop_requested()) return;
        const bool conclusive = !report.inconclusive;
        std::optional<Report> line_source;
        // A conclusive report is copied for the summary line because the original is moved into
        // the state. The line is printed after that statement's lock is released.
        if (conclusive) line_source = report;
        background.state.lock()->snapshot.preflight = std::move(report);
        announce(background.host);
        if (line_source) {
            // Without a webapp_sha function, the summary line gets an empty text.
            const std::string sha = background.webapp_sha ? background.webapp_sha() : "";
            std::fprintf(stderr, "%s\n", preflight::summary_line(*line_source, sha).c_str());
        }
    });
    if (!spawned) {
        std::fprintf(stderr, "agent preflight: the task did not start: %s\n",
                     spawned.error().c_str());
    }
}

}  // namespace korvane::mcp::signin
