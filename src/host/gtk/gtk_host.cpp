#include "host/gtk/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "host/gtk/bridge.h"

namespace korvane::host::gtk {
namespace {

using nlohmann::json;

constexpr const char* kUriList = "text/uri-list";

std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string random_secret() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Without a secret the channel would be open to every frame.
        std::fprintf(stderr, "host: no random source for the page channel\n");
        std::abort();
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr)
        g_error_free(error);
    return text;
}

// GLib signal handlers get a heap-held weak pointer to their C++ object,
// freed with the handler, so a late signal finds the object gone instead of
// freed memory.
template <class T>
struct Weak {
    std::weak_ptr<T> ptr;
    static void free(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }
};

template <class T>
gulong connect(gpointer instance, const char* signal, GCallback callback,
               const std::shared_ptr<T>& self) {
    return g_signal_connect_data(instance, signal, callback, new Weak<T>{self}, &Weak<T>::free,
                                 GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> lock(gpointer data) {
    return static_cast<Weak<T>*>(data)->ptr.lock();
}

// Tasks for the main thread. Closing it drops what is queued (which fails
// waiting queries through their broken promises) and refuses more.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
  public:
    bool post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (closed_)
            return false;
        tasks_.push_back(std::move(task));
        if (!scheduled_) {
            scheduled_ = true;
            auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain();
                    return G_SOURCE_REMOVE;
                },
                self, [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
        }
        return true;
    }

    void close() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(tasks_);
        }
    }

  private:
    void drain() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(tasks_);
            scheduled_ = false;
        }
        for (auto& task : batch) {
            try {
                task();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "host: a main-thread task failed: %s\n", error.what());
            }
        }
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
    bool closed_ = false;
};

class GtkHost;

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
  public:
    GtkWin(GtkHost& host, WindowOptions options, std::string url, bool own_page)
        : host_(host),
          options_(std::move(options)),
          url_(std::move(url)),
          own_page_(own_page),
          secret_(random_secret()) {}

    const std::string& label() const override { return options_.label; }

    Status show() override;
    Status hide() override;
    Status close() override;
    Status set_focus() override;
    Status unminimize() override;
    Status request_user_attention() override;
    std::expected<PhysicalPosition, std::string> outer_position() override;
    Status set_outer_position(PhysicalPosition position) override;
    std::expected<double, std::string> scale_factor() override;
    std::expected<WindowInfo, std::string> info() override;
    Status set_icon(const Image& icon) override;
    Status eval(std::string script) override;
    void eval_with_result(std::string script, EvalDone done) override;

    // Main thread only from here on.
    void build(WebKitWebContext* context);
    void attach_menu(GtkWidget* menubar, GtkAccelGroup* accelerators);
    void destroy();
    bool alive() const { return !gone_.load(); }
    WebKitWebView* view() const { return view_; }
    GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
    std::string current_url() const {
        const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
        return uri != nullptr ? uri : "";
    }
    const std::string& secret() const { return secret_; }

  private:
    Status act(std::function<void(GtkWin&)> action);
    template <class T>
    std::expected<T, std::string> query(std::function<std::expected<T, std::string>(GtkWin&)> q);
    std::string gone_text() const { return "window " + options_.label + " is closed"; }
    double scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }

    // Signal handlers.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                   guint time, gpointer data);
    static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time,
                              gpointer data);
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, gpointer data);
    static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                             GtkSelectionData* selection, guint info, guint time, gpointer data);

    PhysicalPosition physical(double x, double y) const {
        const double s = scale();
        return {static_cast<std::int32_t>(std::lround(x * s)),
                static_cast<std::int32_t>(std::lround(y * s))};
    }
    void report(DragKind kind);

    GtkHost& host_;
    WindowOptions options_;
    std::string url_;
    bool own_page_;
    std::string secret_;
    std::atomic<bool> gone_{false};

    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* menubar_ = nullptr;
    bool accelerators_attached_ = false;

    // The drag under way over the web view.
    struct Drag {
        bool active = false;
        bool entered = false;
        bool dropping = false;
        bool data_requested = false;
        std::vector<std::string> paths;
        PhysicalPosition position;
        guint leave_source = 0;
    } drag_;
};

class GtkHost final : public Host {
  public:
    explicit GtkHost(std::shared_ptr<const manifest::AppContext> context)
        : Host(std::move(context)),
          queue_(std::make_shared<MainQueue>()),
          main_thread_(std::this_thread::get_id()) {}

