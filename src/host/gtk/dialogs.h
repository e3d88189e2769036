// Message dialogs and file choosers, modal to their parent window: while
// one is open, the windows beneath take no input. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

namespace korvane::host::gtk {

// Shows the dialog over `parent` (none: on its own) without waiting.
// `done` gets true for OK or Yes, once the dialog is answered.
GtkWidget* show_message_dialog(GtkWindow* parent, const MessageDialog& dialog,
                               std::function<void(bool)> done);

// Shows the chooser over `parent` (none: on its own) without waiting.
// `done` gets the chosen paths, none when cancelled.
GtkWidget* show_file_dialog(GtkWindow* parent, const FileDialog& dialog,
                            std::function<void(std::vector<std::string>)> done);

}  // namespace korvane::host::gtk
