// The real client window on the test display: after start the screen shows
// the page's start card in the centred 400 × 580 reveal of the 1180 × 760
// window, and nothing of the window outside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/client_process.hpp"
#include "tests/support/run.hpp"

// Last: Xlib defines macros that clash with other headers' names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tsr::testing {
namespace main_window_reveal_test {

using namespace std::chrono_literals;

struct Rect {
    int x, y, w, h;
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

struct Rgb {
    int r, g, b;
};

// XDestroyImage is a macro; the deleter needs a function.
int destroy_image(XImage* image) { return XDestroyImage(image); }

struct Shot {
    std::unique_ptr<XImage, int (*)(XImage*)> image{nullptr, destroy_image};
    Rect area{};
    unsigned long at(int x, int y) const { return XGetPixel(image.get(), x - area.x, y - area.y); }
    Rgb rgb(int x, int y) const {
        const unsigned long p = at(x, y);
        return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
    }
};

Shot grab(Display* d, Rect area) {
    Shot s;
    s.area = area;
    s.image.reset(XGetImage(d, DefaultRootWindow(d), area.x, area.y, static_cast<unsigned>(area.w),
                            static_cast<unsigned>(area.h), AllPlanes, ZPixmap));
    return s;
}

// The shown X window can be replaced at any time while the view settles; a
// request about one that is gone must not end the test program.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::optional<std::string> visible_main_window(pid_t pid) {
    auto out = command_output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^岚音桥$"});
    if (!out || out->empty()) return std::nullopt;
    return out->substr(0, out->find('\n'));
}

// What the pixels of the window's area say about the reveal.
struct Verdict {
    long changed_outside = 0;      // window pixels outside the reveal that differ from the bare screen
    Rect outside_box{1 << 30, 1 << 30, -1, -1};  // where they lie: left, top, right, bottom
    double covered_inside = 0;     // share of the reveal (corners aside) that differs from the bare screen
    Rgb card{};                    // a pixel of the card's plain surface
    bool card_colour = false;
    std::string describe() const {
        std::ostringstream o;
        o << "changed outside " << changed_outside;
        if (changed_outside)
            o << " (in " << outside_box.x << "," << outside_box.y << " to " << outside_box.w << "," << outside_box.h << ")";
        o << ", covered inside " << covered_inside << ", card pixel " << card.r
          << "," << card.g << "," << card.b;
        return o.str();
    }
};

// Where mapped windows stacked above `w` lie: other tests on the shared
// display may put a window of theirs over the client's.
std::vector<Rect> windows_above(Display* d, Window w) {
    std::vector<Rect> above;
    const Window root = DefaultRootWindow(d);
    for (;;) {  // the client's window as a child of the root
        Window r = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &r, &parent, &kids, &n)) return above;
        if (kids) XFree(kids);
        if (parent == root || parent == 0) break;
        w = parent;
    }
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return above;
    bool past = false;
    for (unsigned i = 0; i < n; ++i) {  // bottom to top
        if (kids[i] == w) {
            past = true;
            continue;
        }
        XWindowAttributes a{};
        if (past && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable)
            above.push_back({a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width});
    }
    if (kids) XFree(kids);
    return above;
}

