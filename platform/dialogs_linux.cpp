/*
 * Shows a modal error box through GTK, or prints the message when no display opens, and sets the
 * program name that GTK uses for its windows.
 */
#include "platform/dialogs.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "platform/webview_shell.hpp"

namespace tsr::platform {

void set_application_id(std::string_view id) {
    std::string name(id);
    g_set_prgname(name.c_str());
}

void show_error_box(std::string_view caption, std::string_view text) {
    std::string title(caption), body(text);
    prepare_desktop_process();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
        return;
    }
    // Passing the text through "%s" keeps a percent sign in it from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // The loop below handles the events still queued, so the box leaves the screen even if the
    // caller runs no main loop.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace tsr::platform
