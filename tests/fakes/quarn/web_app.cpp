/*
 * Fakes the Quarn web application on top of a QuarnFake. It serves a sign-in page that sets a
 * session cookie, a script that installs window.Clerk, whose getToken fetches tokens from
 * /__clerk/token, and internal API routes that accept only bearer tokens this app minted. WebApp's
 * route lambdas share one State through a shared_ptr, and its mutex guards the sessions, the
 * minted tokens, the log of token requests and the test's TokenPlan callback. A browser flow runs
 * GET /, POST /sign-in, GET /clerk.js and token POSTs, then internal API GETs that carry the
 * token. default_internal_answer supplies the canned API bodies, and redacted turns a logged
 * request into a JSON record with its secrets masked.
 */
#include "web_app.h"

#include "encoding.h"

#include <strings.h>

#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace korvane::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCookie = "quarn_session";
constexpr const char* kApi = "/sections/data/api";

// Wall-clock seconds since the Unix epoch, the same scale the token exp values use.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Formats as UTC through gmtime_r, so 0 gives "1970-01-01T00:00:00Z". The 32-byte buffer holds
// those 20 characters plus the terminator.
std::string iso_utc(std::uint64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buf;
}

// Gives two hex digits per byte from one engine seeded once; the mutex serialises calls made from
// different serving threads. random_hex(16) gives 32 characters.
std::string random_hex(std::size_t bytes) {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned>(engine() & 0xFF);
        // The high nibble comes first, then the low one.
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    return out;
}

// Escapes the four characters that matter in element text and double-quoted attributes; single
// quotes pass through unchanged.
std::string html_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Walks an urlencoded body pair by pair and returns the first field whose decoded name matches;
// names and values both go through percent_decode with its second argument true. A bare "email"
// with no "=" gives an empty string, while an absent field gives nullopt.
std::optional<std::string> form_field(std::string_view body, std::string_view name) {
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq), true) == name) {
            return eq == std::string_view::npos ? std::string()
                                                : percent_decode(pair.substr(eq + 1), true);
        }
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Looks at every Cookie header in any spelling, splits on ";", strips leading spaces and returns
// the first value whose name matches exactly. The value is returned undecoded, and a pair without
// "=" is skipped.
std::optional<std::string> cookie(const FakeRequest& request, std::string_view name) {
    for (const auto& [header, value] : request.headers) {
        if (strcasecmp(header.c_str(), "Cookie") != 0) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            std::string_view pair = rest.substr(0, semi);
            while (pair.starts_with(' '))
                pair.remove_prefix(1);
            const auto eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
                return std::string(pair.substr(eq + 1));
            }
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

// no-store keeps a browser from reusing a page or script built for a different session state.
FakeReply html(int status, std::string body) {
    FakeReply reply = FakeReply::text(status, std::move(body));
    reply.content_type = "text/html; charset=utf-8";
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

// A 303 with an empty body; the browser follows it with a GET, so a form POST ends on "/".
FakeReply see_other(std::string location) {
    FakeReply reply = FakeReply::text(303, "");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

// A signed-in page shows the escaped e-mail and a sign-out form. Otherwise it shows an optional
// escaped notice and the sign-in form. Both load /clerk.js, which also depends on the session.
std::string page(const WebUser& user, bool signed_in, std::string_view notice) {
    std::string body =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Quarn</title><script src=\"/clerk.js\"></script>"
        "<style>body{font-family:sans-serif;margin:2em}label{display:block;margin:.5em 0}"
        "input{font-size:1em}</style></head><body>\n<h1>Quarn</h1>\n";
    if (signed_in) {
        body += "<p data-element=\"signed-in\">Signed in as " + html_escape(user.email) +
                ".</p>\n<form method=\"post\" action=\"/sign-out\"><button type=\"submit\">"
                "Sign out</button></form>\n";
    } else {
        if (!notice.empty()) {
            body += "<p data-element=\"notice\">" + html_escape(notice) + "</p>\n";
        }
        body +=
            "<form method=\"post\" action=\"/sign-in\" data-element=\"sign-in\">\n"
            "<label>E-mail address <input name=\"email\" type=\"email\" autocomplete=\"off\">"
            "</label>\n<label>Password <input name=\"password\" type=\"password\"></label>\n"
            "<button type=\"submit\">Sign in</button>\n</form>\n";
    }
    return body + "</body></html>\n";
}

// The page's authentication object. A token is served from the cache until
// it expires, unless skipCache asks for a fresh one.
std::string clerk_script(bool signed_in) {
    // signedIn is the only value filled in by the server; when it is false, window.Clerk.session
    // is null. The payload's exp is in seconds and is multiplied by 1000 to compare with
    // Date.now(). An unparsable token gets expiry 0, so it is never reused. mint throws the
    // "throw" member as it is, turns "error" into an Error, and otherwise returns "token", which
    // may be null and then clears the cache.
    return std::string("(function () {\n  'use strict';\n  var signedIn = ") +
           (signed_in ? "true" : "false") + R"js(;
  var cached = null;
  function expiresAt(token) {
    try {
      var part = String(token).split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
      while (part.length % 4) part += '=';
      return JSON.parse(atob(part)).exp * 1000;
    } catch (ignored) {
      return 0;
    }
  }
  async function mint(skipCache) {
    var response = await fetch('/__clerk/token', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ skipCache: skipCache }),
    });
    var answer = await response.json();
    if ('throw' in answer) throw answer['throw'];
    if (answer.error) throw new Error(answer.error);
    return answer.token;
  }
  var session = {
    getToken: async function (options) {
      var skipCache = !!(options && options.skipCache);
      if (!skipCache && cached && cached.expiresAt > Date.now()) return cached.token;
      var token = await mint(skipCache);
      cached = token ? { token: token, expiresAt: expiresAt(token) } : null;
      return token;
    },
  };
  window.Clerk = { session: signedIn ? session : null };
})();
)js";
}

}  // namespace

