// The command channel, the built-in facilities, events and drops, played
// against the fake host: who may call what, and what each call does.
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_host.h"
#include "support/test_support.h"

namespace korvane::testing {
namespace {

using nlohmann::json;

const std::string kMainPage = "korvane://localhost/index.html";
const std::string kAgentPage = "korvane://localhost/index.html#agent";
// An external page, used only with the quarn-signin window.
const std::string kSignInPage = "https://app.quarn.korvane.cloud/sign-in?redirect=%2F#x";
// The one URL that shell:open is shown to accept; any variant of it is refused.
const std::string kHelpUrl = "https://help.korvane.cloud/en/article/korvane-cloud-rest-api";

// Runs the fake host with an empty setup and an exit hook that counts its runs. It then claims
// only echo, later and drop, and opens the agent and sign-in windows beside the main window that
// the host creates itself.
class Channel : public ::testing::Test {
  protected:
    Channel() : host_(test_app_context()) {
        // The fake host's run returns 0 here without blocking, so the constructor goes on to
        // install the handler and windows after it.
        EXPECT_EQ(host_.run({}, [this](host::Host&) { ++exits_; }), 0);
        host_.set_command_handler([this](host::CommandCall& call) {
            // Returning false for any other name makes the host answer "Command <name> not found"
            // without recording the call.
            if (call.name != "echo" && call.name != "later" && call.name != "drop") return false;
            calls_.push_back({call.name, call.args, call.window, call.origin});
            if (call.name == "echo") {
                call.responder.resolve(json{{"echo", call.args}});
            } else if (call.name == "later") {
                // later keeps a copy of its responder, so the call stays pending until a test
                // answers through that copy.
                later_.push_back(call.responder);
            }
            // drop also returns true but never answers; the host then rejects the call as ended
            // without an answer.
            return true;
        });
        auto agent = host_.create_window(
            {"agent", host::OwnPage{"index.html#agent"}, "Agent access", {500, 600}});
        EXPECT_TRUE(agent);
        auto signin = host_.create_window(
            {"quarn-signin", host::ExternalPage{kSignInPage}, "Sign in to Quarn", {520, 720}});
        EXPECT_TRUE(signin);
    }

    // Expects a failed answer and returns its value as text: a JSON string as it is, anything else
    // as its dump, so substring checks work on both.
    static std::string error_text(const host::Answer& answer) {
        EXPECT_FALSE(answer.ok) << answer.value.dump();
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }

    // One claimed call as the handler saw it, including the window label and the page origin that
    // the host derived.
    struct Seen {
        std::string name;
        json args;
        std::string window;
        std::string origin;
    };
    FakeHost host_;
    std::vector<Seen> calls_;
    std::vector<host::Responder> later_;
    // Runs of the exit hook; TheExitHookRunsOnce expects 1 after two quits.
    int exits_ = 0;
};

// The main window comes from the declared configuration, not from the fixture: title, a 500 by 600
// inner size, and no resizing.
TEST_F(Channel, TheDeclaredMainWindowIsCreatedBeforeTheSetup) {
    auto main = host_.fake_window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->url(), kMainPage);
    EXPECT_EQ(main->options().title, "Korvane Quarn Uploader");
    EXPECT_EQ(main->options().inner_size.width, 500);
    EXPECT_EQ(main->options().inner_size.height, 600);
    EXPECT_FALSE(main->options().resizable);
}

TEST_F(Channel, OwnPagesOfTheLocalWindowsReachTheCommandTable) {
    for (const auto& [label, url] :
         {std::pair{"main", kMainPage}, std::pair{"agent", kAgentPage}}) {
        // The same echo from each own page; both reach the handler, in call order.
        auto answer = host_.call_and_wait(label, url, "echo", {{"readWrite", true}});
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok);
        EXPECT_EQ(answer->value, (json{{"echo", {{"readWrite", true}}}}));
    }
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[0].window, "main");
    EXPECT_EQ(calls_[1].window, "agent");
    // The origin is the page URL's scheme and host, with the path dropped.
    EXPECT_EQ(calls_[0].origin, "korvane://localhost");
}

