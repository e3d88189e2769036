/*
 * Implements the toolkit-independent half of the host: checking and routing page calls, answering
 * each call once, keeping native and page event listeners, and allowing one file chooser at a
 * time. A page call enters through handle_page_call. Names containing ':' need a permission grant
 * and go to call_builtin; any other name needs reaches_commands and goes to the registered command
 * handler. Events leave through to_native and to_pages, which both copy the matching listeners
 * under listeners_mutex_ and call them only after releasing it. The toolkit side supplies
 * deliver_to_page, launch_url, show_file_dialog and raise_file_dialog, and calls report_drag,
 * report_menu and forget_page from its own handlers.
 */
#include "host/host.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <exception>

#include "json_fields.h"

namespace korvane::host {
namespace {

using nlohmann::json;

// call_builtin refuses page events with this prefix, so names such as "host:drag-drop" can only
// come from report_drag.
constexpr std::string_view kHostEventPrefix = "host:";

// Accepts a non-empty name made only of ASCII letters, digits and "-/:_". For example
// "host:drag-over" passes, while "a b" and "" fail. Each char is converted to unsigned char on the
// way into the lambda, which keeps std::isalnum defined for bytes above 127.
bool valid_event_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// Gives the wording used in refusal messages. An own page is named generically rather than by its
// origin, and an unparsable URL yields the middle case.
std::string describe(const manifest::PageOrigin& origin) {
    if (origin.own) return "the application's pages";
    if (origin.origin.empty()) return "a page without an origin";
    return origin.origin;
}

// For example, command "foo" in window "agent" from a page without an origin gives: Command foo is
// not allowed in window "agent" for a page without an origin.
std::string not_allowed(std::string_view command, std::string_view label,
                        const manifest::PageOrigin& origin) {
    return "Command " + std::string(command) + " is not allowed in window \"" + std::string(label) +
           "\" for " + describe(origin);
}

// Arguments of the built-in facilities: a missing optional key takes its
// default, a key of the wrong type is an error.
struct Args {
    // Both members are references, so an Args must not outlive the json and the command text it
    // was built from; call_builtin keeps it local for that reason.
    const json& object;
    const std::string& command;

    // A null value counts as missing. With a fallback, {"title": null} yields the fallback.
    // Without one, a missing key gives "invalid args for command X: missing key K".
    std::expected<std::string, std::string> text(const char* key,
                                                 std::optional<std::string> fallback) const {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) {
            if (fallback) return *fallback;
            return std::unexpected("invalid args for command " + command + ": missing key " + key);
        }
        if (!it->is_string()) {
            return std::unexpected("invalid args for command " + command + ": " + key +
                                   " must be a string");
        }
        return it->get<std::string>();
    }

    // Follows the same rules as text: absent or null gives the fallback, while {"multiple": "yes"}
    // is an error rather than being coerced.
    std::expected<bool, std::string> flag(const char* key, bool fallback) const {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return fallback;
        if (!it->is_boolean()) {
            return std::unexpected("invalid args for command " + command + ": " + key +
                                   " must be a boolean");
        }
        return it->get<bool>();
    }
};

// These are the object shapes pages receive for window geometry and drag positions: {"x","y"} and
// {"width","height"}.
json position_json(PhysicalPosition p) {
    return json{{"x", p.x}, {"y", p.y}};
}
json size_json(PhysicalSize s) {
    return json{{"width", s.width}, {"height", s.height}};
}

// Used where a failure has no caller to return to. The %.*s format prints string_views, which need
// not end in a null byte.
void report_failure(std::string_view where, std::string_view what) {
    std::fprintf(stderr, "host: %.*s failed: %.*s\n", static_cast<int>(where.size()), where.data(),
                 static_cast<int>(what.size()), what.data());
}

}  // namespace

Error closing_error() {
    return {ErrorCode::Closing, "the application is closing"};
}

// For example, label "agent" gives "window agent is closed".
Error window_gone_error(std::string_view label) {
    return {ErrorCode::WindowGone, "window " + std::string(label) + " is closed"};
}

