#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base64url.h"
#include "mcp/pin.h"

namespace korvane::mcp::pin {
namespace {

constexpr std::string_view kRule =
    "The uploader only acts on projects in its own laboratory. This is a limit of the app, not "
    "a permission problem in Quarn.";

// Standard base64 with padding, as OpenSSL writes it.
std::string standard_base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The URL-safe form, with or without its padding.
std::string url_base64(std::string_view bytes, bool padded = false) {
    std::string out = standard_base64(bytes);
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    if (!padded) out.erase(out.find_last_not_of('=') + 1);
    return out;
}

// A signed-token-shaped key around a payload.
std::string key_with(std::string_view payload_json) {
    return "eyJhbGciOiJIUzI1NiJ9." + url_base64(payload_json) + ".c2lnbmF0dXJl";
}

TEST(Base64UrlTest, DecodesOnlyTheStrictForms) {
    struct Case {
        std::string text;
        std::optional<std::string> unpadded;
        std::optional<std::string> padded;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"QQ", "A", std::nullopt},
        {"QUI", "AB", std::nullopt},
        {"QUJD", "ABC", "ABC"},
        {"QUJDRA", "ABCD", std::nullopt},
        {"QQ==", std::nullopt, "A"},
        {"QUI=", std::nullopt, "AB"},
        {"QUJDRA==", std::nullopt, "ABCD"},
        {"-_-_", "\xFB\xFF\xBF", "\xFB\xFF\xBF"},
        // The standard alphabet's two symbols.
        {"+/+/", std::nullopt, std::nullopt},
        // One symbol more than whole bytes.
        {"Q", std::nullopt, std::nullopt},
        {"QUJDR", std::nullopt, std::nullopt},
        // Unused bits that are not zero: another text for the same bytes.
        {"QR", std::nullopt, std::nullopt},
        {"QUJ", std::nullopt, std::nullopt},
        {"QR==", std::nullopt, std::nullopt},
        // Padding that is short, long or misplaced.
        {"QQ=", std::nullopt, std::nullopt},
        {"QUI==", std::nullopt, std::nullopt},
        {"Q===", std::nullopt, std::nullopt},
        {"QQ=A", std::nullopt, std::nullopt},
        {"=QUI", std::nullopt, std::nullopt},
        {"QUJD====", std::nullopt, std::nullopt},
        {"QQ==QUJD", std::nullopt, std::nullopt},
        {"QU JD", std::nullopt, std::nullopt},
        {"QUJD\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url::decode_unpadded(c.text), c.unpadded) << c.text;
        EXPECT_EQ(base64url::decode_padded(c.text), c.padded) << c.text;
    }
}

TEST(Base64UrlTest, EveryByteValueRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    for (std::size_t length : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
        const auto part = std::string_view(bytes).substr(0, length);
        EXPECT_EQ(base64url::decode_unpadded(url_base64(part)), std::string(part));
        EXPECT_EQ(base64url::decode_padded(url_base64(part, true)), std::string(part));
    }
}

TEST(PinFromKeyTest, ReadsTheCodesFromThePayload) {
    const std::string claims = R"({"facilityCode":"RVEU","laboratoryCode":"LAB1"})";
    const Pin rveu{"RVEU", "LAB1"};
    // "?????" and ">>>>>" are written with "/" and "+" in the standard alphabet.
    const std::string awkward =
        R"({"facilityCode":"RVEU","laboratoryCode":"LAB1","note":"?????>>>>>"})";
    const std::string standard = standard_base64(awkward);
    ASSERT_NE(standard.find('/'), std::string::npos);
    ASSERT_NE(standard.find('+'), std::string::npos);

    struct Case {
        const char* why;
        std::string key;
        std::optional<Pin> expected;
    };
    const std::vector<Case> cases = {
        {"a three-part key", key_with(claims), rveu},
        {"two parts: the payload runs to the end", "x." + url_base64(claims), rveu},
        {"more parts: the payload ends at the next dot", "x." + url_base64(claims) + ".sig.more",
         rveu},
        {"padding is read by the second decoding", "x." + url_base64(claims, true) + ".sig", rveu},
        {"the URL-safe alphabet", key_with(awkward), rveu},
        {"the standard alphabet", "x." + standard + ".sig", std::nullopt},
        {"no dot", url_base64(claims), std::nullopt},
        {"an empty key", "", std::nullopt},
        {"an empty payload", "x..sig", std::nullopt},
        {"a payload that is not base64", "x.!!!!.sig", std::nullopt},
        {"an empty first part", "." + url_base64(claims), rveu},
        {"further claims are ignored",
         key_with(R"({"sub":"u1","exp":1714557600,"facilityCode":"RVEU","laboratoryCode":"LAB1",)"
                  R"("sub":"again","roles":["a"]})"),
         rveu},
        {"codes are kept as written", key_with(R"({"facilityCode":" rVeu ","laboratoryCode":"l"})"),
         Pin{" rVeu ", "l"}},
        {"white space after the object", key_with(claims + " \n"), rveu},
        {"text after the object", key_with(claims + "x"), std::nullopt},
        {"text after a NUL byte", key_with(claims + std::string("\0x", 2)), std::nullopt},
        {"two values", key_with(claims + claims), std::nullopt},
        {"not JSON", key_with("facilityCode=RVEU"), std::nullopt},
        {"an array", key_with(R"(["RVEU","LAB1"])"), std::nullopt},
        {"a byte-order mark", key_with("\xEF\xBB\xBF" + claims), std::nullopt},
        {"invalid UTF-8", key_with("{\"facilityCode\":\"RV\xFF\",\"laboratoryCode\":\"L\"}"),
         std::nullopt},
        {"facility empty", key_with(R"({"facilityCode":"","laboratoryCode":"LAB1"})"),
         std::nullopt},
        {"facility null", key_with(R"({"facilityCode":null,"laboratoryCode":"LAB1"})"),
         std::nullopt},
        {"laboratory missing", key_with(R"({"facilityCode":"RVEU"})"), std::nullopt},
        {"laboratory empty", key_with(R"({"facilityCode":"RVEU","laboratoryCode":""})"),
         std::nullopt},
        {"facility a number", key_with(R"({"facilityCode":7,"laboratoryCode":"LAB1"})"),
         std::nullopt},
        {"laboratory an object", key_with(R"({"facilityCode":"RVEU","laboratoryCode":{}})"),
         std::nullopt},
        {"facility given twice",
         key_with(R"({"facilityCode":"ABCD","laboratoryCode":"LAB1","facilityCode":"RVEU"})"),
         std::nullopt},
        {"codes only inside a nested object",
         key_with(R"({"claims":{"facilityCode":"RVEU","laboratoryCode":"LAB1"}})"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_key(c.key), c.expected) << c.why;
    }
}

void expect_pin_refusal(const Result<void>& result, std::string_view message) {
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error().kind, ErrorKind::NotAllowed);
    EXPECT_FALSE(result.error().retryable);
    EXPECT_EQ(result.error().http_status, std::nullopt);
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(result.error().hint, std::optional<std::string>(kRule));
}

TEST(PinCheckTest, ProjectIdMustBeOfThePinsFacility) {
    const Pin pin{"RVEU", "LAB1"};
    for (const char* id : {"RVEU:2026:00042", "rveu:2026:00042", "RvEu:x:y"}) {
        EXPECT_TRUE(check_id(pin, id).has_value()) << id;
    }
    for (const char* id : {"RVEU:2026", "RVEU:2026:00042:1", "RVEU::00042", ":2026:00042",
                           "RVEU:2026:", "RVEU", "", "::"}) {
        SCOPED_TRACE(id);
        expect_pin_refusal(check_id(pin, id), "'" + std::string(id) +
                                                  "' is not a project id. They look like "
                                                  "RVEU:2026:00042.");
    }
    for (const char* id : {"ABCD:2026:7", "RVEUX:2026:1", "RVE:2026:1", " RVEU:2026:1"}) {
        SCOPED_TRACE(id);
        expect_pin_refusal(check_id(pin, id),
                           "Project '" + std::string(id) +
                               "' is outside this laboratory's facility (RVEU). Nothing was sent "
                               "to Quarn.");
    }
    // Only ASCII letters fold; the facility is quoted exactly as the key states it.
    const Pin accented{
        "\xC3\x84"
        "BC",
        "L"};
    expect_pin_refusal(check_id(accented,
                                "\xC3\xA4"
                                "bc:1:1"),
                       "Project '\xC3\xA4"
                       "bc:1:1' is outside this laboratory's facility "
                       "(\xC3\x84"
                       "BC). Nothing was sent to Quarn.");
    expect_pin_refusal(check_id(Pin{"rVeu", "L"}, "x:1"),
                       "'x:1' is not a project id. They look like rVeu:2026:00042.");
}

// An id is sent as one path segment. A server that decodes, drops ";"
// parameters or folds look-alike characters before routing would find more
// segments in these, reaching past the project, so they are not ids at all.
TEST(PinCheckTest, AnIdThatALenientServerReadsAsMoreThanOneSegmentIsNotAnId) {
    const Pin pin{"RVEU", "LAB1"};
    for (const std::string id : {
             "RVEU:2026:00042/../../lab/status",
             "RVEU:2026/..:00042",
             "RVEU:2026:00042\\..\\lab",
             "RVEU:2026\\x:1",
             "RVEU:2026:00042;x",
             "RVEU:20;26:1",
             "RVEU:2026:00042%2F..%2F..%2Flab%2Fstatus",
             "RVEU:2026:50%",
             "RVEU:%32%30%32%36:1",
             // Full-width and small solidi, which a normalising server reads
             // as "/" and "\".
             "RVEU:2026:00042\xEF\xBC\x8F..\xEF\xBC\x8F..\xEF\xBC\x8Flab\xEF\xBC\x8Fstatus",
             "RVEU:2026:00042\xEF\xBC\xBC..",
             "RVEU:2026:00042\xEF\xB9\xA8..",
             // A full-width escape of "/", read as "%2f" and then decoded.
             "RVEU:2026:1\xEF\xBC\x85\xEF\xBC\x92\xEF\xBD\x86..",
             // The facility part is judged with the rest of the id.
             "RVEU\xEF\xBC\x8F..:2026:1",
             "RV%2FEU:2026:1",
             "RVEU%5C:2026:1",
         }) {
        SCOPED_TRACE(id);
        expect_pin_refusal(check_id(pin, id), "'" + id +
                                                  "' is not a project id. They look like "
                                                  "RVEU:2026:00042.");
    }
    // Letters beyond ASCII, full-width digits and the usual punctuation of
    // names stay ids.
    for (const char* id :
         {"RVEU:2026:00042-a.b_c~", "RVEU:2026:caf\xC3\xA9",
          "RVEU:\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x96:1", "RVEU:2026:a..b"}) {
        EXPECT_TRUE(check_id(pin, id).has_value()) << id;
    }
    // A ";" in the facility part leaves a facility that is not the pin's.
    expect_pin_refusal(check_id(pin, "RVEU;x:2026:1"),
                       "Project 'RVEU;x:2026:1' is outside this laboratory's facility (RVEU). "
                       "Nothing was sent to Quarn.");
}

TEST(PinCheckTest, ProjectRecordMustNameThePinsLaboratory) {
    const Pin pin{"RVEU", "LAB1"};
    EXPECT_TRUE(check_laboratory(pin, "LAB1").has_value());
    EXPECT_TRUE(check_laboratory(pin, "lab1").has_value());
    expect_pin_refusal(check_laboratory(pin, std::nullopt),
                       "Quarn did not say which laboratory that project belongs to, so it was not "
                       "used. Nothing was changed.");
    for (const char* code : {"LAB2", "", "LAB1 ", "LAB"}) {
        SCOPED_TRACE(code);
        expect_pin_refusal(check_laboratory(pin, code),
                           "That project belongs to a different laboratory. Nothing was changed.");
    }
}

}  // namespace
}  // namespace korvane::mcp::pin
