/*
 * Shows GTK's native file chooser and turns its answer into a path, nullopt or an error text. The
 * call blocks until the user answers, running GTK's main loop meanwhile.
 */
#include "common/result.hpp"
#include "platform/file_dialog.hpp"

#include <gtk/gtk.h>

namespace tsr::platform {

namespace {

// GTK's patterns match case-sensitively: each letter becomes a [xX] class.
std::string any_case_pattern(std::string_view ext) {
    // "wav" gives "*.[wW][aA][vV]"; a digit is unchanged by either call, so "mp3" ends in "[33]",
    // which matches just "3".
    std::string p = "*.";
    for (char c : ext) {
        p += '[';
        // The cast matters because tolower is undefined for negative char values.
        p += char(std::tolower(static_cast<unsigned char>(c)));
        p += char(std::toupper(static_cast<unsigned char>(c)));
        p += ']';
    }
    return p;
}

}  // namespace

tsr::Result<std::optional<std::filesystem::path>> open_audio_file_dialog() {
    // Reports a missing display as a failure, where gtk_init would end the program.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("没有可用的显示"));
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new("选择音频文件", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                                "打开", "取消");
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "音频文件");
    for (const char* ext : {"wav", "mp3", "m4a"}) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // Null when the choice has no local file name; the result then stays nullopt, as for a
        // cancel.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    // A native dialog is not freed by GTK when it closes; this reference is the caller's to drop.
    g_object_unref(chooser);
    return chosen;
}

}  // namespace tsr::platform
