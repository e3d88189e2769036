// Where the laboratory API key ends up on disk after a whole validation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "commands/api.h"
#include "commands/settings.h"
#include "paths.h"
#include "quarn_fake.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::QuarnFake;
using testing::TestHome;

// Two random_device draws make a key unique to each run, so any file found holding it was written
// by this test.
std::string sentinel_key() {
    std::random_device random;
    return "qk_sentinel_" + std::to_string(random()) + "_" + std::to_string(random());
}

// Every regular file under `root` (links not followed) whose bytes hold `needle`.
std::vector<fs::path> files_holding(const fs::path& root, const std::string& needle) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // is_regular_file follows links, so a link to the credential file would be reported as a
        // second holder without the symlink check.
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        if (testing::read_file(entry.path()).find(needle) != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

class KeyExposure : public ::testing::Test {
  protected:
    void SetUp() override {
        // Points app data at the test home; log_dir must resolve because validate reads the
        // uploader log and everywhere searches it.
        ASSERT_TRUE(paths::init(home.app_data()));
        ASSERT_TRUE(paths::log_dir());
        // The fake accepts only this fixture's key and serves one active project, prj-1, titled
        // Cells.
        testing::serve_laboratory(fake,
                                  {.key = key,
                                   .active_project = "prj-1",
                                   .paused = false,
                                   .projects = {{"prj-1", {{"id", "prj-1"}, {"title", "Cells"}}}}});
        config.api_origin = fake.origin();
    }

    // Both commands, and a failure that writes a log line.
    void validate(const AppState& app) {
        auto id = commands::api::get_active_experiment(app);
        ASSERT_TRUE(id) << id.error().message;
        ASSERT_EQ(*id, "prj-1");
        auto details = commands::api::get_experiment_details(app, **id);
        ASSERT_TRUE(details) << details.error().message;
        EXPECT_EQ(details->title, "Cells");
        // An unknown project answers 404 and must come back as NotFound, which also writes a log
        // line, so the log is searched after a failure.
        auto missing = commands::api::get_experiment_details(app, "prj-404");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
        // One request per command call: active project, details, and the missing project.
        EXPECT_EQ(fake.requests().size(), 3u);
        EXPECT_FALSE(testing::read_file(*paths::log_dir() / "uploader.log").empty());
    }

    std::vector<fs::path> everywhere() const {
        std::vector<fs::path> found;
        // The roots may overlap, so a file found under more than one of them is listed once.
        for (const fs::path& root : {home.home(), home.data_home(), *paths::log_dir()}) {
            for (auto& path : files_holding(root, key)) {
                if (std::find(found.begin(), found.end(), path) == found.end()) {
                    found.push_back(path);
                }
            }
        }
        return found;
    }

    TestHome home;
    // Declared before fake and config and set at construction, so SetUp can hand it to the fake.
    const std::string key = sentinel_key();
    QuarnFake fake;
    AppConfig config;
};

TEST_F(KeyExposure, TypedKeyIsOnlyInTheCredentialFile) {
    AppState app(config);
    auto status = commands::settings::set_api_key(app, key);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->persisted);
    validate(app);

    const fs::path env = home.quarn() / "env";
    // The key typed into settings must end up only in the env file under the quarn directory.
    EXPECT_EQ(everywhere(), std::vector<fs::path>{env});
    struct stat st {};
    ASSERT_EQ(::stat(env.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission and special bits, so
    // this demands exactly owner read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(KeyExposure, KeyFromTheEnvironmentIsInNoFile) {
    // Surrounding spaces show the variable is trimmed before use; the key then must reach no file
    // at all, log included.
    testing::ScopedEnv env("KORVANE_API_KEY", " " + key + " ");
    AppState app(config);
    auto status = commands::settings::get_api_key_status(app);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->has_key);
    EXPECT_FALSE(status->persisted);
    validate(app);

    // Nothing is persisted from the environment, so no searched file may hold the key.
    EXPECT_EQ(everywhere(), std::vector<fs::path>{});
}

}  // namespace
}  // namespace korvane
