/*
 * Implements the host on GTK and WebKitGTK: one object serves both the application-facing Host
 * interface and the WindowHost callbacks its windows use. The thread that builds it is the main
 * thread. Calls from other threads are posted to the MainQueue, or, when a result is needed,
 * waited for with wait_on_main. Windows live in a label-keyed map guarded by windows_mutex_, while
 * page replies, the chooser pointer and the menu are touched on the main thread only. Page
 * messages are checked against their window's secret, their reply handles are kept by call number
 * until the Responder answers through the queue, and the quit path in run answers any still
 * waiting before the windows are destroyed.
 */
#include "host/gtk/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "host/gtk/dialogs.h"
#include "host/gtk/glue.h"
#include "host/gtk/menu.h"
#include "host/gtk/opener.h"
#include "host/gtk/scheme.h"
#include "host/gtk/window.h"
#include "json_fields.h"

namespace korvane::host::gtk {
namespace {

using nlohmann::json;

std::string dump(const json& value) {
    // Compact output with non-ASCII left as is; invalid UTF-8 is replaced instead of throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

class GtkHost final : public Host, public WindowHost {
  public:
    explicit GtkHost(std::shared_ptr<const manifest::AppContext> context)
        : Host(std::move(context)),
          queue_(std::make_shared<MainQueue>()),
          main_thread_(std::this_thread::get_id()) {}

    // Closing first refuses any task posted from now on. The weak pointer is removed so that GLib
    // does not write into this object's chooser_ after it is freed.
    ~GtkHost() override {
        queue_->close();
        if (chooser_ != nullptr)
            g_object_remove_weak_pointer(G_OBJECT(chooser_),
                                         reinterpret_cast<gpointer*>(&chooser_));
        if (web_context_ != nullptr) g_object_unref(web_context_);
    }

    bool init();

    int run(SetupHook setup, ExitHook on_exit) override;
    void quit() override;
    void run_on_main(std::function<void()> task) override;
    bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    std::shared_ptr<Window> window(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    Result<std::shared_ptr<Window>> create_window(WindowOptions options) override;
    Status set_menu(Menu menu) override;
    void message_dialog(MessageDialog dialog, std::function<void(bool)> done) override;
    Status open_path(const std::filesystem::path& path) override;
    Result<Image> decode_png(std::string_view bytes) override;

    // WindowHost.
    const std::shared_ptr<MainQueue>& queue() const override { return queue_; }
    bool close_requested(const std::string& label) override;
    void window_gone(const std::string& label) override;
    void page_message(GtkWin& window, JSCValue* value, WebKitScriptMessageReply* reply) override;
    void page_changed(const std::string& label) override { forget_page(label); }
    void drag(const std::string& label, const DragEvent& event) override {
        report_drag(label, event);
    }

  protected:
    void deliver_to_page(const std::string& label, const std::string& origin,
                         const PageEvent& event) override;
    Status launch_url(const std::string& url) override;
    void show_file_dialog(FileDialog dialog, FileChosen done) override;
    void raise_file_dialog() override;

  private:
    std::shared_ptr<GtkWin> find(std::string_view label);
    bool is_main_label(const std::string& label) const {
        return label == context().main_window.label;
    }
    GtkWindow* parent_for(const std::string& label);
    GtkWidget* build_menubar();
    void edit(const char* command);

    std::shared_ptr<MainQueue> queue_;
    std::thread::id main_thread_;
    WebKitWebContext* web_context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::atomic<bool> quitting_{false};
    guint sigint_ = 0;
    guint sigterm_ = 0;

    std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<GtkWin>, std::less<>> windows_;

    std::optional<Menu> menu_;
    GtkAccelGroup* accelerators_ = nullptr;

    // The open file chooser; null once it is gone (main thread).
    GtkWidget* chooser_ = nullptr;

    FileOpener opener_;

    // Page calls waiting for their answer, by call number (main thread).
    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* js;
    };
    std::map<std::uint64_t, PendingReply> replies_;
    std::uint64_t next_reply_ = 1;
};

bool GtkHost::init() {
    // The context made here is shared by every window built in create_window and released in the
    // destructor.
    web_context_ = webkit_web_context_new();
    register_own_scheme(web_context_, context());
    loop_ = g_main_loop_new(nullptr, FALSE);
    // From here on SIGINT and SIGTERM take the quit path, also during start-up.
    auto on_signal = [](gpointer data) -> gboolean {
        // Runs from the main loop; repeated signals are harmless because quit acts only once.
        static_cast<GtkHost*>(data)->quit();
        return G_SOURCE_CONTINUE;
    };
    sigint_ = g_unix_signal_add(SIGINT, on_signal, this);
    sigterm_ = g_unix_signal_add(SIGTERM, on_signal, this);

    const auto& icon = context().default_window_icon;
    // The icon is used only when its buffer holds exactly four bytes per pixel; for example, 32 by
    // 32 needs 4096 bytes. Otherwise GTK's default stays.
    if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        // GTK keeps its own reference to the default icon, so both local references are released
        // here.
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    return true;
}

int GtkHost::run(SetupHook setup, ExitHook on_exit) {
    int status = 0;
    // A signal or quit() during start-up skips straight to the exit hook.
    if (!quitting_) {
        // The main window is made before the setup hook, so setup can already find it by its
        // label.
        auto main_window = create_window(WindowOptions::from_settings(context().main_window));
        if (!main_window) {
            std::fprintf(stderr, "error while running application: %s\n",
                         main_window.error().message.c_str());
            status = 1;
        }
    }
    if (status == 0 && !quitting_ && setup) {
        Status ready;
        try {
            // An exception from the hook counts as a failure, as does a failed Status; either one
            // stops start-up with status 1.
            ready = setup(*this);
        } catch (const std::exception& error) {
            ready = failure(ErrorCode::Failed, error.what());
        }
        if (!ready) {
            std::fprintf(stderr, "error while running application: %s\n",
                         ready.error().message.c_str());
            status = 1;
        }
    }
    // The loop runs only when start-up succeeded and nothing has asked to quit; quit() ends it.
    if (status == 0 && !quitting_) g_main_loop_run(loop_);
    // Set here as well, so that after a failed start-up too, create_window, open_path and
    // launch_url refuse from now on.
    quitting_ = true;

    // The quit path: the exit hook first, while the windows still stand.
    if (on_exit) {
        try {
            on_exit(*this);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "host: the exit handler failed: %s\n", error.what());
        }
    }
    // Once the queue is closed, a Responder that answers late has its post refused. So each reply
    // still waiting is answered here with the closing error, and its references are released.
    queue_->close();
    for (auto& [id, pending] : replies_) {
        webkit_script_message_reply_return_error_message(pending.reply,
                                                         closing_error().message.c_str());
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.js);
    }
    replies_.clear();
    opener_.close();
    // A chooser shown without a parent window would outlive the windows.
    if (chooser_ != nullptr) gtk_widget_destroy(chooser_);
    // Windows are copied out under the lock and destroyed after it is released, so destroy runs
    // without windows_mutex_ held.
    std::vector<std::shared_ptr<GtkWin>> all;
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, win] : windows_)
            all.push_back(win);
    }
    for (auto& win : all)
        win->destroy();
    all.clear();
    // Pending events are run so that the destroyed windows' handlers and idle callbacks finish
    // before run returns.
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    return status;
}