    ~GtkHost() override {
        queue_->close();
        if (web_context_ != nullptr)
            g_object_unref(web_context_);
    }

    bool init();

    int run(SetupHook setup, ExitHook on_exit) override;
    void quit() override;
    void run_on_main(std::function<void()> task) override;
    bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    std::shared_ptr<Window> window(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    std::expected<std::shared_ptr<Window>, std::string> create_window(
        WindowOptions options) override;
    Status set_menu(Menu menu) override;
    void message_dialog(MessageDialog dialog, std::function<void(bool)> done) override;
    void file_dialog(FileDialog dialog,
                     std::function<void(std::vector<std::string>)> done) override;
    Status open_path(const std::filesystem::path& path) override;
    std::expected<Image, std::string> decode_png(std::string_view bytes) override;

    // For the windows (main thread).
    const std::shared_ptr<MainQueue>& queue() const { return queue_; }
    void window_gone(const std::string& label);
    void main_window_closing() { quit(); }
    void page_message(GtkWin& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void page_changed(const std::string& label) { forget_page(label); }
    void drag(const std::string& label, const DragEvent& event) { report_drag(label, event); }
    bool is_main_label(const std::string& label) const {
        return label == context().main_window.label;
    }
    GtkWindow* parent_for(const std::string& label);
    void edit(const char* command);

  protected:
    void deliver_to_page(const std::string& label, const std::string& origin,
                         const PageEvent& event) override;
    Status launch_url(const std::string& url) override;

  private:
    std::shared_ptr<GtkWin> find(std::string_view label);
    GtkWidget* build_menubar();
    static void serve_scheme(WebKitURISchemeRequest* request, gpointer data);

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

    // Page calls waiting for their answer, by call number (main thread).
    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* js;
    };
    std::map<std::uint64_t, PendingReply> replies_;
    std::uint64_t next_reply_ = 1;
};

// ---- GtkWin: requests from any thread --------------------------------------

Status GtkWin::act(std::function<void(GtkWin&)> action) {
    if (gone_)
        return std::unexpected(gone_text());
    if (host_.is_main_thread()) {
        action(*this);
        return {};
    }
    auto self = shared_from_this();
    if (!host_.queue()->post([self, action = std::move(action)] {
            if (self->alive())
                action(*self);
        })) {
        return std::unexpected("the application is closing");
    }
    return {};
}

template <class T>
std::expected<T, std::string> GtkWin::query(
    std::function<std::expected<T, std::string>(GtkWin&)> q) {
    if (gone_)
        return std::unexpected(gone_text());
    if (host_.is_main_thread())
        return q(*this);
    auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto future = promise->get_future();
    auto self = shared_from_this();
    if (!host_.queue()->post([self, q = std::move(q), promise] {
            if (!self->alive()) {
                promise->set_value(std::unexpected(self->gone_text()));
            } else {
                promise->set_value(q(*self));
            }
        })) {
        return std::unexpected("the application is closing");
    }
    promise.reset();
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::unexpected("the application is closing");
    }
}

Status GtkWin::show() {
    return act([](GtkWin& w) { gtk_widget_show(w.window_); });
}

Status GtkWin::hide() {
    return act([](GtkWin& w) { gtk_widget_hide(w.window_); });
}

Status GtkWin::close() {
    return act([](GtkWin& w) { gtk_window_close(w.gtk_window()); });
}

Status GtkWin::set_focus() {
    return act([](GtkWin& w) { gtk_window_present(w.gtk_window()); });
}

Status GtkWin::unminimize() {
    return act([](GtkWin& w) { gtk_window_deiconify(w.gtk_window()); });
}

Status GtkWin::request_user_attention() {
    return act([](GtkWin& w) { gtk_window_set_urgency_hint(w.gtk_window(), TRUE); });
}

std::expected<PhysicalPosition, std::string> GtkWin::outer_position() {
    return query<PhysicalPosition>([](GtkWin& w) -> std::expected<PhysicalPosition, std::string> {
        GdkWindow* gdk = gtk_widget_get_window(w.window_);
        if (gdk != nullptr) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            return w.physical(frame.x, frame.y);
        }
        gint x = 0, y = 0;
        gtk_window_get_position(w.gtk_window(), &x, &y);
        return w.physical(x, y);
    });
}

