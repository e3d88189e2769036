/*
 * Checks the four argument readers (take_string, take_flag, take_u64 and take_string_list), each
 * of which looks up one key in a JSON payload and returns either the typed value or an error text
 * that names the key and the command. The tests pin the exact wording. A missing key says "missing
 * required key". A wrong JSON type says "invalid type" with the value shown. A value of the right
 * kind but out of range says "invalid value". Type checks are strict: no reader converts between
 * strings, numbers and booleans.
 */
#include <gtest/gtest.h>

#include "shell/command_table.h"

namespace korvane::shell {
namespace {

using nlohmann::json;

TEST(CommandArgs, MissingKeyText) {
    // The payload holds the key in snake_case, so the camelCase lookup finds nothing and reports
    // the key as missing.
    EXPECT_EQ(
        take_flag(json::object({{"read_write", true}}), "agent_set_mode", "readWrite").error(),
        "invalid args `readWrite` for command `agent_set_mode`: command agent_set_mode "
        "missing required key readWrite");
    // A payload that is not an object holds no keys.
    EXPECT_EQ(take_string(json::array({"x"}), "start_sync", "folder").error(),
              "invalid args `folder` for command `start_sync`: command start_sync missing "
              "required key folder");
    // A bare JSON string is also not an object, so the lookup fails the same way.
    EXPECT_FALSE(take_string(json("folder"), "start_sync", "folder"));
}

TEST(CommandArgs, TypesAreStrict) {
    // Each case wraps one value under the key "k" and lists which of the four readers must accept
    // it.
    struct Case {
        json value;
        bool string_ok, flag_ok, u64_ok, list_ok;
    };
    // The numeric cases show the u64 rule: 0 and the largest u64 pass, but -1, 7.5 and even the
    // whole-valued 7.0 fail. 1 is never read as a flag, and a list with a single non-string
    // element is not a string list.
    const std::vector<Case> cases = {
        {json("7"), true, false, false, false},
        {json(7), false, false, true, false},
        {json(0), false, false, true, false},
        {json(18446744073709551615ULL), false, false, true, false},
        {json(-1), false, false, false, false},
        {json(7.5), false, false, false, false},
        {json(7.0), false, false, false, false},
        {json(true), false, true, false, false},
        {json(1), false, false, true, false},
        {json(nullptr), false, false, false, false},
        {json::array(), false, false, false, true},
        {json::array({"a", "b"}), false, false, false, true},
        {json::array({"a", 1}), false, false, false, false},
        {json::object(), false, false, false, false},
    };
    for (const Case& c : cases) {
        const json args = {{"k", c.value}};
        EXPECT_EQ(take_string(args, "cmd", "k").has_value(), c.string_ok) << c.value.dump();
        EXPECT_EQ(take_flag(args, "cmd", "k").has_value(), c.flag_ok) << c.value.dump();
        EXPECT_EQ(take_u64(args, "cmd", "k").has_value(), c.u64_ok) << c.value.dump();
        EXPECT_EQ(take_string_list(args, "cmd", "k").has_value(), c.list_ok) << c.value.dump();
    }
}

TEST(CommandArgs, MismatchNamesTheKeyCommandAndValue) {
    const json args = {{"id", "7"}, {"approved", 1}, {"paths", "one"}};
    EXPECT_EQ(
        take_u64(args, "agent_decide", "id").error(),
        "invalid args `id` for command `agent_decide`: invalid type: string \"7\", expected u64");
    EXPECT_EQ(take_flag(args, "agent_decide", "approved").error(),
              "invalid args `approved` for command `agent_decide`: invalid type: integer `1`, "
              "expected a boolean");
    EXPECT_EQ(take_string_list(args, "copy_to_daemon", "paths").error(),
              "invalid args `paths` for command `copy_to_daemon`: invalid type: string \"one\", "
              "expected a sequence of strings");
    // A negative integer has the right JSON type but not the right range, so the text says
    // "invalid value" rather than "invalid type".
    EXPECT_EQ(
        take_u64(json{{"id", -1}}, "agent_decide", "id").error(),
        "invalid args `id` for command `agent_decide`: invalid value: integer `-1`, expected u64");
    // Accepted values come back as plain C++ values.
    EXPECT_EQ(take_u64(json{{"id", 7}}, "agent_decide", "id"), 7u);
    EXPECT_EQ(take_string_list(json{{"paths", json::array({"/a", "/b"})}}, "c", "paths"),
              (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace korvane::shell