// Stops at the first problem found. Standard and separator items need neither an id nor a title.
Status check_menu(const Menu& menu) {
    for (const auto& submenu : menu.submenus) {
        if (submenu.title.empty())
            return failure(ErrorCode::InvalidArgument, "a submenu needs a title");
        for (const auto& item : submenu.items) {
            if (item.kind == MenuItem::Kind::Custom && (item.id.empty() || item.title.empty())) {
                return failure(ErrorCode::InvalidArgument, "a menu item needs an id and a title");
            }
        }
    }
    return {};
}

std::string own_page_url(std::string_view page) {
    while (page.starts_with('/'))
        page.remove_prefix(1);
    return std::string(kOwnOrigin) + "/" + std::string(page);
}

std::string_view drag_event_name(DragKind kind) {
    switch (kind) {
        case DragKind::Enter:
            return "host:drag-enter";
        case DragKind::Over:
            return "host:drag-over";
        case DragKind::Drop:
            return "host:drag-drop";
        case DragKind::Leave:
            return "host:drag-leave";
    }
    // Reached only for a DragKind value outside the four enumerators.
    return "host:drag-leave";
}

// The position stays unset and init_script stays empty, and the page is always an own page.
WindowOptions WindowOptions::from_settings(const manifest::WindowSettings& settings) {
    WindowOptions options;
    options.label = settings.label;
    options.page = OwnPage{settings.url};
    options.title = settings.title;
    options.inner_size = {settings.width, settings.height};
    options.resizable = settings.resizable;
    options.visible = settings.visible;
    options.focused = settings.focus;
    options.drag_drop = settings.drag_drop;
    return options;
}

// ---- Responder -------------------------------------------------------------

struct Responder::State {
    std::string command;
    Send send;
    std::atomic<bool> answered{false};

    // Runs when the last Responder copy is dropped. The exchange makes sure a call that was
    // already answered is not rejected a second time.
    ~State() {
        if (!answered.exchange(true) && send) {
            send({false, json("Command " + command + " ended without an answer")});
        }
    }
};

// The state lives on the heap and is shared, so every copy of a Responder (for example those
// captured by dialog callbacks) sees the same answered flag.
Responder::Responder(std::string command, Send send) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->send = std::move(send);
}

// The exchange lets exactly one caller win, even across threads; later answers return false and
// send nothing. The call counts as answered even when send is empty.
bool Responder::answer(Answer answer) const {
    if (state_->answered.exchange(true)) return false;
    if (state_->send) state_->send(std::move(answer));
    return true;
}

bool Responder::answered() const {
    return state_->answered.load();
}

// ---- Host ------------------------------------------------------------------

Host::Host(std::shared_ptr<const manifest::AppContext> context)
    : context_(std::move(context)), chooser_open_(std::make_shared<std::atomic<bool>>(false)) {}

Host::~Host() = default;

void Host::set_command_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
}

void Host::set_menu_handler(MenuHandler handler) {
    menu_handler_ = std::move(handler);
}

namespace {

// The open chooser's place, held until its answer comes or its request is
// dropped unanswered, so a chooser that went with its window does not
// refuse every later one.
class ChooserClaim {
  public:
    explicit ChooserClaim(std::shared_ptr<std::atomic<bool>> open) : open_(std::move(open)) {}
    ChooserClaim(const ChooserClaim&) = delete;
    ChooserClaim& operator=(const ChooserClaim&) = delete;
    ~ChooserClaim() { release(); }

    // Only the first call clears the flag. That matters because the callback releases explicitly
    // and the destructor releases again later, possibly after another chooser has claimed the
    // flag; the second release must not free that newer chooser.
    void release() {
        if (!released_.exchange(true)) open_->store(false);
    }

  private:
    std::shared_ptr<std::atomic<bool>> open_;
    std::atomic<bool> released_{false};
};

}  // namespace

