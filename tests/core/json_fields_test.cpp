// The reader of JSON text from outside: what it reads, and what it refuses
// with which text (the text becomes the hint of the unreadable-answer errors).
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "json_fields.h"
#include "support/test_support.h"

namespace korvane::json_fields {
namespace {

using nlohmann::json;

// Builds the refusal for nesting past 128 levels, in nlohmann's wording, with the line and column
// of the bracket that opened the 129th level; 129 '[' on one line give too_deep(1, 129, '[').
std::string too_deep(std::size_t line, std::size_t column, char bracket) {
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
           ": syntax error while parsing value - nesting deeper than 128 levels; last read: '" +
           bracket + "'";
}

// A NUL is placed by byte, counted from 1: the lone NUL is byte 1, and in "[\"a\0b\"]" it is byte
// 4.
std::string nul_at(std::size_t byte) {
    return "parse error at byte " + std::to_string(byte) +
           ": syntax error while parsing value - invalid literal; last read: '<U+0000>'";
}

const std::string kByteOrderMark = "\xEF\xBB\xBF";
const std::string kMarkRefused =
    "parse error at line 1, column 3: syntax error while parsing value - byte-order mark before "
    "the value; last read: '<U+FEFF>'";

// An empty refusal means nlohmann's own message is expected, of which only the "parse error at "
// start is checked.
struct Case {
    std::string name;
    std::string text;
    // None: the text is read, and is the same value nlohmann reads.
    std::optional<std::string> refusal;
};

TEST(JsonReader, ReadsOrdinaryTextsAndRefusesWhatNoTextFromOutsideHolds) {
    // Columns follow from the width of each level: 128 object levels of five characters put the
    // 129th '{' at 641, and after the six-character prefix ["\\", the outer array plus 128 more
    // reach 129 levels at column 134.
    const std::vector<Case> cases = {
        {"object",
         R"( {"a":[1,2.5,"x",null,true],"b":{}} )"
         "\n",
         std::nullopt},
        {"scalar", "\"text\"", std::nullopt},
        {"arrays 128 deep", testing::nested_json(128, "arrays"), std::nullopt},
        {"objects 128 deep", testing::nested_json(128, "objects"), std::nullopt},
        {"mixed 128 deep", testing::nested_json(128, "mixed"), std::nullopt},
        {"arrays 129 deep", testing::nested_json(129, "arrays"), too_deep(1, 129, '[')},
        {"objects 129 deep", testing::nested_json(129, "objects"), too_deep(1, 128 * 5 + 1, '{')},
        {"mixed 129 deep", testing::nested_json(129, "mixed"), too_deep(1, 64 * 6 + 1, '[')},
        {"129 deep over lines",
         [] {
             std::string text;
             for (int i = 0; i < 129; ++i)
                 text += "[\n";
             return text;
         }(),
         too_deep(129, 1, '[')},
        {"100,000 deep", testing::nested_json(100000, "arrays"), too_deep(1, 129, '[')},
        {"100,000 deep, never closed", std::string(100000, '{'), too_deep(1, 129, '{')},
        // Brackets in strings are not nesting, escaped quotes do not end a
        // string, and an escaped backslash does not escape the quote after it.
        {"brackets in a string",
         "[\"" + std::string(200, '[') + "\"," + testing::nested_json(127, "arrays") + "]",
         std::nullopt},
        {"escaped quote in a string", R"(["\"[{",)" + testing::nested_json(127, "mixed") + "]",
         std::nullopt},
        {"escaped backslash ends a string", R"(["\\",)" + testing::nested_json(128, "arrays") + "]",
         too_deep(1, 6 + 128, '[')},
        {"siblings are not nesting",
         "[" + testing::nested_json(127, "arrays") + "," + testing::nested_json(127, "arrays") +
             "]",
         std::nullopt},
        {"NUL in a string", std::string("[\"a\0b\"]", 7), nul_at(4)},
        {"NUL after the value", std::string("{\"a\":1}\0junk", 12), nul_at(8)},
        {"NUL alone", std::string(1, '\0'), nul_at(1)},
        {"byte-order mark", kByteOrderMark + "{}", kMarkRefused},
        {"byte-order mark alone", kByteOrderMark, kMarkRefused},
        // nlohmann's own texts are kept.
        {"byte-order mark after white space", " " + kByteOrderMark + "{}", ""},
        {"two values", "{} {}", ""},
        {"empty", "", ""},
    };
    // Every row is read two ways, by read and by parse with no watched fields, and both must agree
    // on the value or the refusal text.
    for (const auto& c : cases) {
        const auto read_value = read(c.text);
        if (!c.refusal) {
            ASSERT_TRUE(read_value) << c.name << ": " << read_value.error();
            // A text read accepts must give the very value json::parse gives.
            EXPECT_EQ(*read_value, json::parse(c.text)) << c.name;
            const auto parsed = parse(c.text, {});
            EXPECT_EQ(parsed.value, *read_value) << c.name;
            continue;
        }
        ASSERT_FALSE(read_value) << c.name;
        // Rows whose text is nlohmann's own only check the prefix, since the rest of that wording
        // is not fixed here.
        if (c.refusal->empty()) {
            EXPECT_TRUE(read_value.error().starts_with("parse error at ")) << read_value.error();
        } else {
            EXPECT_EQ(read_value.error(), *c.refusal) << c.name;
        }
        // The reader that watches fields refuses the same, in the same words.
        try {
            (void)parse(c.text, {});
            // ADD_FAILURE rather than an assertion, so the loop goes on to the remaining rows.
            ADD_FAILURE() << c.name << ": parse read it";
        } catch (const json::exception& error) {
            // error_text turns the exception into the words read returned for the same text.
            EXPECT_EQ(error_text(error), read_value.error()) << c.name;
        }
    }
}

TEST(JsonReader, RecordsAreReadByTheSameRules) {
    // Only "a" is watched by parse_object.
    static constexpr std::array<std::string_view, 1> kFields = {"a"};
    // A repeated key that is not watched is allowed and the last value wins ("b" is 3); a repeated
    // watched key is refused by name.
    EXPECT_EQ(parse_object(R"({"a":1,"b":2,"b":3})", kFields), (json{{"a", 1}, {"b", 3}}));
    EXPECT_EQ(parse_object(R"({"a":1,"a":2})", kFields),
              std::unexpected(std::string("duplicate key `a`")));
    EXPECT_EQ(parse_object("[]", kFields), std::unexpected(std::string("not a JSON object")));
    // Refusals through parse_object keep nlohmann's exception prefix, which read leaves off.
    EXPECT_EQ(parse_object(kByteOrderMark + R"({"a":1})", kFields),
              std::unexpected("[json.exception.parse_error.101] " + kMarkRefused));
    const auto deep = parse_object(R"({"a":)" + testing::nested_json(128, "arrays") + "}", kFields);
    ASSERT_FALSE(deep);
    // {"a": is five characters and adds one level, so the 128 arrays reach 129 levels with the
    // last '[' at column 5 + 128 = 133.
    EXPECT_EQ(deep.error(), "[json.exception.parse_error.101] " + too_deep(1, 133, '['));
}

}  // namespace
}  // namespace korvane::json_fields
