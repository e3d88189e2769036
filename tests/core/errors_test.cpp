/*
 * Checks how errors are built from HTTP answers and from plain text, and how they are shown. A
 * parameterised matrix gives classify_status a status and a body and compares every field of the
 * ToolError it returns, including the kept status and its place in the JSON. The other tests fix
 * which kinds are retryable, the upper-case wire names, which JSON keys appear and in what order,
 * how hints are replaced, what a stream shows, and the string returned when the JSON cannot be
 * serialised.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "errors.h"

namespace korvane {
namespace {

// One row of the matrix: the status and body given to classify_status, then the kind, retryable
// flag, message and hint expected back.
struct StatusCase {
    std::uint16_t status;
    std::string body;
    ErrorKind kind;
    bool retryable;
    std::string message;
    std::optional<std::string> hint;
};

const std::string kRejected = "Invalid or expired API key. Check the key and try again.";
const std::string kRejectedHint = "A laboratory key can only be re-minted by a laboratory manager.";
const std::string kOutOfDate =
    "This version of the uploader is out of date and no longer matches the Quarn API. Install "
    "the latest uploader, then click Validate again.";

// Lets googletest name a failing row by its status and body rather than print the struct's raw
// bytes.
void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.status << " " << c.body;
}

class ClassifyStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ClassifyStatus, MapsStatusToError) {
    const StatusCase& c = GetParam();
    const ToolError error = errors::classify_status(c.status, c.body);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.retryable, c.retryable);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.hint, c.hint);
    // The status is asserted present before it is dereferenced, so a row that lost it fails
    // instead of crashing.
    ASSERT_TRUE(error.http_status.has_value());
    EXPECT_EQ(*error.http_status, c.status);
    EXPECT_EQ(error.to_json().at("http_status"), c.status);
}

// In these rows a 403 becomes RouteGone only with the JSON object body carrying that message:
// plain "forbidden" and the lower-case bare text stay KeyRejected, and the same bare text under
// 404 is NotFound. 500, 502 and 599 get "returned an error", 503 and 429 are the retryable ones,
// and the other statuses from 100 to 600 get "Unexpected response", all RouteGone.
INSTANTIATE_TEST_SUITE_P(
    Matrix, ClassifyStatus,
    ::testing::Values(
        StatusCase{401, "", ErrorKind::KeyRejected, false, kRejected, kRejectedHint},
        StatusCase{403, "{\"message\":\"Missing Authentication Token\"}", ErrorKind::RouteGone,
                   false, kOutOfDate, "Install a newer version of the uploader."},
        StatusCase{403, "forbidden", ErrorKind::KeyRejected, false, kRejected, kRejectedHint},
        StatusCase{403, "missing authentication token", ErrorKind::KeyRejected, false, kRejected,
                   kRejectedHint},
        StatusCase{404, "Missing Authentication Token", ErrorKind::NotFound, false,
                   "Quarn has no record of that.", std::nullopt},
        StatusCase{429, "", ErrorKind::RateLimited, true, "Quarn is rate-limiting this app.",
                   std::nullopt},
        StatusCase{503, "", ErrorKind::Offline, true, "Quarn is temporarily unavailable.",
                   std::nullopt},
        StatusCase{500, "", ErrorKind::RouteGone, false, "Quarn returned an error (500).",
                   std::nullopt},
        StatusCase{599, "", ErrorKind::RouteGone, false, "Quarn returned an error (599).",
                   std::nullopt},
        StatusCase{502, "", ErrorKind::RouteGone, false, "Quarn returned an error (502).",
                   std::nullopt},
        StatusCase{100, "", ErrorKind::RouteGone, false, "Unexpected response from Quarn (100).",
                   std::nullopt},
        StatusCase{200, "", ErrorKind::RouteGone, false, "Unexpected response from Quarn (200).",
                   std::nullopt},
        StatusCase{302, "", ErrorKind::RouteGone, false, "Unexpected response from Quarn (302).",
                   std::nullopt},
        StatusCase{400, "", ErrorKind::RouteGone, false, "Unexpected response from Quarn (400).",
                   std::nullopt},
        StatusCase{402, "", ErrorKind::RouteGone, false, "Unexpected response from Quarn (402).",
                   std::nullopt},
        StatusCase{499, "", ErrorKind::RouteGone, false, "Unexpected response from Quarn (499).",
                   std::nullopt},
        StatusCase{600, "", ErrorKind::RouteGone, false, "Unexpected response from Quarn (600).",
                   std::nullopt}),
    [](const ::testing::TestParamInfo<StatusCase>& info) {
        // Several rows share a status (three are 403), so the row index is added to keep names
        // unique, e.g. the third row is "Status403_2".
        return "Status" + std::to_string(info.param.status) + "_" + std::to_string(info.index);
    });

TEST(ErrorKindTest, RetryableExactlyForRateLimitOfflineTimeoutBusy) {
    // Walks every value from 0 to Internal, so it covers all kinds only while the enumerators run
    // from zero without gaps and Internal is last.
    for (int value = 0; value <= static_cast<int>(ErrorKind::Internal); ++value) {
        const auto kind = static_cast<ErrorKind>(value);
        const bool expected = kind == ErrorKind::RateLimited || kind == ErrorKind::Offline ||
                              kind == ErrorKind::Timeout || kind == ErrorKind::Busy;
        // wire_name in the failure output tells which kind broke the rule.
        EXPECT_EQ(ToolError(kind, "x").retryable, expected) << wire_name(kind);
    }
}

TEST(ErrorKindTest, WireNamesAreUpperCase) {
    EXPECT_EQ(wire_name(ErrorKind::NoApiKey), "NO_API_KEY");
    EXPECT_EQ(wire_name(ErrorKind::QuotaExceeded), "QUOTA_EXCEEDED");
    EXPECT_EQ(wire_name(ErrorKind::GuiShuttingDown), "GUI_SHUTTING_DOWN");
    EXPECT_EQ(wire_name(ErrorKind::Internal), "INTERNAL");
}

TEST(ToolErrorJson, OptionalKeysOnlyWhenPresentInSortedOrder) {
    const ToolError bare(ErrorKind::Busy, "wait");
    // Keys come out in alphabetical order, as nlohmann's default object sorts them, and an absent
    // hint or status is left out rather than written as null.
    EXPECT_EQ(bare.to_json().dump(), R"({"kind":"BUSY","message":"wait","retryable":true})");

    // with_status and with_hint chain, each applied to the result of the one before.
    const ToolError full =
        ToolError(ErrorKind::Paused, "paused").with_status(204).with_hint("resume it");
    EXPECT_EQ(full.to_json().dump(),
              R"({"hint":"resume it","http_status":204,"kind":"PAUSED","message":"paused",)"
              R"("retryable":false})");
}

TEST(ToolErrorJson, WithHintKeepsOnlyTheLastHint) {
    const ToolError error =
        ToolError(ErrorKind::NotFound, "m").with_hint("first").with_hint("second");
    EXPECT_EQ(error.hint, "second");
    EXPECT_EQ(error.kind, ErrorKind::NotFound);
    EXPECT_EQ(error.message, "m");
}

TEST(ToolErrorJson, PlainTextBecomesInternal) {
    const ToolError error = ToolError::from_text("disk on fire");
    EXPECT_EQ(error.kind, ErrorKind::Internal);
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.hint);
    EXPECT_FALSE(error.http_status);
    EXPECT_EQ(error.to_json().dump(),
              R"({"kind":"INTERNAL","message":"disk on fire","retryable":false})");
}

TEST(ToolErrorJson, DisplayShowsOnlyTheMessage) {
    std::ostringstream out;
    // Hint and status are set, yet streaming writes only the message.
    out << ToolError(ErrorKind::Offline, "offline").with_hint("check the cable").with_status(503);
    EXPECT_EQ(out.str(), "offline");
}

TEST(ToolErrorJson, CommandErrorFallsBackToStringWhenUnserialisable) {
    ToolError ok(ErrorKind::Busy, "wait");
    EXPECT_TRUE(std::move(ok).into_command_error().is_object());

    // The message holds a byte that is not valid UTF-8, so serialising fails and
    // into_command_error returns a string naming the problem instead of an object.
    ToolError broken(ErrorKind::Internal, std::string("bad \xFF byte"));
    const auto value = std::move(broken).into_command_error();
    ASSERT_TRUE(value.is_string());
    EXPECT_NE(value.get<std::string>().find("UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace korvane
