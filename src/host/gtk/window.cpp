/*
 * Implements GtkWin, a WebKitGTK window whose public requests may come from any thread, while its
 * GTK and WebKit calls run on the host's main thread. act and query run a lambda at once on the
 * main thread; from other threads they post it to the host's queue, holding a shared_ptr to the
 * window and checking alive() before running. build creates the GTK window, a vertical box and the
 * web view, injects the bridge script keyed by a per-window random secret, and connects signal
 * handlers that report to the WindowHost. Positions and sizes are converted between GTK's logical
 * units and physical pixels through scale().
 */
#include "host/gtk/window.h"

#include <openssl/rand.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/gtk/bridge.h"
#include "json_fields.h"

namespace korvane::host::gtk {
namespace {

using nlohmann::json;

// Writes 16 random bytes as 32 lowercase hex characters, high nibble first; byte 0xa7 gives "a7".
// If the random source fails, the process aborts instead of running without a secret.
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

}  // namespace

// The secret is made once per window; build hands it to the bridge script.
GtkWin::GtkWin(WindowHost& host, WindowOptions options, std::string url, bool own_page)
    : host_(host),
      options_(std::move(options)),
      url_(std::move(url)),
      own_page_(own_page),
      secret_(random_secret()) {}

// Empty before build has created the view, or while WebKit reports no URI.
std::string GtkWin::current_url() const {
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    return uri != nullptr ? uri : "";
}

// Rounds to the nearest pixel: at scale 2, the point (10.3, 20.6) becomes (21, 41).
PhysicalPosition GtkWin::physical(double x, double y) const {
    const double s = scale();
    return {static_cast<std::int32_t>(std::lround(x * s)),
            static_cast<std::int32_t>(std::lround(y * s))};
}

// ---- Requests from any thread ------------------------------------------------

Status GtkWin::act(std::function<void(GtkWin&)> action) {
    // A destroyed window fails at once, from any thread.
    if (gone_) return std::unexpected(window_gone_error(label()));
    // On the main thread the action runs synchronously; from elsewhere it is only posted, so
    // success means it was queued, not that it ran.
    if (host_.is_main_thread()) {
        action(*this);
        return {};
    }
    auto self = shared_from_this();
    if (!host_.queue()->post([self, action = std::move(action)] {
            // The window may be destroyed between posting and running, so the action is silently
            // skipped once it is no longer alive.
            if (self->alive()) action(*self);
        })) {
        // post fails when the queue no longer accepts work; this is reported as the closing error.
        return std::unexpected(closing_error());
    }
    return {};
}

// Like act, but the calling thread blocks until the main thread has produced the result; the last
// lambda supplies the closing error when the queue refuses the job.
template <class T>
Result<T> GtkWin::query(std::function<Result<T>(GtkWin&)> q) {
    if (gone_) return std::unexpected(window_gone_error(label()));
    if (host_.is_main_thread()) return q(*this);
    return wait_on_main<Result<T>>(
        *host_.queue(),
        [self = shared_from_this(), q = std::move(q)]() -> Result<T> {
            // Checked again on the main thread, so a window closed in the meantime gives the gone
            // error instead of running q.
            if (!self->alive()) return std::unexpected(window_gone_error(self->label()));
            return q(*self);
        },
        [] { return Result<T>(std::unexpected(closing_error())); });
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
    // A window the user already has in front of them asks nothing of them;
    // a hint set there would stay set and swallow the next request.
    return act([](GtkWin& w) {
        if (!gtk_window_is_active(w.gtk_window()))
            gtk_window_set_urgency_hint(w.gtk_window(), TRUE);
    });
}

Result<PhysicalPosition> GtkWin::outer_position() {
    return query<PhysicalPosition>([](GtkWin& w) -> Result<PhysicalPosition> {
        // An unrealized window has no GdkWindow, so the position falls back to
        // gtk_window_get_position; once realized, the frame extents include the decorations and
        // give the outer corner.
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
        // Physical pixels are divided by the scale and rounded to logical units: at scale 1.5, x =
        // 301 becomes 201.
        gtk_window_move(w.gtk_window(), static_cast<gint>(std::lround(position.x / s)),
                        static_cast<gint>(std::lround(position.y / s)));
    });
}

Result<double> GtkWin::scale_factor() {
    return query<double>([](GtkWin& w) -> Result<double> { return w.scale(); });
}

Result<WindowInfo> GtkWin::info() {
    return query<WindowInfo>([](GtkWin& w) -> Result<WindowInfo> {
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
        // The outer size starts equal to the inner size. Only with a GdkWindow is it replaced by
        // the frame extents; positions, minimized and fullscreen are likewise filled in only then,
        // and otherwise keep WindowInfo's defaults.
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
    // Needs nonzero sides and exactly width × height × 4 bytes of RGBA, computed in size_t: a 2×3
    // icon must have 24 bytes.
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        return failure(ErrorCode::InvalidArgument, "the icon's pixels do not match its size");
    }
    // The pixels are copied into a shared vector that the posted lambda owns, because the caller's
    // Image may be gone before the main thread runs it.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(icon.rgba);
    const int width = static_cast<int>(icon.width);
    const int height = static_cast<int>(icon.height);
    return act([pixels, width, height](GtkWin& w) {
        // The pixbuf is built with alpha, 8 bits per channel and a rowstride of width * 4,
        // matching the check above.
        GBytes* bytes = g_bytes_new(pixels->data(), pixels->size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
        gtk_window_set_icon(w.gtk_window(), pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    });
}

// No result or error of the script is reported back.
Status GtkWin::eval(std::string script) {
    return act([script = std::move(script)](GtkWin& w) {
        webkit_web_view_evaluate_javascript(w.view_, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

void GtkWin::eval_with_result(std::string script, EvalDone done) {
    // Shared so that either WebKit's callback or the queueing failure below can call it.
    auto shared_done = std::make_shared<EvalDone>(std::move(done));
    auto queued = act([script = std::move(script), shared_done](GtkWin& w) {
        // The heap-allocated shared_ptr carries done through WebKit's C callback. The callback
        // takes it back into a unique_ptr, so it is deleted on every return path.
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
                    (**done)(failure(ErrorCode::Failed, take_error(error)));
                    return;
                }
                // Starts as JSON null, which is the result for undefined or when jsc_value_to_json
                // gives no text; only a parse failure reports an error.
                std::expected<json, std::string> parsed = nullptr;
                if (!jsc_value_is_undefined(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    if (text != nullptr) {
                        parsed = json_fields::read(text);
                        g_free(text);
                    }
                }
                g_object_unref(value);
                if (!parsed) {
                    (**done)(failure(ErrorCode::Failed, "the result is not JSON"));
                    return;
                }
                (**done)(std::move(*parsed));
            },
            box);
    });
    // When act fails (window gone or queue closing), done is called at once on the calling thread.
    if (!queued) (*shared_done)(std::unexpected(queued.error()));
}

// ---- GtkWin: building and signals (main thread) ----------------------------

void GtkWin::build(WebKitWebContext* context) {
    // self is the data of each connect call below; each handler turns it back into a GtkWin
    // through lock and returns early when that yields none.
    auto self = shared_from_this();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(gtk_window(), options_.title.c_str());
    gtk_window_set_resizable(gtk_window(), options_.resizable);

    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    // The requested inner size is rounded to whole logical units.
    const int width = static_cast<int>(std::lround(options_.inner_size.width));
    const int height = static_cast<int>(std::lround(options_.inner_size.height));
    if (options_.resizable) {
        gtk_window_set_default_size(gtk_window(), width, height);
    } else {
        // A window that cannot be resized takes the size of its content.
        gtk_widget_set_size_request(box_, width, height);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Messages on kChannelName expect a reply, so on_message answers every one, even for a closed
    // window.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannelName,
                                                                           nullptr);
    connect(content, (std::string("script-message-with-reply-received::") + kChannelName).c_str(),
            G_CALLBACK(on_message), self);
    // Each script runs at document start in the top frame only; subframes do not get the bridge.
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    add_script(bridge_script(secret_));
    if (!options_.init_script.empty()) add_script(options_.init_script);

    // Developer tools, windows opened by script, and file-URL access are all turned off for every
    // view.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, "settings", settings,
                                         nullptr));
    // The view keeps its own references to the settings and content manager, so the local ones are
    // dropped.
    g_object_unref(settings);
    g_object_unref(content);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);

    connect(window_, "delete-event", G_CALLBACK(on_delete), self);
    connect(window_, "destroy", G_CALLBACK(on_destroy), self);
    connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), self);
    connect(view_, "load-changed", G_CALLBACK(on_load_changed), self);
    // Needs no data: the handler only clears the urgency hint of the window that emitted the
    // signal.
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active_changed), nullptr);
    // File drags are always taken from the view; only the own pages of a
    // window that accepts drops hear of them.
    std::weak_ptr<GtkWin> weak = self;
    drop_target_ = DropTarget::attach(GTK_WIDGET(view_), [weak](const DragEvent& event) {
        auto win = weak.lock();
        if (win && win->options_.drag_drop && win->own_page_) win->host_.drag(win->label(), event);
    });

    if (options_.position) {
        // options_.position is in physical pixels and is scaled down to logical units, as in
        // set_outer_position.
        const double s = scale();
        gtk_window_move(gtk_window(), static_cast<gint>(std::lround(options_.position->x / s)),
                        static_cast<gint>(std::lround(options_.position->y / s)));
    }
    webkit_web_view_load_uri(view_, url_.c_str());
    // Only the box's children are shown here; the window itself appears only when visible is set,
    // and focused takes effect only for a visible window.
    gtk_widget_show_all(box_);
    if (options_.visible) {
        gtk_widget_show(window_);
        if (options_.focused) gtk_window_present(gtk_window());
    }
}

