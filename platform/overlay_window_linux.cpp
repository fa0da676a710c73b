/*
 * Runs the caption window over Xlib: one override-redirect, 32-bit-deep window that is moved,
 * shaped, shown and filled from a canvas. The opening function builds the connection, colormap,
 * window and graphics context in that order, then hands all four to the window object, whose
 * destructor releases them. Moving, showing and raising end in a sync that turns an X error noted
 * by the process-wide handler into a failed result, while presenting and input shaping just flush.
 * Monitor lists are read from the server at each call and matched against a rectangle remembered
 * on this side.
 */
#include "platform/overlay_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tsr::platform {

namespace {

// X errors arrive asynchronously; each creation step syncs and checks this.
int g_last_x_error = 0;
// Replaces Xlib's default handler, which would end the process on an X error. Xlib ignores the
// return value, so the stored code is the one way an error reaches the callers.
int record_x_error(Display*, XErrorEvent* e) {
    g_last_x_error = e->error_code;
    return 0;
}

// Folds the low byte of the X error code into a fixed base: code 8 gives 0x8000400D, and 0, used
// where there is no X error code, leaves 0x80004005.
std::string x_failure(std::string_view step, int code) {
    return failure_text(std::string(step), 0x80004005u | (static_cast<std::uint32_t>(code) & 0xFFu));
}

std::uint32_t xft_dpi(Display* dpy) {
    const char* resources = XResourceManagerString(dpy);
    if (!resources) return 96;
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(resources);
    if (!db) return 96;
    char* type = nullptr;
    XrmValue value{};
    double dpi = 96;
    // The value points into the database, so it has to be parsed before the database is destroyed.
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) dpi = std::atof(value.addr);
    XrmDestroyDatabase(db);
    return static_cast<std::uint32_t>(std::max(96.0, dpi));
}

// Falls back to the first rectangle when the two share no area. A monitor spanning x 1920 to 3840
// against a work area ending at 1920 gives left = right = 1920, so the monitor keeps its whole
// area.
PixelRect intersect(const PixelRect& a, const PixelRect& b) {
    PixelRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
    if (r.right <= r.left || r.bottom <= r.top) return a;
    return r;
}

// Owns the connection and the server objects made on it; they are released together, with the
// connection closed last because the other calls need it.
class X11OverlayWindow final : public X11Overlay {
  public:
    X11OverlayWindow(Display* dpy, Window win, Colormap colormap, Visual* visual, GC gc)
        : dpy_(dpy), win_(win), colormap_(colormap), visual_(visual), gc_(gc) {}
    ~X11OverlayWindow() override {
        XFreeGC(dpy_, gc_);
        XDestroyWindow(dpy_, win_);
        XFreeColormap(dpy_, colormap_);
        XCloseDisplay(dpy_);
    }

    // Xlib may already have read events off this socket into its own queue, so a poll on it says
    // nothing about those.
    int connection_fd() const override { return ConnectionNumber(dpy_); }

    // Answers from memory without asking the server; being override-redirect, the window is not
    // placed by a window manager.
    std::expected<PixelRect, std::string> window_rect() const override { return rect_; }

    // A missing origin or size keeps the current one. From {0, 0, 1, 1}, origin 40,50 gives {40,
    // 50, 41, 51}, then size 200x100 gives {40, 50, 240, 150}. Sizes are held at 1 or more because
    // X rejects a window with zero width or height.
    WindowResult set_window_pos(std::optional<PixelPoint> origin, std::optional<PixelSize> size, bool raised) override {
        PixelRect r = rect_;
        if (origin) r = {origin->x, origin->y, origin->x + r.width(), origin->y + r.height()};
        if (size) r = {r.left, r.top, r.left + std::max(size->width, 1), r.top + std::max(size->height, 1)};
        XMoveResizeWindow(dpy_, win_, r.left, r.top, static_cast<unsigned>(r.width()),
                          static_cast<unsigned>(r.height()));
        // Kept above the client's own windows on every move while it must be.
        if (raised) XRaiseWindow(dpy_, win_);
        rect_ = r;
        return flushed("移动字幕窗口失败");
    }

    WindowResult show(bool visible) override {
        if (visible)
            XMapRaised(dpy_, win_);
        else
            XUnmapWindow(dpy_, win_);
        return flushed("显示字幕窗口失败");
    }

