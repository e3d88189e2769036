/*
 * Takes file drags away from a WebKit view and turns them into host drag events. Only drags that
 * offer text/uri-list are claimed. The first motion requests the data, and Enter is reported when
 * the paths arrive; later motions report Over. On drop the data is fetched again and Drop is
 * reported. Leave is reported from an idle callback, so a drop that follows can cancel it.
 * Handlers hold the target weakly, and stopping a signal's emission keeps the view's own handlers
 * from seeing leave and received data; all state lives in drag_ and is reset after a drop or a
 * leave.
 */
#include "host/gtk/drag.h"

#include <cmath>

#include "host/gtk/glue.h"

namespace korvane::host::gtk {
namespace {

constexpr const char* kUriList = "text/uri-list";

// True when any offered target is the uri-list type; other drags, such as text or images, are left
// to the web view.
bool offers_files(GdkDragContext* context) {
    const GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
}

std::vector<std::string> paths_of(GtkSelectionData* selection) {
    std::vector<std::string> paths;
    // Null when the selection holds no URI list; each URI that is not a local file path is
    // skipped, so the result may be empty.
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr) return paths;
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

std::shared_ptr<DropTarget> DropTarget::attach(GtkWidget* view, Report report) {
    // Built with new because the constructor is private; each of the four connections gets its own
    // weak reference, so the target lives only as long as the returned pointer.
    std::shared_ptr<DropTarget> self(new DropTarget(view, std::move(report)));
    connect(view, "drag-motion", G_CALLBACK(on_motion), self);
    connect(view, "drag-leave", G_CALLBACK(on_leave), self);
    connect(view, "drag-drop", G_CALLBACK(on_drop), self);
    connect(view, "drag-data-received", G_CALLBACK(on_data), self);
    return self;
}

void DropTarget::detach() {
    cancel_leave();
}

void DropTarget::cancel_leave() {
    // g_source_remove is called only for a live id, and zero means no leave is pending.
    if (drag_.leave_source != 0) g_source_remove(drag_.leave_source);
    drag_.leave_source = 0;
}

PhysicalPosition DropTarget::physical(double x, double y) const {
    // Widget coordinates are logical; for example, x 10.4 on a scale-2 display becomes
    // lround(20.8) = 21.
    const double s = gtk_widget_get_scale_factor(view_);
    return {static_cast<std::int32_t>(std::lround(x * s)),
            static_cast<std::int32_t>(std::lround(y * s))};
}

void DropTarget::report(DragKind kind) {
    DragEvent event{kind, {}, drag_.position};
    // Over and Leave events carry no paths.
    if (kind == DragKind::Enter || kind == DragKind::Drop) event.paths = drag_.paths;
    report_(event);
}

gboolean DropTarget::on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer data) {
    auto self = lock<DropTarget>(data);
    if (!self || !offers_files(context)) return FALSE;
    auto& drag = self->drag_;
    // Motion after a leave means the pointer is back over the view, so the pending leave report is
    // dropped.
    self->cancel_leave();
    drag.active = true;
    drag.position = self->physical(x, y);
    // Offering copy, and returning TRUE below, claims the drag so the web view is not consulted.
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

void DropTarget::on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto self = lock<DropTarget>(data);
    // A drag that was never claimed goes on to the web view untouched.
    if (!self || !self->drag_.active) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK also sends "leave" just before a drop; the report waits for the
    // loop to come round, and a drop cancels it.
    if (self->drag_.leave_source != 0) return;
    auto* box = new std::weak_ptr<DropTarget>(self);
    self->drag_.leave_source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            auto target = static_cast<std::weak_ptr<DropTarget>*>(d)->lock();
            // The target may be gone by the time the loop comes round.
            if (!target) return G_SOURCE_REMOVE;
            target->drag_.leave_source = 0;
            // A drop is under way, and its state must survive until on_data reports it.
            if (target->drag_.dropping) return G_SOURCE_REMOVE;
            const bool entered = target->drag_.entered;
            // State is cleared first. Leave is reported only when Enter was, so a drag whose data
            // never arrived ends silently.
            target->drag_ = Drag{};
            if (entered) target->report(DragKind::Leave);
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer d) { delete static_cast<std::weak_ptr<DropTarget>*>(d); });
}

gboolean DropTarget::on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                             gpointer data) {
    auto self = lock<DropTarget>(data);
    if (!self || !offers_files(context)) return FALSE;
    auto& drag = self->drag_;
    self->cancel_leave();
    drag.active = true;
    drag.dropping = true;
    drag.position = self->physical(x, y);
    // The data is requested again even if motion already fetched it, and on_data reports the drop
    // with these fresh paths.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
    return TRUE;
}

void DropTarget::on_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                         GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto self = lock<DropTarget>(data);
    // Data this target did not ask for goes on to the view's own handler.
    if (!self || !self->drag_.active) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto& drag = self->drag_;
    drag.paths = paths_of(selection);
    if (drag.dropping) {
        drag.position = self->physical(x, y);
        // Marks the drop as successful without deleting the source files (delete is FALSE).
        gtk_drag_finish(context, TRUE, FALSE, time);
        self->report(DragKind::Drop);
        // Everything is cleared, dropping and data_requested included, so the next drag starts
        // over.
        drag = Drag{};
        return;
    }
    // Later data for a drag that has already entered only refreshes the paths, with no second
    // report.
    if (!drag.entered) {
        drag.entered = true;
        self->report(DragKind::Enter);
    }
}

}  // namespace korvane::host::gtk
