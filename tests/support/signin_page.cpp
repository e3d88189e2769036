/*
 * Plays the web page of the sign-in window: the constructor hooks the fake host's script runs, and
 * each token request starts a thread that posts to the web app's token endpoint and emits the
 * result from the sign-in window through the host's event channel. sign_in and sign_out post the
 * web app's forms and keep or drop the session cookie that later token requests send. mutex_
 * guards the cookie and the answer threads, which the destructor joins after unhooking.
 */
#include "support/signin_page.h"

#include <httplib.h>

#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

namespace korvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kLabel = "quarn-signin";
constexpr std::string_view kScriptPrefix = "window.__quarnSendToken(";

httplib::Client client_for(const std::string& origin) {
    httplib::Client client(origin);
    client.set_connection_timeout(5s);
    // A token request the web app never answers ends here, as a page's
    // request would end when its window goes.
    client.set_read_timeout(5s);
    return client;
}

std::string form_encode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

SignInPage::SignInPage(FakeHost& host, std::string web_origin)
    : host_(host), origin_(std::move(web_origin)) {
    host_.on_eval([this](const std::string& label, const std::string& script) {
        if (label != kLabel || !script.starts_with(kScriptPrefix)) return;
        // "window.__quarnSendToken(<skipCache>, <request>)"
        const std::string_view args = std::string_view(script).substr(kScriptPrefix.size());
        const bool skip_cache = args.starts_with("true,");
        const auto comma = args.find(',');
        const auto close = args.rfind(')');
        json request;
        // Without a comma or parenthesis the request stays null, and text that is not JSON leaves
        // it discarded; neither is echoed in the answer.
        if (comma != std::string_view::npos && close != std::string_view::npos && close > comma) {
            request = json::parse(args.substr(comma + 1, close - comma - 1), nullptr, false);
        }
        // The page answers later, on its own, as a real page does.
        std::lock_guard lock(mutex_);
        // A thread per answer keeps HTTP off the host's eval path; the threads stay in answers_
        // for the destructor to join.
        answers_.emplace_back([this, skip_cache, request] { answer(skip_cache, request); });
    });
}

SignInPage::~SignInPage() {
    // Unhooking first means no new answer thread can be added while the existing ones are
    // collected.
    host_.on_eval({});
    std::vector<std::jthread> answers;
    {
        std::lock_guard lock(mutex_);
        // The threads are joined after the lock is released, because answer() itself takes mutex_
        // to read the cookie.
        answers = std::move(answers_);
    }
    // Joined as they go.
}

bool SignInPage::sign_in(const std::string& email, const std::string& password) {
    auto client = client_for(origin_);
    const auto reply = client.Post(
        "/sign-in", "email=" + form_encode(email) + "&password=" + form_encode(password),
        "application/x-www-form-urlencoded");
    if (!reply || reply->status != 303) return false;
    const std::string set_cookie = reply->get_header_value("Set-Cookie");
    const auto end = set_cookie.find(';');
    std::lock_guard lock(mutex_);
    // Keeps only the name=value part, so "sid=abc; Path=/" becomes "sid=abc".
    cookie_ = set_cookie.substr(0, end);
    return true;
}

void SignInPage::sign_out() {
    std::optional<std::string> cookie;
    {
        std::lock_guard lock(mutex_);
        // Clearing the cookie under the lock makes later token answers go without a session; the
        // HTTP call runs outside the lock.
        cookie = std::exchange(cookie_, std::nullopt);
    }
    if (!cookie) return;
    auto client = client_for(origin_);
    (void)client.Post("/sign-out", httplib::Headers{{"Cookie", *cookie}}, "", "text/plain");
}

void SignInPage::answer(bool skip_cache, const json& request) {
    httplib::Headers headers;
    {
        std::lock_guard lock(mutex_);
        if (cookie_) headers.emplace("Cookie", *cookie_);
    }
    auto client = client_for(origin_);
    const auto reply = client.Post("/__clerk/token", headers,
                                   json{{"skipCache", skip_cache}}.dump(), "application/json");
    if (!reply) return;  // the web app never answered: neither does the page
    const json body = json::parse(reply->body, nullptr, false);
    json message;
    // Checked in order: throw, then error, then a string token; {"token":"t"} gives ok true, while
    // {} or a non-string token gives no-session.
    if (!body.is_object()) {
        message = {{"ok", false}, {"reason", "unreadable answer of the web app"}};
    } else if (body.contains("throw")) {
        message = {{"ok", false}, {"reason", body["throw"]}};
    } else if (body.contains("error")) {
        message = {{"ok", false}, {"reason", body["error"]}};
    } else if (body.value("token", json()).is_string()) {
        message = {{"ok", true}, {"token", body["token"]}};
    } else {
        message = {{"ok", false}, {"reason", "no-session"}};
    }
    if (!request.is_discarded() && !request.is_null()) message["request"] = request;
    // Sent as the page at origin + "/" in the sign-in window, so the host's origin checks apply;
    // the five-second wait bounds the thread's life.
    auto sent = host_.call(std::string(kLabel), origin_ + "/", "event:emit",
                           {{"event", "quarn-session-token"}, {"payload", message.dump()}});
    (void)sent.wait_for(5s);
}

}  // namespace korvane::testing
