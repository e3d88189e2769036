// One window of the GTK host: a toplevel holding a web view (and, for the
// main window, the menu bar above it).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "host/gtk/drag.h"
#include "host/gtk/glue.h"
#include "host/host.h"

namespace korvane::host::gtk {

class GtkWin;

// What a window asks of the host that made it.
class WindowHost {
  public:
    // Any thread.
    virtual bool is_main_thread() const = 0;
    virtual const std::shared_ptr<MainQueue>& queue() const = 0;

    // Main thread from here on.
    // The title bar's close button: true when the host takes it over (the
    // window then stays).
    virtual bool close_requested(const std::string& label) = 0;
    virtual void window_gone(const std::string& label) = 0;
    // A message from the window's page-side object.
    virtual void page_message(GtkWin& window, JSCValue* value, WebKitScriptMessageReply* reply) = 0;
    // The window shows a new document.
    virtual void page_changed(const std::string& label) = 0;
    virtual void drag(const std::string& label, const DragEvent& event) = 0;

  protected:
    ~WindowHost() = default;
};

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
  public:
    GtkWin(WindowHost& host, WindowOptions options, std::string url, bool own_page);

    const std::string& label() const override { return options_.label; }

    Status show() override;
    Status hide() override;
    Status close() override;
    Status set_focus() override;
    Status unminimize() override;
    Status request_user_attention() override;
    Result<PhysicalPosition> outer_position() override;
    Status set_outer_position(PhysicalPosition position) override;
    Result<double> scale_factor() override;
    Result<WindowInfo> info() override;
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
    std::string current_url() const;
    const std::string& secret() const { return secret_; }

  private:
    Status act(std::function<void(GtkWin&)> action);
    template <class T>
    Result<T> query(std::function<Result<T>(GtkWin&)> q);
    double scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }
    PhysicalPosition physical(double x, double y) const;

    // Signal handlers.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static void on_active_changed(GObject* window, GParamSpec*, gpointer);

    WindowHost& host_;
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
    std::shared_ptr<DropTarget> drop_target_;
};

}  // namespace korvane::host::gtk