void GtkHost::quit() {
    // Only the first call acts; the flag also makes create_window, launch_url and open_path refuse
    // from then on.
    if (quitting_.exchange(true)) return;
    // g_main_loop_quit may be called from any thread; the queued second call
    // covers a quit that comes before the loop has started running.
    g_main_loop_quit(loop_);
    queue_->post([this] { g_main_loop_quit(loop_); });
}

void GtkHost::run_on_main(std::function<void()> task) {
    // On the main thread the task runs at once, before run_on_main returns. From any other thread
    // it is queued, and it is dropped without notice once the queue is closed.
    if (is_main_thread()) {
        task();
        return;
    }
    queue_->post(std::move(task));
}

std::shared_ptr<GtkWin> GtkHost::find(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    // A window that is still in the map but no longer alive counts as absent.
    if (it == windows_.end() || !it->second->alive()) return nullptr;
    return it->second;
}

std::shared_ptr<Window> GtkHost::window(std::string_view label) {
    return find(label);
}

std::vector<std::string> GtkHost::window_labels() {
    std::vector<std::string> labels;
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, win] : windows_) {
        if (win->alive()) labels.push_back(label);
    }
    return labels;
}

void GtkHost::window_gone(const std::string& label) {
    {
        std::lock_guard lock(windows_mutex_);
        // The label becomes free for a new window.
        windows_.erase(label);
    }
    forget_page(label);
}

