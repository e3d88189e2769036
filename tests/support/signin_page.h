// The web app's page in the sign-in window of a FakeHost, played over HTTP
// against the local Quarn's web app: it signs in through the web app's own
// form (keeping the session cookie as a browser would) and answers each
// token request of the application the way the real page script does, by
// asking the web app's authentication endpoint and emitting the answer from
// the sign-in window through the host's channel and its checks.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_host.h"

namespace korvane::testing {

class SignInPage {
  public:
    // Answers the token requests made of the window "quarn-signin" of
    // `host`, whose page is the web app at `web_origin`.
    SignInPage(FakeHost& host, std::string web_origin);
    // Waits for the answers still being fetched.
    ~SignInPage();
    SignInPage(const SignInPage&) = delete;
    SignInPage& operator=(const SignInPage&) = delete;

    // Submits the sign-in form; true when the web app accepted it.
    bool sign_in(const std::string& email, const std::string& password);
    // Submits the sign-out form: the web app's session ends.
    void sign_out();

  private:
    // `request` is the call's own number, echoed as the page script does.
    void answer(bool skip_cache, const nlohmann::json& request);

    FakeHost& host_;
    const std::string origin_;
    std::mutex mutex_;
    std::optional<std::string> cookie_;  // guarded by mutex_
    std::vector<std::jthread> answers_;  // guarded by mutex_
};

}  // namespace korvane::testing
