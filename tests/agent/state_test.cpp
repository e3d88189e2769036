/*
 * Tests the agent state records and their JSON text. compose_snapshot takes the snapshot stored in
 * a McpState and returns a copy that also carries display fields: the endpoint path under the data
 * directory, the shim path, and a hint of the AppState's key. The stored snapshot never gets those
 * fields. Each record writes its keys in a fixed order. Copies of McpState reach one shared state.
 * A lock taken after a holder threw keeps that holder's data and reports the recovery on standard
 * error.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "mcp/records.h"
#include "mcp/state.h"
#include "state.h"
#include "support/test_support.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;

// Every optional record is null and every list is empty, with mode "read_only". This text must
// match byte for byte, key order included, so adding or reordering a field breaks it.
constexpr std::string_view kFreshSnapshot =
    R"({"enabled":false,"address":null,"endpoint_path":null,"shim_path":null,)"
    R"("on_since_ms":null,"clients":[],"calls_today":0,"recent":[],"call_in_flight":false,)"
    R"("needs_attention":false,"mode":"read_only","ever_enabled":false,"sign_in_expired":false,)"
    R"("identity":{"user_email":null,"user_expires_ms":null,"lab_key_hint":null,"lab_code":null},)"
    R"("preflight":null,"pending":null})";

TEST(AgentSnapshotTest, FreshStateComposesToTheDefaultsInKeyOrder) {
    McpState state;
    AppState app;
    const AgentSnapshot composed = compose_snapshot(state, app, std::nullopt, std::nullopt);
    EXPECT_EQ(composed.to_text(), kFreshSnapshot);
    // With no data directory, no shim path and no key, composing adds nothing, so the stored
    // snapshot and the composed copy give the same text.
    EXPECT_EQ(state.lock()->snapshot.to_text(), kFreshSnapshot);
}

// Every nested record filled in, so that each key order and JSON form shows.
TEST(AgentSnapshotTest, EveryRecordIsWrittenWithItsKeysInOrder) {
    AgentSnapshot snapshot;
    snapshot.enabled = true;
    snapshot.address = "127.0.0.1:4100";
    snapshot.endpoint_path = "/d/mcp/endpoint.json";
    snapshot.shim_path = "/app/korvane-mcp";
    snapshot.on_since_ms = 5;
    snapshot.clients = {{"claude", "s-1", 7}};
    snapshot.calls_today = 3;
    snapshot.recent = {{"2024-05-01T10:00:00Z", "quarn_whoami", Decision::AutoApproved, 12},
                       {"2024-05-01T09:59:59Z", "quarn_get", Decision::TimedOut, 0}};
    snapshot.call_in_flight = true;
    snapshot.needs_attention = true;
    snapshot.mode = AccessMode::ReadWrite;
    snapshot.ever_enabled = true;
    snapshot.sign_in_expired = true;
    snapshot.identity = {"ada@example.org", 1714557600000, "••••••••wxyz", "LAB1"};
    snapshot.preflight = Report{{{"/experiments", "experiments", Verdict::Changed, true},
                                 {"/runs", "runs", Verdict::Skipped, false}},
                                {"runs"},
                                false,
                                false};
    // The args are a plain nlohmann::json object, which keeps its keys sorted. "zeta" is given
    // first here but is written after "path", while the snapshot's own keys keep their declared
    // order.
    snapshot.pending =
        PendingCall{9,
                    "quarn_get",
                    ConsentClass::WriteReversible,
                    nlohmann::json::parse(R"({"zeta":"<redacted: 1 chars>","path":"/x"})"),
                    std::nullopt,
                    60000};

    // The text is compact with no spaces, and a client of std::nullopt is written as null.
    EXPECT_EQ(
        snapshot.to_text(),
        R"({"enabled":true,"address":"127.0.0.1:4100","endpoint_path":"/d/mcp/endpoint.json",)"
        R"("shim_path":"/app/korvane-mcp","on_since_ms":5,)"
        R"("clients":[{"name":"claude","session":"s-1","since_ms":7}],"calls_today":3,)"
        R"("recent":[{"ts":"2024-05-01T10:00:00Z","tool":"quarn_whoami","decision":"auto_approved","duration_ms":12},)"
        R"({"ts":"2024-05-01T09:59:59Z","tool":"quarn_get","decision":"timed_out","duration_ms":0}],)"
        R"("call_in_flight":true,"needs_attention":true,"mode":"read_write","ever_enabled":true,)"
        R"("sign_in_expired":true,"identity":{"user_email":"ada@example.org",)"
        R"("user_expires_ms":1714557600000,"lab_key_hint":"••••••••wxyz","lab_code":"LAB1"},)"
        R"("preflight":{"results":[{"path":"/experiments","capability":"experiments","verdict":"changed","confirmed":true},)"
        R"({"path":"/runs","capability":"runs","verdict":"skipped","confirmed":false}],)"
        R"("degraded":["runs"],"core_failed":false,"inconclusive":false},)"
        R"("pending":{"id":9,"tool":"quarn_get","class":"write_reversible",)"
        R"("args":{"path":"/x","zeta":"<redacted: 1 chars>"},"client":null,"expires_at_ms":60000}})");

    // A copy is independent of the original, nested lists included.
    AgentSnapshot copy = snapshot;
    // These changes must not reach the original, which shows that the recent list and the
    // preflight results inside the optional are copied, not shared.
    copy.recent.clear();
    copy.preflight->results[0].verdict = Verdict::Gone;
    EXPECT_EQ(snapshot.recent.size(), 2u);
    EXPECT_EQ(snapshot.preflight->results[0].verdict, Verdict::Changed);
}

TEST(AgentRecordsTest, EnumerationsAndEmptyRecords) {
    EXPECT_EQ(Report{}.to_json().dump(),
              R"({"results":[],"degraded":[],"core_failed":false,"inconclusive":false})");
    // The args can be any JSON value; the string "x" is written as a JSON string, and a present
    // client as its text.
    PendingCall with_client{1, "t", ConsentClass::AlwaysConfirm, "x", "cli", 2};
    EXPECT_EQ(with_client.to_json().dump(),
              R"({"id":1,"tool":"t","class":"always_confirm","args":"x","client":"cli",)"
              R"("expires_at_ms":2})");

    const std::pair<Decision, std::string_view> decisions[] = {
        {Decision::AutoApproved, "auto_approved"},
        {Decision::Refused, "refused"},
        {Decision::Approved, "approved"},
        {Decision::Denied, "denied"},
        {Decision::TimedOut, "timed_out"}};
    for (const auto& [decision, name] : decisions)
        EXPECT_EQ(wire_name(decision), name);
    const std::pair<Verdict, std::string_view> verdicts[] = {{Verdict::Ok, "ok"},
                                                             {Verdict::Changed, "changed"},
                                                             {Verdict::Gone, "gone"},
                                                             {Verdict::Forbidden, "forbidden"},
                                                             {Verdict::Unreachable, "unreachable"},
                                                             {Verdict::Skipped, "skipped"}};
    for (const auto& [verdict, name] : verdicts)
        EXPECT_EQ(wire_name(verdict), name);
    EXPECT_EQ(wire_name(ConsentClass::Read), "read");
    EXPECT_EQ(wire_name(ConsentClass::WriteReversible), "write_reversible");

    // access_mode_from accepts only the exact wire names. A different case, a trailing space,
    // camel case or an empty string all give std::nullopt.
    const std::pair<std::string_view, std::optional<AccessMode>> modes[] = {
        {"read_only", AccessMode::ReadOnly},
        {"read_write", AccessMode::ReadWrite},
        {"Read_Only", std::nullopt},
        {"READ_WRITE", std::nullopt},
        {"read_only ", std::nullopt},
        {"readWrite", std::nullopt},
        {"", std::nullopt}};
    for (const auto& [text, mode] : modes)
        EXPECT_EQ(access_mode_from(text), mode) << text;
    // wire_name and access_mode_from must stay inverse for every mode, so the page and the
    // settings read back what they wrote.
    for (const auto mode : {AccessMode::ReadOnly, AccessMode::ReadWrite}) {
        EXPECT_EQ(access_mode_from(wire_name(mode)), mode);
    }
}

TEST(AgentSnapshotTest, ComposingFillsTheDisplayFieldsOnlyInTheCopy) {
    McpState state;
    AppState app;
    const fs::path data_dir = "/home/ada/.local/share/cloud.korvane.uploader";
    state.lock()->snapshot.address = "127.0.0.1:4100";

    // The hint follows the key held at the moment of composing.
    const std::pair<std::optional<std::string>, std::optional<std::string>> keys[] = {
        {"lab-key-0123456789", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20226789"},
        {"short", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"},
        {std::nullopt, std::nullopt},
        {"another-key-abcd", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022abcd"}};
    // Each pass changes the key and composes again, so the hint is read from the AppState at each
    // call and is not cached.
    for (const auto& [key, hint] : keys) {
        app.lock()->api_key = key;
        const AgentSnapshot composed = compose_snapshot(state, app, data_dir, "/opt/korvane-mcp");
        EXPECT_EQ(composed.identity.lab_key_hint, hint);
        // The endpoint path is data_dir / "mcp" / "endpoint.json", here ending in
        // ".../cloud.korvane.uploader/mcp/endpoint.json".
        EXPECT_EQ(composed.endpoint_path, (data_dir / "mcp" / "endpoint.json").string());
        EXPECT_EQ(composed.shim_path, "/opt/korvane-mcp");
        EXPECT_EQ(composed.address, "127.0.0.1:4100");
    }

    // The stored snapshot (what a plain copy returns) never holds them.
    const AgentSnapshot stored = state.lock()->snapshot;
    EXPECT_FALSE(stored.endpoint_path || stored.shim_path || stored.identity.lab_key_hint);
    EXPECT_EQ(stored.address, "127.0.0.1:4100");

    // Without a data directory or shim path those fields stay null, even though a key is still set
    // from the last pass above.
    const AgentSnapshot without = compose_snapshot(state, app, std::nullopt, std::nullopt);
    EXPECT_FALSE(without.endpoint_path || without.shim_path);
}

TEST(AgentStateTest, CopiesShareOneState) {
    McpState state;
    // Copying a McpState copies a handle to one shared state, so a write through the copy is seen
    // through the original.
    McpState copy = state;
    copy.lock()->snapshot.calls_today = 4;
    copy.lock()->calls_day = "2024-05-01";
    EXPECT_EQ(state.lock()->snapshot.calls_today, 4u);
    EXPECT_EQ(state.lock()->calls_day, "2024-05-01");
}

TEST(AgentStateTest, PoisonedLockIsTakenOverWithOneLine) {
    McpState state;
    testing::StderrCapture err;
    {
        // The lambda captures the state by value, which still reaches the same shared state. The
        // jthread joins at the end of this block, so the throw has finished before the next
        // checks.
        std::jthread holder([state] {
            try {
                auto inner = state.lock();
                inner->snapshot.calls_today = 7;
                // The lock guard is destroyed while this exception unwinds, which leaves the state
                // lock released by a holder that failed.
                throw std::runtime_error("failed while holding the agent state lock");
            } catch (const std::runtime_error&) {
            }
        });
    }
    // Nothing is reported when the holder fails; the recovery line appears only when the lock is
    // next taken.
    EXPECT_EQ(err.text(), "");

    {
        auto inner = state.lock();
        // The recovering lock keeps the state as the failed holder left it; the data is not reset.
        EXPECT_EQ(inner->snapshot.calls_today, 7u) << "the state is used as the holder left it";
        inner->snapshot.calls_today = 8;
    }
    EXPECT_EQ(state.lock()->snapshot.calls_today, 8u);
    EXPECT_EQ(compose_snapshot(state, AppState{}, std::nullopt, std::nullopt).calls_today, 8u);
    // Three locks were taken after the failure (two direct, one inside compose_snapshot), yet only
    // one line is expected, so the recovery is reported once.
    EXPECT_EQ(err.text(), "agent state mutex was poisoned; recovering\n");
}

}  // namespace
}  // namespace korvane::mcp