Status GtkWin::set_outer_position(PhysicalPosition position) {
    return act([position](GtkWin& w) {
        const double s = w.scale();
        gtk_window_move(w.gtk_window(), static_cast<gint>(std::lround(position.x / s)),
                        static_cast<gint>(std::lround(position.y / s)));
    });
}

std::expected<double, std::string> GtkWin::scale_factor() {
    return query<double>([](GtkWin& w) -> std::expected<double, std::string> { return w.scale(); });
}

std::expected<WindowInfo, std::string> GtkWin::info() {
    return query<WindowInfo>([](GtkWin& w) -> std::expected<WindowInfo, std::string> {
        WindowInfo info;
        GtkWindow* win = w.gtk_window();
        const char* title = gtk_window_get_title(win);
        info.title = title != nullptr ? title : "";
        info.url = w.current_url();
        info.scale_factor = w.scale();
        gint width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        const PhysicalPosition inner_size = w.physical(width, height);
        info.inner_size = {static_cast<std::uint32_t>(inner_size.x),
                           static_cast<std::uint32_t>(inner_size.y)};
        info.outer_size = info.inner_size;
        GdkWindow* gdk = gtk_widget_get_window(w.window_);
        if (gdk != nullptr) {
            gint x = 0, y = 0;
            gdk_window_get_origin(gdk, &x, &y);
            info.inner_position = w.physical(x, y);
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            info.outer_position = w.physical(frame.x, frame.y);
            const PhysicalPosition outer = w.physical(frame.width, frame.height);
            info.outer_size = {static_cast<std::uint32_t>(outer.x),
                               static_cast<std::uint32_t>(outer.y)};
            const GdkWindowState state = gdk_window_get_state(gdk);
            info.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
            info.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        }
        info.visible = gtk_widget_get_visible(w.window_);
        info.focused = gtk_window_is_active(win);
        info.maximized = gtk_window_is_maximized(win);
        info.resizable = gtk_window_get_resizable(win);
        info.decorated = gtk_window_get_decorated(win);
        return info;
    });
}

Status GtkWin::set_icon(const Image& icon) {
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return std::unexpected("the icon's pixels do not match its size");
    }
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(icon.rgba);
    const int width = static_cast<int>(icon.width);
    const int height = static_cast<int>(icon.height);
    return act([pixels, width, height](GtkWin& w) {
        GBytes* bytes = g_bytes_new(pixels->data(), pixels->size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
        gtk_window_set_icon(w.gtk_window(), pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    });
}

Status GtkWin::eval(std::string script) {
    return act([script = std::move(script)](GtkWin& w) {
        webkit_web_view_evaluate_javascript(w.view_, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

void GtkWin::eval_with_result(std::string script, EvalDone done) {
    auto shared_done = std::make_shared<EvalDone>(std::move(done));
    auto queued = act([script = std::move(script), shared_done](GtkWin& w) {
        auto* box = new std::shared_ptr<EvalDone>(shared_done);
        webkit_web_view_call_async_javascript_function(
            w.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<EvalDone>> done(
                    static_cast<std::shared_ptr<EvalDone>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    (**done)(std::unexpected(take_error(error)));
                    return;
                }
                json parsed = nullptr;
                if (!jsc_value_is_undefined(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    if (text != nullptr) {
                        parsed = json::parse(text, nullptr, false);
                        g_free(text);
                    }
                }
                g_object_unref(value);
                if (parsed.is_discarded()) {
                    (**done)(std::unexpected("the result is not JSON"));
                    return;
                }
                (**done)(std::move(parsed));
            },
            box);
    });
    if (!queued)
        (*shared_done)(std::unexpected(queued.error()));
}

// ---- GtkWin: building and signals (main thread) ----------------------------

void GtkWin::build(WebKitWebContext* context) {
    auto self = shared_from_this();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(gtk_window(), options_.title.c_str());
    gtk_window_set_resizable(gtk_window(), options_.resizable);

    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    const int width = static_cast<int>(std::lround(options_.inner_size.width));
    const int height = static_cast<int>(std::lround(options_.inner_size.height));
    if (options_.resizable) {
        gtk_window_set_default_size(gtk_window(), width, height);
    } else {
        // A window that cannot be resized takes the size of its content.
        gtk_widget_set_size_request(box_, width, height);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannelName,
                                                                           nullptr);
    connect(content, (std::string("script-message-with-reply-received::") + kChannelName).c_str(),
            G_CALLBACK(on_message), self);
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    add_script(bridge_script(secret_));
    if (!options_.init_script.empty())
        add_script(options_.init_script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, "settings", settings,
                                         nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);

    connect(window_, "delete-event", G_CALLBACK(on_delete), self);
    connect(window_, "destroy", G_CALLBACK(on_destroy), self);
    connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), self);
    connect(view_, "load-changed", G_CALLBACK(on_load_changed), self);
    connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), self);
    connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), self);
    connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), self);
    connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), self);

    if (options_.position) {
        const double s = scale();
        gtk_window_move(gtk_window(), static_cast<gint>(std::lround(options_.position->x / s)),
                        static_cast<gint>(std::lround(options_.position->y / s)));
    }
    webkit_web_view_load_uri(view_, url_.c_str());
    gtk_widget_show_all(box_);
    if (options_.visible) {
        gtk_widget_show(window_);
        if (options_.focused)
            gtk_window_present(gtk_window());
    }
}

