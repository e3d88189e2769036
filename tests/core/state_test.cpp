/*
 * Checks AppState, whose copies share one record reached through lock(). The guard that lock()
 * returns can unlock and relock, and a thread that throws while holding the lock leaves the record
 * as it was, with kPoisonedLine reported once to standard error when the record is next taken.
 * session_paths builds its paths from the session that paths::init set up, caches them in the
 * record, and passes on init's error text when there is no session.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "commands/sync/engine.h"
#include "paths.h"
#include "state.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(AppStateTest, StartsEmpty) {
    AppState app;
    auto st = app.lock();
    EXPECT_FALSE(st->engine_child);
    EXPECT_FALSE(st->api_key);
    EXPECT_FALSE(st->api_key_loaded);
    EXPECT_EQ(st->restart_phase, RestartPhase::Idle);
    // All the counters are summed so that a single check shows every one of them is zero.
    EXPECT_EQ(st->manual_pending + st->files_total + st->files_done + st->bytes_total +
                  st->bytes_done + st->seed_total + st->seed_staged + st->stdout_offset +
                  st->stderr_offset,
              0u);
    EXPECT_TRUE(st->rate_samples.empty());
    EXPECT_FALSE(st->auto_sync_running || st->is_seeding || st->engine_ready);
}

TEST(AppStateTest, ClonesShareOneRecord) {
    AppState app;
    AppState clone = app;
    clone.lock()->manual_pending = 3;
    EXPECT_EQ(app.lock()->manual_pending, 3u);
}

TEST(AppStateTest, PoisonedLockIsTakenOverWithOneLine) {
    AppState app;
    testing::StderrCapture err;
    // The lambda captures a copy of app, which shares the same record.
    std::thread([app] {
        try {
            auto st = app.lock();
            st->manual_pending = 7;
            throw std::runtime_error("step failed while holding the lock");
        } catch (const std::runtime_error&) {
        }
    }).join();

    // Nothing is printed when the holder fails; the line appears only when the lock is taken
    // later.
    EXPECT_EQ(err.text(), "");
    {
        auto st = state::lock_state(app.cell());
        EXPECT_EQ(st->manual_pending, 7u) << "the record is used as the failed holder left it";
        st->manual_pending = 8;
    }
    { auto st = app.lock(); }
    EXPECT_EQ(err.text(), std::string(state::kPoisonedLine) + "\n");
    EXPECT_EQ(app.lock()->manual_pending, 8u);
    // A further lock adds nothing, so the poisoned line is written only once.
    EXPECT_EQ(err.text(), std::string(state::kPoisonedLine) + "\n");
}

TEST(AppStateTest, UnlockAndRelockKeepTheGuardUsable) {
    AppState app;
    auto st = app.lock();
    st->files_total = 1;
    st.unlock();
    EXPECT_FALSE(st.owns_lock());
    // While the guard is released another thread can take the lock, and relock then sees that
    // thread's write.
    std::thread([app] { app.lock()->files_total = 2; }).join();
    st.relock();
    EXPECT_EQ(st->files_total, 2u);
}

TEST(SessionPathsTest, NoSessionGivesTheFixedText) {
    testing::TestHome home;
    AppState app;
    auto st = app.lock();
    EXPECT_EQ(commands::sync::session_paths(*st).error(),
              "No session directory; cannot stage uploads.");
    EXPECT_FALSE(SessionPaths::from_globals());
}

TEST(SessionPathsTest, FailedStartUpGivesItsText) {
    testing::TestHome home;
    testing::write_file(home.root() / "blocker", "");
    // A regular file stands where a folder must be created, so init fails, and session_paths
    // returns that same error text.
    auto failed = paths::init(home.root() / "blocker" / "base");
    ASSERT_FALSE(failed);
    AppState app;
    auto st = app.lock();
    EXPECT_EQ(commands::sync::session_paths(*st).error(), failed.error());
}

TEST(SessionPathsTest, FilledFromTheSessionAndCached) {
    testing::TestHome home;
    auto session = paths::init(home.app_data());
    ASSERT_TRUE(session);
    AppState app;
    auto st = app.lock();
    auto first = commands::sync::session_paths(*st);
    ASSERT_TRUE(first) << first.error();
    // Logs go under the home's logs folder, named after the session, not inside the session
    // itself.
    const fs::path logs = home.quarn() / "logs" / session->filename();
    EXPECT_EQ(*first,
              (SessionPaths{*session, *session / "staging", *session / "stubs", *session / "config",
                            logs / "engine.stdout.log", logs / "engine.stderr.log"}));
    EXPECT_EQ(st->session_paths, *first);

    // The cached record is returned even after the folders are gone.
    fs::remove_all(*session);
    // The paths are not checked again once they are cached.
    EXPECT_EQ(commands::sync::session_paths(*st), *first);
}

TEST(SessionPathsTest, NoneWithoutAHomeForTheLogs) {
    testing::TempDir dir;
    // With every home variable cleared no log folder can be derived, so from_globals is empty even
    // though init succeeds.
    testing::ScopedEnv home("HOME", std::nullopt), profile("USERPROFILE", std::nullopt),
        drive("HOMEDRIVE", std::nullopt), path("HOMEPATH", std::nullopt);
    ASSERT_TRUE(paths::init(dir.path()));
    EXPECT_FALSE(SessionPaths::from_globals());
}

}  // namespace
}  // namespace korvane