TEST_F(Channel, UnknownCommandsAreNotFoundAndArgumentsAreAlwaysAnObject) {
    // Names are matched exactly, so "Echo" is not found and never reaches the handler.
    auto answer = host_.call_and_wait("main", kMainPage, "Echo");
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_text(*answer), "Command Echo not found");
    EXPECT_TRUE(calls_.empty());

    // Arguments that are not an object, such as this array, reach the handler as an empty object.
    answer = host_.call_and_wait("main", kMainPage, "echo", json::array({1, 2}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, (json{{"echo", json::object()}}));

    // A host run with no command handler reports even the app's own commands as not found.
    FakeHost bare(test_app_context());
    bare.run({}, {});
    answer = bare.call_and_wait("main", kMainPage, "get_daemon_progress");
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_text(*answer), "Command get_daemon_progress not found");
}

TEST_F(Channel, OtherPagesAndWindowsNeverReachTheCommandTable) {
    // Refusal depends on both the window label and the page URL. The cases are: the sign-in window
    // on its page, own windows on foreign pages, the sign-in window showing an own page, an
    // unknown label, and about:blank. Each error names the label.
    const std::pair<std::string, std::string> callers[] = {
        {"quarn-signin", kSignInPage},
        {"main", "https://app.quarn.korvane.cloud/"},
        {"agent", "https://evil.example/index.html"},
        {"quarn-signin", kMainPage},
        {"other", kMainPage},
        {"main", "about:blank"},
    };
    for (const auto& [label, url] : callers) {
        auto answer = host_.call_and_wait(label, url, "echo");
        ASSERT_TRUE(answer);
        const auto text = error_text(*answer);
        EXPECT_NE(text.find("Command echo is not allowed in window \"" + label + "\""),
                  std::string::npos)
            << text;
    }
    EXPECT_TRUE(calls_.empty());
}

// The first answer through a responder wins and returns true; any later one returns false. Until
// then the pending future times out after 20 ms. The answer here comes from a thread other than
// the caller's.
TEST_F(Channel, AResponderAnswersOnceFromAnyThread) {
    auto pending = host_.call("main", kMainPage, "later");
    ASSERT_EQ(later_.size(), 1u);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    std::thread worker([responder = later_[0]] {
        EXPECT_TRUE(responder.answer({true, json{{"n", 7}}}));
        EXPECT_FALSE(responder.reject("too late"));
    });
    worker.join();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto answer = pending.get();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, (json{{"n", 7}}));
}

// The handler claimed drop but never answered, so the future is ready with a rejection rather than
// hanging.
TEST_F(Channel, ACallDroppedWithoutAnAnswerIsRejected) {
    auto pending = host_.call("main", kMainPage, "drop");
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(error_text(pending.get()), "Command drop ended without an answer");
}

TEST_F(Channel, RefusedBuiltInCallsNameTheCommandAndDoNothing) {
    struct Case {
        std::string label, url, command;
        json args;
    };
    // The agent window may not use dialogs or the shell. The main window may not close or resize
    // itself. Unknown window commands are refused. The sign-in window may do nothing but emit its
    // token, and not even that from a foreign URL.
    const Case cases[] = {
        {"agent", kAgentPage, "dialog:open", {{"directory", true}}},
        {"agent", kAgentPage, "shell:open", {{"url", kHelpUrl}}},
        {"main", kMainPage, "window:close", json::object()},
        {"main", kMainPage, "window:set_size", {{"width", 1}}},
        {"agent", kAgentPage, "window:hide", json::object()},
        {"main", kMainPage, "window:no_such_thing", json::object()},
        {"quarn-signin", kSignInPage, "event:listen", {{"event", "quarn-session-token"}}},
        {"quarn-signin", kSignInPage, "window:title", json::object()},
        {"quarn-signin", kSignInPage, "dialog:open", json::object()},
        {"quarn-signin", kSignInPage, "shell:open", {{"url", kHelpUrl}}},
        {"quarn-signin",
         "https://evil.example/",
         "event:emit",
         {{"event", "quarn-session-token"}, {"payload", "{}"}}},
    };
    for (const auto& c : cases) {
        auto answer = host_.call_and_wait(c.label, c.url, c.command, c.args);
        ASSERT_TRUE(answer);
        const auto text = error_text(*answer);
        EXPECT_NE(text.find("Command " + c.command + " is not allowed in window \"" + c.label),
                  std::string::npos)
            << text;
    }
    // Beyond the refusal text, no refused call left any effect: no dialog, no opened URL, no quit
    // request and no closed agent window.
    EXPECT_TRUE(host_.file_dialogs().empty());
    EXPECT_TRUE(host_.opened_urls().empty());
    EXPECT_FALSE(host_.quit_requested());
    EXPECT_FALSE(host_.fake_window("agent")->closed());
}

