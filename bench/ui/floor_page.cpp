// The toolkit's own floor for the page's launch figure: the least a
// WebKitGTK program does to show a page. It opens one 500 x 600 window on a
// one-line page whose background is the given colour, and runs until it is
// signalled. The benchmark times it with ui_first_render, exactly as it
// times the application.
//
//   ui_floor_page RRGGBB
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ui_floor_page RRGGBB\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    const std::string page = std::string("<!doctype html><body style=\"margin:0;background:#") +
                             argv[1] + "\">Floor</body>";

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 500, 600);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
