/*
 * Shows GTK message dialogs and file choosers without blocking and passes each answer to a C++
 * callback. Each show function builds the widget, connects its "response" signal with a heap-held
 * callback that the connection owns, shows the widget and returns it. The response handler turns
 * the GTK response code into a bool or a list of paths. It then destroys the dialog and only after
 * that calls the callback, so the callback runs with the dialog already gone.
 */
#include "host/gtk/dialogs.h"

#include "host/gtk/glue.h"

namespace korvane::host::gtk {
namespace {

using MessageDone = std::function<void(bool)>;
using FileDone = std::function<void(std::vector<std::string>)>;

void on_message_response(GtkDialog* self, gint response, gpointer data) {
    auto* callback = static_cast<MessageDone*>(data);
    // Only OK and Yes count as acceptance; Cancel, No and closing the dialog from its window frame
    // all give false.
    const bool accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    // The callback is moved into a local before the dialog is destroyed, because destroying it can
    // free the heap-held MessageDone along with the connection. The original is left empty so it
    // cannot be run again.
    auto call = std::move(*callback);
    *callback = nullptr;
    gtk_widget_destroy(GTK_WIDGET(self));
    if (call) call(accepted);
}

void on_file_response(GtkDialog* self, gint response, gpointer data) {
    auto* callback = static_cast<FileDone*>(data);
    std::vector<std::string> chosen;
    // Paths are read only on Accept; any other response, such as Cancel or closing the window,
    // reports an empty list.
    if (response == GTK_RESPONSE_ACCEPT) {
        // The list and each name in it are newly allocated, so both are freed below once the names
        // have been copied into std::string.
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
        for (GSList* n = names; n != nullptr; n = n->next) {
            chosen.emplace_back(static_cast<char*>(n->data));
        }
        g_slist_free_full(names, g_free);
    }
    // Same order as on_message_response: take the callback, destroy the dialog, then call it.
    auto call = std::move(*callback);
    *callback = nullptr;
    gtk_widget_destroy(GTK_WIDGET(self));
    if (call) call(std::move(chosen));
}

}  // namespace

GtkWidget* show_message_dialog(GtkWindow* parent, const MessageDialog& dialog,
                               std::function<void(bool)> done) {
    // Error and Warning take precedence over the buttons. Otherwise Yes/No makes a question and
    // anything else plain information; for example, a kind that is neither Error nor Warning, with
    // OkCancel, gives GTK_MESSAGE_INFO.
    const GtkMessageType type = dialog.kind == MessageKind::Error         ? GTK_MESSAGE_ERROR
                                : dialog.kind == MessageKind::Warning     ? GTK_MESSAGE_WARNING
                                : dialog.buttons == MessageButtons::YesNo ? GTK_MESSAGE_QUESTION
                                                                          : GTK_MESSAGE_INFO;
    const GtkButtonsType buttons = dialog.buttons == MessageButtons::YesNo ? GTK_BUTTONS_YES_NO
                                   : dialog.buttons == MessageButtons::OkCancel
                                       ? GTK_BUTTONS_OK_CANCEL
                                       : GTK_BUTTONS_OK;
    // The message goes in through "%s", so any percent signs in it are shown as text and not read
    // as a format.
    GtkWidget* widget = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
        "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    connect_owned(widget, "response", G_CALLBACK(on_message_response),
                  new MessageDone(std::move(done)));
    gtk_widget_show(widget);
    return widget;
}

GtkWidget* show_file_dialog(GtkWindow* parent, const FileDialog& dialog,
                            std::function<void(std::vector<std::string>)> done) {
    // save takes precedence over directory, so a dialog with both set is a save dialog with a
    // "_Save" button.
    const GtkFileChooserAction action = dialog.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* widget = gtk_file_chooser_dialog_new(dialog.title.c_str(), parent, action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL,
                                                    dialog.save        ? "_Save"
                                                    : dialog.directory ? "_Select"
                                                                       : "_Open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(widget), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
    gtk_file_chooser_set_select_multiple(chooser, dialog.multiple);
    if (dialog.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!dialog.default_path.empty()) {
        // An existing directory opens the chooser inside it; any other path, including one that
        // does not exist yet, is given as the file name to preselect.
        if (g_file_test(dialog.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, dialog.default_path.c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, dialog.default_path.c_str());
        }
    }
    connect_owned(widget, "response", G_CALLBACK(on_file_response), new FileDone(std::move(done)));
    gtk_widget_show(widget);
    return widget;
}

}  // namespace korvane::host::gtk