TEST_F(Channel, TheMainWindowChoosesAFolder) {
    auto pending =
        host_.call("main", kMainPage, "dialog:open",
                   {{"directory", true}, {"multiple", false}, {"title", "Select local root path"}});
    ASSERT_EQ(host_.file_dialogs().size(), 1u);
    const auto dialog = host_.file_dialogs()[0];
    EXPECT_TRUE(dialog.directory);
    EXPECT_FALSE(dialog.multiple);
    EXPECT_FALSE(dialog.save);
    EXPECT_EQ(dialog.title, "Select local root path");
    // The dialog's parent is the window that made the call.
    EXPECT_EQ(dialog.parent, "main");
    // answer_file picks the dialog by index. One path comes back as a string, no path as null
    // (cancelled), and several paths as an array.
    host_.answer_file(0, {"/data/lab"});
    EXPECT_EQ(pending.get().value, "/data/lab");

    pending = host_.call("main", kMainPage, "dialog:open", {{"directory", true}});
    host_.answer_file(1, {});
    EXPECT_EQ(pending.get().value, nullptr) << "cancelled";

    pending = host_.call("main", kMainPage, "dialog:open", {{"multiple", true}});
    host_.answer_file(2, {"/a", "/b"});
    EXPECT_EQ(pending.get().value, json::array({"/a", "/b"}));

    // A non-boolean directory is rejected before any dialog opens, so three dialogs are recorded,
    // not four.
    auto wrong = host_.call_and_wait("main", kMainPage, "dialog:open", {{"directory", "yes"}});
    ASSERT_TRUE(wrong);
    EXPECT_NE(error_text(*wrong).find("directory must be a boolean"), std::string::npos);
    EXPECT_EQ(host_.file_dialogs().size(), 3u);
}

TEST_F(Channel, OneChooserIsOpenAtATime) {
    const json folder = {{"directory", true}, {"title", "Select local root path"}};
    auto first = host_.call("main", kMainPage, "dialog:open", folder);
    // A second request while the first chooser is open opens nothing and
    // reads as cancelled; the first keeps its answer.
    auto second = host_.call_and_wait("main", kMainPage, "dialog:open", folder);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->ok);
    EXPECT_EQ(second->value, nullptr);
    EXPECT_EQ(host_.file_dialogs().size(), 1u);
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
    host_.answer_file(0, {"/data/lab"});
    EXPECT_EQ(first.get().value, "/data/lab");

    // Once it is answered, the next request opens a chooser again.
    auto third = host_.call("main", kMainPage, "dialog:open", folder);
    ASSERT_EQ(host_.file_dialogs().size(), 2u);
    // A chooser that goes unanswered with its window frees the place too.
    host_.dismiss_file(1);
    // Dismissing a chooser rejects its call with the ended-without-an-answer text, and it frees
    // the slot for the next request.
    EXPECT_EQ(error_text(third.get()), "Command dialog:open ended without an answer");
    auto fourth = host_.call("main", kMainPage, "dialog:open", folder);
    ASSERT_EQ(host_.file_dialogs().size(), 3u);
    host_.answer_file(2, {});
    EXPECT_EQ(fourth.get().value, nullptr);
}

TEST_F(Channel, TheMainWindowShowsMessagesAndQuestions) {
    // All three dialogs open at once; unlike file choosers, message dialogs are not limited to
    // one.
    auto message = host_.call("main", kMainPage, "dialog:message",
                              {{"title", "T"}, {"message", "M"}, {"kind", "warning"}});
    auto ask = host_.call("main", kMainPage, "dialog:ask", {{"message", "Sure?"}});
    auto confirm = host_.call("main", kMainPage, "dialog:confirm", {{"message", "Go?"}});
    const auto dialogs = host_.message_dialogs();
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(dialogs[0].kind, host::MessageKind::Warning);
    // The command sets the buttons: message gets Ok, ask gets YesNo and confirm gets OkCancel.
    EXPECT_EQ(dialogs[0].buttons, host::MessageButtons::Ok);
    EXPECT_EQ(dialogs[1].buttons, host::MessageButtons::YesNo);
    EXPECT_EQ(dialogs[2].buttons, host::MessageButtons::OkCancel);
    EXPECT_EQ(message.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout)
        << "a message answers once it is closed";
    host_.answer_message(0, true);
    host_.answer_message(1, false);
    host_.answer_message(2, true);
    // A message answers null whichever button closed it; ask and confirm answer the boolean they
    // were given.
    EXPECT_EQ(message.get().value, nullptr);
    EXPECT_EQ(ask.get().value, false);
    EXPECT_EQ(confirm.get().value, true);
}

