// Whether a URL would be sent as written, and which origins the environment
// may choose for Quarn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_config.h"
#include "manifest/manifest.h"
#include "support/fake_host.h"
#include "support/test_support.h"
#include "whatwg_url.h"

namespace korvane {
namespace {

using testing::ScopedEnv;
using testing::StderrCapture;

struct UrlCase {
    std::string url;
    bool sent;
};

// The cases the internal API's paths meet most; the generated corpus
// compared against Node's parser covers the rest.
TEST(AsWritten, PathsThatTheParserWouldChangeAreRefused) {
    const std::string base = "https://app.quarn.example/sections/data/api";
    const std::vector<UrlCase> cases = {
        {base + "/analysis/jobs", true},
        {base + "/users/current", true},
        {base + "/projects/RVEU:2026:00042", true},
        {base + "/projects/a%2Fb", true},
        {base + "/files/%zz", true},
        {base + "/a/../admin", false},
        {base + "/a/./b", false},
        {base + "/a/%2e%2E/b", false},
        {base + "/a/.%2e", false},
        {base + "/a/%2E", false},
        {base + "/a..b/c.d", true},
        {base + "/a\\b", false},
        {base + "/a b", false},
        {base + "/a\tb", false},
        {base + "/a\nb", false},
        {base + "/caf\xC3\xA9", false},
        {base + "/projects/{id}", false},
        {base + "/a\"b", false},
        {base + "/a`b", false},
        {base + "/a^b", false},
        {base + "/a|b", true},
        {base + "/a?x=1 2", false},
        {base + "/a?x='", false},
        {base + "/a?x=`", true},
        {base + "/a#x`", false},
        {base + "/a#", true},
        {base + "/a?", true},
        {base + "/a ", false},
        {" " + base + "/a", false},
        {"https://app.quarn.example", false},
        {"https://app.quarn.example:443/", false},
        {"https://app.quarn.example:8443/", true},
        {"http://127.0.0.1:80/", false},
        {"http://127.0.0.1:080/", false},
        {"http://127.0.0.1:65536/", false},
        {"http://127.0.0.1:65535/", true},
        {"http://127.1/", false},
        {"http://[::1]:4100/x", true},
        {"http://[0:0::1]/", false},
        {"http://[::FFFF:1.2.3.4]/", false},
        {"http://[::ffff:102:304]/", true},
        {"https://App.quarn.example/", false},
        {"HTTPS://app.quarn.example/", false},
        {"https://user:pass@app.quarn.example/", true},
        {"https://user:@app.quarn.example/", false},
        {"https://@app.quarn.example/", false},
        {"https://xn--nxasmq6b.example/", false},
        {"ftp://app.quarn.example/", false},
        {"https:app.quarn.example/", false},
        {"https:///app.quarn.example/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url::parse_as_written(c.url).has_value(), c.sent) << c.url;
    }
}

TEST(AsWritten, PartsAreThoseTheParserReads) {
    auto parts = url::parse_as_written("http://u:p@[::1]:8080/a/b?c=d#e");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "http");
    EXPECT_EQ(parts->username, "u");
    EXPECT_EQ(parts->password, "p");
    EXPECT_EQ(parts->host, "[::1]");
    EXPECT_EQ(parts->port, 8080);
    EXPECT_EQ(parts->path, "/a/b");
    EXPECT_EQ(parts->query, "c=d");
    EXPECT_EQ(parts->fragment, "e");
}

struct OriginCase {
    std::string value;
    std::optional<std::string> taken;
};

const std::vector<OriginCase> kOriginCases = {
    {"https://staging.quarn.example", "https://staging.quarn.example"},
    {"https://staging.quarn.example/", "https://staging.quarn.example"},
    {"https://staging.quarn.example:8443", "https://staging.quarn.example:8443"},
    {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
    {"http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
    {"http://[::1]:8123", "http://[::1]:8123"},
    {"http://localhost:8123", "http://localhost:8123"},
    {"http://localhost", "http://localhost"},
    // Clear text to another machine.
    {"http://staging.quarn.example", std::nullopt},
    {"http://192.168.1.20:8123", std::nullopt},
    {"http://127.0.0.2:8123", std::nullopt},
    {"http://localhost.evil.example", std::nullopt},
    {"http://127.0.0.1.evil.example", std::nullopt},
    // Not an origin.
    {"https://staging.quarn.example/v0", std::nullopt},
    {"https://user:secret@staging.quarn.example", std::nullopt},
    {"https://staging.quarn.example?x", std::nullopt},
    {"https://staging.quarn.example#x", std::nullopt},
    {"ftp://staging.quarn.example", std::nullopt},
    {"staging.quarn.example", std::nullopt},
    {"HTTP://127.0.0.1:8123", std::nullopt},
    {"http://127.0.0.1:8123//", std::nullopt},
};

TEST(QuarnOrigins, OnlyHttpsOrLoopbackHttpIsTaken) {
    for (const auto& c : kOriginCases) {
        EXPECT_EQ(accepted_origin(c.value), c.taken) << c.value;
    }
}

TEST(QuarnOrigins, TheEnvironmentOverridesOnlyWithAnAcceptedOrigin) {
    const AppConfig defaults;
    for (const auto& c : kOriginCases) {
        for (const bool api : {true, false}) {
            const char* name = api ? "KORVANE_QUARN_API_ORIGIN" : "KORVANE_QUARN_WEB_ORIGIN";
            const ScopedEnv other(api ? "KORVANE_QUARN_WEB_ORIGIN" : "KORVANE_QUARN_API_ORIGIN",
                                  std::nullopt);
            const ScopedEnv set(name, c.value);
            StderrCapture err;
            const AppConfig config = AppConfig::from_environment();
            const std::string line = err.text();
            const std::string& taken = api ? config.api_origin : config.web_origin;
            const std::string& untouched = api ? config.web_origin : config.api_origin;
            const std::string& built_in = api ? defaults.api_origin : defaults.web_origin;
            EXPECT_EQ(untouched, api ? defaults.web_origin : defaults.api_origin);
            if (c.taken) {
                EXPECT_EQ(taken, *c.taken) << c.value;
                EXPECT_EQ(line, "") << c.value;
            } else {
                EXPECT_EQ(taken, built_in) << c.value;
                EXPECT_EQ(line, std::string(name) +
                                    " ignored: it must be an https origin, or an http origin on "
                                    "127.0.0.1, [::1] or localhost; using " +
                                    built_in + "\n")
                    << c.value;
                // The refused value may carry credentials: it is not repeated.
                EXPECT_EQ(line.find(c.value), std::string::npos) << c.value;
            }
        }
    }
    {
        const ScopedEnv api("KORVANE_QUARN_API_ORIGIN", "");
        const ScopedEnv web("KORVANE_QUARN_WEB_ORIGIN", std::nullopt);
        StderrCapture err;
        const AppConfig config = AppConfig::from_environment();
        EXPECT_EQ(config.api_origin, defaults.api_origin);
        EXPECT_EQ(config.web_origin, defaults.web_origin);
        EXPECT_EQ(err.text(), "");
    }
}

// The page asks the host for the web app's origin and opens its pages there,
// so its links and the browser-open scope always agree.
TEST(QuarnOrigins, ThePageLearnsTheConfiguredWebOriginAndTheScopeFollowsIt) {
    for (const std::string& origin :
         {std::string("https://app.quarn.korvane.cloud"), std::string("http://127.0.0.1:8123")}) {
        const ScopedEnv web("KORVANE_QUARN_WEB_ORIGIN", origin);
        const AppConfig config = AppConfig::from_environment();
        testing::FakeHost host(testing::test_app_context(config));
        host.run({}, {});
        const std::string page = host::own_page_url("index.html");
        auto answer = host.call_and_wait("main", page, "app:web_origin");
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->ok) << answer->value.dump();
        EXPECT_EQ(answer->value, origin);
        const std::string laboratories = origin + "/sections/cockpit/laboratories";
        auto opened = host.call_and_wait("main", page, "shell:open", {{"url", laboratories}});
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->ok) << opened->value.dump();
        EXPECT_EQ(host.opened_urls(), std::vector<std::string>{laboratories});
        // The sign-in window's page may not ask.
        auto refused = host.call_and_wait("quarn-signin", origin + "/", "app:web_origin");
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->ok);
    }
}

}  // namespace
}  // namespace korvane
