// The sign-in page's token messages, and the texts of the sign-in errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/signin.h"
#include "token_text.h"

namespace korvane::mcp {
namespace {

using nlohmann::json;
using signin::SignInError;
using testing::token_with;
using Kind = SignInError::Kind;

// parse_message turns the sign-in page's answer into a SessionToken or a SignInError. With ok true
// and a readable token it yields the token, and extra members are ignored. A missing or null
// token, or ok false with no reason or exactly "no-session", means nobody is signed in. Any other
// reason, including an empty one or one in other case, becomes an unusable error carrying that
// reason.
TEST(TokenMessages, AreReadIntoATokenOrWhyThereIsNone) {
    const std::string token = token_with(R"({"sub":"ada@lab.example","exp":1700000060,"iat":1})");
    // iat 1 second is held as 1'000 milliseconds.
    const SessionToken ada{token, {"ada@lab.example", 1'700'000'060'000, 1'000}};
    const SignInError nobody{Kind::NobodySignedIn, {}};
    auto unusable = [](std::string why) { return SignInError::unusable(std::move(why)); };
    struct Case {
        std::string text;
        signin::TokenResult result;
    };
    // A token whose claims cannot be read gives one fixed reason. Structural faults give
    // "unreadable answer: " plus the reader's message. In the nesting case the 21-character prefix
    // puts the 128th '[' at column 149; with the enclosing object that bracket opens level 129,
    // one past the limit.
    const std::vector<Case> cases = {
        {json{{"ok", true}, {"token", token}}.dump(), ada},
        {json{{"ok", true}, {"token", token}, {"reason", "ignored"}, {"other", 1}}.dump(), ada},
        {R"({"ok":true})", std::unexpected(nobody)},
        {R"({"ok":true,"token":null})", std::unexpected(nobody)},
        {R"({"ok":false})", std::unexpected(nobody)},
        {R"({"ok":false,"reason":"no-session"})", std::unexpected(nobody)},
        {R"({"ok":false,"reason":"No-Session"})", std::unexpected(unusable("No-Session"))},
        {R"({"ok":false,"reason":""})", std::unexpected(unusable(""))},
        {R"({"ok":false,"reason":"network down","token":"x"})",
         std::unexpected(unusable("network down"))},
        {R"({"ok":true,"token":"abc"})",
         std::unexpected(unusable("the session token could not be read"))},
        {R"({"ok":true,"token":")" + token_with(R"({"sub":"","exp":1,"iat":1})") + "\"}",
         std::unexpected(unusable("the session token could not be read"))},
        {R"({"token":"x"})", std::unexpected(unusable("unreadable answer: missing field `ok`"))},
        {R"({"ok":"true"})",
         std::unexpected(
             unusable("unreadable answer: invalid type for field `ok`, expected a boolean"))},
        {R"({"ok":null})",
         std::unexpected(
             unusable("unreadable answer: invalid type for field `ok`, expected a boolean"))},
        {R"({"ok":true,"token":5})",
         std::unexpected(
             unusable("unreadable answer: invalid type for field `token`, expected a string"))},
        {R"({"ok":false,"reason":[]})",
         std::unexpected(
             unusable("unreadable answer: invalid type for field `reason`, expected a string"))},
        {R"({"ok":true,"ok":false})",
         std::unexpected(unusable("unreadable answer: duplicate field `ok`"))},
        {"[true]", std::unexpected(unusable(
                       "unreadable answer: invalid type: array, expected a token message"))},
        {"null", std::unexpected(
                     unusable("unreadable answer: invalid type: null, expected a token message"))},
        {"{", std::unexpected(unusable(
                  "unreadable answer: parse error at line 1, column 2: syntax error while "
                  "parsing object key - unexpected end of input; expected string literal"))},
        // What the reader refuses of any text from outside.
        {"\xEF\xBB\xBF"
         R"({"ok":false})",
         std::unexpected(unusable(
             "unreadable answer: parse error at line 1, column 3: syntax error while parsing "
             "value - byte-order mark before the value; last read: '<U+FEFF>'"))},
        {std::string("{\"ok\":false}\0", 13),
         std::unexpected(unusable("unreadable answer: parse error at byte 13: syntax error while "
                                  "parsing value - invalid literal; last read: '<U+0000>'"))},
        {R"({"ok":false,"reason":)" + std::string(128, '[') + std::string(128, ']') + "}",
         std::unexpected(unusable("unreadable answer: parse error at line 1, column 149: syntax "
                                  "error while parsing value - nesting deeper than 128 levels; "
                                  "last read: '['"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signin::parse_message(c.text), c.result) << c.text;
    }
}

// Each kind has a fixed sentence; an unusable error places its reason in parentheses.
TEST(SignInErrors, DisplayTheirTexts) {
    EXPECT_EQ((SignInError{Kind::NobodySignedIn, {}}).display(), "Nobody is signed in to Quarn.");
    EXPECT_EQ((SignInError{Kind::WindowNotOpen, {}}).display(),
              "The Quarn sign-in window is not open.");
    EXPECT_EQ(SignInError::unusable("the session token could not be read").display(),
              "Quarn returned an unusable session (the session token could not be read).");
    EXPECT_EQ((SignInError{Kind::NoAnswer, {}}).display(), "Quarn did not answer in time.");
}

}  // namespace
}  // namespace korvane::mcp
