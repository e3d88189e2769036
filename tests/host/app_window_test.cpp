// The application itself under Xvfb: its main window, what it shows, and its
// clean exit on SIGTERM and SIGINT.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <regex>

#include "support/test_support.h"
#include "support/x11.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// Filled by geometry() from xwininfo's report; a value that field() cannot find reads as -1, so a
// missing line fails the size checks instead of passing as a default 0.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// Finds the label followed by a colon, whitespace and an optionally negative integer, e.g. "Width:
// 500" gives 500 and "Absolute upper-left X:  -3" gives -3; returns -1 when no such line is in the
// text.
int field(const std::string& text, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(name + R"(:\s+(-?\d+))"))) return -1;
    return std::stoi(m[1].str());
}

class AppWindow : public ::testing::Test {
  protected:
    // The visible window with exactly the application's title; none until it
    // is mapped.
    std::optional<std::string> find_window() {
        // xdotool prints one window id per line; the anchored pattern matches the whole title, and
        // --onlyvisible leaves out windows that are not yet mapped. A failed run, a nonzero status
        // or empty output all read as no window yet.
        auto found = run_program(
            {"xdotool", "search", "--onlyvisible", "--name", "^Korvane Quarn Uploader$"});
        if (!found || found->status != 0 || found->out.empty()) return std::nullopt;
        // When several windows match, only the first id is kept.
        return found->out.substr(0, found->out.find('\n'));
    }

    std::optional<Geometry> geometry(const std::string& id) {
        // A failed xwininfo gives no geometry at all; otherwise each of the four values is read
        // from the report on its own.
        auto info = run_program({"xwininfo", "-id", id});
        if (!info || info->status != 0) return std::nullopt;
        return Geometry{field(info->out, "Absolute upper-left X"),
                        field(info->out, "Absolute upper-left Y"), field(info->out, "Width"),
                        field(info->out, "Height")};
    }

    fs::path sessions() const { return home_.app_data() / "sessions"; }

    // Uses the error_code overloads, so a sessions directory that does not exist, before start-up
    // or after exit, counts as 0 instead of throwing; an error during iteration ends the count
    // early.
    std::size_t session_count() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(sessions(), ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            ++n;
        }
        return n;
    }

    XvfbDisplay display_;
    TestHome home_;
};

// Polls for the window every 100 ms for up to 60 s and keeps its id for the later xwininfo, xprop
// and screenshot calls.
TEST_F(AppWindow, OpensItsFixedSizeWindowShowingThePageAndQuitsOnSigterm) {
    ReapedChild app({(bin_dir() / "korvane-uploader").string()});
    std::string id;
    ASSERT_TRUE(wait_until(
        [&] {
            auto found = find_window();
            if (found) id = *found;
            return found.has_value();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100)))
        << "no window titled Korvane Quarn Uploader";
    // The window is shown before the start-up steps run.
    EXPECT_TRUE(wait_until([&] { return session_count() == 1u; }, std::chrono::seconds(30)))
        << "start-up made this run's session directory";

    // The size read from xwininfo is the window's own Width and Height, which must be 500 by 600.
    auto where = geometry(id);
    ASSERT_TRUE(where);
    EXPECT_EQ(where->width, 500);
    EXPECT_EQ(where->height, 600);

    // Not resizable: the window tells the window manager that its smallest
    // and largest sizes are both its size.
    auto hints = run_program({"xprop", "-id", id, "WM_NORMAL_HINTS"});
    ASSERT_TRUE(hints && hints->status == 0);
    EXPECT_NE(hints->out.find("program specified minimum size: 500 by 600"), std::string::npos)
        << hints->out;
    EXPECT_NE(hints->out.find("program specified maximum size: 500 by 600"), std::string::npos)
        << hints->out;

    // The page paints its dark background around the uploader view's card
    // once it has loaded; the screenshot of the window stays in the build tree.
    const fs::path shot = artifact_dir() / "main-window.png";
    // The sample point is 4 pixels in from the left edge at half the height (300 for a 600-pixel
    // window). The screenshot is retaken every 250 ms until that pixel is RGB 38,38,38, the page's
    // background colour.
    const int x = 4;
    const int y = where->height / 2;
    std::optional<std::array<std::uint8_t, 3>> colour;
    ASSERT_TRUE(wait_until(
        [&] {
            if (!screenshot(shot, id)) return false;
            colour = pixel_at(shot, x, y);
            return colour && (*colour)[0] == 38 && (*colour)[1] == 38 && (*colour)[2] == 38;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(250)))
        << "the page's background never showed at " << x << "," << y << "; last colour "
        << (colour ? std::to_string((*colour)[0]) + "," + std::to_string((*colour)[1]) + "," +
                         std::to_string((*colour)[2])
                   : std::string("none"));

    // SIGTERM must end the process with exit status 0. By the time it ends, the session directory
    // that start-up made must be gone.
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(app.wait_exit(std::chrono::seconds(30)));
    ASSERT_TRUE(app.status());
    EXPECT_TRUE(WIFEXITED(*app.status()));
    EXPECT_EQ(WEXITSTATUS(*app.status()), 0);
    EXPECT_EQ(session_count(), 0u) << "the exit path removed the session directory";
}

// Waiting for the window first means start-up has begun before the signal, so this checks that
// SIGINT takes the same clean exit and removal as SIGTERM.
TEST_F(AppWindow, QuitsCleanlyOnSigint) {
    ReapedChild app({(bin_dir() / "korvane-uploader").string()});
    ASSERT_TRUE(wait_until([&] { return find_window().has_value(); }, std::chrono::seconds(60),
                           std::chrono::milliseconds(100)));
    ASSERT_EQ(::kill(app.pid(), SIGINT), 0);
    ASSERT_TRUE(app.wait_exit(std::chrono::seconds(30)));
    ASSERT_TRUE(app.status());
    EXPECT_TRUE(WIFEXITED(*app.status()));
    EXPECT_EQ(WEXITSTATUS(*app.status()), 0);
    EXPECT_EQ(session_count(), 0u);
}

// With DISPLAY unset for the child, the app must fail with status 1, and the captured error text
// must name the display. ScopedEnv puts DISPLAY back once the test ends.
TEST_F(AppWindow, WithoutADisplayItSaysSoAndFails) {
    ScopedEnv no_display("DISPLAY", std::nullopt);
    StderrCapture err;
    ReapedChild app({(bin_dir() / "korvane-uploader").string()});
    ASSERT_TRUE(app.wait_exit(std::chrono::seconds(30)));
    ASSERT_TRUE(app.status());
    EXPECT_EQ(WEXITSTATUS(*app.status()), 1);
    EXPECT_NE(err.text().find("cannot open the display"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace korvane::testing