Result<std::shared_ptr<Window>> GtkHost::create_window(WindowOptions options) {
    // Off the main thread, the call is run again on the main thread and waited for; a closed queue
    // yields the closing error.
    if (!is_main_thread()) {
        using Made = Result<std::shared_ptr<Window>>;
        return wait_on_main<Made>(
            *queue_,
            [this, options = std::move(options)]() mutable {
                return create_window(std::move(options));
            },
            [] { return Made(std::unexpected(closing_error())); });
    }
    if (quitting_) return std::unexpected(closing_error());
    if (options.label.empty()) return failure(ErrorCode::InvalidArgument, "a window needs a label");
    // Labels must be unique among live windows; a dead window still in the map under the same
    // label is replaced below.
    if (find(options.label)) {
        return failure(ErrorCode::InvalidArgument,
                       "a window labelled " + options.label + " already exists");
    }
    std::string url;
    bool own = false;
    if (const auto* page = std::get_if<OwnPage>(&options.page)) {
        url = own_page_url(page->path);
        own = true;
    } else {
        url = std::get<ExternalPage>(options.page).url;
        const auto origin = manifest::url_origin(url);
        if (!origin || !(origin->starts_with("https://") || origin->starts_with("http://"))) {
            return failure(ErrorCode::InvalidArgument, "not a web address: " + url);
        }
    }
    auto win = std::make_shared<GtkWin>(*this, std::move(options), std::move(url), own);
    {
        std::lock_guard lock(windows_mutex_);
        windows_[win->label()] = win;
    }
    win->build(web_context_);
    // A menu set before the main window existed is attached now; other windows never get the menu
    // bar.
    if (menu_ && is_main_label(win->label())) win->attach_menu(build_menubar(), accelerators_);
    return win;
}

bool GtkHost::close_requested(const std::string& label) {
    // Closing the main window is the application's quit path; the windows
    // go when the loop has ended.
    if (!is_main_label(label)) return false;
    quit();
    return true;
}

GtkWindow* GtkHost::parent_for(const std::string& label) {
    // An empty label means the main window. If that window is gone, the result is null and the
    // dialog is shown without a parent.
    auto win = find(label.empty() ? context().main_window.label : label);
    return win ? win->gtk_window() : nullptr;
}

void GtkHost::edit(const char* command) {
    std::shared_ptr<GtkWin> target;
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, win] : windows_) {
            // The last active live window in label order wins; when none has focus, the main
            // window is used.
            if (win->alive() && gtk_window_is_active(win->gtk_window())) target = win;
        }
    }
    if (!target) target = find(context().main_window.label);
    if (target) webkit_web_view_execute_editing_command(target->view(), command);
}

GtkWidget* GtkHost::build_menubar() {
    return gtk::build_menubar(*menu_, accelerators_,
                              {.quit = [this] { quit(); },
                               .edit = [this](const char* command) { edit(command); },
                               .choose = [this](const std::string& id) { report_menu(id); }});
}

