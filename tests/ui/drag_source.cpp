// ui_drag_source: a small window that offers files for dragging, as a file
// manager would. Placed at X,Y (120 x 120); prints "ready" once it is on
// screen and "ended" after each drag has wholly ended; quits on SIGTERM.
//
//   ui_drag_source X Y FILE...
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The file URIs built in main before the loop starts; on_drag_data_get reads them whenever a drop
// target asks for the dragged data, so they stay unchanged for the whole run.
std::vector<std::string> g_uris;

// Answers a drop target's request with every file given on the command line, as one text/uri-list.
void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    // gtk_selection_data_set_uris takes a null-terminated array of gchar pointers; these point
    // into the strings held in g_uris, which live for the whole program.
    std::vector<gchar*> uris;
    for (auto& uri : g_uris)
        uris.push_back(uri.data());
    // The terminating null that marks the end of the list.
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

}  // namespace

int main(int argc, char** argv) {
    // Needs X, Y and at least one file.
    if (argc < 4) {
        std::fprintf(stderr, "usage: ui_drag_source X Y FILE...\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    for (int i = 3; i < argc; ++i) {
        // Returns null when the path is not absolute; otherwise a new string, copied into g_uris
        // and then freed.
        gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
        if (uri == nullptr) {
            std::fprintf(stderr, "ui_drag_source: not an absolute path: %s\n", argv[i]);
            return 2;
        }
        g_uris.emplace_back(uri);
        g_free(uri);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    gtk_widget_set_size_request(window, 120, 120);
    // The event box is the widget made a drag source below, filling the whole window.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    // Only a drag with button 1 starts, it offers only the uri-list target, and it offers only a
    // copy.
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
    // drag-end is emitted once per drag, after the drop or cancel has finished; the flush lets a
    // reader of the pipe see the line at once.
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                         std::printf("ended\n");
                         std::fflush(stdout);
                     }),
                     nullptr);
    // Returning FALSE from the map-event handler lets any other handlers of the event run as well.
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         std::printf("ready\n");
                         std::fflush(stdout);
                         return FALSE;
                     }),
                     nullptr);
    // The SIGTERM handler runs inside the main loop, where gtk_main_quit may be called;
    // G_SOURCE_REMOVE drops the handler after its first run.
    g_unix_signal_add(
        SIGTERM,
        +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_widget_show_all(window);
    // Only the SIGTERM handler above calls gtk_main_quit, so closing the window does not end the
    // loop.
    gtk_main();
    return 0;
}
