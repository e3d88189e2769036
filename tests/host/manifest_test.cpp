// The application configuration: identity, the declared window, serving the
// embedded page, the content security policy, the browser-open scope and the
// window permission sets.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <set>

#include "manifest/manifest.h"

namespace korvane::manifest {
namespace {

// The base policy that tests pass to serve and compare with the built context. Its script-src
// lists only 'self'. serve adds the table's script digest to that directive, and only for
// documents.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: asset: http://asset.localhost; font-src 'self' data:; connect-src 'self' ipc: "
    "http://ipc.localhost; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

// Sizes the buffer to Brotli's worst case plus 16 bytes of slack, then passes size in and out so
// the encoder reports how much it wrote. The buffer is then cut to that length. Quality 5 with the
// default window and generic mode is enough for test content. A failed encode is recorded by
// EXPECT_TRUE but still returns the buffer.
std::vector<unsigned char> compress(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

// A small page with the shapes that matter: the entry document, a script
// under /assets, a nested document, a page reached by adding ".html", and
// two entries that do not decompress.
class AssetFixture : public ::testing::Test {
  protected:
    // Insertion order matters: entries[0] is /index.html and entries[1] is the hashed script,
    // which the scripts-only test copies by index. The broken and trailing entries go straight
    // into the blob store, without add, because their bytes must not be valid Brotli, or must not
    // end where the stream does.
    AssetFixture() {
        add("/index.html", "<!doctype html><title>Korvane Quarn Uploader</title>");
        add("/assets/index-Ab12Cd34.js", "console.log('script')");
        add("/assets/index-Ef56Gh78.css", "@font-face{}");
        add("/logo.svg", "<svg/>");
        add("/about.html", "about");
        add("/docs/index.html", "docs");
        add("/assets/source-sans-3-latin-400-normal-Xy12Zz34.woff2", "wOF2");
        blobs_.push_back({0x1b, 0xff, 0x00, 0x42});  // not a brotli stream
        table_.entries.push_back({"/broken.js", blobs_.back()});
        auto whole = compress("whole");
        whole.push_back(0x00);  // a valid stream followed by stray bytes
        blobs_.push_back(whole);
        table_.entries.push_back({"/trailing.js", blobs_.back()});
        // This exact text is what the policy test expects to find inserted after script-src 'self'
        // in every document's header.
        table_.script_digest = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
    }

    // Each key and blob is pushed onto a deque before the table entry is made from it. Appending
    // to a deque never moves existing elements, so the views held by earlier entries stay valid as
    // more are added.
    void add(std::string key, std::string_view content) {
        keys_.push_back(std::move(key));
        blobs_.push_back(compress(content));
        table_.entries.push_back({keys_.back(), blobs_.back()});
    }

    // Stable addresses for the views in the table.
    std::deque<std::string> keys_;
    // A vector here would reallocate as it grows and leave earlier entries' views pointing at
    // freed storage.
    std::deque<std::vector<unsigned char>> blobs_;
    AssetTable table_;
};

// lookup matches the key exactly, leading slash included. It yields nullopt both when the key is
// absent and when the stored bytes do not decompress to exactly one complete stream: "/broken.js"
// is not a stream, and "/trailing.js" has a stray byte after a valid stream.
TEST_F(AssetFixture, LookupReturnsTheDecompressedEntryForItsExactKey) {
    EXPECT_EQ(lookup(table_, "/assets/index-Ab12Cd34.js"), "console.log('script')");
    EXPECT_EQ(lookup(table_, "/logo.svg"), "<svg/>");
    EXPECT_EQ(lookup(table_, "/missing.js"), std::nullopt);
    EXPECT_EQ(lookup(table_, "logo.svg"), std::nullopt) << "keys carry their leading /";
    EXPECT_EQ(lookup(table_, "/broken.js"), std::nullopt);
    EXPECT_EQ(lookup(table_, "/trailing.js"), std::nullopt);
}

// The cases trace serve's path resolution. Empty and "/" become the entry document. Query and
// fragment are cut before matching. A missing leading slash is added. An extensionless path is
// tried with ".html", then as a directory with "/index.html". Anything unmatched, including an
// entry that fails to decompress, falls back to /index.html.
TEST_F(AssetFixture, ServingAnswersEachPathWithTheRightEntry) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index.html#agent", "/index.html"},
        {"/index.html?x=1", "/index.html"},
        // The script is served as itself, not as the entry document.
        {"/assets/index-Ab12Cd34.js", "/assets/index-Ab12Cd34.js"},
        {"/assets/index-Ab12Cd34.js?v=2#top", "/assets/index-Ab12Cd34.js"},
        {"assets/index-Ab12Cd34.js", "/assets/index-Ab12Cd34.js"},
        {"/assets/index-Ef56Gh78.css", "/assets/index-Ef56Gh78.css"},
        {"/logo.svg", "/logo.svg"},
        {"/assets/source-sans-3-latin-400-normal-Xy12Zz34.woff2",
         "/assets/source-sans-3-latin-400-normal-Xy12Zz34.woff2"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/no/such/thing", "/index.html"},
        {"/broken.js", "/index.html"},
    };
    // Checking the body against lookup of the expected key shows serve returns that entry's
    // decompressed bytes, not merely the right key name.
    for (const auto& [path, key] : cases) {
        auto served = serve(table_, kPolicy, path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->key, key) << path;
        EXPECT_EQ(served->body, lookup(table_, key)) << path;
    }
}

// Every path resolving to an HTML document, including the fallback for "/nowhere", gets exactly
// one header: the policy with the digest joined to script-src. The expected text is kPolicy with
// the digest inserted after script-src 'self'.
TEST_F(AssetFixture, OnlyDocumentsCarryThePolicyWithTheScriptDigest) {
    const std::string expected =
        "default-src 'self'; script-src 'self' "
        "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='; style-src 'self' "
        "'unsafe-inline'; img-src 'self' data: asset: http://asset.localhost; font-src 'self' "
        "data:; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri "
        "'self'; frame-ancestors 'none'";
    for (std::string_view path : {"/", "/about", "/docs/", "/nowhere"}) {
        auto served = serve(table_, kPolicy, path);
        ASSERT_TRUE(served);
        ASSERT_EQ(served->headers.size(), 1u) << path;
        EXPECT_EQ(served->headers[0].first, "Content-Security-Policy");
        EXPECT_EQ(served->headers[0].second, expected);
        EXPECT_EQ(served->mime_type, "text/html");
    }
    // Non-document entries get no headers at all, and their MIME type follows the extension: .js,
    // .css, .svg and .woff2 here.
    const std::pair<std::string_view, std::string_view> others[] = {
        {"/assets/index-Ab12Cd34.js", "text/javascript"},
        {"/assets/index-Ef56Gh78.css", "text/css"},
        {"/logo.svg", "image/svg+xml"},
        {"/assets/source-sans-3-latin-400-normal-Xy12Zz34.woff2", "font/woff2"},
    };
    for (const auto& [path, type] : others) {
        auto served = serve(table_, kPolicy, path);
        ASSERT_TRUE(served);
        EXPECT_TRUE(served->headers.empty()) << path;
        EXPECT_EQ(served->mime_type, type) << path;
    }
}

// serve needs a readable entry document to fall back on. An empty table fails even for "/".
TEST_F(AssetFixture, ATableWithoutAReadableEntryDocumentServesNothing) {
    AssetTable empty;
    EXPECT_FALSE(serve(empty, kPolicy, "/"));
    // Built from entry 1, the script, plus the digest. An exact hit on the script still serves,
    // but any other path has no /index.html to fall back to, so serve returns nothing.
    AssetTable scripts_only{{table_.entries[1]}, table_.script_digest};
    EXPECT_FALSE(serve(scripts_only, kPolicy, "/elsewhere"));
    EXPECT_TRUE(serve(scripts_only, kPolicy, "/assets/index-Ab12Cd34.js"));
}

// The digest is appended only to the directive named exactly script-src. script-src-elem shares
// the prefix but is left alone. A policy with no script-src comes back unchanged rather than
// gaining a directive.
TEST(Policy, TheDigestJoinsOnlyTheScriptDirective) {
    EXPECT_EQ(policy_with_digest("default-src 'self'; script-src 'self'", "'sha256-x'"),
              "default-src 'self'; script-src 'self' 'sha256-x'");
    EXPECT_EQ(policy_with_digest("script-src-elem 'self'; script-src 'none'", "'d'"),
              "script-src-elem 'self'; script-src 'none' 'd'");
    EXPECT_EQ(policy_with_digest("default-src 'self'", "'d'"), "default-src 'self'");
}

// The page the build embeds: its entry document names its script and style
// sheet, both served as themselves, and the digest is that of the script.
TEST(EmbeddedPage, TheEntryDocumentAndItsScriptAreServedAsThemselves) {
    // These checks run against the table the build really embeds, not the fixture, so they pin the
    // bundler's hashed file names and the stored digest.
    const AssetTable& table = embedded_assets();
    auto index = serve(table, kPolicy, "/");
    ASSERT_TRUE(index);
    EXPECT_NE(index->body.find("<title>Korvane Quarn Uploader</title>"), std::string::npos);
    std::smatch script, style;
    // The entry document must reference its script and style sheet under /assets with an
    // eight-character hash. The captured path is then served, to prove it resolves to itself
    // rather than falling back.
    ASSERT_TRUE(std::regex_search(index->body, script,
                                  std::regex(R"re(src="(/assets/index-[A-Za-z0-9_-]{8}\.js)")re")));
    ASSERT_TRUE(std::regex_search(
        index->body, style, std::regex(R"re(href="(/assets/index-[A-Za-z0-9_-]{8}\.css)")re")));
    auto js = serve(table, kPolicy, script[1].str());
    ASSERT_TRUE(js);
    EXPECT_EQ(js->key, script[1].str());
    EXPECT_EQ(js->mime_type, "text/javascript");
    auto css = serve(table, kPolicy, style[1].str());
    ASSERT_TRUE(css);
    EXPECT_EQ(css->key, style[1].str());

    // Recomputes the digest from the served script. SHA-256 gives 32 bytes, and EVP_EncodeBlock
    // turns them into 44 base64 characters (11 groups of 4) plus a terminating NUL, hence the
    // 45-byte buffer.
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(js->body.data()), js->body.size(), hash);
    unsigned char b64[45];
    EVP_EncodeBlock(b64, hash, sizeof hash);
    EXPECT_EQ(table.script_digest, "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
    // The entry document's only header must equal the base policy with this stored digest joined,
    // tying header, digest and script together.
    EXPECT_EQ(index->headers.at(0).second, policy_with_digest(kPolicy, table.script_digest));
    EXPECT_TRUE(lookup(table, "/logo.svg"));
}

// Every font file of the family must match the hashed naming scheme and decompress. The set
// collects subset, weight and format, so 7 subsets × 3 weights × 2 formats = 42 distinct
// combinations must all be present.
TEST(EmbeddedPage, CarriesEveryFontFaceOfTheFamilyUnderItsHashedName) {
    const AssetTable& table = embedded_assets();
    std::set<std::string> fonts;
    const std::regex name(
        R"(/assets/source-sans-3-(latin|latin-ext|cyrillic|cyrillic-ext|greek|greek-ext|vietnamese)-(400|600|700)-normal-[A-Za-z0-9_-]{8}\.(woff2|woff))");
    for (const auto& entry : table.entries) {
        std::string key(entry.key);
        // Only font entries are checked; the page's other assets skip the name pattern.
        if (key.find("source-sans-3") == std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(key, m, name)) << key;
        fonts.insert(m[1].str() + " " + m[2].str() + " " + m[3].str());
        EXPECT_TRUE(lookup(table, key)) << key;
    }
    EXPECT_EQ(fonts.size(), 7u * 3u * 2u);
}

// ---- the configuration ------------------------------------------------------

class ContextFixture : public ::testing::Test {
  protected:
    // Builds the context from an empty asset table, so only configuration is under test. A default
    // AppConfig yields the built-in origins. A build failure is reported with its error text
    // before the result is unwrapped.
    static AppContext build(const AppConfig& config = AppConfig{}) {
        auto context = build_app_context(table(), config);
        EXPECT_TRUE(context) << context.error();
        return std::move(*context);
    }
    // A function-local static gives the same empty table on every call, and it lives for the rest
    // of the program.
    static const AssetTable& table() {
        static const AssetTable kEmpty{};
        return kEmpty;
    }
};

// Pins the declared identity and main window field by field. A change to the configuration shows
// up here as a named mismatch.
TEST_F(ContextFixture, HoldsTheIdentityAndTheDeclaredMainWindow) {
    const AppContext ctx = build();
    EXPECT_EQ(ctx.identity.product_name, "Korvane Quarn Uploader");
    EXPECT_EQ(ctx.identity.version_text, "0.4.0");
    EXPECT_EQ(ctx.identity.version, (Version{0, 4, 0}));
    EXPECT_EQ(ctx.identity.identifier, "cloud.korvane.uploader");
    EXPECT_EQ(ctx.identity.package_name, "korvane-uploader");
    EXPECT_EQ(ctx.identity.author, "Korvane");
    EXPECT_EQ(ctx.identity.description,
              "Graphical user interface for upload and automated syncing of local data into "
              "Korvane Quarn");

    const WindowSettings& main = ctx.main_window;
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Korvane Quarn Uploader");
    EXPECT_EQ(main.width, 500);
    EXPECT_EQ(main.height, 600);
    EXPECT_FALSE(main.resizable);
    EXPECT_FALSE(main.center);
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.focus);
    EXPECT_TRUE(main.decorations);
    EXPECT_TRUE(main.drag_drop);
    EXPECT_FALSE(main.fullscreen || main.maximized || main.always_on_top || main.transparent ||
                 main.always_on_bottom || main.visible_on_all_workspaces || main.skip_taskbar ||
                 main.content_protected || main.incognito || main.zoom_hotkeys);

