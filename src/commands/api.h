// Quarn's public laboratory API: the laboratory's active project and a
// project's record, read with the laboratory API key as bearer token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "state.h"

namespace korvane::commands::api {

// A project as Quarn names its fields.
struct ExperimentDetails {
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<std::string> laboratoryCode;

    // Keys id, title, laboratoryCode; absent values null.
    nlohmann::ordered_json to_json() const;

    // The strict reader of a response body: one object (or an array of at
    // most three values in field order), each field missing, null or a
    // string; other keys ignored, a field given twice refused. The error is
    // the reader's own text.
    static std::expected<ExperimentDetails, std::string> from_body(std::string_view body);

    bool operator==(const ExperimentDetails&) const = default;
};

// Page commands. Neither holds the state lock while it waits for Quarn.
// The laboratory's active project id, or none when it has none.
Result<std::optional<std::string>> get_active_experiment(const AppState& app);
Result<ExperimentDetails> get_experiment_details(const AppState& app, std::string_view id);

// The requests themselves, given the key.
Result<std::optional<std::string>> get_active_experiment_inner(const AppConfig& config,
                                                               std::string_view key);
Result<ExperimentDetails> fetch_project_details(const AppConfig& config, std::string_view key,
                                                std::string_view id);

// {api_origin}/v0
std::string api_base(const AppConfig& config);

// A line in this run's `uploader.log`; never fails visibly. Never give it the key.
void log_api(std::string_view line);

// Percent-encodes every byte but ASCII letters, digits and "-.:_~".
std::string encode_path_segment(std::string_view segment);

}  // namespace korvane::commands::api