Verdict judge(const Shot& bare, const Shot& now, Rect window, Rect reveal, const std::vector<Rect>& others = {}) {
    Verdict v;
    const Rect grown{reveal.x - 1, reveal.y - 1, reveal.w + 2, reveal.h + 2};
    // The corner ellipse is 48 pixels across at 96 DPI.
    const Rect inner{reveal.x + 24, reveal.y + 24, reveal.w - 48, reveal.h - 48};
    long inside = 0, inside_changed = 0;
    for (int y = window.y; y < window.y + window.h; ++y) {
        for (int x = window.x; x < window.x + window.w; ++x) {
            const bool differs = bare.at(x, y) != now.at(x, y);
            const bool theirs = std::any_of(others.begin(), others.end(), [&](const Rect& o) { return o.contains(x, y); });
            if (!grown.contains(x, y) && differs && !theirs) {
                ++v.changed_outside;
                v.outside_box = {std::min(v.outside_box.x, x), std::min(v.outside_box.y, y),
                                 std::max(v.outside_box.w, x + 1), std::max(v.outside_box.h, y + 1)};
            }
            if (inner.contains(x, y)) {
                ++inside;
                inside_changed += differs;
            }
        }
    }
    v.covered_inside = inside ? static_cast<double>(inside_changed) / static_cast<double>(inside) : 0;
    // Left edge of the card below its title bar: only the card's surface,
    // between the two surface colours of its gradient (#1f2840 to #171e2e).
    v.card = now.rgb(reveal.x + 8, reveal.y + 120);
    auto within = [](int c, int lo, int hi) { return c >= lo - 4 && c <= hi + 4; };
    v.card_colour = within(v.card.r, 0x17, 0x1f) && within(v.card.g, 0x1e, 0x28) && within(v.card.b, 0x2e, 0x40);
    return v;
}

TEST(ClientMainWindow, TheScreenShowsTheStartCardInTheRevealAndNothingAroundIt) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || !command_output({"sh", "-c", "command -v xdotool"})) GTEST_SKIP() << "no display";
    std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(nullptr), XCloseDisplay);
    ASSERT_TRUE(d);
    XSetErrorHandler(ignore_x_error);
    const int screen_w = DisplayWidth(d.get(), DefaultScreen(d.get()));
    const int screen_h = DisplayHeight(d.get(), DefaultScreen(d.get()));
    // A pointer left over the window's area by an earlier test would raise
    // a tooltip beside the card: it goes to the screen's corner first.
    ASSERT_TRUE(command_output({"xdotool", "mousemove", "0", "0"}));
    // The last test's windows may still be going away: the bare screen is
    // one that holds still for half a second.
    Shot bare = grab(d.get(), {0, 0, screen_w, screen_h});
    ASSERT_TRUE(bare.image);
    ASSERT_TRUE(wait_until([&] {
        std::this_thread::sleep_for(500ms);
        Shot again = grab(d.get(), bare.area);
        if (!again.image) return false;
        const bool still = std::memcmp(again.image->data, bare.image->data,
                                       static_cast<std::size_t>(bare.image->bytes_per_line) * bare.image->height) == 0;
        bare = std::move(again);
        return still;
    })) << "the screen never held still";

    ClientHome home;
    auto p = ClientProcess::start(home, {});
    ASSERT_TRUE(p) << p.error();
    std::optional<std::string> id;
    ASSERT_TRUE(wait_until([&] { return (id = visible_main_window(p->pid())).has_value(); })) << p->err();

    Verdict v;
    Rect window{}, reveal{};
    const bool agreed = wait_until(
        [&] {
            std::this_thread::sleep_for(200ms);
            if (auto again = visible_main_window(p->pid())) id = again;
            XWindowAttributes a{};
            Window child = 0;
            int x = 0, y = 0;
            const Window w = std::stoul(*id);
            if (!XGetWindowAttributes(d.get(), w, &a) ||
                !XTranslateCoordinates(d.get(), w, DefaultRootWindow(d.get()), 0, 0, &x, &y, &child))
                return false;
            window = {x, y, a.width, a.height};
            reveal = {x + (a.width - 400) / 2, y + (a.height - 580) / 2, 400, 580};
            if (window.x < 0 || window.y < 0 || window.x + window.w > screen_w || window.y + window.h > screen_h)
                return false;
            const Shot now = grab(d.get(), window);
            if (!now.image) return false;
            v = judge(bare, now, window, reveal, windows_above(d.get(), w));
            return v.changed_outside == 0 && v.covered_inside > 0.99 && v.card_colour;
        },
        30s);
    EXPECT_TRUE(agreed) << v.describe() << "; window " << window.x << "," << window.y << " " << window.w << "x"
                        << window.h << "\n"
                        << p->err();
    EXPECT_EQ(window.w, 1180);
    EXPECT_EQ(window.h, 760);
    p->kill_now();
}

}  // namespace
}  // namespace tsr::testing
