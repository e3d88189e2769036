/*
 * Drives the shell's startup, menu handling and shutdown against a fake host and, in some tests, a
 * fake engine. Harness keeps the config, command context, thread group, fake host and a stderr
 * capture together. Its run installs handle_menu_event as the menu handler, then hands setup_app
 * to the host as the start step and exit_cleanup as the exit step. Tests then fire menu ids with
 * choose_menu and reach the exit path with quit. After that they inspect the session directory,
 * dialogs, opened paths and captured stderr. menu_lines flattens a menu into strings so the built
 * menu and app_menu can be compared line by line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mcp/endpoint.h"
#include "paths.h"
#include "shell/exit.h"
#include "shell/setup.h"
#include "support/fake_engine.h"
#include "support/fake_host.h"
#include "support/test_support.h"

namespace korvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The shell wired to a fake host, as main wires it to the real one.
struct Harness {
    // Members are built in declaration order, so config exists before context and host read it.
    AppConfig config = engine_config();
    // AppState and McpState are built fresh for each harness, so no state carries from one test to
    // the next.
    CommandContext context{AppState(config), mcp::McpState(), nullptr};
    ThreadGroup threads;
    testing::FakeHost host{testing::test_app_context(config)};
    // Holds stderr for the harness's whole lifetime; tests search its text for the messages setup
    // and cleanup print.
    testing::StderrCapture err;

    // A 50 ms ticker period lets the ticker start the engine well inside the tests' wait_until
    // limits.
    static AppConfig engine_config() {
        AppConfig c = testing::engine_test_config();
        c.ticker_period = 50ms;
        return c;
    }

    // The handler is installed before run so that choose_menu calls made after startup reach
    // handle_menu_event with this harness's context. The tests compare the returned status with 0.
    int run() {
        host.set_menu_handler(
            [this](const std::string& id) { handle_menu_event(context, host, id); });
        return host.run([this](host::Host& h) { return setup_app(context, h, threads); },
                        [this](host::Host&) { exit_cleanup(context.app, context.mcp); });
    }
};

// Each submenu becomes a "# title" line followed by one line per item. A separator becomes "---",
// a standard item becomes "std N" with the enum's integer value, and a custom item becomes "id
// title". For example, a Help submenu holding custom item show-help titled "Help…" gives "# Help"
// then "show-help Help…".
std::vector<std::string> menu_lines(const host::Menu& menu) {
    std::vector<std::string> lines;
    for (const auto& sub : menu.submenus) {
        lines.push_back("# " + sub.title);
        for (const auto& item : sub.items) {
            switch (item.kind) {
                case host::MenuItem::Kind::Separator:
                    lines.push_back("---");
                    break;
                case host::MenuItem::Kind::Standard:
                    // The enum's integer keeps the line free of any name table; the menu test
                    // builds the same form with std_item.
                    lines.push_back("std " + std::to_string(static_cast<int>(item.standard)));
                    break;
                case host::MenuItem::Kind::Custom:
                    lines.push_back(item.id + " " + item.title);
                    break;
            }
        }
    }
    return lines;
}

// Pins the exact order of the three submenus and their items. It includes the ellipsis at the end
// of each custom title and the ids that later tests fire through choose_menu.
TEST(ShellMenu, ThreeSubmenusWithTheHelpItems) {
    using host::StandardItem;
    auto std_item = [](StandardItem s) { return "std " + std::to_string(static_cast<int>(s)); };
    EXPECT_THAT(
        menu_lines(app_menu()),
        ::testing::ElementsAre(
            "# Korvane Quarn Uploader", std_item(StandardItem::Services), "---",
            std_item(StandardItem::Hide), std_item(StandardItem::HideOthers),
            std_item(StandardItem::ShowAll), "---", std_item(StandardItem::Quit), "# Edit",
            std_item(StandardItem::Undo), std_item(StandardItem::Redo), "---",
            std_item(StandardItem::Cut), std_item(StandardItem::Copy),
            std_item(StandardItem::Paste), "---", std_item(StandardItem::SelectAll), "# Help",
            "show-help Korvane Quarn Help\u2026", "---", "open-debug-logs Open Debug Logs\u2026",
            "open-agent-access Agent access (BETA)\u2026",
            "open-agent-log Open Agent Activity Log\u2026"));
}

// Starts the shell with a discovery file already present. It checks the session directory's mode,
// the heartbeat file, the menu, the icon request on the main window and the engine start. Then it
// checks that quitting removes the session directory and leaves the restart phase Closed.
TEST(ShellSetup, BringsUpSessionTickerIconAndMenu) {
    testing::TestHome home;
    testing::FakeEngine engine;
    const fs::path discovery = mcp::endpoint::path_in(home.app_data());
    fs::create_directories(discovery.parent_path());
    // Planted before startup so the test can see setup remove it.
    testing::write_file(discovery, "{\"enabled\":true}");

    Harness shell;
    ASSERT_EQ(shell.run(), 0);

    auto session = paths::session_dir();
    ASSERT_TRUE(session);
    // 0700: only the owner may read, write or enter the session directory.
    EXPECT_EQ(testing::file_mode(*session), 0700u);
    EXPECT_TRUE(fs::exists(*session / "heartbeat"));
    EXPECT_FALSE(fs::exists(discovery)) << "agent access is off: a stale discovery file goes";
    ASSERT_TRUE(shell.host.menu());
    EXPECT_EQ(menu_lines(*shell.host.menu()), menu_lines(app_menu()));
    EXPECT_THAT(shell.host.fake_window("main")->requests(), ::testing::Contains("icon 512x512"));

    // The ticker starts the engine on the manual-upload configuration.
    ASSERT_TRUE(testing::wait_until([&] { return !engine.starts().empty(); }, 10s));
    // The engine's config path must lie inside this session's own directory.
    EXPECT_EQ(engine.starts()[0].config_path, (*session / "config" / "daemon.conf").string());

    // quit runs exit_cleanup; the checks after it look at what cleanup removed or recorded.
    shell.host.quit();
    EXPECT_FALSE(fs::exists(*session));
    EXPECT_EQ(shell.context.app.lock()->restart_phase, RestartPhase::Closed);
    // Any "failed" on stderr means a step reported an error even though run returned 0.
    EXPECT_EQ(shell.err.text().find("failed"), std::string::npos) << shell.err.text();
}

// With both variables unset, setup cannot resolve a data directory and creates no session. It
// still returns 0 and builds the menu. The debug-log item then shows a dialog explaining the
// missing session instead of opening a file.
TEST(ShellSetup, WithoutDataDirectoryTheRestStillStarts) {
    testing::TestHome home;
    testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
    Harness shell;
    ASSERT_EQ(shell.run(), 0);
    EXPECT_THAT(shell.err.text(), HasSubstr("failed to resolve app data directory: "));
    EXPECT_FALSE(paths::session_dir());
    EXPECT_TRUE(shell.host.menu());

    shell.host.choose_menu("open-debug-logs");
    ASSERT_EQ(shell.host.message_dialogs().size(), 1u);
    EXPECT_EQ(shell.host.message_dialogs()[0].title, "Debug logs unavailable");
    EXPECT_EQ(shell.host.message_dialogs()[0].message,
              "No debug log is being written, because this session has no private working "
              "directory.\n\nthe session directory was never created");
    shell.host.quit();
}

// A sessions directory with mode 0755 makes session creation fail. The error kept by
// paths::init_error must show up on stderr and again at the end of the debug-log dialog's message.
TEST(ShellSetup, SessionFailureIsReportedAndRepeatedByTheDebugLogItem) {
    testing::TestHome home;
    fs::create_directories(home.app_data() / "sessions");
    ::chmod((home.app_data() / "sessions").c_str(), 0755);

    Harness shell;
    ASSERT_EQ(shell.run(), 0);
    auto error = paths::init_error();
    ASSERT_TRUE(error);
    EXPECT_THAT(shell.err.text(),
                HasSubstr("failed to create session directory: " + *error + "\n"));

    shell.host.choose_menu("open-debug-logs");
    ASSERT_EQ(shell.host.message_dialogs().size(), 1u);
    EXPECT_TRUE(shell.host.message_dialogs()[0].message.ends_with("\n\n" + *error));
    shell.host.quit();
}

// Help shows one dialog with the configured support address and help origin. The debug-log item
// creates the log under the session's name in a 0700 directory and opens it. It also never
// truncates an existing log.
TEST(ShellMenuEvents, HelpAndDebugLogItems) {
    testing::TestHome home;
    Harness shell;
    ASSERT_EQ(shell.run(), 0);
    auto session = paths::session_dir();
    ASSERT_TRUE(session);

    shell.host.choose_menu("show-help");
    ASSERT_EQ(shell.host.message_dialogs().size(), 1u);
    const auto help = shell.host.message_dialogs()[0];
    EXPECT_EQ(help.title, "Korvane Quarn Uploader Help");
    EXPECT_EQ(help.message, "For help, contact " + shell.config.support_address + "\nor see " +
                                shell.config.help_origin);

    // The debug log is created when missing, in a private directory, and
    // opened; a second activation leaves its content alone.
    const fs::path log_dir = home.quarn() / "logs" / session->filename();
    // Let the ticker's engine come up first: until then it writes into the
    // log directory, which would race its removal here.
    ASSERT_TRUE(testing::wait_until([&] { return shell.context.app.lock()->engine_ready; }, 20s));
    // Removal is retried until it reports no error and the directory is gone, since one attempt
    // may fail while the directory is still being written.
    ASSERT_TRUE(testing::wait_until([&] {
        std::error_code ec;
        fs::remove_all(log_dir, ec);
        return !ec && !fs::exists(log_dir);
    }));
    shell.host.choose_menu("open-debug-logs");
    EXPECT_EQ(testing::file_mode(log_dir), 0700u);
    ASSERT_TRUE(fs::exists(log_dir / "uploader.log"));
    // Content written here must survive the second activation, which shows the item does not
    // rewrite an existing log.
    testing::write_file(log_dir / "uploader.log", "[1] kept\n");
    shell.host.choose_menu("open-debug-logs");
    // (The ticker may append lines meanwhile; nothing may be lost.)
    EXPECT_TRUE(testing::read_file(log_dir / "uploader.log").starts_with("[1] kept\n"));
    EXPECT_THAT(shell.host.opened_paths(),
                ::testing::ElementsAre(log_dir / "uploader.log", log_dir / "uploader.log"));

    // Ids that are not exactly the items do nothing.
    for (const std::string id :
         {"show-hel", "Show-help", "open-debug-logs ", "open-agent-access ", "quit"}) {
        // The first four ids miss by one character, by case, or by a trailing space, and the last
        // is not a Help item. None may add a dialog, window or opened path.
        shell.host.choose_menu(id);
    }
    EXPECT_EQ(shell.host.message_dialogs().size(), 1u);
    // Only the main window exists after all the near misses.
    EXPECT_THAT(shell.host.created_labels(), ::testing::ElementsAre("main"));
    EXPECT_EQ(shell.host.opened_paths().size(), 2u);
    shell.host.quit();
}

// Gives setup a context whose icon bytes are not a PNG, so setup_app fails at the icon step after
// the ticker has already started. The host must still run exit_cleanup and return 1, and the
// engine and session directory must be gone afterwards.
TEST(ShellSetup, FatalIconFailureStillCleansUp) {
    testing::TestHome home;
    testing::FakeEngine engine;
    AppConfig config = Harness::engine_config();
    // Copies the shared test context so only this copy carries the broken icon.
    auto broken = std::make_shared<manifest::AppContext>(*testing::test_app_context(config));
    broken->app_icon_png = "not a png";
    CommandContext context{AppState(config), mcp::McpState(), nullptr};
    ThreadGroup threads;
    testing::FakeHost host(broken);
    testing::StderrCapture err;

    // The icon step fails after the ticker has started; let the ticker's
    // engine come up before the failure reaches the host's exit path.
    const int status = host.run(
        [&](host::Host& h) -> host::Status {
            auto ready = setup_app(context, h, threads);
            EXPECT_FALSE(ready);
            if (!ready) {
                EXPECT_EQ(ready.error().message, "failed to load icon");
            }
            EXPECT_TRUE(testing::wait_until([&] { return !engine.starts().empty(); }, 10s));
            // Returning the failed result sends host.run down its failure path, which the
            // assertions below expect to end in status 1 with cleanup done.
            return ready;
        },
        [&](host::Host&) { exit_cleanup(context.app, context.mcp); });
    EXPECT_EQ(status, 1);
    ASSERT_FALSE(engine.starts().empty());
    const auto pid = engine.starts()[0].pid;
    EXPECT_FALSE(proc::is_alive(pid)) << "the engine started before the failure is gone";
    // Holds when no session directory was resolved, or when the resolved one no longer exists.
    EXPECT_FALSE(paths::session_dir() && fs::exists(*paths::session_dir()));
}

}  // namespace
}  // namespace korvane::shell
