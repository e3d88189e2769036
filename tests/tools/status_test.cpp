/*
 * Checks the JSON that uploader_status builds from an McpState snapshot, an AppState holding the
 * laboratory key, and an origin. The fixture writes sign-in, key, access mode and preflight report
 * into the two states under their locks, then calls uploader_status. Each test compares either the
 * whole dump byte for byte or single fields. The exact-text tests depend on nlohmann::json keeping
 * object keys in a sorted map, so the top-level keys and the tools keys come out alphabetically.
 * The whoami cases also require uploader_status to agree with withdraws_whoami on the same report,
 * so the status and the advertised tool list follow one rule.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/records.h"
#include "mcp/state.h"
#include "mcp/tools.h"
#include "state.h"

namespace korvane::mcp::tools {
namespace {

using json = nlohmann::json;

constexpr std::string_view kOrigin = "https://app.example.test";

// eyJ... payload {"facilityCode":"RVEU","laboratoryCode":"LAB1","sub":"k1"}, unsigned.
constexpr std::string_view kPinnedKey =
    "eyJhbGciOiJIUzI1NiJ9."
    "eyJmYWNpbGl0eUNvZGUiOiJSVkVVIiwibGFib3JhdG9yeUNvZGUiOiJMQUIxIiwic3ViIjoiazEifQ.c2ln";
// Has no dot-separated parts at all; the status counts it as stored but reports it unusable, with
// facility null.
constexpr std::string_view kUnpinnedKey = "lab-key-without-any-claims-1234";

// The next_steps strings are compared verbatim, in this order as the cases below select them:
// kSignIn when not signed in or marked expired, kOptionalKey when no key is stored, kRecopy when
// the stored key is unusable, kReady when signed in, and kClosing last in every case shown.
constexpr std::string_view kSignIn =
    "Ask the user to sign in: in Korvane Quarn Uploader, open Agent access (the MCP mark in the "
    "title row, or Help > Agent access) and press 'Sign in to Quarn'. Signing in does not survive "
    "a restart of the app. Then call again; no reconnect is needed.";
// The bytes \xE2\x80\x94 are the UTF-8 encoding of an em dash (U+2014).
constexpr std::string_view kOptionalKey =
    "Optional \xE2\x80\x94 only quarn_get_lab_status and quarn_get_project need a laboratory API "
    "key; reading environments, job templates, jobs and sessions does not. To add one: a lab "
    "manager or owner copies it from the Korvane cockpit (Laboratories), and the user pastes it "
    "into the uploader's main window, Configuration panel, API key, and presses Validate.";
constexpr std::string_view kRecopy =
    "Ask the user to re-copy the key from the Korvane cockpit (Laboratories) and validate it "
    "again in the uploader's Configuration panel.";
constexpr std::string_view kReady =
    "Ready to read Quarn as the user: find an endpoint with quarn_find_routes, then call it with "
    "quarn_request.";
constexpr std::string_view kClosing =
    "This version only reads Quarn. It cannot create or change environments, job templates, "
    "jobs, sessions or projects \xE2\x80\x94 do that in the Quarn web app, "
    "https://app.example.test.";
// The tools entry for quarn_whoami exactly when withdraws_whoami is true for the snapshot's
// preflight report.
constexpr std::string_view kWithdrawn =
    "withdrawn: Quarn changed in a way this uploader does not recognise; use quarn_request";

// gtest builds a fresh fixture for each TEST_F, so every test starts with default states: nobody
// signed in, no key, read-only mode and no report.
class UploaderStatusTest : public ::testing::Test {
  protected:
    // A signed-in user needs both an email and the expired flag left false; with expired true the
    // user stays named but signed_in reads false.
    void sign_in(bool expired = false) {
        auto inner = state_.lock();
        inner->snapshot.identity.user_email = "ada@example.org";
        inner->snapshot.identity.user_expires_ms = 1;
        inner->snapshot.sign_in_expired = expired;
    }
    void store_key(std::string_view key) { app_.lock()->api_key = std::string(key); }
    void set_mode(AccessMode mode) { state_.lock()->snapshot.mode = mode; }
    void store_report(Report report) { state_.lock()->snapshot.preflight = std::move(report); }

    // Reads the fixture's own states, so anything the helpers wrote before this call shows in the
    // result.
    json status() const { return uploader_status(state_, app_, kOrigin); }

    McpState state_;
    AppState app_;
};

// Default states: mode "read_only" and facility null, and only the two tools that make no remote
// request are ready.
TEST_F(UploaderStatusTest, NobodySignedInAndNoKeyIsWrittenExactly) {
    EXPECT_EQ(status().dump(),
              R"({"can_create_or_change":false,"facility":null,"has_laboratory_key":false,)"
              R"("laboratory_key_usable":false,"mode":"read_only","next_steps":[")" +
                  std::string(kSignIn) + R"(",")" + std::string(kOptionalKey) + R"(",")" +
                  std::string(kClosing) +
                  R"("],"signed_in":false,"tools":{"local_get_uploader_status":"ready",)"
                  R"("quarn_activity_summary":"needs sign-in","quarn_find_routes":"ready",)"
                  R"("quarn_get_lab_status":"needs laboratory key",)"
                  R"("quarn_get_project":"needs laboratory key","quarn_request":"needs sign-in",)"
                  R"("quarn_whoami":"needs sign-in"}})");
}

// Even in read_write mode can_create_or_change stays false.
TEST_F(UploaderStatusTest, SignedInWithAUsableKeyIsWrittenExactly) {
    sign_in();
    store_key(kPinnedKey);
    set_mode(AccessMode::ReadWrite);
    EXPECT_EQ(status().dump(),
              R"({"can_create_or_change":false,"facility":"RVEU","has_laboratory_key":true,)"
              R"("laboratory_key_usable":true,"mode":"read_write","next_steps":[")" +
                  std::string(kReady) + R"(",")" + std::string(kClosing) +
                  R"("],"signed_in":true,"tools":{"local_get_uploader_status":"ready",)"
                  R"("quarn_activity_summary":"ready","quarn_find_routes":"ready",)"
                  R"("quarn_get_lab_status":"ready","quarn_get_project":"ready",)"
                  R"("quarn_request":"ready","quarn_whoami":"ready"}})");
}

// The key alone gates quarn_get_lab_status and quarn_get_project; quarn_request still needs only
// sign-in, so it stays ready.
TEST_F(UploaderStatusTest, AKeyWithoutAPinIsStoredButUnusable) {
    sign_in();
    store_key(kUnpinnedKey);
    const json out = status();
    EXPECT_EQ(out["has_laboratory_key"], true);
    EXPECT_EQ(out["laboratory_key_usable"], false);
    EXPECT_EQ(out["facility"], nullptr);
    EXPECT_EQ(out["tools"]["quarn_get_lab_status"], "laboratory key unusable");
    EXPECT_EQ(out["tools"]["quarn_get_project"], "laboratory key unusable");
    EXPECT_EQ(out["tools"]["quarn_request"], "ready");
    EXPECT_EQ(out["next_steps"], (json{kRecopy, kReady, kClosing}));
}

// The expired flag outweighs the stored email. The pinned key still makes quarn_get_project ready,
// so the key tools don't depend on sign-in.
TEST_F(UploaderStatusTest, ASignInMarkedExpiredIsNotSignedInThoughTheUserIsStillNamed) {
    sign_in(/*expired=*/true);
    store_key(kPinnedKey);
    const json out = status();
    EXPECT_EQ(out["signed_in"], false);
    for (const char* tool : {"quarn_activity_summary", "quarn_request", "quarn_whoami"}) {
        EXPECT_EQ(out["tools"][tool], "needs sign-in") << tool;
    }
    EXPECT_EQ(out["tools"]["quarn_get_project"], "ready");
    EXPECT_EQ(out["next_steps"], (json{kSignIn, kClosing}));
}

