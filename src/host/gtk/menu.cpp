/*
 * Turns the host's Menu description into a GTK menu bar. Each submenu becomes a top-level item
 * with its own GtkMenu. Each item becomes a labelled entry whose std::function is run by
 * on_activate when the entry is activated. Standard items are looked up in standard(), which
 * supplies their label and either the quit flag or a WebKit editing command. Custom items pass
 * their id to actions.choose.
 */
#include "host/gtk/menu.h"

#include <webkit2/webkit2.h>

#include "host/gtk/glue.h"

namespace korvane::host::gtk {
namespace {

// Label and behaviour of one standard item: editing is the WebKit command for an edit item, and
// quit marks the Quit item.
struct Standard {
    const char* title = nullptr;  // none: left out
    const char* editing = nullptr;
    bool quit = false;
};

// Every kind not listed falls to default and yields an all-null Standard, which build_menubar
// skips.
Standard standard(StandardItem item) {
    switch (item) {
        case StandardItem::Quit:
            return {"Quit", nullptr, true};
        case StandardItem::Undo:
            return {"Undo", WEBKIT_EDITING_COMMAND_UNDO};
        case StandardItem::Redo:
            return {"Redo", WEBKIT_EDITING_COMMAND_REDO};
        case StandardItem::Cut:
            return {"Cut", WEBKIT_EDITING_COMMAND_CUT};
        case StandardItem::Copy:
            return {"Copy", WEBKIT_EDITING_COMMAND_COPY};
        case StandardItem::Paste:
            return {"Paste", WEBKIT_EDITING_COMMAND_PASTE};
        case StandardItem::SelectAll:
            return {"Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL};
        // Services, Hide, Hide Others and Show All belong to the macOS
        // application menu and have no GTK counterpart.
        default:
            return {};
    }
}

// data is the std::function that was handed to connect_owned for this entry; an empty one, for
// example an unset actions.quit, does nothing.
void on_activate(GtkMenuItem*, gpointer data) {
    auto& action = *static_cast<std::function<void()>*>(data);
    if (action) action();
}

}  // namespace

GtkWidget* build_menubar(const Menu& menu, GtkAccelGroup* accelerators,
                         const MenuActions& actions) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : menu.submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* items = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
        // Separators are only recorded, and one is inserted just before the next visible entry if
        // an entry came before it, so leading, doubled or trailing separators never show. For
        // example, [Sep, Copy, Sep, Sep, Hide, Paste] gives Copy, separator, Paste.
        bool separator_pending = false;
        bool any = false;
        for (const auto& item : submenu.items) {
            if (item.kind == MenuItem::Kind::Separator) {
                separator_pending = any;
                continue;
            }
            std::string title = item.title;
            std::function<void()> action;
            bool quit_item = false;
            if (item.kind == MenuItem::Kind::Standard) {
                const Standard known = standard(item.standard);
                // Skipped before any pending separator is emitted, so the separator stays pending
                // for the next entry.
                if (known.title == nullptr) continue;
                title = known.title;
                quit_item = known.quit;
                if (known.quit) {
                    action = actions.quit;
                } else {
                    // The callbacks are copied into the closure, so the entry keeps working after
                    // `actions` is gone; a missing edit or choose callback makes the entry do
                    // nothing.
                    action = [edit = actions.edit, command = known.editing] {
                        if (edit) edit(command);
                    };
                }
            } else {
                action = [choose = actions.choose, id = item.id] {
                    if (choose) choose(id);
                };
            }
            if (separator_pending) {
                gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
                separator_pending = false;
            }
            GtkWidget* entry = gtk_menu_item_new_with_label(title.c_str());
            gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
            any = true;
            // Ctrl+Q takes effect only in a window that has this group added, as attach_menu does.
            if (quit_item && accelerators != nullptr) {
                gtk_widget_add_accelerator(entry, "activate", accelerators, GDK_KEY_q,
                                           GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
            }
            connect_owned(entry, "activate", G_CALLBACK(on_activate),
                          new std::function<void()>(std::move(action)));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

}  // namespace korvane::host::gtk