Status GtkHost::set_menu(Menu menu) {
    if (!is_main_thread()) {
        return wait_on_main<Status>(
            *queue_, [this, menu = std::move(menu)]() mutable { return set_menu(std::move(menu)); },
            [] { return Status(std::unexpected(closing_error())); });
    }
    // An invalid menu is refused before anything is stored, so the previous menu stays in place.
    if (auto checked = check_menu(menu); !checked) return checked;
    menu_ = std::move(menu);
    // One accelerator group is created on first use and reused for every menu bar built later.
    if (accelerators_ == nullptr) accelerators_ = gtk_accel_group_new();
    // If there is no main window yet, the menu waits in menu_ for create_window.
    if (auto main = find(context().main_window.label)) {
        main->attach_menu(build_menubar(), accelerators_);
    }
    return {};
}

void GtkHost::message_dialog(MessageDialog dialog, std::function<void(bool)> done) {
    if (!is_main_thread()) {
        // Posted without waiting. If the queue is already closed, the task, and with it done, is
        // dropped without being called.
        queue_->post([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
            message_dialog(std::move(dialog), std::move(done));
        });
        return;
    }
    show_message_dialog(parent_for(dialog.parent), dialog, std::move(done));
}

void GtkHost::show_file_dialog(FileDialog dialog, FileChosen done) {
    if (!is_main_thread()) {
        queue_->post([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
            show_file_dialog(std::move(dialog), std::move(done));
        });
        return;
    }
    // (A chooser answered but not yet finalised no longer counts.)
    if (chooser_ != nullptr)
        g_object_remove_weak_pointer(G_OBJECT(chooser_), reinterpret_cast<gpointer*>(&chooser_));
    chooser_ = gtk::show_file_dialog(parent_for(dialog.parent), dialog, std::move(done));
    // GLib sets chooser_ back to null when the widget is finalised.
    g_object_add_weak_pointer(G_OBJECT(chooser_), reinterpret_cast<gpointer*>(&chooser_));
}

void GtkHost::raise_file_dialog() {
    run_on_main([this] {
        // Does nothing when no chooser is open.
        if (chooser_ != nullptr) gtk_window_present(GTK_WINDOW(chooser_));
    });
}

Status GtkHost::launch_url(const std::string& url) {
    if (quitting_) return std::unexpected(closing_error());
    return opener_.open_url(url);
}

Status GtkHost::open_path(const std::filesystem::path& path) {
    if (quitting_) return std::unexpected(closing_error());
    return opener_.open(path);
}

Result<Image> GtkHost::decode_png(std::string_view bytes) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (loader == nullptr) return failure(ErrorCode::Failed, take_error(error));
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                &error) &&
        gdk_pixbuf_loader_close(loader, &error);
    // If write fails, the first close is skipped, so the loader is closed here, without an error,
    // before it is freed. The error from write or from close goes to take_error.
    if (!written) {
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return failure(ErrorCode::InvalidArgument, take_error(error));
    }
    // The pixbuf belongs to the loader, which is kept until the alpha copy below has been made.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf == nullptr) {
        g_object_unref(loader);
        return failure(ErrorCode::InvalidArgument, "the image holds no picture");
    }
    // Makes a four-channel copy, so an RGB image gains an opaque alpha channel and every row has
    // width*4 meaningful bytes.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(loader);
    Image image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    image.rgba.reserve(std::size_t{image.width} * image.height * 4);
    // Rows may be padded out to the rowstride; only width*4 bytes of each row are copied, so the
    // result is tightly packed.
    for (std::uint32_t row = 0; row < image.height; ++row) {
        const guchar* start = pixels + static_cast<std::ptrdiff_t>(row) * stride;
        image.rgba.insert(image.rgba.end(), start, start + std::size_t{image.width} * 4);
    }
    g_object_unref(rgba);
    return image;
}