void GtkWin::attach_menu(GtkWidget* menubar, GtkAccelGroup* accelerators) {
    if (menubar_ != nullptr)
        gtk_widget_destroy(menubar_);
    menubar_ = menubar;
    gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menubar_);
    if (!accelerators_attached_) {
        gtk_window_add_accel_group(gtk_window(), accelerators);
        accelerators_attached_ = true;
    }
}

void GtkWin::destroy() {
    if (window_ != nullptr && !gone_)
        gtk_widget_destroy(window_);
}

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto self = lock<GtkWin>(data);
    if (!self)
        return FALSE;
    // Closing the main window is the application's quit path; the windows
    // go when the loop has ended.
    if (self->host_.is_main_label(self->label())) {
        self->host_.main_window_closing();
        return TRUE;
    }
    return FALSE;
}

void GtkWin::on_destroy(GtkWidget*, gpointer data) {
    auto self = lock<GtkWin>(data);
    if (!self || self->gone_.exchange(true))
        return;
    if (self->drag_.leave_source != 0)
        g_source_remove(self->drag_.leave_source);
    self->drag_.leave_source = 0;
    self->host_.window_gone(self->label());
}

gboolean GtkWin::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto self = lock<GtkWin>(data);
    if (!self || !self->alive()) {
        webkit_script_message_reply_return_error_message(reply, "the window is closed");
        return TRUE;
    }
    self->host_.page_message(*self, value, reply);
    return TRUE;
}

gboolean GtkWin::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
    auto self = lock<GtkWin>(data);
    if (!self)
        return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages open no windows of their own.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    const auto scheme = target.substr(0, target.find(':'));
    const bool file = g_ascii_strcasecmp(scheme.c_str(), "file") == 0;
    const bool own = g_ascii_strcasecmp(scheme.c_str(), std::string(kOwnScheme).c_str()) == 0;
    // No window shows local files. A window of the own pages stays on them,
    // so every message from it comes from an own page; a window of a remote
    // page never reaches them.
    if (file || own != self->own_page_) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void GtkWin::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto self = lock<GtkWin>(data);
    if (!self)
        return;
    // A new document: the previous page's listeners are gone with it.
    if (event == WEBKIT_LOAD_COMMITTED)
        self->host_.page_changed(self->label());
}

namespace {

bool offers_files(GdkDragContext* context) {
    const GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list)
            return true;
    }
    return false;
}

std::vector<std::string> paths_of(GtkSelectionData* selection) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr)
        return paths;
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
        gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (path != nullptr) {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return paths;
}

}  // namespace

void GtkWin::report(DragKind kind) {
    if (!options_.drag_drop || !own_page_)
        return;
    DragEvent event{kind, {}, drag_.position};
    if (kind == DragKind::Enter || kind == DragKind::Drop)
        event.paths = drag_.paths;
    host_.drag(label(), event);
}

// Drags that carry files are taken from the web view entirely: the page
// learns of them through the host's drag events, and the web view never
// sees the drop, so it cannot navigate to a dropped file.
gboolean GtkWin::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                guint time, gpointer data) {
    auto self = lock<GtkWin>(data);
    if (!self || !offers_files(context))
        return FALSE;
    auto& drag = self->drag_;
    if (drag.leave_source != 0) {
        g_source_remove(drag.leave_source);
        drag.leave_source = 0;
    }
    drag.active = true;
    drag.position = self->physical(x, y);
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    if (!drag.data_requested) {
        // The paths arrive with the data; "enter" is reported then.
        drag.data_requested = true;
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
    } else if (drag.entered) {
        self->report(DragKind::Over);
    }
    return TRUE;
}

