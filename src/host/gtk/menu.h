// The application menu as a GTK menu bar.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "host/host.h"

namespace korvane::host::gtk {

// What the items do, on the main thread.
struct MenuActions {
    std::function<void()> quit;
    // A WebKit editing command ("Copy") for the page that has the focus.
    std::function<void(const char* command)> edit;
    // A custom item was chosen.
    std::function<void(const std::string& id)> choose;
};

// A new menu bar for `menu`. The Quit item's Ctrl+Q goes into
// `accelerators`. The items the desktop has no counterpart for (the macOS
// application menu's Services, Hide, Hide Others and Show All) are left out.
GtkWidget* build_menubar(const Menu& menu, GtkAccelGroup* accelerators, const MenuActions& actions);

}  // namespace korvane::host::gtk