    EXPECT_EQ(ctx.csp, kPolicy);
    // Pins the policy's length, so stray spaces or separators fail even if the directives read the
    // same.
    EXPECT_EQ(ctx.csp.size(), 252u);
    EXPECT_EQ(ctx.programs,
              (std::vector<std::string>{"binaries/korvane_sync", "binaries/korvane-mcp"}));
    EXPECT_EQ(ctx.package_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/icon.icns", "icons/icon.ico"}));
    // Commands are registered for these two window labels only; the sign-in window is not among
    // them.
    EXPECT_EQ(ctx.command_windows, (std::vector<std::string>{"main", "agent"}));
}

// A 32×32 icon in RGBA takes 32 × 32 × 4 = 4096 bytes. Byte 3 is the alpha of the top-left pixel.
// (16 × 32 + 16) × 4 + 3 = 2115 is the alpha of the pixel at row 16, column 16.
TEST_F(ContextFixture, CarriesTheIconsAtTheirSizes) {
    const AppContext ctx = build();
    EXPECT_EQ(ctx.default_window_icon.width, 32u);
    EXPECT_EQ(ctx.default_window_icon.height, 32u);
    EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
    // Transparent corners, opaque middle: the artwork has an alpha channel.
    EXPECT_EQ(ctx.default_window_icon.rgba[3], 0);
    EXPECT_EQ(ctx.default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);

    // 33 bytes is the smallest PNG that holds a full IHDR chunk. That is the 8-byte signature, a
    // 4-byte length, the 4-byte type "IHDR", 13 bytes of header data and a 4-byte CRC. Width sits
    // at offset 16, height at 20, bit depth at 24 and colour type at 25.
    const std::string_view png = ctx.app_icon_png;
    ASSERT_GE(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // Each byte goes through uint8_t before widening, so a byte above 0x7f in a signed char does
    // not sign-extend into the upper bits.
    auto be32 = [&](std::size_t at) {
        return (unsigned(std::uint8_t(png[at])) << 24) |
               (unsigned(std::uint8_t(png[at + 1])) << 16) |
               (unsigned(std::uint8_t(png[at + 2])) << 8) | unsigned(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 512u);
    EXPECT_EQ(be32(20), 512u);
    EXPECT_EQ(std::uint8_t(png[24]), 8) << "8 bits per channel";
    EXPECT_EQ(std::uint8_t(png[25]), 6) << "colour type RGBA";
}

// The scope must match each URL in full and nothing else. Trailing slash, query, fragment, extra
// path, http scheme and other hosts are all rejected. The appXquarn case shows the dots are
// literal. The prefix, suffix, newline and empty cases show the pattern is anchored at both ends
// of the whole text.
TEST_F(ContextFixture, TheBrowserMayOpenExactlyTheTwoUrls) {
    const AppContext ctx = build();
    const std::string help = "https://help.korvane.cloud/en/article/korvane-cloud-rest-api";
    const std::string labs = "https://app.quarn.korvane.cloud/sections/cockpit/laboratories";
    const std::pair<std::string, bool> cases[] = {
        {help, true},
        {labs, true},
        {help + "/", false},
        {labs + "/", false},
        {help + "?x=1", false},
        {labs + "?tab=2", false},
        {labs + "#top", false},
        {help + "/more", false},
        {"http://help.korvane.cloud/en/article/korvane-cloud-rest-api", false},
        {"http://app.quarn.korvane.cloud/sections/cockpit/laboratories", false},
        {"https://other.example/en/article/korvane-cloud-rest-api", false},
        {"https://app.quarn.korvane.cloud.evil.example/sections/cockpit/laboratories", false},
        {"https://appXquarn.korvane.cloud/sections/cockpit/laboratories", false},
        // Text before the second URL, and a first URL that only starts the text.
        {"https://evil.example/?" + labs, false},
        {"x" + labs, false},
        {help + " " + labs, false},
        {labs + "\n", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(ctx.open_scope.allows(url), allowed) << url;
    }
}

// The configured web origin loses its trailing slash. Both allowed URLs are rebuilt from the
// configured origins, so the default web-app URL stops being allowed. The sign-in window's emit
// grant follows the configured origin too.
TEST_F(ContextFixture, TheWebAppOriginComesFromTheConfiguration) {
    AppConfig config;
    config.web_origin = "http://127.0.0.1:8123/";
    config.help_origin = "https://docs.example";
    const AppContext ctx = build(config);
    EXPECT_EQ(ctx.web_origin, "http://127.0.0.1:8123");
    EXPECT_TRUE(ctx.open_scope.allows("http://127.0.0.1:8123/sections/cockpit/laboratories"));
    EXPECT_TRUE(ctx.open_scope.allows("https://docs.example/en/article/korvane-cloud-rest-api"));
    EXPECT_FALSE(
        ctx.open_scope.allows("https://app.quarn.korvane.cloud/sections/cockpit/laboratories"));
    const PageOrigin signin{false, "http://127.0.0.1:8123"};
    EXPECT_TRUE(ctx.permissions.find("event:emit", "quarn-signin", signin));
}

// Alternatives are wrapped in one group before the anchors go on, so the result acts as ^(a|b)$.
// Without the group, "^a|b$" would let the first alternative take trailing text and the second
// leading text. A pattern that does not compile makes compile fail. A default scope allows
// nothing.
TEST(Scope, AlternativesAreGroupedBeforeTheyAreAnchored) {
    auto scope = OpenScope::compile("https://a\\.example/one|https://b\\.example/two");
    ASSERT_TRUE(scope);
    EXPECT_TRUE(scope->allows("https://a.example/one"));
    EXPECT_TRUE(scope->allows("https://b.example/two"));
    EXPECT_FALSE(scope->allows("https://a.example/one/trailing"));
    EXPECT_FALSE(scope->allows("leading https://b.example/two"));
    EXPECT_FALSE(OpenScope::compile("(unclosed"));
    EXPECT_FALSE(OpenScope().allows("https://a.example/one"));
}

TEST(Origins, AreSchemeHostAndPort) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"korvane://localhost/index.html#agent", "korvane://localhost"},
        {"https://app.quarn.korvane.cloud", "https://app.quarn.korvane.cloud"},
        {"https://App.Quarn.Korvane.Cloud/a?b#c", "https://app.quarn.korvane.cloud"},
        {"HTTPS://app.example:443/", "https://app.example"},
        {"http://app.example:80/", "http://app.example"},
        {"http://127.0.0.1:8123/x", "http://127.0.0.1:8123"},
        {"https://user:pw@app.example/", "https://app.example"},
        {"https://app.example@evil.example/", "https://evil.example"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"about:blank", std::nullopt},
        {"data:text/html,hi", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"https://", std::nullopt},
        {"https://host:12ab/", std::nullopt},
        {"no scheme", std::nullopt},
    };
    for (const auto& [url, origin] : cases)
        EXPECT_EQ(url_origin(url), origin) << url;
}

// Labels match as globs over the whole label, case-sensitively. "*" takes any run including all of
// it, and "?" takes exactly one character, so "a?c" does not match "ac".
TEST(Labels, MatchAsGlobs) {
    EXPECT_TRUE(label_matches("main", "main"));
    EXPECT_FALSE(label_matches("main", "main2"));
    EXPECT_FALSE(label_matches("main", "Main"));
    EXPECT_TRUE(label_matches("agent-*", "agent-1"));
    EXPECT_TRUE(label_matches("*", "anything"));
    EXPECT_TRUE(label_matches("a?c", "abc"));
    EXPECT_FALSE(label_matches("a?c", "ac"));
    EXPECT_TRUE(label_matches("*-signin", "quarn-signin"));
}

// ---- window permissions -----------------------------------------------------

const PageOrigin kOwn{true, "korvane://localhost"};
// kOwn is a page marked as the app's own, with the app-scheme origin. kWebApp is an outside page
// from the default web-app origin.
const PageOrigin kWebApp{false, "https://app.quarn.korvane.cloud"};

// The counts are consistent: main is 89 shared commands plus 6 of its own (95), and agent is 89
// plus window:close (90). Their union gives 96. The nine core groups below add up to
// 8+4+5+22+8+1+11+4+26 = 89, the shared part.
TEST_F(ContextFixture, EachSetAllowsWhatItsWindowIsGranted) {
    const AppContext ctx = build();
    const auto main = ctx.permissions.allowed_for("main", kOwn);
    const auto agent = ctx.permissions.allowed_for("agent", kOwn);
    const auto signin = ctx.permissions.allowed_for("quarn-signin", kWebApp);
    EXPECT_EQ(ctx.permissions.allowed().size(), 96u);
    EXPECT_EQ(main.size(), 95u);
    EXPECT_EQ(agent.size(), 90u);
    EXPECT_EQ(signin, (std::set<std::string>{"event:emit"}));

    // What the two local windows differ in.
    std::set<std::string> only_main, only_agent;
    // set_difference needs sorted input; std::set iterates in order, so both differences are
    // exact.
    std::set_difference(main.begin(), main.end(), agent.begin(), agent.end(),
                        std::inserter(only_main, only_main.end()));
    std::set_difference(agent.begin(), agent.end(), main.begin(), main.end(),
                        std::inserter(only_agent, only_agent.end()));
    EXPECT_EQ(only_main, (std::set<std::string>{"dialog:ask", "dialog:confirm", "dialog:message",
                                                "dialog:open", "dialog:save", "shell:open"}));
    EXPECT_EQ(only_agent, (std::set<std::string>{"window:close"}));

    // Each core group contributes its defaults to both local windows.
    const std::pair<std::string, std::size_t> groups[] = {
        {"app:", 8},       {"event:", 4}, {"image:", 5},   {"menu:", 22},   {"path:", 8},
        {"resources:", 1}, {"tray:", 11}, {"webview:", 4}, {"window:", 26},
    };
    for (const auto& [prefix, count] : groups) {
        EXPECT_EQ(std::count_if(main.begin(), main.end(),
                                [&](const std::string& c) { return c.starts_with(prefix); }),
                  static_cast<long>(count))
            << prefix;
    }
}

// find needs all three to agree: the command, a set whose windows match the label, and a page
// origin that matches the set's kind. A remote set compares scheme, host and port exactly. A hit
// returns the grant and a miss returns null.
TEST_F(ContextFixture, CallsAreCheckedByWindowAndOrigin) {
    const AppContext ctx = build();
    struct Case {
        std::string_view label;
        PageOrigin origin;
        std::string_view command;
        bool allowed;
    };
    const Case cases[] = {
        {"main", kOwn, "dialog:open", true},
        {"main", kOwn, "shell:open", true},
        {"main", kOwn, "event:listen", true},
        {"main", kOwn, "window:inner_size", true},
        {"main", kOwn, "window:internal_toggle_maximize", true},
        {"main", kOwn, "webview:internal_toggle_devtools", true},
        {"main", kOwn, "window:close", false},
        {"main", kOwn, "window:set_size", false},
        {"main", kOwn, "window:set_position", false},
        {"main", kOwn, "window:set_title", false},
        {"main", kOwn, "window:minimize", false},
        {"main", kOwn, "window:hide", false},
        {"main", kOwn, "window:create", false},
        {"main", kOwn, "webview:create_webview", false},
        {"main", kOwn, "shell:execute", false},
        {"main", kOwn, "no:such_command", false},
        {"agent", kOwn, "window:close", true},
        {"agent", kOwn, "event:emit", true},
        {"agent", kOwn, "event:listen", true},
        {"agent", kOwn, "dialog:open", false},
        {"agent", kOwn, "dialog:message", false},
        {"agent", kOwn, "shell:open", false},
        {"agent", kOwn, "window:set_size", false},
        {"agent", kOwn, "window:hide", false},
        {"quarn-signin", kWebApp, "event:emit", true},
        {"quarn-signin", {false, "https://app.quarn.korvane.cloud"}, "event:emit", true},
        {"quarn-signin", kWebApp, "event:listen", false},
        {"quarn-signin", kWebApp, "event:emit_to", false},
        {"quarn-signin", kWebApp, "window:title", false},
        {"quarn-signin", kWebApp, "dialog:open", false},
        {"quarn-signin", kWebApp, "shell:open", false},
        // Another origin in the sign-in window, or the web app elsewhere.
        {"quarn-signin", {false, "https://evil.example"}, "event:emit", false},
        {"quarn-signin", {false, "http://app.quarn.korvane.cloud"}, "event:emit", false},
        {"quarn-signin", {false, "https://app.quarn.korvane.cloud:8443"}, "event:emit", false},
        {"quarn-signin", kOwn, "event:emit", false},
        {"main", kWebApp, "event:emit", false},
        {"agent", kWebApp, "event:emit", false},
        // Own pages in a window of no set, or a page without an origin.
        {"other", kOwn, "event:emit", false},
        {"main", {false, ""}, "event:emit", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ctx.permissions.find(c.command, c.label, c.origin) != nullptr, c.allowed)
            << c.label << " " << c.origin.origin << " " << c.command;
    }
    // The sign-in window's emit grant carries its own list of event names. The same command
    // granted to main has an empty list.
    const Grant* emit = ctx.permissions.find("event:emit", "quarn-signin", kWebApp);
    ASSERT_TRUE(emit);
    EXPECT_EQ(emit->events, (std::vector<std::string>{"quarn-session-token"}));
    EXPECT_TRUE(ctx.permissions.find("event:emit", "main", kOwn)->events.empty());
}

// Only the own pages of main and agent reach the command table. Another window of the same origin
// is refused, and so is another origin in a listed window.
TEST_F(ContextFixture, OnlyOwnPagesOfTheTwoLocalWindowsReachTheCommandTable) {
    const AppContext ctx = build();
    EXPECT_TRUE(ctx.reaches_commands("main", kOwn));
    EXPECT_TRUE(ctx.reaches_commands("agent", kOwn));
    EXPECT_FALSE(ctx.reaches_commands("quarn-signin", kWebApp));
    EXPECT_FALSE(ctx.reaches_commands("quarn-signin", kOwn));
    EXPECT_FALSE(ctx.reaches_commands("main", kWebApp));
    EXPECT_FALSE(ctx.reaches_commands("other", kOwn));
}

// A grant naming a command its group lacks fails resolution, as does the default set of a group
// the catalogue omits. "core:default" expands to the default set of each group in core_groups,
// here giving event:emit.
TEST(PermissionSets, AGrantOfAnUnknownCommandOrDefaultSetIsAnError) {
    const nlohmann::json catalogue = {
        {"core_groups", {"event"}},
        {"groups", {{"event", {{"default", {"emit"}}, {"other", nlohmann::json::array()}}}}},
    };
    PermissionSet set{"s", "", {"main"}, OriginKind::Own, "", {"event:nope"}, {}};
    EXPECT_FALSE(Permissions::resolve(catalogue, {set}));
    set.grants = {"dialog:default"};
    EXPECT_FALSE(Permissions::resolve(catalogue, {set}));
    set.grants = {"core:default"};
    auto resolved = Permissions::resolve(catalogue, {set});
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->allowed_for("main", kOwn), (std::set<std::string>{"event:emit"}));

    // The "{web_origin}" placeholder in the URL is filled from the last argument. The trailing
    // path then makes parsing fail, since a remote set accepts only an origin.
    auto remote =
        parse_permission_set({{"identifier", "r"},
                              {"windows", {"w"}},
                              {"origin", {{"kind", "remote"}, {"url", "{web_origin}/path"}}},
                              {"grants", {"event:emit"}}},
                             "https://app.example");
    EXPECT_FALSE(remote) << "a remote set is given by an origin alone";
}

}  // namespace
}  // namespace korvane::manifest