void GtkWin::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto self = lock<GtkWin>(data);
    if (!self || !self->drag_.active)
        return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK also sends "leave" just before a drop; the report waits for the
    // loop to come round, and a drop cancels it.
    if (self->drag_.leave_source != 0)
        return;
    auto* box = new std::weak_ptr<GtkWin>(self);
    self->drag_.leave_source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            auto win = static_cast<std::weak_ptr<GtkWin>*>(d)->lock();
            if (!win)
                return G_SOURCE_REMOVE;
            win->drag_.leave_source = 0;
            if (win->drag_.dropping)
                return G_SOURCE_REMOVE;
            const bool entered = win->drag_.entered;
            win->drag_ = Drag{};
            if (entered)
                win->report(DragKind::Leave);
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer d) { delete static_cast<std::weak_ptr<GtkWin>*>(d); });
}

gboolean GtkWin::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                              guint time, gpointer data) {
    auto self = lock<GtkWin>(data);
    if (!self || !offers_files(context))
        return FALSE;
    auto& drag = self->drag_;
    if (drag.leave_source != 0) {
        g_source_remove(drag.leave_source);
        drag.leave_source = 0;
    }
    drag.active = true;
    drag.dropping = true;
    drag.position = self->physical(x, y);
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
    return TRUE;
}

void GtkWin::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                          GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto self = lock<GtkWin>(data);
    if (!self || !self->drag_.active)
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto& drag = self->drag_;
    drag.paths = paths_of(selection);
    if (drag.dropping) {
        drag.position = self->physical(x, y);
        gtk_drag_finish(context, TRUE, FALSE, time);
        self->report(DragKind::Drop);
        drag = Drag{};
        return;
    }
    if (!drag.entered) {
        drag.entered = true;
        self->report(DragKind::Enter);
    }
}

// ---- GtkHost -----------------------------------------------------------------

bool GtkHost::init() {
    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context_, std::string(kOwnScheme).c_str(),
                                           &GtkHost::serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kOwnScheme).c_str());
    loop_ = g_main_loop_new(nullptr, FALSE);
    // From here on SIGINT and SIGTERM take the quit path, also during start-up.
    auto on_signal = [](gpointer data) -> gboolean {
        static_cast<GtkHost*>(data)->quit();
        return G_SOURCE_CONTINUE;
    };
    sigint_ = g_unix_signal_add(SIGINT, on_signal, this);
    sigterm_ = g_unix_signal_add(SIGTERM, on_signal, this);

    const auto& icon = context().default_window_icon;
    if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    return true;
}

void GtkHost::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* host = static_cast<GtkHost*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto origin = manifest::url_origin(uri != nullptr ? uri : "");
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<manifest::ServedAsset> served;
    if (origin && *origin == kOwnOrigin)
        served = host->context().serve(path ? path : "");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(served->body.size());
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : served->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

int GtkHost::run(SetupHook setup, ExitHook on_exit) {
    int status = 0;
    // A signal or quit() during start-up skips straight to the exit hook.
    if (!quitting_) {
        auto main_window = create_window(WindowOptions::from_settings(context().main_window));
        if (!main_window) {
            std::fprintf(stderr, "error while running application: %s\n",
                         main_window.error().c_str());
            status = 1;
        }
    }
    if (status == 0 && !quitting_ && setup) {
        Status ready;
        try {
            ready = setup(*this);
        } catch (const std::exception& error) {
            ready = std::unexpected(std::string(error.what()));
        }
        if (!ready) {
            std::fprintf(stderr, "error while running application: %s\n", ready.error().c_str());
            status = 1;
        }
    }
    if (status == 0 && !quitting_)
        g_main_loop_run(loop_);
    quitting_ = true;

    // The quit path: the exit hook first, while the windows still stand.
    if (on_exit) {
        try {
            on_exit(*this);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "host: the exit handler failed: %s\n", error.what());
        }
    }
    queue_->close();
    for (auto& [id, pending] : replies_) {
        webkit_script_message_reply_return_error_message(pending.reply,
                                                         "the application is closing");
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.js);
    }
    replies_.clear();
    std::vector<std::shared_ptr<GtkWin>> all;
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, win] : windows_)
            all.push_back(win);
    }
    for (auto& win : all)
        win->destroy();
    all.clear();
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    return status;
}

