// The desktop host: windows showing web pages, the application menu, the
// command channel between pages and native code, events both ways, file
// drops, dialogs and the system browser. The shell and agent access program
// against this interface; src/host/gtk/ implements it with GTK 3 and
// WebKitGTK, and the tests use a fake (tests/support/fake_host.h).
//
// The own origin. The embedded page is served under the scheme "korvane" and
// the host "localhost": the main window loads "korvane://localhost/index.html"
// and the agent window "korvane://localhost/index.html#agent". The scheme is
// a secure context. Documents carry the configured Content-Security-Policy
// header.
//
// The page side. Every window's top frame gets, before any page script runs,
// an object `window.__KORVANE__` with:
//   invoke(name, args)  -> Promise  a command of the application's table
//                                   ("get_daemon_progress") or a built-in
//                                   facility ("dialog:open"); resolves with
//                                   the JSON answer, rejects with the error
//                                   value (an object or a text)
//   listen(event, fn)   -> Promise<unlisten>  fn({event, payload})
//   emit(event, payload)                      an application event
// ui/src/native.js is the page's one module that uses it.
//
// Who may call what:
// - The application's command table: only pages of the own origin in the
//   windows named by the configuration ("main", "agent"). Anything else gets
//   "Command {name} is not allowed ..." and no handler runs.
// - Built-in facilities ("group:command"): only when a permission set grants
//   the command to the calling window's label and page origin; otherwise the
//   call is refused with an error naming the command.
// - The sign-in window's set admits only `event:emit` of the event
//   "quarn-session-token", delivered to native listeners only.
// - Windows of the own pages stay on the own origin; windows showing an
//   external page may not navigate to the own scheme. No window loads file:
//   URLs, and none navigates to a dropped file.
// - Messages are accepted only from the host's own page-side object in the
//   top frame (a per-window secret ties them to it), so frames embedded in a
//   remote page cannot use the channel.
//
// Threads. The host runs its event loop on the thread that calls run(), the
// main thread. Setup, menu events, the exit hook, command dispatch and the
// delivery of page events to native listeners happen there. Window requests,
// emit, dialogs and run_on_main may be made from any thread: from other
// threads they are queued to the main thread (queries wait for it, actions do
// not; so a thread that the main thread waits for must not make queries).
// A responder may answer from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/manifest.h"

namespace korvane::host {

inline constexpr std::string_view kOwnScheme = "korvane";
inline constexpr std::string_view kOwnOrigin = "korvane://localhost";

// "index.html#agent" -> "korvane://localhost/index.html#agent".
std::string own_page_url(std::string_view page);

using Image = manifest::RgbaImage;

// Why a host request failed. Callers branch on the code; the message is the
// text for a person (and, where a page asked, what the page gets).
enum class ErrorCode {
    Closing,          // the quit path has begun
    WindowGone,       // the window was closed
    InvalidArgument,  // the request itself is wrong: a label in use, a bad address or image
    NotAllowed,       // a scope refuses it
    Failed,           // the toolkit or the system failed
};

struct Error {
    ErrorCode code = ErrorCode::Failed;
    std::string message;
};

inline std::unexpected<Error> failure(ErrorCode code, std::string message) {
    return std::unexpected(Error{code, std::move(message)});
}

// Every request made once the quit path has begun fails with this.
Error closing_error();
// Every request to a window that was closed fails with this.
Error window_gone_error(std::string_view label);

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// A page of the own origin, by its path ("index.html#agent").
struct OwnPage {
    std::string path;
};
// A page elsewhere, by its absolute URL.
struct ExternalPage {
    std::string url;
};

struct WindowOptions {
    WindowOptions() = default;
    WindowOptions(std::string label, std::variant<OwnPage, ExternalPage> page, std::string title,
                  LogicalSize inner_size)
        : label(std::move(label)),
          page(std::move(page)),
          title(std::move(title)),
          inner_size(inner_size) {}

    std::string label;
    std::variant<OwnPage, ExternalPage> page;
    std::string title;
    LogicalSize inner_size{800, 600};
    bool resizable = true;
    bool visible = true;
    bool focused = true;
    // None: the system places the window.
    std::optional<PhysicalPosition> position;
    // Run in the top frame of every page the window loads, at document start,
    // before the page's own scripts; empty for none. It runs in the page's
    // own script world: the sign-in page's script must reach the web app's
    // authentication object, which an isolated world cannot see. What such a
    // page can do through the host is bounded by the checks above instead.
    std::string init_script;
    // File drops reported to the page (host:drag-* events).
    bool drag_drop = true;