// The compare-exchange claims the chooser only when no other is open. Otherwise the open chooser
// is raised and `done` receives an empty list, which is the same answer as a cancel.
void Host::file_dialog(FileDialog dialog, FileChosen done) {
    bool was_open = false;
    if (!chooser_open_->compare_exchange_strong(was_open, true)) {
        raise_file_dialog();
        if (done) done({});
        return;
    }
    // The claim is shared with the callback. If show_file_dialog drops the callback unanswered,
    // destroying the claim still clears chooser_open_.
    auto claim = std::make_shared<ChooserClaim>(chooser_open_);
    show_file_dialog(std::move(dialog),
                     [claim, done = std::move(done)](std::vector<std::string> chosen) {
                         claim->release();
                         if (done) done(std::move(chosen));
                     });
}

// The scope check runs before launch_url, which receives only addresses that passed it.
Status Host::open_url(std::string_view url) {
    if (!context_->open_scope.allows(url)) {
        return failure(ErrorCode::NotAllowed,
                       "The address " + std::string(url) +
                           " may not be opened in the browser; nothing was opened.");
    }
    return launch_url(std::string(url));
}

// When the URL does not parse, the origin stays empty and own stays false, so such a page matches
// only grants for a page without an origin.
manifest::PageOrigin Host::page_origin(std::string_view url) const {
    manifest::PageOrigin origin;
    if (auto parsed = manifest::url_origin(url)) {
        origin.own = *parsed == kOwnOrigin;
        origin.origin = std::move(*parsed);
    }
    return origin;
}

// Native and page listeners draw ids from the one counter, which starts at 1, so an id is unique
// across both kinds.
ListenerId Host::listen(std::string event, Listener listener) {
    std::lock_guard lock(listeners_mutex_);
    const ListenerId id = next_listener_++;
    native_listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
    return id;
}

void Host::unlisten(ListenerId id) {
    std::lock_guard lock(listeners_mutex_);
    native_listeners_.erase(id);
}

// Native listeners run first, on the calling thread. The event's window field is empty, which
// marks it as coming from native code.
void Host::emit(std::string_view event, std::string payload) {
    to_native({std::string(event), payload, {}});
    to_pages({}, event, payload);
}

void Host::emit_to(std::string_view label, std::string_view event, std::string payload) {
    // An empty label is refused here because to_pages treats an empty label as every window.
    if (label.empty()) return;
    to_pages(label, event, payload);
}

// Listeners are copied under the lock and called after it is released, so a listener may call
// listen, unlisten or emit without deadlocking. A listener removed after the copy may still
// receive this one event. A throwing listener is reported, and the rest still run.
void Host::to_native(const Event& event) {
    std::vector<Listener> targets;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const auto& [id, entry] : native_listeners_) {
            if (entry.first == event.name) targets.push_back(entry.second);
        }
    }
    for (const auto& listener : targets) {
        try {
            listener(event);
        } catch (const std::exception& error) {
            report_failure("listener of " + event.name, error.what());
        } catch (...) {
            report_failure("listener of " + event.name, "unknown exception");
        }
    }
}

// An empty label matches listeners in every window. Page listeners whose window is gone stay
// listed until forget_page removes them.
void Host::to_pages(std::string_view label, std::string_view event, const std::string& payload) {
    std::vector<PageListener> targets;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const auto& listener : page_listeners_) {
            if (listener.event == event && (label.empty() || listener.label == label)) {
                targets.push_back(listener);
            }
        }
    }
    for (const auto& target : targets) {
        // The listener's recorded origin is passed along so deliver_to_page can drop the event if
        // the window has moved to another origin.
        deliver_to_page(target.label, target.origin, {std::string(event), payload, target.id});
    }
}

void Host::forget_page(const std::string& label) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(page_listeners_,
                  [&](const PageListener& listener) { return listener.label == label; });
}