void GtkHost::quit() {
    if (quitting_.exchange(true))
        return;
    // g_main_loop_quit may be called from any thread; the queued second call
    // covers a quit that comes before the loop has started running.
    g_main_loop_quit(loop_);
    queue_->post([this] { g_main_loop_quit(loop_); });
}

void GtkHost::run_on_main(std::function<void()> task) {
    if (is_main_thread()) {
        task();
        return;
    }
    queue_->post(std::move(task));
}

std::shared_ptr<GtkWin> GtkHost::find(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second->alive())
        return nullptr;
    return it->second;
}

std::shared_ptr<Window> GtkHost::window(std::string_view label) {
    return find(label);
}

std::vector<std::string> GtkHost::window_labels() {
    std::vector<std::string> labels;
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, win] : windows_) {
        if (win->alive())
            labels.push_back(label);
    }
    return labels;
}

void GtkHost::window_gone(const std::string& label) {
    {
        std::lock_guard lock(windows_mutex_);
        windows_.erase(label);
    }
    forget_page(label);
}

std::expected<std::shared_ptr<Window>, std::string> GtkHost::create_window(WindowOptions options) {
    if (!is_main_thread()) {
        auto promise =
            std::make_shared<std::promise<std::expected<std::shared_ptr<Window>, std::string>>>();
        auto future = promise->get_future();
        if (!queue_->post([this, options = std::move(options), promise]() mutable {
                promise->set_value(create_window(std::move(options)));
            })) {
            return std::unexpected("the application is closing");
        }
        promise.reset();
        try {
            return future.get();
        } catch (const std::future_error&) {
            return std::unexpected("the application is closing");
        }
    }
    if (quitting_)
        return std::unexpected("the application is closing");
    if (options.label.empty())
        return std::unexpected("a window needs a label");
    if (find(options.label)) {
        return std::unexpected("a window labelled " + options.label + " already exists");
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
            return std::unexpected("not a web address: " + url);
        }
    }
    auto win = std::make_shared<GtkWin>(*this, std::move(options), std::move(url), own);
    {
        std::lock_guard lock(windows_mutex_);
        windows_[win->label()] = win;
    }
    win->build(web_context_);
    if (menu_ && is_main_label(win->label()))
        win->attach_menu(build_menubar(), accelerators_);
    return win;
}

GtkWindow* GtkHost::parent_for(const std::string& label) {
    auto win = find(label.empty() ? context().main_window.label : label);
    return win ? win->gtk_window() : nullptr;
}

void GtkHost::edit(const char* command) {
    std::shared_ptr<GtkWin> target;
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, win] : windows_) {
            if (win->alive() && gtk_window_is_active(win->gtk_window()))
                target = win;
        }
    }
    if (!target)
        target = find(context().main_window.label);
    if (target)
        webkit_web_view_execute_editing_command(target->view(), command);
}

GtkWidget* GtkHost::build_menubar() {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : menu_->submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        bool separator_pending = false;
        bool any = false;
        for (const auto& item : submenu.items) {
            if (item.kind == MenuItem::Kind::Separator) {
                separator_pending = any;
                continue;
            }
            std::string title = item.title;
            const char* editing = nullptr;
            bool quit_item = false;
            if (item.kind == MenuItem::Kind::Standard) {
                switch (item.standard) {
                    case StandardItem::Quit:
                        title = "Quit";
                        quit_item = true;
                        break;
                    case StandardItem::Undo:
                        title = "Undo";
                        editing = WEBKIT_EDITING_COMMAND_UNDO;
                        break;
                    case StandardItem::Redo:
                        title = "Redo";
                        editing = WEBKIT_EDITING_COMMAND_REDO;
                        break;
                    case StandardItem::Cut:
                        title = "Cut";
                        editing = WEBKIT_EDITING_COMMAND_CUT;
                        break;
                    case StandardItem::Copy:
                        title = "Copy";
                        editing = WEBKIT_EDITING_COMMAND_COPY;
                        break;
                    case StandardItem::Paste:
                        title = "Paste";
                        editing = WEBKIT_EDITING_COMMAND_PASTE;
                        break;
                    case StandardItem::SelectAll:
                        title = "Select All";
                        editing = WEBKIT_EDITING_COMMAND_SELECT_ALL;
                        break;
                    // Services, Hide, Hide Others and Show All belong to the
                    // macOS application menu and have no GTK counterpart.
                    default:
                        continue;
                }
            }
            if (separator_pending) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                separator_pending = false;
            }
            GtkWidget* entry = gtk_menu_item_new_with_label(title.c_str());
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
            any = true;
            if (quit_item) {
                if (accelerators_ != nullptr) {
                    gtk_widget_add_accelerator(entry, "activate", accelerators_, GDK_KEY_q,
                                               GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
                }
                g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                     static_cast<GtkHost*>(data)->quit();
                                 }),
                                 this);
            } else if (editing != nullptr) {
                g_object_set_data(G_OBJECT(entry), "korvane-editing", const_cast<char*>(editing));
                g_signal_connect(entry, "activate",
                                 G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                                     static_cast<GtkHost*>(data)->edit(static_cast<const char*>(
                                         g_object_get_data(G_OBJECT(self), "korvane-editing")));
                                 }),
                                 this);
            } else {
                g_object_set_data_full(G_OBJECT(entry), "korvane-id", g_strdup(item.id.c_str()),
                                       g_free);
                g_signal_connect(entry, "activate",
                                 G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                                     const char* id = static_cast<const char*>(
                                         g_object_get_data(G_OBJECT(self), "korvane-id"));
                                     static_cast<GtkHost*>(data)->report_menu(id);
                                 }),
                                 this);
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

