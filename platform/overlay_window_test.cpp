#include "platform/overlay_window.hpp"

#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <cstdlib>
#include <string>

namespace tsr::platform {
namespace {

// What another program sees of the overlay, through its own connection.
struct Observer {
    Display* dpy = XOpenDisplay(nullptr);
    ~Observer() {
        if (dpy) XCloseDisplay(dpy);
    }
    Window find(std::string_view cls) {
        Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
        unsigned n = 0;
        Window found = 0;
        XQueryTree(dpy, root, &root, &parent, &children, &n);
        for (unsigned i = 0; i < n; ++i) {
            XClassHint hint{};
            if (!XGetClassHint(dpy, children[i], &hint)) continue;
            if (hint.res_class && cls == hint.res_class) found = children[i];
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        if (children) XFree(children);
        return found;
    }
    std::string title(Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 256, False, AnyPropertyType, &type,
                           &format, &count, &after, &data);
        std::string out(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        return out;
    }
    int input_rects(Window w) {
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(dpy, w, ShapeInput, &count, &ordering);
        if (rects) XFree(rects);
        return count;
    }
    unsigned long pixel(Window w, int x, int y) {
        XImage* image = XGetImage(dpy, w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0;
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return p;
    }
};

TEST(OverlayWindowOnX11Display, ClassTitleShapeAndPresentedPixels) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    auto overlay = open_x11_overlay();
    ASSERT_TRUE(overlay) << overlay.error();
    auto& w = **overlay;
    Observer seen;
    ASSERT_NE(seen.dpy, nullptr);
    w.sync();
    const Window win = seen.find(kOverlayWindowClass);
    ASSERT_NE(win, 0u);
    EXPECT_EQ(seen.title(win), kOverlayWindowTitle);
    XWindowAttributes attrs{};
    XGetWindowAttributes(seen.dpy, win, &attrs);
    EXPECT_TRUE(attrs.override_redirect);
    EXPECT_EQ(attrs.depth, 32);
    EXPECT_EQ(attrs.map_state, IsUnmapped) << "hidden until shown";
    XWMHints* hints = XGetWMHints(seen.dpy, win);
    ASSERT_NE(hints, nullptr);
    EXPECT_FALSE(hints->input);
    XFree(hints);
    EXPECT_EQ(seen.input_rects(win), 0) << "click-through from the start";

    ASSERT_TRUE(w.set_window_pos(PixelPoint{40, 50}, PixelSize{200, 100}, true));
    ASSERT_TRUE(w.set_input_region({200, 100}));
    ASSERT_TRUE(w.set_click_through(false));
    w.sync();
    EXPECT_EQ(seen.input_rects(win), 1);
    ASSERT_TRUE(w.set_click_through(true));
    w.sync();
    EXPECT_EQ(seen.input_rects(win), 0);

    ASSERT_TRUE(w.show(true));
    auto canvas = make_cairo_canvas(200, 100, 96);
    ASSERT_TRUE(canvas) << canvas.error();
    (*canvas)->clear({0, 0, 0, 0});
    ASSERT_TRUE((*canvas)->fill_rect({10, 10, 60, 40}, {1, 0, 0, 1}));
    ASSERT_TRUE((*canvas)->fill_rect({100, 10, 150, 40}, {0, 0, 1, 0.5f}));
    ASSERT_TRUE(w.present(**canvas));
    w.sync();
    XGetWindowAttributes(seen.dpy, win, &attrs);
    EXPECT_EQ(attrs.map_state, IsViewable);
    EXPECT_EQ(attrs.x, 40);
    EXPECT_EQ(attrs.width, 200);
    EXPECT_EQ(seen.pixel(win, 20, 20), 0xFFFF0000ul);
    EXPECT_EQ(seen.pixel(win, 120, 20), 0x80000080ul) << "premultiplied, as the ARGB visual takes it";
    EXPECT_EQ(seen.pixel(win, 80, 80) >> 24, 0ul);

    const auto monitor = w.monitor_of_window();
    ASSERT_TRUE(monitor);
    EXPECT_GT(monitor->work.width(), 0);
    EXPECT_GE(w.dpi(), 96u);
}

}  // namespace
}  // namespace tsr::platform