    WindowResult raise() override {
        XRaiseWindow(dpy_, win_);
        return flushed("置顶字幕窗口失败");
    }

    WindowResult set_input_region(PixelSize size) override {
        region_ = size;
        return apply_input_shape();
    }

    WindowResult set_click_through(bool on) override {
        click_through_ = on;
        return apply_input_shape();
    }

    std::uint32_t dpi() const override { return xft_dpi(dpy_); }

    // Right and bottom edges are exclusive, so with monitors side by side x = 1920 belongs to the
    // one that starts there.
    std::optional<MonitorArea> monitor_at(PixelPoint p) const override {
        for (const auto& m : monitors())
            if (p.x >= m.area.left && p.x < m.area.right && p.y >= m.area.top && p.y < m.area.bottom) return m;
        return std::nullopt;
    }

    std::optional<MonitorArea> monitor_of_window() const override { return monitor_of_rect(monitors(), rect_); }

    WindowResult present(const Canvas& frame) override {
        auto image = canvas_image(frame);
        if (!image) return std::unexpected(image.error());
        // Wraps the canvas's pixels without copying them; the cast is needed by the signature, and
        // XPutImage only reads them.
        XImage* x = XCreateImage(dpy_, visual_, 32, ZPixmap, 0, const_cast<char*>(reinterpret_cast<const char*>(image->data)),
                                 static_cast<unsigned>(image->width), static_cast<unsigned>(image->height), 32,
                                 image->stride);
        if (!x) return std::unexpected(x_failure("创建字幕图像失败", 0));
        // The canvas's rows are in this machine's byte order.
        x->byte_order = LSBFirst;
        XPutImage(dpy_, win_, gc_, x, 0, 0, 0, 0, static_cast<unsigned>(image->width),
                  static_cast<unsigned>(image->height));
        // XDestroyImage would otherwise free this memory along with the image header.
        x->data = nullptr;  // the canvas owns the pixels
        XDestroyImage(x);
        // No round trip here: success means the request was sent, not that the server has drawn
        // it.
        XFlush(dpy_);
        return {};
    }

    void sync() override { XSync(dpy_, False); }

  private:
    WindowResult flushed(std::string_view step) {
        // Cleared before the sync, so the check also picks up an error from an earlier request
        // that was still unanswered, and reports it under this step.
        g_last_x_error = 0;
        XSync(dpy_, False);
        if (g_last_x_error) return std::unexpected(x_failure(step, g_last_x_error));
        return {};
    }

    WindowResult apply_input_shape() {
        // XRectangle holds 16-bit sizes; without the clamp a width of 65536 would wrap to 0.
        XRectangle rect{0, 0, static_cast<unsigned short>(std::clamp(region_.width, 0, 65535)),
                        static_cast<unsigned short>(std::clamp(region_.height, 0, 65535))};
        // Click-through uses a region with no rectangles, so pointer input falls to whatever lies
        // beneath. Passing None as the region would instead remove the shape and make the whole
        // window clickable.
        XserverRegion region = XFixesCreateRegion(dpy_, click_through_ ? nullptr : &rect, click_through_ ? 0 : 1);
        XFixesSetWindowShapeRegion(dpy_, win_, ShapeInput, 0, 0, region);
        XFixesDestroyRegion(dpy_, region);
        XFlush(dpy_);
        return {};
    }

