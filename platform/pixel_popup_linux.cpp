// The popup is an override-redirect window on a 32-bit visual (so the
// compositor blends its alpha) with an empty input shape (so presses go to
// whatever lies below). Pixels go up with XPutImage; premultiplied
// 0xAARRGGBB in host order is what that visual expects.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <glib.h>

#include <vector>

#include "common/result.hpp"
#include "platform/pixel_popup.hpp"

namespace tsr::platform {

namespace {

// Owns the display connection and everything made on it. Each frame is a full repaint at the size
// fixed when the popup was opened.
class X11PixelPopup final : public PixelPopup {
  public:
    // Takes over the connection, the window and the colormap; a colormap of None means the default
    // visual is in use and there is none to free.
    X11PixelPopup(Display* dpy, Window win, Colormap cmap, Visual* visual, int depth, PixelRect rect)
        : dpy_(dpy), win_(win), cmap_(cmap), visual_(visual), depth_(depth), rect_(rect) {
        gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    }
    ~X11PixelPopup() override {
        XFreeGC(dpy_, gc_);
        XDestroyWindow(dpy_, win_);
        if (cmap_ != None) XFreeColormap(dpy_, cmap_);
        // Closed last, since the calls above still need the connection.
        XCloseDisplay(dpy_);
    }

    tsr::Result<void> present(std::span<const std::uint32_t> pixels) override {
        const auto w = static_cast<unsigned>(rect_.width()), h = static_cast<unsigned>(rect_.height());
        // XPutImage reads w * h pixels from the buffer, so any other count is refused first; a 200
        // × 50 popup takes exactly 10000. Widening w keeps the product from wrapping in unsigned.
        if (pixels.size() != std::size_t(w) * h) return std::unexpected(std::string("popup pixels do not fit"));
        // XImage wants a writable pointer, hence the copy; as a member the buffer keeps its
        // allocation from frame to frame.
        buffer_.assign(pixels.begin(), pixels.end());
        XImage* image = XCreateImage(dpy_, visual_, depth_, ZPixmap, 0, reinterpret_cast<char*>(buffer_.data()), w, h,
                                     32, 0);
        if (!image) return std::unexpected(std::string("cannot make the popup image"));
        XPutImage(dpy_, win_, gc_, image, 0, 0, 0, 0, w, h);
        // XDestroyImage would otherwise free the vector's memory.
        image->data = nullptr;  // the buffer is ours
        XDestroyImage(image);
        // Drawn once this returns, also for readers on other connections.
        XSync(dpy_, False);
        return {};
    }

  private:
    Display* dpy_;
    Window win_;
    Colormap cmap_;
    Visual* visual_;
    int depth_;
    PixelRect rect_;
    GC gc_;
    std::vector<std::uint32_t> buffer_;
};

// The GLib source holds a raw pointer to this object, so the destructor removes the source before
// the pointer goes stale.
class GlibTimer final : public WindowTimer {
  public:
    explicit GlibTimer(std::function<void()> tick) : tick_(std::move(tick)) {}
    ~GlibTimer() override {
        if (id_) g_source_remove(id_);
    }
    // After the tick returns, self may be gone and is not touched again. Returning
    // G_SOURCE_CONTINUE does not revive a source that the tick removed.
    static gboolean fire(gpointer self) {
        // The tick may drop this timer; it runs from a copy.
        auto tick = static_cast<GlibTimer*>(self)->tick_;
        tick();
        return G_SOURCE_CONTINUE;
    }
    // Stays 0 until the source is started, which tells the destructor there is nothing to remove.
    guint id_ = 0;

  private:
    std::function<void()> tick_;
};

}  // namespace

// Failures after the connection opens release what was made so far; on success the popup object
// takes it all over.
tsr::Result<std::unique_ptr<PixelPopup>> open_x11_pixel_popup(PixelRect rect, const char* display_name) {
    // X refuses windows of zero width or height, and a negative size would turn huge in the
    // unsigned casts below.
    if (rect.width() <= 0 || rect.height() <= 0) return std::unexpected(std::string("empty popup"));
    Display* dpy = XOpenDisplay(display_name);
    if (!dpy) return std::unexpected(std::string("cannot open the X display"));
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    XVisualInfo info{};
    Visual* visual = DefaultVisual(dpy, screen);
    int depth = DefaultDepth(dpy, screen);
    Colormap cmap = None;
    XSetWindowAttributes attrs{};
    unsigned long mask = CWOverrideRedirect | CWBorderPixel | CWBackPixel;
    // Without a 32-bit TrueColor visual the screen's default visual and depth stay in use, and the
    // popup has no alpha to blend.
    if (XMatchVisualInfo(dpy, screen, 32, TrueColor, &info)) {
        visual = info.visual;
        depth = 32;
        cmap = XCreateColormap(dpy, root, visual, AllocNone);
        attrs.colormap = cmap;
        mask |= CWColormap;
    }
    attrs.override_redirect = True;
    // A window whose depth differs from the root's needs its own border pixel and colormap;
    // inheriting them from the root would fail with BadMatch.
    attrs.border_pixel = 0;
    attrs.background_pixel = 0;
    const Window win = XCreateWindow(dpy, root, rect.left, rect.top, static_cast<unsigned>(rect.width()),
                                     static_cast<unsigned>(rect.height()), 0, depth, InputOutput, visual, mask, &attrs);
    if (!win) {
        if (cmap != None) XFreeColormap(dpy, cmap);
        XCloseDisplay(dpy);
        return std::unexpected(std::string("cannot create the popup window"));
    }
    // No input area: presses fall through to the caption below.
    XShapeCombineRectangles(dpy, win, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    // Mapped after the input shape is set, so the popup does not catch a press even briefly.
    XMapRaised(dpy, win);
    XSync(dpy, False);
    return std::make_unique<X11PixelPopup>(dpy, win, cmap, visual, depth, rect);
}

tsr::Result<std::unique_ptr<WindowTimer>> start_window_timer(std::chrono::milliseconds period,
                                                                           std::function<void()> tick) {
    auto timer = std::make_unique<GlibTimer>(std::move(tick));
    // The address given to GLib stays valid when the unique_ptr is moved to the caller, because
    // the object itself does not move.
    timer->id_ = g_timeout_add(static_cast<guint>(period.count()), &GlibTimer::fire, timer.get());
    if (!timer->id_) return std::unexpected(std::string("cannot start the window timer"));
    return timer;
}

}  // namespace tsr::platform
