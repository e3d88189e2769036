/*
 * Calls data_dir_from_environment from a file including only that header.
 */
#include "../../src/platform/data_dir_rule.h"

std::optional<std::filesystem::path> data_dir_rule_alone() {
    return korvane::platform::data_dir_from_environment();
}
