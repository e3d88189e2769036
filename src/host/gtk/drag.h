// Files dragged over a web view. Drags that carry files are taken from the
// web view entirely: the page learns of them through the host's drag events,
// and the web view never sees the drop, so it cannot navigate to a dropped
// file.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

namespace korvane::host::gtk {

class DropTarget : public std::enable_shared_from_this<DropTarget> {
  public:
    // Gets enter (with the paths), over, drop (with the paths) and leave, in
    // physical pixels within the view. Main thread.
    using Report = std::function<void(const DragEvent& event)>;

    // Takes the file drags of `view`, which must outlive the target's
    // signals (they hold the target weakly).
    static std::shared_ptr<DropTarget> attach(GtkWidget* view, Report report);

    // The view is going: a leave still waiting to be reported is dropped.
    void detach();

  private:
    DropTarget(GtkWidget* view, Report report) : view_(view), report_(std::move(report)) {}

    static gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                              guint time, gpointer data);
    static void on_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer data);
    static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                            gpointer data);
    static void on_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                        GtkSelectionData* selection, guint info, guint time, gpointer data);

    PhysicalPosition physical(double x, double y) const;
    void report(DragKind kind);
    void cancel_leave();

    GtkWidget* view_;
    Report report_;

    // The drag under way.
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

}  // namespace korvane::host::gtk