// Catches everything the handler throws, because this runs inside the toolkit's menu callback.
void Host::report_menu(const std::string& id) {
    if (!menu_handler_) return;
    try {
        menu_handler_(id);
    } catch (const std::exception& error) {
        report_failure("menu item " + id, error.what());
    } catch (...) {
        report_failure("menu item " + id, "unknown exception");
    }
}

void Host::report_drag(const std::string& label, const DragEvent& event) {
    // For Leave the payload stays a default json, which is null, so pages receive "null".
    json payload;
    switch (event.kind) {
        case DragKind::Enter:
        case DragKind::Drop:
            payload = json{{"paths", event.paths}, {"position", position_json(event.position)}};
            break;
        case DragKind::Over:
            payload = json{{"position", position_json(event.position)}};
            break;
        case DragKind::Leave:
            break;
    }
    // A file name is bytes and need not be UTF-8: its bad bytes are replaced
    // rather than letting the serialiser throw out of the toolkit's handler.
    to_pages(label, drag_event_name(event.kind),
             payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Host::handle_page_call(const PageCaller& caller, const std::string& command, json args,
                            Responder responder) {
    // The origin comes from the caller's URL, so the same window label is treated differently on
    // its own page and on a remote one.
    const manifest::PageOrigin origin = page_origin(caller.url);
    // A page sending an array, a number or nothing gets {} instead, so handlers can rely on an
    // object.
    if (!args.is_object()) args = json::object();

    // Any colon marks a built-in facility. Those names never reach the application's command
    // handler, even when no grant matches.
    if (command.find(':') != std::string::npos) {
        const manifest::Grant* grant = context_->permissions.find(command, caller.label, origin);
        if (grant == nullptr) {
            responder.reject(not_allowed(command, caller.label, origin));
            return;
        }
        try {
            call_builtin(caller, origin, *grant, command, args, responder);
        } catch (const std::exception& error) {
            responder.reject(std::string("Command ") + command + " failed: " + error.what());
        } catch (...) {
            responder.reject("Command " + command + " failed");
        }
        return;
    }

    if (!context_->reaches_commands(caller.label, origin)) {
        responder.reject(not_allowed(command, caller.label, origin));
        return;
    }
    // The call carries a copy of the responder. A handler that returns true but never answers is
    // rejected once every copy is dropped.
    CommandCall call{command, std::move(args), caller.label, origin.origin, responder};
    bool handled = false;
    if (command_handler_) {
        try {
            handled = command_handler_(call);
        } catch (const std::exception& error) {
            call.responder.reject(std::string("Command ") + command + " failed: " + error.what());
            return;
        } catch (...) {
            // Whatever a handler throws must not unwind into the toolkit.
            call.responder.reject("Command " + command + " failed");
            return;
        }
    }
    if (!handled) call.responder.reject("Command " + command + " not found");
}

// Each branch returns after answering or failing. The fail lambda returns void, so `return
// fail(...)` both answers and leaves.
void Host::call_builtin(const PageCaller& caller, const manifest::PageOrigin& origin,
                        const manifest::Grant& grant, const std::string& command, const json& args,
                        Responder responder) {
    const Args read{args, command};
    auto fail = [&](const std::string& text) { responder.reject(text); };

    if (command == "event:emit" || command == "event:emit_to") {
        auto event = read.text("event", std::nullopt);
        if (!event) return fail(event.error());
        std::optional<std::string> target;
        if (command == "event:emit_to") {
            auto label = read.text("target", std::nullopt);
            if (!label) return fail(label.error());
            target = *label;
        }
        // The page-side object sends the payload as JSON text; anything else
        // is taken as the value itself.
        std::string payload = "null";
        // A string payload must itself be JSON text, so the string "\"hi\"" is sent as "hi". A
        // non-string value is serialised as is, so 5 becomes "5". A missing payload stays "null".
        if (auto it = args.find("payload"); it != args.end()) {
            if (it->is_string()) {
                payload = it->get<std::string>();
                if (!json_fields::read(payload))
                    return fail("invalid args for command " + command +
                                ": payload is not JSON text");
            } else {
                payload = it->dump();
            }
        }
        // The checks run in order: name syntax, the reserved prefix, then the grant's event list.
        // An empty event list admits any valid name.
        if (!valid_event_name(*event)) return fail("invalid event name: " + *event);
        if (event->starts_with(kHostEventPrefix)) {
            return fail("Events named " + std::string(kHostEventPrefix) +
                        "... come from the host only.");
        }
        if (!grant.events.empty() &&
            std::find(grant.events.begin(), grant.events.end(), *event) == grant.events.end()) {
            return fail("Command " + command + " is not allowed for the event \"" + *event +
                        "\" in window \"" + caller.label + "\" for " + describe(origin));
        }
        if (target) {
            to_pages(*target, *event, payload);
        } else {
            // The event is tagged with the caller's label. With a target, native listeners are
            // skipped and only that window's pages receive it.
            to_native({*event, payload, caller.label});
            // A remote page's event stays on the native side.
            if (origin.own) to_pages({}, *event, payload);
        }
        return (void)responder.resolve(nullptr);
    }
    if (command == "event:listen") {
        auto event = read.text("event", std::nullopt);
        if (!event) return fail(event.error());
        if (!valid_event_name(*event)) return fail("invalid event name: " + *event);
        // The lock covers both the counter and the list, because listen on another thread uses the
        // same counter.
        std::lock_guard lock(listeners_mutex_);
        const ListenerId id = next_listener_++;
        page_listeners_.push_back({id, caller.label, origin.origin, *event});
        return (void)responder.resolve(id);
    }
    if (command == "event:unlisten") {
        auto it = args.find("id");
        // The id must be a non-negative integer in JSON. An id that matches nothing still resolves
        // with null.
        if (it == args.end() || !it->is_number_unsigned()) {
            return fail("invalid args for command " + command + ": id must be a listener id");
        }
        const auto id = it->get<ListenerId>();
        std::lock_guard lock(listeners_mutex_);
        std::erase_if(page_listeners_, [&](const PageListener& listener) {
            // The label check means a page can remove only listeners registered from its own
            // window.
            return listener.id == id && listener.label == caller.label;
        });
        return (void)responder.resolve(nullptr);
    }

    if (command == "dialog:open" || command == "dialog:save") {
        FileDialog dialog;
        dialog.save = command == "dialog:save";
        // All four values are read before any is checked, and errors are reported in the order
        // title, path, directory, multiple.
        auto title = read.text("title", "");
        auto path = read.text("defaultPath", "");
        auto directory = read.flag("directory", false);
        auto multiple = read.flag("multiple", false);
        if (!title) return fail(title.error());
        if (!path) return fail(path.error());
        if (!directory) return fail(directory.error());
        if (!multiple) return fail(multiple.error());
        dialog.title = *title;
        dialog.default_path = *path;
        // A save dialog never picks directories or several files, whatever the page asked for.
        dialog.directory = !dialog.save && *directory;
        dialog.multiple = !dialog.save && *multiple;
        dialog.parent = caller.label;
        const bool many = dialog.multiple;
        // Cancelling resolves null. Otherwise the page gets an array when multiple was honoured,
        // and the first path when it was not.
        file_dialog(std::move(dialog), [responder, many](std::vector<std::string> chosen) {
            if (chosen.empty()) return (void)responder.resolve(nullptr);
            if (many) return (void)responder.resolve(chosen);
            responder.resolve(chosen.front());
        });
        return;
    }
    if (command == "dialog:message" || command == "dialog:ask" || command == "dialog:confirm") {
        MessageDialog dialog;
        auto title = read.text("title", "");
        auto message = read.text("message", std::nullopt);
        // The kind defaults to "info"; any text other than info, warning or error fails the call.
        auto kind = read.text("kind", "info");
        if (!title) return fail(title.error());
        if (!message) return fail(message.error());
        if (!kind) return fail(kind.error());
        dialog.title = *title;
        dialog.message = *message;
        if (*kind == "info") {
            dialog.kind = MessageKind::Info;
        } else if (*kind == "warning") {
            dialog.kind = MessageKind::Warning;
        } else if (*kind == "error") {
            dialog.kind = MessageKind::Error;
        } else {
            return fail("invalid args for command " + command + ": unknown kind " + *kind);
        }
        dialog.buttons = command == "dialog:ask"       ? MessageButtons::YesNo
                         : command == "dialog:confirm" ? MessageButtons::OkCancel
                                                       : MessageButtons::Ok;
        dialog.parent = caller.label;
        // dialog:ask and dialog:confirm resolve with the button choice, while dialog:message
        // always resolves null.
        const bool answer_flag = command != "dialog:message";
        message_dialog(std::move(dialog), [responder, answer_flag](bool accepted) {
            if (answer_flag) return (void)responder.resolve(accepted);
            responder.resolve(nullptr);
        });
        return;
    }

    if (command == "shell:open") {
        auto url = read.text("url", std::nullopt);
        if (!url) return fail(url.error());
        auto opened = open_url(*url);
        // A refused or failed open is passed on as the error's message text, for example the
        // scope's "may not be opened" sentence.
        if (!opened) return fail(opened.error().message);
        return (void)responder.resolve(nullptr);
    }

    if (command == "app:name") return (void)responder.resolve(context_->identity.product_name);
    if (command == "app:version") return (void)responder.resolve(context_->identity.version_text);
    if (command == "app:identifier") return (void)responder.resolve(context_->identity.identifier);
    // This resolves the same version_text as app:version.
    if (command == "app:host_version")
        return (void)responder.resolve(context_->identity.version_text);
    // The configured web app, so the page's links follow the same origin as
    // the browser-open scope.
    if (command == "app:web_origin") return (void)responder.resolve(context_->web_origin);

    // This command is matched before the generic window prefix below, which would otherwise look
    // for a query named "get_all_windows".
    if (command == "window:get_all_windows") return (void)responder.resolve(window_labels());
    if (command.starts_with("window:")) {
        const bool closing = command == "window:close";
        // Closing acts on the calling window only; queries may name another.
        auto label = closing ? std::expected<std::string, std::string>(caller.label)
                             : read.text("label", caller.label);
        if (!label) return fail(label.error());
        auto target = window(*label);
        if (!target) return fail("window " + *label + " not found");
        if (closing) {
            auto closed = target->close();
            if (!closed) return fail(closed.error().message);
            return (void)responder.resolve(nullptr);
        }
        auto info = target->info();
        if (!info) return fail(info.error().message);
        // Drops the seven characters of "window:", so "window:is_visible" becomes "is_visible". An
        // unknown query falls through to the final rejection.
        const std::string query = command.substr(7);
        if (query == "scale_factor") return (void)responder.resolve(info->scale_factor);
        if (query == "inner_position")
            return (void)responder.resolve(position_json(info->inner_position));
        if (query == "outer_position")
            return (void)responder.resolve(position_json(info->outer_position));
        if (query == "inner_size") return (void)responder.resolve(size_json(info->inner_size));
        if (query == "outer_size") return (void)responder.resolve(size_json(info->outer_size));
        if (query == "is_fullscreen") return (void)responder.resolve(info->fullscreen);
        if (query == "is_minimized") return (void)responder.resolve(info->minimized);
        if (query == "is_maximized") return (void)responder.resolve(info->maximized);
        if (query == "is_focused") return (void)responder.resolve(info->focused);
        if (query == "is_decorated") return (void)responder.resolve(info->decorated);
        if (query == "is_resizable") return (void)responder.resolve(info->resizable);
        if (query == "is_visible") return (void)responder.resolve(info->visible);
        if (query == "title") return (void)responder.resolve(info->title);
    }

    // Reached by any granted name that no branch above handles, including unknown window queries.
    fail("Command " + command + " is not available in this host");
}

}  // namespace korvane::host
