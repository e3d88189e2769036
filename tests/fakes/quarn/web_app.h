// Quarn's web app as one user meets it, served by a QuarnFake at "/" of its
// origin: a sign-in page with a form, the page's authentication object
// (`window.Clerk`: a few lines of our own script; no third-party code) whose
// `session.getToken({skipCache})` fetches an unsigned, JWT-shaped session
// token from the fake, and the internal API under /sections/data/api, which
// accepts the tokens the app minted until they expire and answers every
// route the preflight probes and the agent tools read, in the shapes the
// fingerprint document records. Each route can be scripted over with
// QuarnFake::on, the latest registration winning as for any route.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn_fake.h"

namespace korvane::testing {

struct WebUser {
    std::string email = "ada.lovelace@lab.example";
    std::string password = "analytical-engine";
    std::string name = "Ada Lovelace";
    bool technical_user = false;
};

// How the web app answers one token request of its page.
struct TokenPlan {
    enum class Kind {
        Mint,        // a fresh token for the user
        Null,        // null: the page then reports "no-session"
        Throw,       // getToken throws an Error with `text` as its message
        ThrowValue,  // getToken throws the string `text` itself
        NoAnswer,    // the request is never answered: the page never answers either
        Verbatim,    // `text` exactly, as the token
    };
    Kind kind = Kind::Mint;
    std::string text;
    // Mint: the claims in seconds; none: now plus the token life, and now.
    std::optional<std::uint64_t> exp;
    std::optional<std::uint64_t> iat;
};

class WebApp {
  public:
    // Registers the web app's routes on `fake`, whose origin is then the web
    // app's origin.
    explicit WebApp(QuarnFake& fake, WebUser user = {},
                    std::chrono::seconds token_life = std::chrono::seconds(60));

    const WebUser& user() const;

    // Decides every later token request, given its skipCache flag (default:
    // Mint for every request).
    void plan_tokens(std::function<TokenPlan(bool skip_cache)> plan);

    // A token of the user with these claims, accepted by the internal API
    // until `exp`.
    std::string mint(std::uint64_t exp, std::uint64_t iat) const;

    // The skipCache flag of every token request the page made, in order.
    std::vector<bool> token_requests() const;
    bool signed_in() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The default answers of the internal API, by path below /sections/data/api.
nlohmann::json default_internal_answer(const std::string& path, const WebUser& user);

// The paths of the internal API the web app serves.
const std::vector<std::string>& internal_paths();

// A request as the request log shows it: method, raw target and headers, with
// the values of Authorization and Cookie headers replaced by "[redacted]".
nlohmann::json redacted(const FakeRequest& request, int status);

}  // namespace korvane::testing