    // The declared window of the configuration.
    static WindowOptions from_settings(const manifest::WindowSettings& settings);
};

struct WindowInfo {
    std::string title;
    std::string url;
    PhysicalSize inner_size;
    PhysicalSize outer_size;
    PhysicalPosition inner_position;
    PhysicalPosition outer_position;
    double scale_factor = 1;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool resizable = true;
    bool decorated = true;
};

// A window by label. Every operation fails with WindowGone once the window
// is closed. Called off the main thread, the actions are queued and report
// success at once; the queries wait for the main thread.
class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;

    virtual Status show() = 0;
    virtual Status hide() = 0;
    // As the title bar's close button: closing the main window quits.
    virtual Status close() = 0;
    virtual Status set_focus() = 0;
    virtual Status unminimize() = 0;
    virtual Status request_user_attention() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Status set_outer_position(PhysicalPosition position) = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<WindowInfo> info() = 0;
    virtual Status set_icon(const Image& icon) = 0;

    // Runs a script in the window's current page; the result is not awaited.
    virtual Status eval(std::string script) = 0;
    // Runs `body` as the body of an async function in the window's page
    // ("return await ...") and hands its JSON-serialisable result, or the
    // failure, to `done` on the main thread.
    using EvalDone = std::function<void(Result<nlohmann::json>)>;
    virtual void eval_with_result(std::string script, EvalDone done) = 0;
};

// The application menu.
enum class StandardItem {
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
};

struct MenuItem {
    enum class Kind { Custom, Standard, Separator };
    Kind kind = Kind::Custom;
    std::string id;     // Custom: reported to the menu handler
    std::string title;  // Custom: shown as given
    StandardItem standard = StandardItem::Quit;

    static MenuItem custom(std::string id, std::string title) {
        return {Kind::Custom, std::move(id), std::move(title), StandardItem::Quit};
    }
    static MenuItem of(StandardItem item) { return {Kind::Standard, {}, {}, item}; }
    static MenuItem separator() { return {Kind::Separator, {}, {}, StandardItem::Quit}; }
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

struct Menu {
    std::vector<Submenu> submenus;
};

// Fails with InvalidArgument when a submenu has no title or a custom item
// lacks its id or title.
Status check_menu(const Menu& menu);

// Dialogs.
enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    MessageButtons buttons = MessageButtons::Ok;
    // The window it belongs to; empty: the main window when it exists.
    std::string parent;
};

struct FileDialog {
    std::string title;
    bool directory = false;
    bool multiple = false;
    bool save = false;
    std::string default_path;
    std::string parent;
};

// The command channel's answer to one page call.
struct Answer {
    bool ok = true;
    // Ordered: records reach the page with their keys in their own order.
    nlohmann::ordered_json value;
};

// Answers one page call exactly once, from any thread. Copies share the one
// answer; a call whose every copy is dropped unanswered is rejected with
// "Command {name} ended without an answer".
class Responder {
  public:
    using Send = std::function<void(Answer)>;
    Responder(std::string command, Send send);

    bool resolve(nlohmann::json value) const { return answer({true, std::move(value)}); }
    bool reject(nlohmann::json error) const { return answer({false, std::move(error)}); }
    // False (and nothing is sent) when the call was answered before.
    bool answer(Answer answer) const;
    bool answered() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

struct CommandCall {
    std::string name;
    // The page's argument object; a page that sends no object sends {}.
    nlohmann::json args;
    std::string window;  // the calling window's label
    std::string origin;  // the calling page's origin ("korvane://localhost")
    Responder responder;
};

// Returns false when it has no command of that name: the channel then
// rejects the call with "Command {name} not found".
using CommandHandler = std::function<bool(CommandCall& call)>;
using MenuHandler = std::function<void(const std::string& id)>;

struct Event {
    std::string name;
    // The payload as JSON text.
    std::string payload;
    // The label of the window whose page emitted it; empty when native code did.
    std::string window;
};
using Listener = std::function<void(const Event& event)>;
using ListenerId = std::uint64_t;

// Files dragged over a window, in physical pixels within its web view.
enum class DragKind { Enter, Over, Drop, Leave };
struct DragEvent {
    DragKind kind = DragKind::Enter;
    std::vector<std::string> paths;  // Enter and Drop
    PhysicalPosition position;       // Enter, Over and Drop
};
// The events a page listens to for drops: host:drag-enter {paths, position},
// host:drag-over {position}, host:drag-drop {paths, position},
// host:drag-leave null. Names starting "host:" come from the host only.
std::string_view drag_event_name(DragKind kind);

class Host;
using SetupHook = std::function<Status(Host& host)>;
using ExitHook = std::function<void(Host& host)>;

class Host {
  public:
    explicit Host(std::shared_ptr<const manifest::AppContext> context);
    virtual ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const manifest::AppContext& context() const { return *context_; }

    // Register before run().
    void set_command_handler(CommandHandler handler);
    void set_menu_handler(MenuHandler handler);

