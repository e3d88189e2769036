// Reading the session token: URL-safe base64, the claims of its payload, and
// the header a token makes.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base64url.h"
#include "mcp/identity.h"
#include "mcp/token.h"
#include "token_text.h"

namespace korvane::mcp {
namespace {

using OptBytes = std::optional<std::string>;

// Each case gives the expected output of both decoders. Padded text must be a whole number of
// four-character groups ending in the right count of '='. Unpadded text must contain no '='. A
// full group such as QUJD is read by both. One character left over is never valid, since it
// carries only 6 bits, less than one byte.
TEST(Base64Url, DecodesStrictlyWithAndWithoutPadding) {
    struct Case {
        std::string text;
        OptBytes unpadded;
        OptBytes padded;
    };
    // Two characters give 12 bits, one byte plus 4 spare bits that must be zero; three give 18
    // bits, two bytes plus 2 spare bits under the same rule.
    const std::vector<Case> cases = {
        {"", "", ""},
        {"QQ", "A", std::nullopt},
        {"QQ==", std::nullopt, "A"},
        {"QUI", "AB", std::nullopt},
        {"QUI=", std::nullopt, "AB"},
        {"QUJD", "ABC", "ABC"},
        {"QUJDRA", "ABCD", std::nullopt},
        {"QUJDRA==", std::nullopt, "ABCD"},
        {"-_-_", "\xFB\xFF\xBF", "\xFB\xFF\xBF"},
        {"+/+/", std::nullopt, std::nullopt},  // the standard alphabet is not read
        {"Q", std::nullopt, std::nullopt},
        {"Q===", std::nullopt, std::nullopt},
        {"QQ=", std::nullopt, std::nullopt},
        {"QUI==", std::nullopt, std::nullopt},
        {"QQ=A", std::nullopt, std::nullopt},
        {"QR", std::nullopt, std::nullopt},  // unused bits set
        {"QUJ", std::nullopt, std::nullopt},
        {"QUJ=", std::nullopt, std::nullopt},
        {"QU I", std::nullopt, std::nullopt},
        {"====", std::nullopt, std::nullopt},
        {std::string("QQ\0=", 4), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url::decode_unpadded(c.text), c.unpadded) << c.text;
        EXPECT_EQ(base64url::decode_padded(c.text), c.padded) << c.text;
    }
}

using testing::base64url_encode;
using testing::token_with;

// Claims come only from the second dot-separated part: the header may be anything, the signature
// may be missing, and extra parts are ignored. exp and iat are seconds in the JSON and
// milliseconds in SessionClaims, so 1700000060 becomes 1'700'000'060'000.
TEST(SessionClaims, AreReadFromThePayloadOnly) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::string good = R"({"sub":"ada@lab.example","exp":1700000060,"iat":1700000000})";
    const SessionClaims ada{"ada@lab.example", 1'700'000'060'000, 1'700'000'000'000};
    struct Case {
        std::string name;
        std::string token;
        std::optional<SessionClaims> claims;
    };
    // In the saturating cases the product by 1000 is clamped to the 64-bit maximum.
    // 18446744073709551 times 1000 is 18446744073709551000, which still fits, while
    // 18446744073709552 times 1000 exceeds 18446744073709551615 and saturates. Negative values,
    // fractions and even 1.0 are refused, but -0 reads as 0.
    const std::vector<Case> cases = {
        {"plain", token_with(good), ada},
        {"padded payload",
         token_with(R"({"sub":"ada@lab.example","exp":1700000060,"iat":1700000000}  )", true), ada},
        {"no signature", "x." + base64url_encode(good), ada},
        {"more parts", "x." + base64url_encode(good) + ".y.z", ada},
        {"header not looked at", "%%%." + base64url_encode(good) + ".s", ada},
        {"other members ignored",
         token_with(
             R"({"sub":"ada@lab.example","exp":1700000060,"iat":1700000000,"sid":7,"x":null})"),
         ada},
        {"saturating",
         token_with(R"({"sub":"s","exp":18446744073709551615,"iat":18446744073709551})"),
         SessionClaims{"s", kMax, 18'446'744'073'709'551'000ULL}},
        {"first to saturate", token_with(R"({"sub":"s","exp":18446744073709552,"iat":0})"),
         SessionClaims{"s", kMax, 0}},
        {"negative zero", token_with(R"({"sub":"s","exp":-0,"iat":0})"), SessionClaims{"s", 0, 0}},
        {"no dot", base64url_encode(good), std::nullopt},
        {"empty payload", "x..y", std::nullopt},
        {"standard alphabet", "x." + base64url_encode(good) + "+.y", std::nullopt},
        {"not JSON", token_with("{sub}"), std::nullopt},
        {"array", token_with("[1]"), std::nullopt},
        {"empty sub", token_with(R"({"sub":"","exp":1,"iat":1})"), std::nullopt},
        {"sub number", token_with(R"({"sub":5,"exp":1,"iat":1})"), std::nullopt},
        {"no sub", token_with(R"({"exp":1,"iat":1})"), std::nullopt},
        {"null sub", token_with(R"({"sub":null,"exp":1,"iat":1})"), std::nullopt},
        {"no exp", token_with(R"({"sub":"s","iat":1})"), std::nullopt},
        {"no iat", token_with(R"({"sub":"s","exp":1})"), std::nullopt},
        {"fractional exp", token_with(R"({"sub":"s","exp":1.5,"iat":1})"), std::nullopt},
        {"integral float exp", token_with(R"({"sub":"s","exp":1.0,"iat":1})"), std::nullopt},
        {"negative exp", token_with(R"({"sub":"s","exp":-1,"iat":1})"), std::nullopt},
        {"exp beyond 64 bits", token_with(R"({"sub":"s","exp":18446744073709551616,"iat":1})"),
         std::nullopt},
        {"exp as text", token_with(R"({"sub":"s","exp":"1","iat":1})"), std::nullopt},
        {"sub twice", token_with(R"({"sub":"s","sub":"t","exp":1,"iat":1})"), std::nullopt},
        {"not UTF-8", token_with("{\"sub\":\"\xFF\",\"exp\":1,\"iat\":1}"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SessionClaims::parse(c.token), c.claims) << c.name;
    }
}

// authorize prefixes "Bearer " only when every byte may stand in a header value. Tab and UTF-8
// bytes above 0x7F pass. CR, LF, NUL, other bytes below 0x20 and 0x7F leave authorization empty.
// An empty token still gives "Bearer ", and the URL is passed through unchanged in every case.
TEST(SessionTokens, AuthorizeOnlyWhatCanStandInAHeader) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a.b.c", "Bearer a.b.c"}, {"a\tb", "Bearer a\tb"}, {"caf\xC3\xA9", "Bearer caf\xC3\xA9"},
        {"a\nb", std::nullopt},    {"a\rb", std::nullopt},  {std::string("a\0b", 3), std::nullopt},
        {"a\x1f", std::nullopt},   {"a\x7f", std::nullopt}, {"", "Bearer "},
    };
    for (const auto& [text, header] : cases) {
        // The claims play no part in the header, so any valid set will do.
        const SessionToken token{text, {"s", 1, 1}};
        const http::Request request = token.authorize({"https://x/", std::nullopt});
        EXPECT_EQ(request.url, "https://x/");
        EXPECT_EQ(request.authorization, header) << text;
    }
}

}  // namespace
}  // namespace korvane::mcp