// Replaces any earlier menu bar; only the first call's accelerator group is added to the window,
// and later ones are ignored.
void GtkWin::attach_menu(GtkWidget* menubar, GtkAccelGroup* accelerators) {
    if (menubar_ != nullptr) gtk_widget_destroy(menubar_);
    menubar_ = menubar;
    // Packed at the start, so the menu bar sits above the view, which was packed at the end.
    gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menubar_);
    if (!accelerators_attached_) {
        gtk_window_add_accel_group(gtk_window(), accelerators);
        accelerators_attached_ = true;
    }
}

void GtkWin::destroy() {
    // gone_ is set by on_destroy, so a window already destroyed is not destroyed again.
    if (window_ != nullptr && !gone_) gtk_widget_destroy(window_);
}

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto self = lock<GtkWin>(data);
    if (!self) return FALSE;
    // TRUE stops GTK's default close. The host decides through close_requested; a window whose
    // object is gone closes normally.
    return self->host_.close_requested(self->label()) ? TRUE : FALSE;
}

void GtkWin::on_destroy(GtkWidget*, gpointer data) {
    auto self = lock<GtkWin>(data);
    // exchange makes the teardown run once. The drop target is detached before the host learns
    // that the window is gone.
    if (!self || self->gone_.exchange(true)) return;
    if (self->drop_target_) self->drop_target_->detach();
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
    if (!self) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages open no windows of their own.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Only navigations are vetted; every other decision is left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    // The scheme is the text before the first colon; a URI without a colon is taken whole. The
    // comparison ignores ASCII case, so "FILE:" is refused too.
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
    // Page changes are reported only on WEBKIT_LOAD_COMMITTED.
    if (!self) return;
    // A new document: the previous page's listeners are gone with it.
    if (event == WEBKIT_LOAD_COMMITTED) self->host_.page_changed(self->label());
}

// Focus answers an attention request. The urgency hint goes with it, so the
// next request sets it anew: on X11 setting a hint already set shows nothing.
void GtkWin::on_active_changed(GObject* window, GParamSpec*, gpointer) {
    if (gtk_window_is_active(GTK_WINDOW(window)))
        gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
}

}  // namespace korvane::host::gtk
