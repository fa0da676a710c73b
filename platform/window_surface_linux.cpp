#include "common/result.hpp"
#include "platform/window_surface_linux.hpp"

#include <cmath>

namespace tsr::platform {

namespace {

class GtkSurface final : public WindowSurface {
  public:
    GtkSurface(GtkWidget* window, WebKitWebView* view, std::optional<PixelSize> base_min)
        : window_(window), view_(view), base_min_(base_min.value_or(PixelSize{})) {
        g_object_ref(window_);
        handlers_[0] = g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkSurface::on_configure), this);
        handlers_[1] = g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkSurface::on_state), this);
        handlers_[2] = g_signal_connect(window_, "map-event", G_CALLBACK(&GtkSurface::on_map), this);
        handlers_[3] = g_signal_connect(window_, "unmap-event", G_CALLBACK(&GtkSurface::on_map), this);
        handlers_[4] = g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkSurface::on_scale), this);
        handlers_[5] = g_signal_connect(window_, "destroy", G_CALLBACK(&GtkSurface::on_destroy), this);
        handlers_[6] = g_signal_connect(window_, "draw", G_CALLBACK(&GtkSurface::on_draw), this);
        if (GdkWindow* gw = gtk_widget_get_window(window_)) {
            last_size_ = PixelSize{gdk_window_get_width(gw), gdk_window_get_height(gw)};
        }
        screen_ = gtk_widget_get_screen(window_);
        g_object_ref(screen_);
        screen_handler_ = g_signal_connect(screen_, "composited-changed", G_CALLBACK(&GtkSurface::on_composited), this);
    }

    ~GtkSurface() override {
        for (gulong h : handlers_)
            if (h) g_signal_handler_disconnect(window_, h);
        g_signal_handler_disconnect(screen_, screen_handler_);
        g_object_unref(screen_);
        g_object_unref(window_);
    }

    tsr::Result<SurfaceFrame> frame() const override {
        GdkWindow* gw = gtk_widget_get_window(window_);
        if (!gw) return std::unexpected(std::string("the window has no native window"));
        const int scale = gdk_window_get_scale_factor(gw);
        GdkRectangle outer{};
        gdk_window_get_frame_extents(gw, &outer);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gw, &ox, &oy);
        SurfaceFrame f;
        f.window = PixelRect{outer.x * scale, outer.y * scale, (outer.x + outer.width) * scale,
                             (outer.y + outer.height) * scale};
        f.client_origin = PixelPoint{ox * scale, oy * scale};
        f.client = PixelSize{gdk_window_get_width(gw) * scale, gdk_window_get_height(gw) * scale};
        f.dpi = static_cast<std::uint32_t>(96 * scale);
        return f;
    }

    SurfaceStates states() const override {
        SurfaceStates s;
        // As on the desktop the client comes from, a minimised window still
        // counts as visible.
        s.visible = gtk_widget_get_visible(window_);
        if (GdkWindow* gw = gtk_widget_get_window(window_)) {
            GdkWindowState st = gdk_window_get_state(gw);
            s.minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
            s.maximized = (st & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        }
        return s;
    }

    tsr::Result<void> enable_transparency() override {
        if (!gtk_widget_get_window(window_)) return std::unexpected(std::string("the window has no native window"));
        // A display without an alpha visual cannot see through a window; the
        // clear paint then shows black, as such a display shows it anyway.
        gtk_widget_set_app_paintable(window_, TRUE);
        transparent_ = true;
        apply_view_background();
        gtk_widget_queue_draw(window_);
        return {};
    }

    void set_opaque_background(bool opaque) override {
        opaque_ = opaque;
        if (transparent_ || opaque) apply_view_background();
        gtk_widget_queue_draw(window_);
    }

    tsr::Result<void> set_region(std::optional<std::vector<PixelRect>> bands) override {
        if (!gtk_widget_get_window(window_)) return std::unexpected(std::string("the window has no native window"));
        if (!bands) {
            gtk_widget_shape_combine_region(window_, nullptr);
            gtk_widget_input_shape_combine_region(window_, nullptr);
            return {};
        }
        const int scale = gdk_window_get_scale_factor(gtk_widget_get_window(window_));
        cairo_region_t* region = cairo_region_create();
        for (const auto& b : *bands) {
            cairo_rectangle_int_t r{b.left / scale, b.top / scale, (b.right - b.left) / scale,
                                    (b.bottom - b.top) / scale};
            cairo_region_union_rectangle(region, &r);
        }
        if (cairo_region_status(region) != CAIRO_STATUS_SUCCESS) {
            cairo_region_destroy(region);
            return std::unexpected(std::string("failed to create window region"));
        }
        // The shape limits drawing and pointer input alike.
        gtk_widget_shape_combine_region(window_, region);
        gtk_widget_input_shape_combine_region(window_, region);
        cairo_region_destroy(region);
        return {};
    }

    tsr::Result<void> set_icon_png(std::string_view png) override {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) return std::unexpected(std::string("no PNG decoder"));
        GError* error = nullptr;
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
        if (!error) gdk_pixbuf_loader_close(loader, &error);
        if (error) {
            std::string text = error->message;
            g_error_free(error);
            g_object_unref(loader);
            return std::unexpected(text);
        }
        gtk_window_set_icon(GTK_WINDOW(window_), gdk_pixbuf_loader_get_pixbuf(loader));
        g_object_unref(loader);
        return {};
    }

    PixelSize base_min_tracking_size() const override { return base_min_; }

    void set_min_tracking_size(PixelSize size) override {
        GdkWindow* gw = gtk_widget_get_window(window_);
        const int scale = gw ? gdk_window_get_scale_factor(gw) : 1;
        set_size_bound(window_, SizeBound::Min, PixelSize{size.width / scale, size.height / scale});
    }

    // WebKitGTK offers no memory target for a view, and nothing that frees a
    // view's memory on request: its memory-pressure limits are fixed for the
    // process before the first view starts. The nearest it has happens by
    // itself: a view whose window is hidden or minimised counts as not
    // visible, which throttles its timers and drops its painted tiles. So
    // the hint has nothing left to do here.
    void set_memory_target_low(bool) override {}

    tsr::Result<void> refit_content() override {
        if (!gtk_widget_get_window(window_)) return std::unexpected(std::string("the window has no native window"));
        // The toolkit sizes the view to the window; ask it to lay out and
        // redraw the window, its frame and its children now.
        gtk_widget_queue_resize(GTK_WIDGET(view_));
        gtk_widget_queue_draw(window_);
        return {};
    }

    void on_change(std::function<void(SurfaceChange)> handler) override { handler_ = std::move(handler); }

  private:
    void report(SurfaceChange c) {
        if (handler_) handler_(c);
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
        auto* self = static_cast<GtkSurface*>(data);
        PixelSize size{ev->width, ev->height};
        if (size != self->last_size_) {
            self->last_size_ = size;
            self->report(SurfaceChange::Resized);
        } else {
            self->report(SurfaceChange::Moved);
        }
        return FALSE;
    }

    static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
        static_cast<GtkSurface*>(data)->report(SurfaceChange::StateChanged);
        return FALSE;
    }

    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<GtkSurface*>(data)->report(SurfaceChange::StateChanged);
        return FALSE;
    }

    static void on_scale(GObject*, GParamSpec*, gpointer data) {
        static_cast<GtkSurface*>(data)->report(SurfaceChange::DpiChanged);
    }

    // Without a compositor a see-through pixel shows black, and the engine
    // paints a changed part of a see-through page over what it drew there
    // before, so a moved element would leave copies of itself: the page then
    // lies on opaque black, which looks the same and is painted afresh.
    void apply_view_background() {
        GdkRGBA bg{0, 0, 0, gdk_screen_is_composited(screen_) ? 0.0 : 1.0};
        if (opaque_) bg = GdkRGBA{0xFA / 255.0, 0xF7 / 255.0, 0xF1 / 255.0, 1};
        webkit_web_view_set_background_color(view_, &bg);
    }

    static void on_composited(GdkScreen*, gpointer data) {
        auto* self = static_cast<GtkSurface*>(data);
        if (!self->transparent_) return;
        self->apply_view_background();
        gtk_widget_queue_draw(self->window_);
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        static_cast<GtkSurface*>(data)->report(SurfaceChange::Destroyed);
    }

    // The window's own paint under the view: warm white when opaque, clear
    // otherwise (black where nothing composites).
    static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
        auto* self = static_cast<GtkSurface*>(data);
        if (!self->transparent_) return FALSE;
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        if (self->opaque_) cairo_set_source_rgba(cr, 0xFA / 255.0, 0xF7 / 255.0, 0xF1 / 255.0, 1);
        else cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        return FALSE;
    }

    GtkWidget* window_;
    WebKitWebView* view_;
    GdkScreen* screen_ = nullptr;
    gulong screen_handler_ = 0;
    PixelSize base_min_;
    PixelSize last_size_;
    bool transparent_ = false;
    bool opaque_ = false;
    gulong handlers_[7]{};
    std::function<void(SurfaceChange)> handler_;
};

}  // namespace

