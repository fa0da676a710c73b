// The tray icon as a GTK status icon. GtkStatusIcon is deprecated but is the
// one GTK 3 way to reach the X11 system tray without extra libraries.
#include <gtk/gtk.h>

#include "common/result.hpp"
#include "platform/tray.hpp"

namespace tsr::platform {

namespace {

// Owns the status icon and its menu and passes their signals on to the handlers. The signals carry
// a raw pointer to this object, so it must stay at one address until the destructor has
// disconnected them. Before build() succeeds icon_ is null and shown() is false.
class GtkTrayIcon final : public TrayIcon {
  public:
    GtkTrayIcon(TrayIconOptions options, TrayHandlers handlers)
        : options_(std::move(options)), handlers_(std::move(handlers)) {}

    ~GtkTrayIcon() override {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (icon_) {
            // Comes before the unref, because GTK may hold further references, and an icon that
            // lives on would call into a destroyed object.
            g_signal_handlers_disconnect_by_data(icon_, this);
            gtk_status_icon_set_visible(icon_, FALSE);
            g_object_unref(icon_);
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (menu_) {
            // The items' handlers carry this object: they go before it does.
            GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
            for (GList* i = items; i; i = i->next) g_signal_handlers_disconnect_by_data(i->data, this);
            // Frees only the list, which is a copy; the items still belong to the menu.
            g_list_free(items);
            gtk_widget_destroy(menu_);
        }
    }

    // Kept apart from the constructor because it can fail. Both error returns come before the menu
    // and the icon are made, so the destructor then finds null members and has nothing to release.
    tsr::Result<void> build() {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) return std::unexpected(std::string("cannot decode the tray icon: no PNG loader"));
        GError* error = nullptr;
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options_.icon_png.data()),
                                options_.icon_png.size(), &error);
        // Closing is what reports an image that was cut short, so its error counts as well. After
        // a failed write it is skipped, since GLib expects an error pointer that is still null.
        if (!error) gdk_pixbuf_loader_close(loader, &error);
        if (error) {
            std::string text = std::string("cannot decode the tray icon: ") + error->message;
            g_error_free(error);
            g_object_unref(loader);
            return std::unexpected(text);
        }
        // The loader owns this pixbuf, so the loader may be released only after the icon has been
        // made from it.
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);

        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        for (const auto& item : options_.menu) {
            GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
            // Each item carries its own copy of the id, which g_free releases with the widget;
            // on_item reads it back.
            g_object_set_data_full(G_OBJECT(w), "tsr-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(w, "activate", G_CALLBACK(&GtkTrayIcon::on_item), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
        }
        // Menu items start out hidden and would be missing from the opened menu.
        gtk_widget_show_all(menu_);

        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        gtk_status_icon_set_name(icon_, options_.id.c_str());
        gtk_status_icon_set_tooltip_text(icon_, options_.tooltip.c_str());
        gtk_status_icon_set_title(icon_, options_.tooltip.c_str());
        // Presses and releases share one handler, which tells them apart by the event type.
        g_signal_connect(icon_, "button-press-event", G_CALLBACK(&GtkTrayIcon::on_button), this);
        g_signal_connect(icon_, "button-release-event", G_CALLBACK(&GtkTrayIcon::on_button), this);
        g_signal_connect(icon_, "popup-menu", G_CALLBACK(&GtkTrayIcon::on_popup), this);
        gtk_status_icon_set_visible(icon_, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(loader);
        return {};
    }

    const TrayIconOptions& options() const override { return options_; }

    // Embedded in an XEmbed system tray: GtkStatusIcon speaks nothing else,
    // so a desktop with only a StatusNotifier host does not show it either.
    bool shown() const override {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return icon_ && gtk_status_icon_is_embedded(icon_);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

  private:
    static void on_item(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<GtkTrayIcon*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tsr-id"));
        // The handler gets a view of the string stored on the item, so it must copy the id to keep
        // it.
        if (self->handlers_.on_menu && id) self->handlers_.on_menu(id);
    }

    static gboolean on_button(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
        auto* self = static_cast<GtkTrayIcon*>(data);
        TrayEvent e;
        // GDK numbers the buttons 1 left, 2 middle, 3 right; further ones, such as side buttons,
        // become Other.
        e.button = ev->button == 1 ? TrayButton::Left
                   : ev->button == 3 ? TrayButton::Right
                   : ev->button == 2 ? TrayButton::Middle
                                     : TrayButton::Other;
        switch (ev->type) {
            case GDK_BUTTON_PRESS: e.kind = TrayPointer::Click; e.state = TrayButtonState::Down; break;
            case GDK_BUTTON_RELEASE: e.kind = TrayPointer::Click; e.state = TrayButtonState::Up; break;
            // GDK sends this in addition to the plain events: a double click arrives as Click
            // down, up, down, then DoubleClick, then Click up.
            case GDK_2BUTTON_PRESS: e.kind = TrayPointer::DoubleClick; e.state = TrayButtonState::Down; break;
            default: return FALSE;
        }
        if (self->handlers_.on_icon) self->handlers_.on_icon(e);
        // The menu opens on the release, after the handler has seen the event. As self is used
        // again here, on_icon must not destroy the icon.
        if (e.button == TrayButton::Left && e.state == TrayButtonState::Up && self->options_.menu_on_left_click)
            gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(ev));
        // FALSE leaves the event unhandled, so GTK goes on to turn a right press into "popup-menu"
        // and on_popup runs.
        return FALSE;
    }

    // The toolkit's "context menu" request: a right click, or the menu key.
    static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
        auto* self = static_cast<GtkTrayIcon*>(data);
        // Without an event of its own to pass, GTK uses the one being handled for the position.
        // menu_on_left_click has no say here.
        gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
    }

    TrayIconOptions options_;
    TrayHandlers handlers_;
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
};

}  // namespace

// The icon is handed out only after build() has succeeded; on an error the caller gets the
// message, and the unfinished object is destroyed on return.
tsr::Result<std::unique_ptr<TrayIcon>> create_status_icon(TrayIconOptions options,
                                                                         TrayHandlers handlers) {
    auto icon = std::make_unique<GtkTrayIcon>(std::move(options), std::move(handlers));
    TSR_TRY(icon->build());
    return std::unique_ptr<TrayIcon>(std::move(icon));
}

}  // namespace tsr::platform