Status GtkHost::set_menu(Menu menu) {
    if (!is_main_thread()) {
        auto promise = std::make_shared<std::promise<Status>>();
        auto future = promise->get_future();
        if (!queue_->post([this, menu = std::move(menu), promise]() mutable {
                promise->set_value(set_menu(std::move(menu)));
            })) {
            return std::unexpected("the application is closing");
        }
        promise.reset();
        try {
            return future.get();
        } catch (const std::future_error&) {
            return std::unexpected("the application is closing");
        }
    }
    for (const auto& submenu : menu.submenus) {
        if (submenu.title.empty())
            return std::unexpected("a submenu needs a title");
        for (const auto& item : submenu.items) {
            if (item.kind == MenuItem::Kind::Custom && (item.id.empty() || item.title.empty())) {
                return std::unexpected("a menu item needs an id and a title");
            }
        }
    }
    menu_ = std::move(menu);
    if (accelerators_ == nullptr)
        accelerators_ = gtk_accel_group_new();
    if (auto main = find(context().main_window.label)) {
        main->attach_menu(build_menubar(), accelerators_);
    }
    return {};
}

void GtkHost::message_dialog(MessageDialog dialog, std::function<void(bool)> done) {
    if (!is_main_thread()) {
        queue_->post([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
            message_dialog(std::move(dialog), std::move(done));
        });
        return;
    }
    const GtkMessageType type = dialog.kind == MessageKind::Error         ? GTK_MESSAGE_ERROR
                                : dialog.kind == MessageKind::Warning     ? GTK_MESSAGE_WARNING
                                : dialog.buttons == MessageButtons::YesNo ? GTK_MESSAGE_QUESTION
                                                                          : GTK_MESSAGE_INFO;
    const GtkButtonsType buttons = dialog.buttons == MessageButtons::YesNo ? GTK_BUTTONS_YES_NO
                                   : dialog.buttons == MessageButtons::OkCancel
                                       ? GTK_BUTTONS_OK_CANCEL
                                       : GTK_BUTTONS_OK;
    GtkWidget* widget =
        gtk_message_dialog_new(parent_for(dialog.parent), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                               buttons, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    auto* box = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* callback = static_cast<std::function<void(bool)>*>(data);
            const bool accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
            auto call = std::move(*callback);
            *callback = nullptr;
            gtk_widget_destroy(GTK_WIDGET(self));
            if (call)
                call(accepted);
        }),
        box, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(widget);
}

void GtkHost::file_dialog(FileDialog dialog, std::function<void(std::vector<std::string>)> done) {
    if (!is_main_thread()) {
        queue_->post([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
            file_dialog(std::move(dialog), std::move(done));
        });
        return;
    }
    const GtkFileChooserAction action = dialog.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* widget = gtk_file_chooser_dialog_new(dialog.title.c_str(), parent_for(dialog.parent),
                                                    action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    dialog.save        ? "_Save"
                                                    : dialog.directory ? "_Select"
                                                                       : "_Open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
    gtk_file_chooser_set_select_multiple(chooser, dialog.multiple);
    if (dialog.save)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!dialog.default_path.empty()) {
        if (g_file_test(dialog.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, dialog.default_path.c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, dialog.default_path.c_str());
        }
    }
    using Done = std::function<void(std::vector<std::string>)>;
    auto* box = new Done(std::move(done));
    g_signal_connect_data(
        widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* callback = static_cast<Done*>(data);
            std::vector<std::string> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
                for (GSList* n = names; n != nullptr; n = n->next) {
                    chosen.emplace_back(static_cast<char*>(n->data));
                }
                g_slist_free_full(names, g_free);
            }
            auto call = std::move(*callback);
            *callback = nullptr;
            gtk_widget_destroy(GTK_WIDGET(self));
            if (call)
                call(std::move(chosen));
        }),
        box, [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
    gtk_widget_show(widget);
}

