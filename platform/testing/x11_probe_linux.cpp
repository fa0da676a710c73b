/*
 * Reads and changes X display state over a connection of its own, so a test sees a window as any
 * other client does. Queries about other processes' windows run under an ErrorTrap, which turns X
 * errors into a count, and return an empty optional when the window cannot be read. Calls that
 * change something end with XSync, so the server has handled them before they return. Without a
 * display each probe call returns at once with nothing, false or 0.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <cstring>

#include <cairo.h>

#include "platform/testing/x11_probe.hpp"

namespace tsr::platform::testing {

namespace {

// The window under test belongs to another process: it can be resized,
// unmapped or gone between two requests. Xlib's default handler would end
// the test for that; while a probe request runs errors are counted instead.
std::atomic<int> probe_errors{0};

// Xlib ignores the returned value; returning at all is what keeps the process alive. An error
// handler must not send requests on the display, so this one only counts.
int count_probe_error(Display*, XErrorEvent*) {
    probe_errors.fetch_add(1);
    return 0;
}

// Xlib has one error handler for the whole process, so nested traps must end in the reverse order
// of their setting, as scopes do; otherwise the wrong handler is put back.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* dpy) : dpy_(dpy), before_(probe_errors.load()) {
        // Errors arrive asynchronously. Flushing earlier requests first makes their errors reach
        // the handler that was set when they were sent.
        XSync(dpy_, False);
        previous_ = XSetErrorHandler(count_probe_error);
    }
    ~ErrorTrap() {
        // Collects the last errors while the counting handler is still in place; after the switch
        // they would go to the previous one.
        XSync(dpy_, False);
        XSetErrorHandler(previous_);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Whether any request since the trap was set failed.
    bool failed() {
        // A request without a reply reports its failure late, so the count is meaningful only
        // after a round trip.
        XSync(dpy_, False);
        return probe_errors.load() != before_;
    }

  private:
    Display* dpy_;
    int before_;
    XErrorHandler previous_ = nullptr;
};

}  // namespace

struct X11Probe::Impl {
    Display* dpy = XOpenDisplay(nullptr);
    // XOpenDisplay gives null when no server can be reached, and that must not be passed to
    // XCloseDisplay. Closing also makes the server destroy windows from map_window that still
    // exist.
    ~Impl() {
        if (dpy) XCloseDisplay(dpy);
    }
    // The length limit is in 32-bit units, so at most 4096 bytes are read and a longer text is
    // cut. A missing property gives an empty string.
    std::string text_property(Window w, const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data);
        std::string out = data ? std::string(reinterpret_cast<char*>(data), count) : std::string();
        if (data) XFree(data);
        return out;
    }
};

X11Probe::X11Probe() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can delete Impl only where its type is complete.
X11Probe::~X11Probe() = default;
bool X11Probe::connected() const { return impl_->dpy != nullptr; }

// Looks only at direct children of the root, bottom to top, and stops at the first whose WM_CLASS
// class equals the argument exactly. All details are then read in separate requests.
std::optional<SeenWindow> X11Probe::find(std::string_view window_class) {
    Display* dpy = impl_->dpy;
    if (!dpy) return std::nullopt;
    ErrorTrap trap(dpy);
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    XQueryTree(dpy, root, &root, &parent, &children, &n);
    for (unsigned i = 0; i < n && !found; ++i) {
        XClassHint hint{};
        if (!XGetClassHint(dpy, children[i], &hint)) continue;
        if (hint.res_class && window_class == hint.res_class) found = children[i];
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    if (children) XFree(children);
    if (!found) return std::nullopt;
    SeenWindow seen;
    seen.id = found;
    seen.title = impl_->text_property(found, "_NET_WM_NAME");
    seen.wm_name = impl_->text_property(found, "WM_NAME");
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy, found, &attrs);
    seen.override_redirect = attrs.override_redirect;
    seen.depth = attrs.depth;
    seen.viewable = attrs.map_state == IsViewable;
    // PixelRect holds edges, not a size: x 10 with width 200 becomes left 10, right 210. For a
    // child of the root, x and y are already screen positions.
    seen.rect = {attrs.x, attrs.y, attrs.x + attrs.width, attrs.y + attrs.height};
    if (XWMHints* hints = XGetWMHints(dpy, found)) {
        seen.takes_focus = (hints->flags & InputHint) && hints->input;
        XFree(hints);
    }
    int count = 0, ordering = 0;
    // A window without an input shape of its own still reports one rectangle, its default region,
    // so 0 means that the shape was set to empty.
    XRectangle* rects = XShapeGetRectangles(dpy, found, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    seen.input_rects = count;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Xlib delivers 32-bit property items as an array of long, even where long has 64 bits, hence
    // the cast through long. With a missing property or another type, items is 0 and the field
    // stays empty.
    if (XGetWindowProperty(dpy, found, XInternAtom(dpy, "TessarinFixedCanvas", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &items, &after, &data) == Success &&
        data && items == 1)
        seen.fixed_canvas = static_cast<std::uint32_t>(*reinterpret_cast<long*>(data));
    if (data) XFree(data);
    // Reset after the free, so that a call which leaves the pointer untouched cannot lead to a
    // second XFree of the same memory.
    data = nullptr;
    // Reads at most 4096 values, which is 1024 rectangles of four.
    if (XGetWindowProperty(dpy, found, XInternAtom(dpy, "_KDE_NET_WM_BLUR_BEHIND_REGION", False), 0, 4096, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data && format == 32)
        seen.blur_behind.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
    if (data) XFree(data);
    if (trap.failed()) return std::nullopt;  // it went away meanwhile
    return seen;
}

// A point outside the window, or a window that is not viewable, makes XGetImage fail; the trap
// absorbs the error and the null image becomes nullopt.
std::optional<std::uint32_t> X11Probe::pixel(unsigned long window, int x, int y) {
    if (!impl_->dpy) return std::nullopt;
    ErrorTrap trap(impl_->dpy);
    XImage* image = XGetImage(impl_->dpy, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const auto p = static_cast<std::uint32_t>(XGetPixel(image, 0, 0));
    XDestroyImage(image);
    return p;
}

std::optional<ProbeImage> X11Probe::image(unsigned long window) {
    if (!impl_->dpy) return std::nullopt;
    ErrorTrap trap(impl_->dpy);
    XWindowAttributes attrs{};
    // A resize between these two requests makes the image request fail
    // (BadMatch); the caller asks again.
    if (!XGetWindowAttributes(impl_->dpy, window, &attrs)) return std::nullopt;
    XImage* image = XGetImage(impl_->dpy, window, 0, 0, static_cast<unsigned>(attrs.width),
                              static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    ProbeImage out{attrs.width, attrs.height, {}};
    out.pixels.reserve(static_cast<std::size_t>(attrs.width) * static_cast<std::size_t>(attrs.height));
    // XGetPixel deals with the image's byte order and row padding, so the result is packed: in a
    // picture 100 wide, (3, 2) lands at index 203.
    for (int y = 0; y < attrs.height; ++y)
        for (int x = 0; x < attrs.width; ++x) out.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)));
    XDestroyImage(image);
    return out;
}

// The image must hold width × height pixels. Cairo's ARGB32 is a native-endian 32-bit value with
// alpha on top, the same layout as ProbeImage, so rows are copied unconverted; cairo takes the
// colours as premultiplied by alpha.
bool write_png(const std::string& path, const ProbeImage& image) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
    // Cairo reports failure through an error surface, not a null pointer.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return false;
    }
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Copied row by row because the stride, in bytes, is cairo's choice and need not equal width ×
    // 4.
    for (int y = 0; y < image.height; ++y)
        std::memcpy(data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                    image.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width),
                    static_cast<std::size_t>(image.width) * 4);
    cairo_surface_mark_dirty(surface);
    const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
}

// Replaces the whole resource text, so other entries in it are lost; 144 is written as "Xft.dpi:",
// a tab, "144" and a newline.
void X11Probe::set_xft_dpi(std::uint32_t dpi) {
    if (!impl_->dpy) return;
    const std::string text = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(impl_->dpy, DefaultRootWindow(impl_->dpy), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    XSync(impl_->dpy, False);
}

void X11Probe::clear_resources() {
    if (!impl_->dpy) return;
    XDeleteProperty(impl_->dpy, DefaultRootWindow(impl_->dpy), XA_RESOURCE_MANAGER);
    XSync(impl_->dpy, False);
}

void X11Probe::set_work_area(std::optional<PixelRect> area) {
    Display* dpy = impl_->dpy;
    if (!dpy) return;
    const Atom atom = XInternAtom(dpy, "_NET_WORKAREA", False);
    if (!area) {
        XDeleteProperty(dpy, DefaultRootWindow(dpy), atom);
    } else {
        // The property wants x, y, width, height: edges 0, 30, 1920, 1080 become 0, 30, 1920,
        // 1050. Format 32 data must be passed as long.
        const long v[4] = {area->left, area->top, area->right - area->left, area->bottom - area->top};
        XChangeProperty(dpy, DefaultRootWindow(dpy), atom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(v), 4);
    }
    XSync(dpy, False);
}

std::vector<unsigned long> X11Probe::stacking() {
    Display* dpy = impl_->dpy;
    if (!dpy) return {};
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return {};
    // XQueryTree already lists the bottom window first. With no children the pointer is null and
    // the count 0, which makes an empty range.
    std::vector<unsigned long> out(children, children + count);
    if (children) XFree(children);
    return out;
}

unsigned long X11Probe::map_window(const PixelRect& rect, bool kept_above) {
    Display* dpy = impl_->dpy;
    if (!dpy) return 0;
    const int screen = DefaultScreen(dpy);
    // X refuses a width or height of 0, and no ErrorTrap is set here, so rect must not be empty.
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), rect.left, rect.top,
                                         static_cast<unsigned>(rect.width()), static_cast<unsigned>(rect.height()), 0,
                                         BlackPixel(dpy, screen), WhitePixel(dpy, screen));
    if (kept_above) {
        // As a toolkit states it before mapping, with no window manager to ask.
        const Atom above = XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&above), 1);
    }
    XMapWindow(dpy, w);
    XSync(dpy, False);
    return w;
}

// Under a window manager that redirects such requests, the raise is only a wish passed on to it,
// and the sync does not wait for its answer.
void X11Probe::raise_window(unsigned long window) {
    if (!impl_->dpy) return;
    XRaiseWindow(impl_->dpy, window);
    XSync(impl_->dpy, False);
}

void X11Probe::destroy_window(unsigned long window) {
    if (!impl_->dpy) return;
    XDestroyWindow(impl_->dpy, window);
    XSync(impl_->dpy, False);
}

}  // namespace tsr::platform::testing