// Each Report is built as {probes, degraded capability names, core failed, inconclusive}, going by
// the case labels.
TEST_F(UploaderStatusTest, WhoamiReadsWithdrawnBySameRuleAsTheToolList) {
    struct Case {
        const char* why;
        bool signed_in;
        std::optional<Report> report;
        std::string whoami;
    };
    const std::vector<Case> cases = {
        {"core failed, nobody signed in", false, Report{{}, {}, true, false},
         std::string(kWithdrawn)},
        {"orientation degraded, signed in", true, Report{{}, {"orientation"}, false, false},
         std::string(kWithdrawn)},
        {"other capabilities degraded", true, Report{{}, {"jobs", "Orientation"}, false, false},
         "ready"},
        {"inconclusive", false, Report{{}, {}, false, true}, "needs sign-in"},
        {"no report", true, std::nullopt, "ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh McpState for each case, so no report or email carries over from the case before.
        McpState state;
        if (c.signed_in) state.lock()->snapshot.identity.user_email = "ada@example.org";
        state.lock()->snapshot.preflight = c.report;
        const json out = uploader_status(state, app_, kOrigin);
        EXPECT_EQ(out["tools"]["quarn_whoami"], c.whoami);
        // This ties the status to the tool list: whoami reads withdrawn exactly when
        // withdraws_whoami says so.
        EXPECT_EQ(out["tools"]["quarn_whoami"] == kWithdrawn, withdraws_whoami(c.report));
        // The withdrawal touches no other tool.
        EXPECT_EQ(out["tools"]["quarn_request"], c.signed_in ? "ready" : "needs sign-in");
    }
}

TEST_F(UploaderStatusTest, ModeFollowsTheSwitchAndNothingCanBeChangedInEither) {
    for (const auto mode : {AccessMode::ReadOnly, AccessMode::ReadWrite}) {
        set_mode(mode);
        const json out = status();
        EXPECT_EQ(out["mode"], wire_name(mode));
        EXPECT_EQ(out["can_create_or_change"], false);
    }
}

}  // namespace
}  // namespace korvane::mcp::tools
