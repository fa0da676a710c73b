// Monitors through XRandR, work areas from the window manager's
// _NET_WORKAREA, the pointer through XQueryPointer. One connection, used
// under a lock.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/result.hpp"
#include "platform/desktop_screen.hpp"

namespace tsr::platform {

namespace {

// The toolkit's integer scale: GDK_SCALE when set, else 1.
double toolkit_scale() {
    const char* v = std::getenv("GDK_SCALE");
    if (!v) return 1.0;
    const int n = std::atoi(v);
    // atoi gives 0 for text that is no number, so that falls back to 1 just as 0 or 9 does; "2"
    // gives 2.
    return n >= 1 && n <= 8 ? n : 1.0;
}

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
    PixelRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
    // Without overlap the first rectangle comes back whole, so a monitor outside the work area
    // keeps its full bounds as its work area.
    if (r.right <= r.left || r.bottom <= r.top) return a;
    return r;
}

class X11DesktopScreen final : public DesktopScreen {
  public:
    explicit X11DesktopScreen(Display* dpy) : dpy_(dpy) {}
    // The connection passed to the constructor belongs to this object.
    ~X11DesktopScreen() override { XCloseDisplay(dpy_); }

    tsr::Result<std::vector<MonitorArea>> monitors() override {
        std::lock_guard lock(mu_);
        const Window root = DefaultRootWindow(dpy_);
        std::vector<MonitorArea> out;
        const double scale = toolkit_scale();
        const std::optional<PixelRect> work = work_area(root);
        int count = 0;
        int event_base, error_base;
        // RandR calls need the extension on the server, so it is queried first; without it info
        // stays null, the loop is skipped and the fallback below takes over. True asks for active
        // monitors only.
        XRRMonitorInfo* info =
            XRRQueryExtension(dpy_, &event_base, &error_base) ? XRRGetMonitors(dpy_, root, True, &count) : nullptr;
        for (int i = 0; info && i < count; ++i) {
            const PixelRect b{info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height};
            // For a monitor from 0,0 to 1920,1080 and a work area from 0,32 to 1920,1080, only the
            // top changes, to 32.
            out.push_back(MonitorArea{b, work ? intersect(b, *work) : b, scale});
        }
        if (info) XRRFreeMonitors(info);
        if (out.empty()) {
            // No RandR monitors: the screen is one monitor.
            const int screen = DefaultScreen(dpy_);
            const PixelRect b{0, 0, DisplayWidth(dpy_, screen), DisplayHeight(dpy_, screen)};
            if (b.width() <= 0 || b.height() <= 0) return std::unexpected(std::string("no monitor on the display"));
            out.push_back(MonitorArea{b, work ? intersect(b, *work) : b, scale});
        }
        return out;
    }

    std::optional<PixelPoint> pointer() override {
        std::lock_guard lock(mu_);
        Window root_return, child;
        int rx, ry, wx, wy;
        unsigned int mask;
        // XQueryPointer answers False when the pointer is not on this root's screen.
        if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_return, &child, &rx, &ry, &wx, &wy, &mask))
            return std::nullopt;
        return PixelPoint{rx, ry};
    }

  private:
    // The first desktop's work area, when the window manager publishes one.
    std::optional<PixelRect> work_area(Window root) {
        // True looks the atom up without creating it; None means the server does not know the
        // name, so no window can carry the property.
        const Atom atom = XInternAtom(dpy_, "_NET_WORKAREA", True);
        if (atom == None) return std::nullopt;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        // Reads four items from the start of the property: x, y, width and height.
        if (XGetWindowProperty(dpy_, root, atom, 0, 4, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
                Success ||
            !data)
            return std::nullopt;
        std::optional<PixelRect> r;
        if (format == 32 && items >= 4) {
            // Xlib hands over format 32 items as longs, even where a long has 64 bits; reading
            // them as 32-bit integers there would give wrong values.
            const auto* v = reinterpret_cast<const long*>(data);
            // Position and size become edges: 0, 32, 1920, 1048 gives right 1920 and bottom 1080.
            r = PixelRect{static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]),
                          static_cast<std::int32_t>(v[0] + v[2]), static_cast<std::int32_t>(v[1] + v[3])};
        }
        XFree(data);
        return r;
    }

    std::mutex mu_;
    Display* dpy_;
};

}  // namespace

tsr::Result<std::unique_ptr<DesktopScreen>> open_x11_desktop_screen(const char* display_name) {
    // A null name makes XOpenDisplay use the DISPLAY variable.
    Display* dpy = XOpenDisplay(display_name);
    if (!dpy) return std::unexpected(std::string("cannot open the X display"));
    return std::make_unique<X11DesktopScreen>(dpy);
}

}  // namespace tsr::platform
