/*
 * Sends ShowItems over the session bus with GIO and waits for the answer, and builds the file URIs
 * such a request carries. GLib reports failures through a GError, which take_error turns into text
 * and frees. The rest is ownership: connection, reply and URI string are each released here once
 * used.
 */
#include <gio/gio.h>

#include "common/result.hpp"
#include "platform/file_manager.hpp"

namespace tsr::platform {

namespace {

// Takes ownership of the error, so it must not be used afterwards; null is accepted.
std::string take_error(GError* e) {
    std::string text = e && e->message ? e->message : "unknown D-Bus error";
    if (e) g_error_free(e);
    return text;
}

class SessionBusFileManager : public FileManager {
  public:
    tsr::Result<void> show_items(const std::vector<std::string>& uris,
                                                std::chrono::milliseconds limit) override {
        GError* error = nullptr;
        // Gives a reference to a connection shared within the process, so the unref below drops
        // only this call's share.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) return std::unexpected("no session bus: " + take_error(error));
        GVariantBuilder items;
        // The builder needs no clearing: g_variant_new consumes it, and the call takes the
        // resulting floating value.
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        for (const auto& uri : uris) g_variant_builder_add(&items, "s", uri.c_str());
        // Without a reply in time the request counts as failed, not as sent.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
            static_cast<gint>(limit.count()), nullptr, &error);
        g_object_unref(bus);
        if (!reply) return std::unexpected("ShowItems: " + take_error(error));
        g_variant_unref(reply);
        return {};
    }
};

}  // namespace

FileManager& system_file_manager() {
    // Built on first use, which the language makes safe when several threads arrive at once.
    static SessionBusFileManager manager;
    return manager;
}

tsr::Result<std::string> file_uri(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) return std::unexpected(take_error(error));
    std::string out(uri);
    g_free(uri);
    return out;
}

}  // namespace tsr::platform