void GtkHost::page_message(GtkWin& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    // Anything that is not a string, or a string that is not JSON, becomes null and fails the
    // check below.
    json message = nullptr;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        message = json_fields::read(text).value_or(nullptr);
        g_free(text);
    }
    const bool well_formed = message.is_object() && message.contains("n") &&
                             message["n"].is_string() && message.contains("cmd") &&
                             message["cmd"].is_string();
    // The secret written into the bridge script must match this window's; a message without it
    // gets an error reply and no call number.
    if (!well_formed || message["n"].get<std::string>() != window.secret()) {
        webkit_script_message_reply_return_error_message(
            reply, "messages are accepted from the host's page object only");
        return;
    }
    // Call numbers only grow, so an id freed by a reply is not reused during the run.
    const std::uint64_t id = next_reply_++;
    // The reply and the JS context are referenced so that they outlive this handler until the
    // answer is posted.
    replies_[id] = {webkit_script_message_reply_ref(reply),
                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    std::weak_ptr<MainQueue> queue = queue_;
    const std::string command = message["cmd"].get<std::string>();
    // The answer may be built on any thread. Only a weak handle to the queue is held, so an answer
    // that arrives after the queue is gone is dropped.
    Responder responder(command, [this, queue, id](Answer answer) {
        auto q = queue.lock();
        if (!q) return;
        // This is the text the bridge's invoke parses: {"ok":true,"value":...} resolves its
        // promise, and {"ok":false,"error":...} rejects it with the error.
        const nlohmann::ordered_json reply{
            {"ok", answer.ok}, {answer.ok ? "value" : "error", std::move(answer.value)}};
        std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
        q->post([this, id, text = std::move(text)] {
            auto it = replies_.find(id);
            // Missing when the quit path has already answered this call with the closing error.
            if (it == replies_.end()) return;
            JSCValue* result = jsc_value_new_string(it->second.js, text.c_str());
            webkit_script_message_reply_return_value(it->second.reply, result);
            g_object_unref(result);
            webkit_script_message_reply_unref(it->second.reply);
            g_object_unref(it->second.js);
            replies_.erase(it);
        });
    });
    // A message without args is handled as an empty object.
    json args = message.contains("args") ? message["args"] : json::object();
    handle_page_call({window.label(), window.current_url()}, command, std::move(args),
                     std::move(responder));
}

void GtkHost::deliver_to_page(const std::string& label, const std::string& origin,
                              const PageEvent& event) {
    // Each argument is a JSON literal, which is also a valid JavaScript expression. The payload is
    // escaped to ASCII, and the existence check keeps a page without the bridge from throwing.
    std::string script = "window.__KORVANE_DISPATCH__ && window.__KORVANE_DISPATCH__(" +
                         std::to_string(event.id) + "," + dump(json(event.name)) + "," +
                         json(event.payload).dump(-1, ' ', true, json::error_handler_t::replace) +
                         ");";
    run_on_main([this, label, origin, script = std::move(script)] {
        auto win = find(label);
        if (!win) return;
        // The page may have moved on since it listened.
        if (manifest::url_origin(win->current_url()).value_or("") != origin) return;
        win->eval(script);
    });
}

}  // namespace

Result<std::unique_ptr<Host>> create(std::shared_ptr<const manifest::AppContext> context) {
    g_set_prgname(context->identity.package_name.c_str());
    g_set_application_name(context->identity.product_name.c_str());
    // With no display, an error is returned and the host is not created, instead of GTK ending the
    // program.
    if (!gtk_init_check(nullptr, nullptr)) {
        return failure(ErrorCode::Failed, "cannot open the display (is DISPLAY set?)");
    }
    auto host = std::make_unique<GtkHost>(std::move(context));
    // init's result is not checked; it always returns true.
    host->init();
    return std::unique_ptr<Host>(std::move(host));
}

}  // namespace korvane::host::gtk
