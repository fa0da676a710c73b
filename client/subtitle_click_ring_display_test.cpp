// The click ring's popup on the test session's X display: where it shows,
// its pixels, that it takes no pointer input, and that it is gone after the
// animation. The test thread is the window thread: it runs the GLib context.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>

#include "client/subtitle_click_ring.hpp"

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <glib.h>

namespace tsr {
namespace {

using namespace std::chrono_literals;

struct Display_ {
    Display* dpy = XOpenDisplay(nullptr);
    ~Display_() {
        if (dpy) XCloseDisplay(dpy);
    }
};

// The mapped top-level windows with exactly this geometry.
std::vector<Window> windows_at(Display* dpy, const platform::PixelRect& r) {
    Window root_return, parent, *children = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    XSync(dpy, False);
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable && a.x == r.left &&
            a.y == r.top && a.width == r.width() && a.height == r.height())
            out.push_back(children[i]);
    }
    if (children) XFree(children);
    return out;
}

void run_glib_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(2000);
    }
}

std::shared_ptr<ClickRingHost> host_for(std::string* label, std::deque<std::function<void()>>* posted) {
    auto host = std::make_shared<ClickRingHost>();
    host->current_label = [label] { return label->empty() ? std::nullopt : std::optional<std::string>(*label); };
    host->post = [posted](std::function<void()> job) { posted->push_back(std::move(job)); };
    host->open_popup = [](platform::PixelRect r) { return platform::open_x11_pixel_popup(r); };
    host->start_timer = platform::start_window_timer;
    return host;
}

TEST(ClickRingOnX11Display, ShowsTheRingClickThroughAndGoesAfterTheAnimation) {
    Display_ x;
    if (!x.dpy) GTEST_SKIP() << "no X display";
    std::string label = "subtitle-setup-live-4";
    std::deque<std::function<void()>> posted;
    auto host = host_for(&label, &posted);

    show_caption_click_ring(host, 200, 300, 1.0);
    ASSERT_EQ(posted.size(), 1u);
    const auto pressed = std::chrono::steady_clock::now();
    posted.front()();
    posted.clear();
    auto rect = current_click_ring();
    ASSERT_TRUE(rect);
    EXPECT_EQ(*rect, (platform::PixelRect{161, 261, 239, 339}));
    auto found = windows_at(x.dpy, *rect);
    ASSERT_EQ(found.size(), 1u);

    // The first frame's pixels: full intensity on the ring, clear inside.
    XImage* image = XGetImage(x.dpy, found[0], 0, 0, 78, 78, AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    const unsigned long on_ring = XGetPixel(image, 57, 38);  // 18.5 from the centre 38.5
    const unsigned long inside = XGetPixel(image, 38, 38);
    XDestroyImage(image);
    EXPECT_EQ(on_ring & 0xffffff, (66u << 16) | (147u << 8) | 173u);
    EXPECT_EQ(inside & 0xffffff, 0u);

    // No input area: presses reach the caption below.
    int count = -1, ordering = 0;
    XRectangle* input = XShapeGetRectangles(x.dpy, found[0], ShapeInput, &count, &ordering);
    EXPECT_EQ(count, 0);
    if (input) XFree(input);

    // The animation runs on the window thread's timer for 520 ms.
    while (current_click_ring() && std::chrono::steady_clock::now() - pressed < 5s) run_glib_for(10ms);
    EXPECT_GE(std::chrono::steady_clock::now() - pressed, 520ms);
    EXPECT_FALSE(current_click_ring());
    EXPECT_TRUE(windows_at(x.dpy, *rect).empty());
}

TEST(ClickRingOnX11Display, ANewPressReplacesTheRingAndOtherSessionsShowNothing) {
    Display_ x;
    if (!x.dpy) GTEST_SKIP() << "no X display";
    std::string label = "subtitle-setup-live-7";
    std::deque<std::function<void()>> posted;
    auto host = host_for(&label, &posted);

    show_click_ring_for_session(host, label, 400, 400, 2.0);
    const auto first = current_click_ring();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), 154);
    EXPECT_EQ(first->left, 400 - 77);
    run_glib_for(100ms);
    show_click_ring_for_session(host, label, 600, 400, 0.25);
    const auto second = current_click_ring();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (platform::PixelRect{590, 390, 611, 411}));
    EXPECT_TRUE(windows_at(x.dpy, *first).empty());

    // A press reported for a session that was replaced meanwhile, and
    // scales out of range, show nothing.
    show_caption_click_ring(host, 100, 100, 1.0);
    label = "subtitle-setup-live-8";
    posted.front()();
    posted.clear();
    EXPECT_EQ(current_click_ring(), second);
    for (double bad : {0.24, 8.01, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        show_click_ring_for_session(host, label, 100, 100, bad);
        EXPECT_EQ(current_click_ring(), second) << bad;
    }
    stop_click_ring_for("subtitle-setup-live-7");
    EXPECT_FALSE(current_click_ring());
    EXPECT_TRUE(windows_at(x.dpy, *second).empty());
}

}  // namespace
}  // namespace tsr
