/*
 * Implements the GTK folder picker and message box. Each builds a modal dialog over the window
 * that the parent callback answers, moves the caller's callback to the heap, and ties it to the
 * dialog's "response" signal with a destroy-notify that deletes it. The handler empties the held
 * callback with std::exchange, destroys the dialog and only then calls it, so the callback runs at
 * most once and after the dialog has gone. A dialog destroyed without a response only frees the
 * callback, which the picker's caller counts as Closed.
 */
#include "platform/dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace corvantis::platform {

void GtkFolderPicker::pick_folder(Reply reply) {
    // An empty parent_ gives no owner window, and the dialog floats on its own.
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    // Without title, starting folder or filters: GTK's defaults.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Owned by the signal: freed with the dialog, so a dialog destroyed unanswered
    // drops the reply (the caller counts that as closed).
    auto* held = new Reply(std::move(reply));
    // GLib calls the destroy-notify when the handler is disconnected or the dialog is finalized,
    // so `held` is freed exactly once, with the dialog.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto& pending = *static_cast<Reply*>(data);
            // An emptied reply means an answer was already given, so a second response does
            // nothing.
            if (!pending) return;
            FolderPickAnswer answer = folder_pick::Cancelled{};
            // Any response other than accept, such as cancel or closing the window, answers
            // Cancelled.
            if (response == GTK_RESPONSE_ACCEPT) {
                GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
                if (file == nullptr) {
                    answer = folder_pick::Unconvertible{"no folder was selected"};
                } else if (gchar* path = g_file_get_path(file)) {
                    answer = folder_pick::Picked{path};
                    g_free(path);
                } else {
                    gchar* uri = g_file_get_uri(file);
                    answer = folder_pick::Unconvertible{std::string(uri != nullptr ? uri : "") +
                                                        " is not a local folder"};
                    g_free(uri);
                }
                if (file != nullptr) g_object_unref(file);
            }
            // The reply is moved out before the dialog is destroyed, because destroying it frees
            // `held` and the `pending` it refers to.
            auto answer_to = std::exchange(pending, nullptr);
            gtk_widget_destroy(GTK_WIDGET(d));
            answer_to(std::move(answer));
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<Reply*>(data); }, GConnectFlags{});
    gtk_widget_show(dialog);
}

void GtkMessageDialogs::show_message(Message message, std::function<void()> done) {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    // Error and warning map to their GTK types, and any other level shows as info.
    const GtkMessageType type = message.level == MessageLevel::error     ? GTK_MESSAGE_ERROR
                                : message.level == MessageLevel::warning ? GTK_MESSAGE_WARNING
                                                                         : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_OK, "%s", message.title.c_str());
    if (!message.text.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.text.c_str());
    }
    // The title serves as both the primary text and the window title.
    gtk_window_set_title(GTK_WINDOW(dialog), message.title.c_str());
    auto* held = new std::function<void()>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
            // As in the picker, the callback leaves the heap object before gtk_widget_destroy
            // frees that object.
            auto finished = std::exchange(*static_cast<std::function<void()>*>(data), nullptr);
            gtk_widget_destroy(GTK_WIDGET(d));
            if (finished) finished();
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags{});
    gtk_widget_show(dialog);
}

}  // namespace corvantis::platform