// Shared by every route lambda and by WebApp's own methods. user and life are set in the
// constructor before any route is registered; the other fields are touched only under mutex.
struct WebApp::State {
    WebUser user;
    std::chrono::seconds life{60};
    mutable std::mutex mutex;
    std::set<std::string> sessions;
    // Tokens minted, with their expiry in seconds.
    std::map<std::string, std::uint64_t> tokens;
    // The skipCache flag of each token request in arrival order, recorded before the session
    // check, so requests without a session count too.
    std::vector<bool> token_requests;
    std::function<TokenPlan(bool)> plan;

    // Builds an unsigned JWT from a base64url header and payload, with 32 random hex characters as
    // the third part. Storing it with its exp lets authorised() accept it only until then, so
    // passing a past exp yields a token that is refused at once.
    std::string mint(std::uint64_t exp, std::uint64_t iat) {
        const json header = {{"alg", "none"}, {"typ", "JWT"}};
        const json payload = {{"sub", user.email}, {"exp", exp}, {"iat", iat}};
        std::string token = base64url_encode(header.dump()) + "." +
                            base64url_encode(payload.dump()) + "." + random_hex(16);
        std::lock_guard lock(mutex);
        tokens[token] = exp;
        return token;
    }

    // The cookie is read before the lock is taken; a missing, unknown or signed-out session id
    // gives false.
    bool has_session(const FakeRequest& request) const {
        const auto id = cookie(request, kCookie);
        std::lock_guard lock(mutex);
        return id && sessions.contains(*id);
    }

    // A bearer token this app minted that has not expired.
    bool authorised(const FakeRequest& request) const {
        const auto value = request.header("Authorization");
        // Only the exact text minted here is found. exp must be strictly later than now, so a
        // token whose exp equals the current second is refused.
        if (!value || !value->starts_with("Bearer ")) return false;
        std::lock_guard lock(mutex);
        const auto it = tokens.find(value->substr(7));
        return it != tokens.end() && it->second > now_seconds();
    }
};