    // Creates the declared window, calls `setup` once on the main thread and
    // runs the event loop until the quit path (the Quit item, closing the
    // main window, SIGINT, SIGTERM or quit()). Then calls `on_exit` once, on
    // the main thread, closes every window and returns the exit status: 0, or
    // 1 when the setup failed (its error is written to standard error).
    virtual int run(SetupHook setup, ExitHook on_exit) = 0;
    // Takes the quit path; any thread, any number of times.
    virtual void quit() = 0;

    // Runs `task` on the main thread (at once when called there). Dropped
    // once the loop has ended.
    virtual void run_on_main(std::function<void()> task) = 0;
    virtual bool is_main_thread() const = 0;

    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    // Fails when a window of that label exists or the window cannot be made.
    virtual Result<std::shared_ptr<Window>> create_window(WindowOptions options) = 0;

    // Installs the application menu (on Linux, a menu bar in the main
    // window) once check_menu() passes it.
    virtual Status set_menu(Menu menu) = 0;

    // Dialogs are modal to their window: while one is open, the windows
    // beneath it take no input.
    //
    // Shown without waiting; `done` gets true for OK or Yes.
    virtual void message_dialog(MessageDialog dialog, std::function<void(bool)> done = {}) = 0;
    // Shown without waiting; `done` gets the chosen paths, none when
    // cancelled. One chooser at a time: while one is open, a further request
    // shows nothing and is answered at once as cancelled, and the open
    // chooser comes to the front.
    using FileChosen = std::function<void(std::vector<std::string>)>;
    void file_dialog(FileDialog dialog, FileChosen done);

    // Hands a URL to the system browser when the browser-open scope allows it.
    Status open_url(std::string_view url);
    // Opens a file with the system's default application; no scope applies.
    // Returns at once: the opener runs off the main thread, and whether an
    // application then shows the file is not reported.
    virtual Status open_path(const std::filesystem::path& path) = 0;

    // The application icon is carried as PNG.
    virtual Result<Image> decode_png(std::string_view bytes) = 0;

    // Native listeners get every event a page emits that its set admits, and
    // every event native code emits.
    ListenerId listen(std::string event, Listener listener);
    void unlisten(ListenerId id);
    // To native listeners (on the calling thread) and to every page that listens.
    void emit(std::string_view event, std::string payload = "null");
    // To the pages of one window only.
    void emit_to(std::string_view label, std::string_view event, std::string payload = "null");

  protected:
    struct PageCaller {
        std::string label;
        std::string url;  // the page's URL
    };
    struct PageEvent {
        std::string name;
        std::string payload;  // JSON text
        ListenerId id = 0;    // the page listener it is for
    };

    // A page called `command` with `args`: the application's table or a
    // built-in facility, as the permissions decide. Main thread.
    void handle_page_call(const PageCaller& caller, const std::string& command, nlohmann::json args,
                          Responder responder);
    // The window's web view saw files dragged over it. Main thread.
    void report_drag(const std::string& label, const DragEvent& event);
    // The window's page went away (navigation or close): its listeners go.
    void forget_page(const std::string& label);
    // The menu item `id` was chosen. Main thread.
    void report_menu(const std::string& id);

    manifest::PageOrigin page_origin(std::string_view url) const;

    // Deliver one event to the listener `event.id` of the page in window
    // `label`, but only while that page still has `origin`.
    virtual void deliver_to_page(const std::string& label, const std::string& origin,
                                 const PageEvent& event) = 0;
    // Hand a URL that passed the scope to the system browser. Returns at
    // once, as open_path does; whether a browser then shows it is not
    // reported.
    virtual Status launch_url(const std::string& url) = 0;
    // Show a chooser; no other is open. `done` is called at most once; a
    // chooser that goes unanswered (its window closed) drops it.
    virtual void show_file_dialog(FileDialog dialog, FileChosen done) = 0;
    // Bring the open chooser to the front.
    virtual void raise_file_dialog() {}

  private:
    struct PageListener {
        ListenerId id;
        std::string label;
        std::string origin;
        std::string event;
    };

    void call_builtin(const PageCaller& caller, const manifest::PageOrigin& origin,
                      const manifest::Grant& grant, const std::string& command,
                      const nlohmann::json& args, Responder responder);
    void to_native(const Event& event);
    void to_pages(std::string_view label_or_all, std::string_view event,
                  const std::string& payload);

    std::shared_ptr<const manifest::AppContext> context_;
    // Whether a chooser is open; shared with the claims that free it.
    std::shared_ptr<std::atomic<bool>> chooser_open_;
    CommandHandler command_handler_;
    MenuHandler menu_handler_;

    std::mutex listeners_mutex_;
    ListenerId next_listener_ = 1;
    std::map<ListenerId, std::pair<std::string, Listener>> native_listeners_;
    std::vector<PageListener> page_listeners_;
};

}  // namespace korvane::host