    std::vector<MonitorArea> monitors() const {
        const Window root = DefaultRootWindow(dpy_);
        std::vector<MonitorArea> out;
        PixelRect work{};
        bool have_work = false;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads four values, x, y, width and height, which are the first desktop's work area.
        if (XGetWindowProperty(dpy_, root, XInternAtom(dpy_, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL,
                               &type, &format, &count, &after, &data) == Success &&
            data && format == 32 && count >= 4) {
            // Xlib hands format 32 data over as longs, even where a long is 64 bits. Values 0, 24,
            // 1920, 1056 become the rectangle {0, 24, 1920, 1080}.
            const auto* v = reinterpret_cast<const long*>(data);
            work = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[0] + v[2]),
                    static_cast<int>(v[1] + v[3])};
            have_work = true;
        }
        if (data) XFree(data);
        const std::uint32_t dpi = xft_dpi(dpy_);
        int n = 0;
        XRRMonitorInfo* info = XRRGetMonitors(dpy_, root, True, &n);
        for (int i = 0; i < n; ++i) {
            const PixelRect area{info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height};
            MonitorArea m{area, have_work ? intersect(area, work) : area, dpi};
            // The primary monitor goes to the front because monitor_of_rect falls back to the
            // first entry when the window overlaps none.
            if (info[i].primary)
                out.insert(out.begin(), m);
            else
                out.push_back(m);
        }
        if (info) XRRFreeMonitors(info);
        // With no monitors reported, the whole default screen stands as one, so the list has at
        // least one entry.
        if (out.empty()) {
            const PixelRect screen{0, 0, DisplayWidth(dpy_, DefaultScreen(dpy_)),
                                   DisplayHeight(dpy_, DefaultScreen(dpy_))};
            out.push_back({screen, have_work ? intersect(screen, work) : screen, dpi});
        }
        return out;
    }

    Display* dpy_;
    Window win_;
    Colormap colormap_;
    Visual* visual_;
    GC gc_;
    PixelRect rect_{0, 0, 1, 1};
    PixelSize region_{1, 1};
    bool click_through_ = true;
};

}  // namespace

std::expected<std::unique_ptr<X11Overlay>, std::string> open_x11_overlay() {
    static std::once_flag threads;
    // XInitThreads has to come before other Xlib calls to make Xlib usable from several threads.
    std::call_once(threads, [] { XInitThreads(); });
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::unexpected(x_failure("打开 X 显示失败", 0));
    XSetErrorHandler(record_x_error);
    g_last_x_error = 0;
    const int screen = DefaultScreen(dpy);
    XVisualInfo vinfo{};
    if (!XMatchVisualInfo(dpy, screen, 32, TrueColor, &vinfo)) {
        XCloseDisplay(dpy);
        return std::unexpected(x_failure("找不到 32 位透明窗口格式", 0));
    }
    const Window root = RootWindow(dpy, screen);
    const Colormap colormap = XCreateColormap(dpy, root, vinfo.visual, AllocNone);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    // The 32-bit visual can differ from the root's, so the window needs its own colormap and an
    // explicit border pixel; inheriting them from a parent of another depth fails with BadMatch.
    attrs.colormap = colormap;
    attrs.border_pixel = 0;
    attrs.background_pixmap = None;
    attrs.event_mask = StructureNotifyMask | ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    const Window win = XCreateWindow(dpy, root, 0, 0, 1, 1, 0, 32, InputOutput, vinfo.visual,
                                     CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixmap | CWEventMask,
                                     &attrs);
    // Creation errors arrive asynchronously, so this round trip is needed before the code can be
    // checked.
    XSync(dpy, False);
    if (g_last_x_error) {
        // Copied first, since the cleanup requests could raise errors that overwrite it.
        const int code = g_last_x_error;
        XFreeColormap(dpy, colormap);
        XCloseDisplay(dpy);
        return std::unexpected(x_failure("创建字幕窗口失败", code));
    }
    XClassHint hint{const_cast<char*>("tessarin-subtitle"), const_cast<char*>(kOverlayWindowClass.data())};
    XSetClassHint(dpy, win, &hint);
    const std::string title(kOverlayWindowTitle);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XChangeProperty(dpy, win, XA_WM_NAME, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    // Never takes the keyboard focus.
    XWMHints wm{};
    wm.flags = InputHint;
    wm.input = False;
    XSetWMHints(dpy, win, &wm);
    Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dpy, win, &delete_window, 1);
    const GC gc = XCreateGC(dpy, win, 0, nullptr);
    XSync(dpy, False);
    if (g_last_x_error) {
        const int code = g_last_x_error;
        XFreeGC(dpy, gc);
        XDestroyWindow(dpy, win);
        XFreeColormap(dpy, colormap);
        XCloseDisplay(dpy);
        return std::unexpected(x_failure("设置字幕窗口属性失败", code));
    }
    // From here the object owns everything, so the failure return below cleans up through its
    // destructor.
    auto overlay = std::make_unique<X11OverlayWindow>(dpy, win, colormap, vinfo.visual, gc);
    // Click-through from the start: the overlay never takes a click until unlocked.
    if (auto shaped = overlay->set_click_through(true); !shaped) return std::unexpected(shaped.error());
    return overlay;
}

}  // namespace tsr::platform