WebApp::WebApp(QuarnFake& fake, WebUser user, std::chrono::seconds token_life)
    : state_(std::make_shared<State>()) {
    state_->user = std::move(user);
    state_->life = token_life;
    // The routes capture their own copy of the shared_ptr, so they keep working after the WebApp
    // object is gone.
    auto state = state_;

    fake.on("GET", "/", [state](const FakeRequest& request) {
        return html(200, page(state->user, state->has_session(request), ""));
    });
    fake.on("GET", "/clerk.js", [state](const FakeRequest& request) {
        FakeReply reply = FakeReply::text(200, clerk_script(state->has_session(request)));
        reply.content_type = "text/javascript; charset=utf-8";
        reply.headers.emplace_back("Cache-Control", "no-store");
        return reply;
    });
    fake.on("POST", "/sign-in", [state](const FakeRequest& request) {
        const auto email = form_field(request.body, "email");
        const auto password = form_field(request.body, "password");
        // A missing field and a mismatch both answer the same 200 page with a notice, not an error
        // status.
        if (!email || !password || *email != state->user.email ||
            *password != state->user.password) {
            return html(200,
                        page(state->user, false, "That e-mail address and password do not match."));
        }
        // Each sign-in gets a fresh random id, and earlier sessions stay valid, so two sign-ins
        // give two live cookies.
        const std::string id = random_hex(16);
        {
            std::lock_guard lock(state->mutex);
            state->sessions.insert(id);
        }
        FakeReply reply = see_other("/");
        reply.headers.emplace_back(
            "Set-Cookie", std::string(kCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Lax");
        return reply;
    });
    fake.on("POST", "/sign-out", [state](const FakeRequest& request) {
        // Erases only the session the cookie names; a request without the cookie still redirects.
        if (const auto id = cookie(request, kCookie)) {
            std::lock_guard lock(state->mutex);
            state->sessions.erase(*id);
        }
        return see_other("/");
    });
    fake.on("POST", "/__clerk/token", [state](const FakeRequest& request) {
        // With exceptions off, bad JSON parses to a discarded value, which is not an object, so
        // skip stays false.
        const json body = json::parse(request.body, nullptr, false);
        const bool skip = body.is_object() && body.value("skipCache", false);
        std::function<TokenPlan(bool)> plan;
        {
            std::lock_guard lock(state->mutex);
            state->token_requests.push_back(skip);
            // The plan is copied out under the lock and called outside it, so a plan may call back
            // into WebApp.
            plan = state->plan;
        }
        // Without a session the answer is a null token, and the plan is never consulted.
        if (!state->has_session(request)) return FakeReply::json(200, {{"token", nullptr}});
        const TokenPlan decided = plan ? plan(skip) : TokenPlan{};
        switch (decided.kind) {
            case TokenPlan::Kind::Mint: {
                const std::uint64_t now = now_seconds();
                // With the default life of 60 s and now at 1000, exp is 1060; iat falls back to
                // now.
                const std::uint64_t exp =
                    decided.exp.value_or(now + static_cast<std::uint64_t>(state->life.count()));
                return FakeReply::json(200,
                                       {{"token", state->mint(exp, decided.iat.value_or(now))}});
            }
            case TokenPlan::Kind::Null:
                return FakeReply::json(200, {{"token", nullptr}});
            // Throw sends "error", which the script turns into an Error; ThrowValue sends "throw",
            // which the script throws as a raw value.
            case TokenPlan::Kind::Throw:
                return FakeReply::json(200, {{"error", decided.text}});
            case TokenPlan::Kind::ThrowValue:
                return FakeReply::json(200, {{"throw", decided.text}});
            // The request is held open until the fake stops, and the observer sees status 0.
            case TokenPlan::Kind::NoAnswer: {
                FakeReply reply;
                reply.no_answer = true;
                return reply;
            }
            // The plan's text goes out as the token without being recorded, so the API routes
            // refuse it.
            case TokenPlan::Kind::Verbatim:
                return FakeReply::json(200, {{"token", decided.text}});
        }
        // Reached only for a kind outside the enumerators handled above.
        return FakeReply::json(500, {{"message", "no plan"}});
    });

    // Adds one GET route per internal path, prefixed with kApi. Each checks the bearer token first
    // and then answers the canned body for its path.
    for (const std::string& path : internal_paths()) {
        fake.on("GET", kApi + path, [state, path](const FakeRequest& request) {
            if (!state->authorised(request)) {
                return FakeReply::json(401, {{"message", "Unauthenticated"}});
            }
            return FakeReply::json(200, default_internal_answer(path, state->user));
        });
    }
}

const WebUser& WebApp::user() const {
    return state_->user;
}

void WebApp::plan_tokens(std::function<TokenPlan(bool)> plan) {
    std::lock_guard lock(state_->mutex);
    state_->plan = std::move(plan);
}

std::string WebApp::mint(std::uint64_t exp, std::uint64_t iat) const {
    return state_->mint(exp, iat);
}

std::vector<bool> WebApp::token_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->token_requests;
}

// True while any session exists, whichever sign-in created it.
bool WebApp::signed_in() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sessions.empty();
}

