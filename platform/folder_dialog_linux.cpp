/*
 * Shows GTK's native folder chooser and hands the answer to a callback. open_folder_dialog returns
 * as soon as the dialog is shown; a heap-allocated Pending carries the callback to on_response,
 * which frees it. Without a display the callback runs before open_folder_dialog returns.
 */
#include "platform/folder_dialog.hpp"

#include <gtk/gtk.h>

namespace tsr::platform {

namespace {

struct Pending {
    GtkFileChooserNative* dialog = nullptr;
    std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The name is null when the choice has no local path, which then counts as no choice. GTK
        // allocates the string, so it is freed here.
        if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(f);
            g_free(f);
        }
    }
    // Moved out first, so that the dialog and its state are gone before the callback runs.
    auto done = std::move(p->done);
    g_object_unref(p->dialog);
    delete p;
    done(std::move(chosen));
}

}  // namespace

void open_folder_dialog(const std::string& title, const std::filesystem::path& start,
                        std::function<void(std::optional<std::filesystem::path>)> done) {
    if (!gdk_display_get_default()) {
        done(std::nullopt);
        return;
    }
    auto* p = new Pending{gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                      "选择", "取消"),
                          std::move(done)};
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(p->dialog), start.c_str());
    g_signal_connect(p->dialog, "response", G_CALLBACK(on_response), p);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(p->dialog));
}

}  // namespace tsr::platform
