// The local Quarn itself: its routing, and the standalone program that demos
// and end-to-end runs start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "commands/api.h"
#include "quarn_fake.h"
#include "support/test_support.h"

// Handed to posix_spawn so the child runs with this test's environment.
extern char** environ;

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::QuarnFake;

TEST(QuarnFakeRoutes, LatestMatchingRouteAnswersAndUnmatchedIs404) {
    QuarnFake fake;
    // Two routes share a pattern; the one registered later answers, so the fixed "first" reply is
    // never sent.
    fake.on("GET", "/v0/projects/{id}", FakeReply::json(200, "first"));
    fake.on("GET", "/v0/projects/{id}", [](const testing::FakeRequest& request) {
        // Echoes the id taken from the path, so the reply is a JSON string, not a project record.
        return FakeReply::json(200, request.params.at("id"));
    });
    // Matches any method on any path under this prefix and answers text with 202.
    fake.on("*", "/sections/data/api/*", FakeReply::text(202, "any"));

    AppConfig config;
    config.api_origin = fake.origin();
    // The id has a space; the recorded request shows it percent-encoded as a%20b, and the hint
    // quotes it as "a b".
    auto details = commands::api::fetch_project_details(config, "k", "a b");
    ASSERT_FALSE(details);  // a JSON string is no project record
    EXPECT_NE(details.error().hint->find("\"a b\""), std::string::npos) << *details.error().hint;

    // An origin with a path prefix: the command appends its own path, landing on the wildcard
    // route whose text reply cannot be read.
    config.api_origin = fake.origin() + "/sections/data/api/deep/er";
    auto active = commands::api::get_active_experiment_inner(config, "k");
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().message,
              "Quarn sent something this app could not read (active project).");

    // No route matches under this prefix, so the fake answers 404.
    config.api_origin = fake.origin() + "/nowhere";
    active = commands::api::get_active_experiment_inner(config, "k");
    // Unmatched routes answer 404, which the upload location reads as no project.
    ASSERT_TRUE(active) << active.error().message;
    EXPECT_EQ(*active, std::nullopt);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/v0/projects/a%20b");
    // target is the full request path, prefix included, as the command built it.
    EXPECT_EQ(requests[1].target, "/sections/data/api/deep/er/v0/lab/upload-location");
    for (const auto& request : requests) {
        // Every recorded request carries a Host header and no REMOTE_ADDR header.
        EXPECT_EQ(request.header_count("REMOTE_ADDR"), 0u);
        EXPECT_TRUE(request.header("Host").has_value());
    }
}

// The program as a demo starts it: origin on standard output, a request log,
// and a clean end on SIGTERM.
TEST(QuarnFakeProgram, ServesALaboratoryUntilTerminated) {
    testing::TempDir dir("quarn-fake");
    const fs::path out = dir.path() / "stdout";
    const fs::path log = dir.path() / "requests.jsonl";
    // The standalone program is started as a separate process from the test binary directory.
    const std::string program = (testing::bin_dir() / "quarn_fake").string();
    std::vector<std::string> args = {program,       "--log",   log.string(), "--key",
                                     "demo-key-42", "--title", "Demo cells"};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to a file, so the origin it prints can be read back.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    std::string origin;
    // Polls until the first line is complete; a trailing newline means the whole origin was
    // written.
    ASSERT_TRUE(testing::wait_until([&] {
        origin = testing::read_file(out);
        return origin.ends_with("\n");
    }));
    // Drops that newline so the origin can be used as an API origin.
    origin.pop_back();
    EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;

    AppConfig config;
    config.api_origin = origin;
    auto id = commands::api::get_active_experiment_inner(config, "demo-key-42");
    ASSERT_TRUE(id) << id.error().message;
    // The demo laboratory has an active project, and its details must carry the title given by
    // --title.
    ASSERT_TRUE(id->has_value());
    auto details = commands::api::fetch_project_details(config, "demo-key-42", **id);
    ASSERT_TRUE(details) << details.error().message;
    EXPECT_EQ(details->id, **id);
    EXPECT_EQ(details->title, "Demo cells");
    EXPECT_TRUE(details->laboratoryCode.has_value());
    // A key other than --key is refused with 401, and this request is logged too.
    auto wrong = commands::api::get_active_experiment_inner(config, "other-key");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().http_status, 401);

    // SIGTERM must end the program with exit status 0, which also means the request log is
    // complete before it is read.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The log holds one JSON object per line, one per request, in order: the two successful calls,
    // then the 401.
    std::ifstream lines(log);
    std::vector<nlohmann::json> requests;
    for (std::string line; std::getline(lines, line);)
        requests.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["target"], "/v0/lab/upload-location");
    EXPECT_EQ(requests[0]["status"], 200);
    EXPECT_EQ(requests[2]["status"], 401);
    // The Authorization header is logged as redacted, and the key text appears nowhere in the log.
    EXPECT_EQ(requests[0]["headers"]["Authorization"], "[redacted]");
    EXPECT_EQ(testing::read_file(log).find("demo-key-42"), std::string::npos);
}

}  // namespace
}  // namespace korvane