// Built once on the first call; the returned reference stays valid for the rest of the program.
const std::vector<std::string>& internal_paths() {
    static const std::vector<std::string> kPaths = {
        "/users/current",     "/laboratories",          "/my-experiments",         "/projects",
        "/data-sources",      "/analysis/environments", "/analysis/job-templates", "/analysis/jobs",
        "/analysis/overview", "/analysis/sessions",
    };
    return kPaths;
}

// Dates are relative to the call: one job an hour ago, the other three days ago, the session two
// hours ago. The two job items give their triggerer in different shapes, one as an object and one
// as the bare e-mail. An unknown path gives JSON null.
json default_internal_answer(const std::string& path, const WebUser& user) {
    const std::uint64_t now = now_seconds();
    const json ada = {{"name", user.name}, {"email", user.email}};
    if (path == "/users/current") {
        return {{"email", user.email}, {"name", user.name}, {"technicalUser", user.technical_user}};
    }
    if (path == "/laboratories")
        return json::array({{{"code", "LAB-DEMO"}, {"name", "Demo laboratory"}}});
    if (path == "/my-experiments") {
        return {{"experiments", json::array({{{"id", "QRN-PRJ-0042"},
                                              {"title", "Demo project"},
                                              {"component", "plate-reader"}}})}};
    }
    if (path == "/projects") {
        return json::array({{{"id", "QRN-PRJ-0042"}, {"title", "Demo project"}}});
    }
    if (path == "/data-sources") {
        return json::array({{{"id", "ds-1"}, {"name", "Plate reader 2"}}});
    }
    if (path == "/analysis/environments") {
        return {{"total", 1}, {"items", json::array({{{"id", "env-1"}, {"name", "Python 3.12"}}})}};
    }
    if (path == "/analysis/job-templates") {
        return {{"total", 1},
                {"items", json::array({{{"id", "tpl-1"}, {"name", "Calibration curve"}}})}};
    }
    // Both paths answer the same two-job list.
    if (path == "/analysis/jobs" || path == "/analysis/overview") {
        return {{"total", 2},
                {"items", json::array({{{"id", "job-2"},
                                        {"name", "Calibration curve"},
                                        {"type", "batch"},
                                        {"status", "succeeded"},
                                        {"created_at", iso_utc(now - 3'600)},
                                        {"triggerer", ada}},
                                       {{"id", "job-1"},
                                        {"name", "Plate import"},
                                        {"type", "import"},
                                        {"status", "failed"},
                                        {"created_at", iso_utc(now - 3 * 86'400)},
                                        {"triggerer", user.email}}})}};
    }
    if (path == "/analysis/sessions") {
        return {{"total", 1},
                {"items", json::array({{{"id", "ses-1"},
                                        {"name", "Exploration notebook"},
                                        {"state", "running"},
                                        {"createdAt", iso_utc(now - 2 * 3'600)},
                                        {"owner", {{"fullName", user.name}}}}})}};
    }
    return json(nullptr);
}

// Header names are compared case-insensitively. Since headers is a JSON object, repeated names
// keep only the last value. The body is left out.
json redacted(const FakeRequest& request, int status) {
    json headers = json::object();
    for (const auto& [name, value] : request.headers) {
        const bool secret = strcasecmp(name.c_str(), "Authorization") == 0 ||
                            strcasecmp(name.c_str(), "Cookie") == 0;
        headers[name] = secret ? std::string("[redacted]") : value;
    }
    return {{"method", request.method},
            {"target", request.target},
            {"headers", headers},
            {"status", status}};
}

}  // namespace korvane::testing