Status GtkHost::launch_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        return std::unexpected(take_error(error));
    }
    return {};
}

Status GtkHost::open_path(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
    if (uri == nullptr)
        return std::unexpected(take_error(error));
    const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!ok)
        return std::unexpected(take_error(error));
    return {};
}

std::expected<Image, std::string> GtkHost::decode_png(std::string_view bytes) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (loader == nullptr)
        return std::unexpected(take_error(error));
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                &error) &&
        gdk_pixbuf_loader_close(loader, &error);
    if (!written) {
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return std::unexpected(take_error(error));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf == nullptr) {
        g_object_unref(loader);
        return std::unexpected("the image holds no picture");
    }
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(loader);
    Image image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    image.rgba.reserve(std::size_t{image.width} * image.height * 4);
    for (std::uint32_t row = 0; row < image.height; ++row) {
        const guchar* start = pixels + static_cast<std::ptrdiff_t>(row) * stride;
        image.rgba.insert(image.rgba.end(), start, start + std::size_t{image.width} * 4);
    }
    g_object_unref(rgba);
    return image;
}

void GtkHost::page_message(GtkWin& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    json message = nullptr;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        message = json::parse(text, nullptr, false);
        g_free(text);
    }
    const bool well_formed = message.is_object() && message.contains("n") &&
                             message["n"].is_string() && message.contains("cmd") &&
                             message["cmd"].is_string();
    if (!well_formed || message["n"].get<std::string>() != window.secret()) {
        webkit_script_message_reply_return_error_message(
            reply, "messages are accepted from the host's page object only");
        return;
    }
    const std::uint64_t id = next_reply_++;
    replies_[id] = {webkit_script_message_reply_ref(reply),
                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    std::weak_ptr<MainQueue> queue = queue_;
    const std::string command = message["cmd"].get<std::string>();
    Responder responder(command, [this, queue, id](Answer answer) {
        auto q = queue.lock();
        if (!q)
            return;
        const nlohmann::ordered_json reply{{"ok", answer.ok},
                                           {answer.ok ? "value" : "error", std::move(answer.value)}};
        std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
        q->post([this, id, text = std::move(text)] {
            auto it = replies_.find(id);
            if (it == replies_.end())
                return;
            JSCValue* result = jsc_value_new_string(it->second.js, text.c_str());
            webkit_script_message_reply_return_value(it->second.reply, result);
            g_object_unref(result);
            webkit_script_message_reply_unref(it->second.reply);
            g_object_unref(it->second.js);
            replies_.erase(it);
        });
    });
    json args = message.contains("args") ? message["args"] : json::object();
    handle_page_call({window.label(), window.current_url()}, command, std::move(args),
                     std::move(responder));
}

void GtkHost::deliver_to_page(const std::string& label, const std::string& origin,
                              const PageEvent& event) {
    std::string script = "window.__KORVANE_DISPATCH__ && window.__KORVANE_DISPATCH__(" +
                         std::to_string(event.id) + "," + dump(json(event.name)) + "," +
                         json(event.payload).dump(-1, ' ', true, json::error_handler_t::replace) +
                         ");";
    run_on_main([this, label, origin, script = std::move(script)] {
        auto win = find(label);
        if (!win)
            return;
        // The page may have moved on since it listened.
        if (manifest::url_origin(win->current_url()).value_or("") != origin)
            return;
        win->eval(script);
    });
}

}  // namespace

std::expected<std::unique_ptr<Host>, std::string> create(
    std::shared_ptr<const manifest::AppContext> context) {
    g_set_prgname(context->identity.package_name.c_str());
    g_set_application_name(context->identity.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected("cannot open the display (is DISPLAY set?)");
    }
    auto host = std::make_unique<GtkHost>(std::move(context));
    host->init();
    return std::unique_ptr<Host>(std::move(host));
}

}  // namespace korvane::host::gtk