TEST_F(Channel, TheMainWindowOpensOnlyScopedUrlsInTheBrowser) {
    auto answer = host_.call_and_wait("main", kMainPage, "shell:open", {{"url", kHelpUrl}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    // A trailing slash, a query, a file URL, or the help URL placed in another site's query are
    // all refused, so only the exact URL is opened.
    for (const std::string& url : {kHelpUrl + "/", kHelpUrl + "?q", std::string("file:///etc"),
                                   std::string("https://evil.example/?") + kHelpUrl}) {
        answer = host_.call_and_wait("main", kMainPage, "shell:open", {{"url", url}});
        ASSERT_TRUE(answer);
        EXPECT_NE(error_text(*answer).find("nothing was opened"), std::string::npos) << url;
    }
    EXPECT_EQ(host_.opened_urls(), std::vector<std::string>{kHelpUrl});

    // Once launches fail, the launcher's error text becomes the call's rejection, unchanged.
    host_.fail_launches("no browser");
    answer = host_.call_and_wait("main", kMainPage, "shell:open", {{"url", kHelpUrl}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_text(*answer), "no browser");
    // The host's own open_url applies the same scope and refuses a foreign URL with NotAllowed.
    auto refused = host_.open_url("https://evil.example/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, host::ErrorCode::NotAllowed);
}

TEST_F(Channel, OnlyTheAgentWindowClosesItself) {
    // This handle is taken before the close, to show what a stale handle answers.
    auto agent = host_.window("agent");
    auto answer = host_.call_and_wait("agent", kAgentPage, "window:close");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_FALSE(host_.window("agent"));
    EXPECT_TRUE(host_.window("main"));
    EXPECT_FALSE(host_.quit_requested());
    // A handle kept from before hears that its window is gone.
    auto shown = agent->show();
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().code, host::ErrorCode::WindowGone);
    EXPECT_EQ(shown.error().message, "window agent is closed");
}

TEST_F(Channel, WindowQueriesReadTheCallingWindowOrANamedOne) {
    // At scale 2 the physical inner size doubles: 500 by 600 reads as 1000 by 1200.
    host_.fake_window("main")->set_scale(2);
    auto answer = host_.call_and_wait("main", kMainPage, "window:inner_size");
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, (json{{"width", 1000}, {"height", 1200}}));
    // A label argument aims the query at another window. An unknown label, here "gone", gives
    // "window gone not found".
    answer = host_.call_and_wait("main", kMainPage, "window:title", {{"label", "agent"}});
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, "Agent access");
    answer = host_.call_and_wait("main", kMainPage, "window:is_resizable");
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, false);
    answer = host_.call_and_wait("agent", kAgentPage, "window:scale_factor", {{"label", "gone"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_text(*answer), "window gone not found");
    answer = host_.call_and_wait("main", kMainPage, "window:get_all_windows");
    ASSERT_TRUE(answer && answer->ok);
    // Labels come in creation order: the host's main window, then the fixture's two.
    EXPECT_EQ(answer->value, json::array({"main", "agent", "quarn-signin"}));
    // Commands that this host lacks are "not available", which is distinct from not allowed and
    // not found.
    answer = host_.call_and_wait("main", kMainPage, "tray:new");
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_text(*answer), "Command tray:new is not available in this host");
}

TEST_F(Channel, TheSignInPageSendsOnlyItsTokenAndOnlyToNativeListeners) {
    std::vector<host::Event> native;
    host_.listen("quarn-session-token", [&](const host::Event& e) { native.push_back(e); });
    host_.listen("other", [&](const host::Event& e) { native.push_back(e); });
    // The main page listens too, and must not see the token.
    auto listening =
        host_.call_and_wait("main", kMainPage, "event:listen", {{"event", "quarn-session-token"}});
    ASSERT_TRUE(listening && listening->ok);

    // The duplicate "ok" key would be lost if the text were parsed and dumped again; the equality
    // check below shows that it is passed on verbatim.
    const std::string payload = R"({"ok":true,"token":"a.b.c","ok":false})";
    auto answer = host_.call_and_wait("quarn-signin", kSignInPage, "event:emit",
                                      {{"event", "quarn-session-token"}, {"payload", payload}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    ASSERT_EQ(native.size(), 1u);
    EXPECT_EQ(native[0].payload, payload) << "the text arrives as the page wrote it";
    EXPECT_EQ(native[0].window, "quarn-signin");
    // The main page's listen succeeded, yet it received nothing: the token reaches native
    // listeners only.
    EXPECT_TRUE(host_.deliveries().empty());

    answer = host_.call_and_wait("quarn-signin", kSignInPage, "event:emit",
                                 {{"event", "other"}, {"payload", "1"}});
    ASSERT_TRUE(answer);
    // The sign-in window may emit only the token event, and only with JSON text as its payload;
    // both refusals reach no listener.
    EXPECT_NE(error_text(*answer).find("not allowed for the event \"other\""), std::string::npos);
    answer = host_.call_and_wait("quarn-signin", kSignInPage, "event:emit",
                                 {{"event", "quarn-session-token"}, {"payload", "{not json"}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(native.size(), 1u);
}

TEST_F(Channel, EventsFlowBetweenOwnPagesAndNativeCode) {
    std::vector<host::Event> native;
    host_.listen("progress", [&](const host::Event& e) { native.push_back(e); });
    auto main_id = host_.call_and_wait("main", kMainPage, "event:listen", {{"event", "progress"}});
    auto agent_id =
        host_.call_and_wait("agent", kAgentPage, "event:listen", {{"event", "progress"}});
    ASSERT_TRUE(main_id && main_id->ok && agent_id && agent_id->ok);
    // Each listen returns its own id, which event:unlisten takes back.
    EXPECT_NE(main_id->value, agent_id->value);

    host_.emit("progress", R"({"n":1})");
    auto answer = host_.call_and_wait("agent", kAgentPage, "event:emit",
                                      {{"event", "progress"}, {"payload", R"({"n":2})"}});
    ASSERT_TRUE(answer && answer->ok);
    answer = host_.call_and_wait("agent", kAgentPage, "event:emit_to",
                                 {{"target", "main"}, {"event", "progress"}, {"payload", "3"}});
    ASSERT_TRUE(answer && answer->ok);
    host_.emit_to("agent", "progress", "4");

    ASSERT_EQ(native.size(), 2u);
    EXPECT_EQ(native[0].payload, R"({"n":1})");
    // An emit from native code has an empty window; one from a page carries that page's label.
    EXPECT_EQ(native[0].window, "");
    EXPECT_EQ(native[1].payload, R"({"n":2})");
    EXPECT_EQ(native[1].window, "agent");

    std::vector<std::string> seen;
    for (const auto& d : host_.deliveries())
        seen.push_back(d.window + " " + d.payload);
    // emit and a page's event:emit reach every listening page, main then agent. emit_to reaches
    // only its target, and native listeners hear neither emit_to.
    EXPECT_EQ(seen, (std::vector<std::string>{"main {\"n\":1}", "agent {\"n\":1}", "main {\"n\":2}",
                                              "agent {\"n\":2}", "main 3", "agent 4"}));

    // Unlistening, navigating away and closing all stop the deliveries.
    answer = host_.call_and_wait("main", kMainPage, "event:unlisten", {{"id", main_id->value}});
    ASSERT_TRUE(answer && answer->ok);
    // Navigating reloads the agent page and drops its listeners. With main unlistened, the later
    // emit adds no delivery, so the count stays at 6.
    host_.fake_window("agent")->navigate(kAgentPage);
    host_.emit("progress", "5");
    EXPECT_EQ(host_.deliveries().size(), 6u);
}

TEST_F(Channel, PagesCannotEmitTheHostsOwnEvents) {
    // The host: prefix is reserved for the host's own events, and names with characters such as a
    // space or "!" are refused.
    auto answer = host_.call_and_wait("main", kMainPage, "event:emit",
                                      {{"event", "host:drag-drop"}, {"payload", "{}"}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    answer = host_.call_and_wait("main", kMainPage, "event:listen", {{"event", "bad name!"}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
}

// Drops go only to the window they happen in. Enter carries paths and position, over carries only
// position, drop carries paths, and leave carries null. The agent listens for drops but has none
// in its window, so it gets nothing.
TEST_F(Channel, DropsReachTheListeningPageOfTheirWindowOnly) {
    for (const char* event :
         {"host:drag-enter", "host:drag-over", "host:drag-drop", "host:drag-leave"}) {
        ASSERT_TRUE(host_.call_and_wait("main", kMainPage, "event:listen", {{"event", event}}));
    }
    ASSERT_TRUE(
        host_.call_and_wait("agent", kAgentPage, "event:listen", {{"event", "host:drag-drop"}}));

    host_.drop("main", {host::DragKind::Enter, {"/data/a b.txt", "/data/c"}, {10, 20}});
    host_.drop("main", {host::DragKind::Over, {}, {11, 21}});
    host_.drop("main", {host::DragKind::Drop, {"/data/a b.txt", "/data/c"}, {12, 22}});
    host_.drop("main", {host::DragKind::Leave, {}, {}});
    // The sign-in window cannot listen, so its drops go nowhere.
    host_.drop("quarn-signin", {host::DragKind::Drop, {"/secret"}, {1, 1}});

    const auto deliveries = host_.deliveries();
    ASSERT_EQ(deliveries.size(), 4u);
    for (const auto& d : deliveries)
        EXPECT_EQ(d.window, "main");
    EXPECT_EQ(json::parse(deliveries[0].payload), (json{{"paths", {"/data/a b.txt", "/data/c"}},
                                                        {"position", {{"x", 10}, {"y", 20}}}}));
    EXPECT_EQ(json::parse(deliveries[1].payload), (json{{"position", {{"x", 11}, {"y", 21}}}}));
    EXPECT_EQ(deliveries[2].event, "host:drag-drop");
    EXPECT_EQ(json::parse(deliveries[2].payload)["paths"],
              json::array({"/data/a b.txt", "/data/c"}));
    EXPECT_EQ(deliveries[3].payload, "null");
}

// File names on Linux are bytes: one that is not UTF-8 still reaches the page
// (its bad bytes replaced) instead of throwing out of the drop handler.
TEST_F(Channel, DropOfAFileNamedInAnotherEncodingStillReachesThePage) {
    ASSERT_TRUE(
        host_.call_and_wait("main", kMainPage, "event:listen", {{"event", "host:drag-drop"}}));
    // The byte \xE9 alone is not valid UTF-8; it arrives as U+FFFD, whose UTF-8 bytes are EF BF
    // BD, and the other path is untouched.
    host_.drop("main", {host::DragKind::Drop, {"/data/caf\xE9.txt", "/data/ok"}, {3, 4}});

    const auto deliveries = host_.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(json::parse(deliveries[0].payload)["paths"],
              json::array({"/data/caf\xEF\xBF\xBD.txt", "/data/ok"}));
}

TEST_F(Channel, AHandlerThatThrowsRejectsItsCallAndNothingMore) {
    // Replaces the fixture's handler for this test only.
    host_.set_command_handler([](host::CommandCall& call) -> bool {
        if (call.name == "odd") throw 42;
        throw std::runtime_error("disk on fire");
    });
    const auto odd = host_.call_and_wait("main", kMainPage, "odd");
    ASSERT_TRUE(odd);
    // An exception that is not a std::exception gives a bare "failed". A std::exception gets its
    // what() appended.
    EXPECT_EQ(error_text(*odd), "Command odd failed");
    const auto std_error = host_.call_and_wait("main", kMainPage, "plain");
    ASSERT_TRUE(std_error);
    EXPECT_EQ(error_text(*std_error), "Command plain failed: disk on fire");
}

TEST_F(Channel, MenuChoicesReachTheMenuHandler) {
    std::vector<std::string> chosen;
    // Menu ids reach the handler in the order they were chosen, without change.
    host_.set_menu_handler([&](const std::string& id) { chosen.push_back(id); });
    host_.choose_menu("show-help");
    host_.choose_menu("open-agent-log");
    EXPECT_EQ(chosen, (std::vector<std::string>{"show-help", "open-agent-log"}));
}

TEST_F(Channel, TheExitHookRunsOnce) {
    // A second quit does not run the exit hook again.
    host_.quit();
    host_.quit();
    EXPECT_EQ(exits_, 1);
    // Once closing has begun, new windows are refused with the Closing code.
    auto late = host_.create_window({"late", host::OwnPage{"index.html"}, "Late", {1, 1}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, host::ErrorCode::Closing);
    EXPECT_EQ(late.error().message, "the application is closing");
}

TEST(FakeHostIcons, DecodesTheSizeOfTheApplicationIcon) {
    auto context = test_app_context();
    FakeHost host(context);
    // The icon decodes to 512 by 512; text that is not a PNG fails to decode.
    auto image = host.decode_png(context->app_icon_png);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 512u);
    EXPECT_EQ(image->height, 512u);
    EXPECT_FALSE(host.decode_png("not a png"));
}

}  // namespace
}  // namespace korvane::testing
