// Runs a script in a window's page and waits for its result, for window
// tests that read or drive what a page shows.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "host/host.h"
#include "support/test_support.h"

namespace korvane::testing {

// The script's result, or why there is none: no window labelled `label`, the
// script failed, or no answer within `timeout`.
inline std::expected<nlohmann::json, std::string> eval_in(host::Host& host,
                                                          const std::string& label,
                                                          const std::string& body,
                                                          std::chrono::milliseconds timeout) {
    auto window = host.window(label);
    if (!window) return std::unexpected("no window " + label);
    using Answer = std::expected<nlohmann::json, std::string>;
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    window->eval_with_result(body, [promise](host::Result<nlohmann::json> result) {
        if (!result) return promise->set_value(std::unexpected(result.error().message));
        promise->set_value(std::move(*result));
    });
    if (future.wait_for(timeout) != std::future_status::ready) {
        return std::unexpected("no answer from the page");
    }
    return future.get();
}

// The web app's page in window `label` has loaded, with the sign-in page
// script installed, and shows the element `element` ("sign-in",
// "signed-in"), within `timeout`.
inline bool web_page_shows(host::Host& host, const std::string& label, std::string_view element,
                           std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            auto shown = eval_in(host, label,
                                 "return document.readyState === 'complete' && "
                                 "typeof window.__quarnSendToken === 'function' && "
                                 "document.querySelector('[data-element=\"" +
                                     std::string(element) + "\"]') !== null",
                                 std::chrono::seconds(5));
            return shown && *shown == true;
        },
        timeout, std::chrono::milliseconds(100));
}

// Types the address and password into the web app's sign-in form in window
// `label` and submits it, as a person would, then waits for the signed-in
// page; false when either page did not show within `timeout`.
inline bool sign_in_through_web_page(host::Host& host, const std::string& label,
                                     const std::string& email, const std::string& password,
                                     std::chrono::milliseconds timeout) {
    if (!web_page_shows(host, label, "sign-in", timeout)) return false;
    const nlohmann::json typed = {{"email", email}, {"password", password}};
    auto done = eval_in(host, label,
                        "const typed = " + typed.dump() +
                            ";"
                            "for (const [name, value] of Object.entries(typed)) {"
                            "  const input = document.querySelector(`input[name=${name}]`);"
                            "  input.focus();"
                            "  input.value = value;"
                            "  input.dispatchEvent(new Event('input', {bubbles: true}));"
                            "}"
                            "setTimeout(() => document.querySelector('form button').click(), 0);"
                            "return true",
                        std::chrono::seconds(30));
    return done && web_page_shows(host, label, "signed-in", timeout);
}

}  // namespace korvane::testing