std::unique_ptr<WindowSurface> make_gtk_surface(GtkWidget* window, WebKitWebView* view,
                                                std::optional<PixelSize> base_min) {
    return std::make_unique<GtkSurface>(window, view, base_min);
}

void set_size_bound(GtkWidget* window, SizeBound bound, std::optional<PixelSize> size) {
    struct Bounds {
        std::optional<PixelSize> min, max;
    };
    static const char* const kKey = "tsr-size-bounds";
    auto* bounds = static_cast<Bounds*>(g_object_get_data(G_OBJECT(window), kKey));
    if (!bounds) {
        bounds = new Bounds;
        g_object_set_data_full(G_OBJECT(window), kKey, bounds, [](gpointer p) { delete static_cast<Bounds*>(p); });
    }
    (bound == SizeBound::Min ? bounds->min : bounds->max) = size;
    GdkGeometry g{};
    int mask = 0;
    if (bounds->min) {
        g.min_width = bounds->min->width;
        g.min_height = bounds->min->height;
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (bounds->max) {
        g.max_width = bounds->max->width;
        g.max_height = bounds->max->height;
        mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, static_cast<GdkWindowHints>(mask));
}

void prefer_alpha_visual(GtkWidget* window) {
    if (gtk_widget_get_realized(window)) return;
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
}

}  // namespace tsr::platform
