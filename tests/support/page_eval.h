// Runs a script in a window's page and waits for its result, for window
// tests that read or drive what a page shows.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include "host/host.h"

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

}  // namespace korvane::testing
