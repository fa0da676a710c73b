#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>

#include "platform/overlay_display.hpp"
#include "platform/process.hpp"
#include "platform/testing/x11_probe.hpp"
#include "tests/support/wait.hpp"

namespace tsr::platform {
namespace {

using namespace std::chrono_literals;
using testing::X11Probe;
using tsr::testing::wait_until;

// An X server of the test's own, named by DISPLAY while it lives: nothing
// but the test's clients on it, and it can be ended under them. On the
// shared display the other tests' windows and root properties wake a wait.
class OwnXServer {
  public:
    OwnXServer() {
        if (std::system("command -v Xvfb >/dev/null") != 0) return;
        n_ = 150 + ::getpid() % 200;
        while (std::filesystem::exists(socket())) ++n_;
        const std::string name = ":" + std::to_string(n_);
        SpawnOptions o;
        o.argv = {"Xvfb", name, "-screen", "0", "640x480x24", "-nolisten", "tcp"};
        o.out = Stdio::null();
        o.err = Stdio::null();
        o.parent_death_signal = SIGKILL;
        auto started = spawn(o);
        if (!started) return;
        server_ = std::move(*started);
        if (!wait_until([&] { return std::filesystem::exists(socket()); })) return;
        if (const char* before = std::getenv("DISPLAY")) saved_ = before;
        ::setenv("DISPLAY", name.c_str(), 1);
        up_ = true;
    }
    ~OwnXServer() {
        if (up_) {
            if (saved_) ::setenv("DISPLAY", saved_->c_str(), 1);
            else ::unsetenv("DISPLAY");
        }
        end();
    }
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    bool up() const { return up_; }

    // A killed server leaves its lock and socket files: nobody else's to clear.
    bool end() {
        if (!server_ || server_->status()) return false;
        const bool ended = server_->signal(SIGKILL) && server_->wait();
        std::error_code ec;
        std::filesystem::remove("/tmp/.X" + std::to_string(n_) + "-lock", ec);
        std::filesystem::remove(socket(), ec);
        return ended;
    }

  private:
    std::string socket() const { return "/tmp/.X11-unix/X" + std::to_string(n_); }

    int n_ = 0;
    std::optional<Child> server_;
    std::optional<std::string> saved_;
    bool up_ = false;
};

// Takes every message the loop would take before sleeping; false when the
// display is gone.
bool drain(OverlayDisplay& w) {
    while (true) {
        auto input = w.next_input();
        if (!input || !*input) return input.has_value();
    }
}

TEST(OverlayWindowOnX11Display, ClassTitleShapeAndPresentedPixels) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    auto opened = open_overlay_display();
    ASSERT_TRUE(opened) << opened.error();
    auto& w = **opened;
    X11Probe seen;
    ASSERT_TRUE(seen.connected());
    auto win = seen.find(kOverlayWindowClass);
    ASSERT_TRUE(win);
    EXPECT_EQ(win->title, kOverlayWindowTitle);
    EXPECT_TRUE(win->override_redirect);
    EXPECT_EQ(win->depth, 32);
    EXPECT_FALSE(win->viewable) << "hidden until shown";
    EXPECT_FALSE(win->takes_focus);
    EXPECT_EQ(win->input_rects, 0) << "click-through from the start";

    ASSERT_TRUE(w.set_window_pos(PixelPoint{40, 50}, PixelSize{200, 100}, true));
    ASSERT_TRUE(w.set_input_region({200, 100}));
    ASSERT_TRUE(w.set_click_through(false));
    EXPECT_EQ(seen.find(kOverlayWindowClass)->input_rects, 1);
    ASSERT_TRUE(w.set_click_through(true));
    EXPECT_EQ(seen.find(kOverlayWindowClass)->input_rects, 0);
    ASSERT_TRUE(w.set_fixed_canvas_dpi(120u));
    EXPECT_EQ(seen.find(kOverlayWindowClass)->fixed_canvas, 120u);
    ASSERT_TRUE(w.set_fixed_canvas_dpi(std::nullopt));
    EXPECT_EQ(seen.find(kOverlayWindowClass)->fixed_canvas, std::nullopt);

    ASSERT_TRUE(w.show(true));
    auto canvas = make_cairo_canvas(200, 100, 96);
    ASSERT_TRUE(canvas) << canvas.error();
    (*canvas)->clear({0, 0, 0, 0});
    ASSERT_TRUE((*canvas)->fill_rect({10, 10, 60, 40}, {1, 0, 0, 1}));
    ASSERT_TRUE((*canvas)->fill_rect({100, 10, 150, 40}, {0, 0, 1, 0.5f}));
    auto presented = w.present(**canvas);
    ASSERT_TRUE(presented) << presented.error();
    EXPECT_TRUE(*presented);
    win = seen.find(kOverlayWindowClass);
    EXPECT_TRUE(win->viewable);
    EXPECT_EQ(win->rect, (PixelRect{40, 50, 240, 150}));
    EXPECT_TRUE(wait_until([&] { return seen.pixel(win->id, 20, 20) == 0xFFFF0000u; }));
    EXPECT_EQ(seen.pixel(win->id, 120, 20), 0x80000080u) << "premultiplied, as the ARGB visual takes it";
    EXPECT_EQ(seen.pixel(win->id, 80, 80).value_or(1) >> 24, 0u);

    // The loop's wait: it ends at a deadline, and at a wake from another
    // thread while it sleeps without one (messages may end it earlier).
    const auto deadline = w.now() + 30ms;
    for (int i = 0; i < 100 && w.now() < deadline; ++i) {
        ASSERT_TRUE(drain(w));
        ASSERT_TRUE(w.wait(deadline));
    }
    EXPECT_GE(w.now(), deadline);
    std::atomic<bool> woken{false};
    std::jthread waker([&, wake = w.waker()] {
        std::this_thread::sleep_for(50ms);
        woken = true;
        (void)wake();
    });
    for (int i = 0; i < 100 && !woken; ++i) {
        ASSERT_TRUE(drain(w));
        ASSERT_TRUE(w.wait(std::nullopt));
    }
    EXPECT_TRUE(woken);

    const auto monitor = w.monitor_of_window();
    ASSERT_TRUE(monitor);
    EXPECT_GT(monitor->work.width(), 0);
    EXPECT_GE(w.dpi(), 96u);
}

// The work area is kept between layouts: a change of the root's property
// reaches the next answer once the loop has taken its events, and a
// property taken away gives the whole monitor back.
TEST(OverlayWindowOnX11Display, TheWorkAreaFollowsTheRootsProperty) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    auto opened = open_overlay_display();
    ASSERT_TRUE(opened) << opened.error();
    auto& w = **opened;
    X11Probe seen;
    ASSERT_TRUE(seen.connected());
    ASSERT_TRUE(w.set_window_pos(PixelPoint{40, 50}, PixelSize{200, 100}, true));
    seen.set_work_area(std::nullopt);
    drain(w);
    const auto whole = w.monitor_of_window();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->work, whole->area);
    const PixelRect panels{whole->area.left, whole->area.top + 24, whole->area.right - 30, whole->area.bottom - 40};
    const PixelRect dock{whole->area.left, whole->area.top, whole->area.right, whole->area.bottom - 10};
    for (const PixelRect& area : {panels, dock}) {
        seen.set_work_area(area);
        EXPECT_TRUE(wait_until([&] {
            drain(w);
            const auto m = w.monitor_of_window();
            return m && m->work == area;
        })) << "work area " << area.left << "," << area.top << " " << area.right << "," << area.bottom;
    }
    seen.set_work_area(std::nullopt);
    EXPECT_TRUE(wait_until([&] {
        drain(w);
        const auto m = w.monitor_of_window();
        return m && m->work == whole->area;
    }));
}

// The loop reads the socket only where something may have come: a message
// that comes after a wait that found nothing, or after a present, is still
// taken by the loop's next turns without sleeping on (a wake from another
// thread ends the sleep only as a backstop).
TEST(OverlayWindowOnX11Display, AMessageAfterAQuietWaitEndsTheNextWait) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    auto opened = open_overlay_display();
    ASSERT_TRUE(opened) << opened.error();
    auto& w = **opened;
    X11Probe seen;
    ASSERT_TRUE(seen.connected());
    ASSERT_TRUE(w.set_window_pos(PixelPoint{40, 50}, PixelSize{200, 100}, true));
    ASSERT_TRUE(w.show(true));
    auto canvas = w.make_frame_canvas(200, 100, 96);
    ASSERT_TRUE(canvas) << canvas.error();
    const auto whole = w.monitor_of_window();
    ASSERT_TRUE(whole);
    const PixelRect areas[] = {
        {whole->area.left, whole->area.top + 20, whole->area.right, whole->area.bottom},
        {whole->area.left, whole->area.top, whole->area.right, whole->area.bottom - 30},
    };
    for (const bool after_present : {false, true}) {
        SCOPED_TRACE(after_present ? "after a present" : "after a quiet wait");
        const PixelRect& area = areas[after_present ? 1 : 0];
        // Quiet turns first: nothing comes while they sleep.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(drain(w));
            ASSERT_TRUE(w.wait(w.now() + 10ms));
        }
        if (after_present) {
            ASSERT_TRUE(w.wait_presented());
            ASSERT_TRUE(w.present(**canvas));
        }
        ASSERT_TRUE(drain(w));
        seen.set_work_area(area);
        std::atomic<bool> backstop{false};
        std::jthread waker([&, wake = w.waker()](std::stop_token stop) {
            for (int i = 0; i < 300 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
            if (stop.stop_requested()) return;
            backstop = true;
            (void)wake();
        });
        bool taken = false;
        for (int i = 0; i < 50 && !taken && !backstop; ++i) {
            ASSERT_TRUE(w.wait(std::nullopt));
            ASSERT_TRUE(drain(w));
            const auto m = w.monitor_of_window();
            taken = m && m->work == area;
        }
        waker.request_stop();
        EXPECT_TRUE(taken);
        EXPECT_FALSE(backstop) << "the change waited for the backstop's wake";
    }
    seen.set_work_area(std::nullopt);
}

// While the next frame is near, a present's answer is left for it: the wait
// sleeps to its deadline, and the loop's next turns still take the answer
// and a window message that came meanwhile. On a server of its own, as the
// other tests' windows and properties are messages too.
TEST(OverlayWindowOnX11Display, APresentsAnswerWaitsForTheNextFrame) {
    if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
    OwnXServer own;
    ASSERT_TRUE(own.up());
    auto opened = open_overlay_display();
    ASSERT_TRUE(opened) << opened.error();
    auto& w = **opened;
    X11Probe seen;
    ASSERT_TRUE(seen.connected());
    ASSERT_TRUE(w.set_window_pos(PixelPoint{40, 50}, PixelSize{200, 100}, true));
    ASSERT_TRUE(w.show(true));
    auto canvas = w.make_frame_canvas(200, 100, 96);
    ASSERT_TRUE(canvas) << canvas.error();
    const auto whole = w.monitor_of_window();
    ASSERT_TRUE(whole);
    const PixelRect area{whole->area.left, whole->area.top + 16, whole->area.right, whole->area.bottom};
    // On two loaded cores a turn in a few hundred still ends early, with no
    // message of the test's to explain it; an answer that woke the wait
    // would end every turn early.
    int sent = 0, early = 0, turn = 0;
    bool taken = false;
    for (; turn < 60 && (turn < 6 || sent < 4 || !taken); ++turn) {
        ASSERT_TRUE(drain(w));
        const auto m = w.monitor_of_window();
        taken = m && m->work == area;
        auto presented = w.present(**canvas);
        ASSERT_TRUE(presented) << presented.error();
        if (*presented && ++sent == 2) seen.set_work_area(area);
        const auto deadline = w.now() + 15ms;
        ASSERT_TRUE(w.wait(deadline));
        if (w.now() < deadline) ++early;
    }
    EXPECT_LE(early, 1) << "woken before the frame in " << early << " of " << turn << " turns";
    EXPECT_GE(sent, 4) << "the answers were not taken by the next turns";
    EXPECT_TRUE(taken);
    seen.set_work_area(std::nullopt);
    ASSERT_TRUE(wait_until([&] {
        const auto m = drain(w) ? w.monitor_of_window() : std::nullopt;
        return m && m->work == whole->work;
    }));

    // An answer that a reply's wait read in (a slow server's, after the
    // frame's turn) is the wait's to take, not a reason to wake.
    int kept = 0;
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(w.wait_presented());
        ASSERT_TRUE(drain(w));
        auto presented = w.present(**canvas);
        ASSERT_TRUE(presented) << presented.error();
        ASSERT_TRUE(*presented);
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(w.set_fixed_canvas_dpi(std::nullopt));  // a round trip
        const auto deadline = w.now() + 15ms;
        ASSERT_TRUE(w.wait(deadline));
        const bool slept = w.now() >= deadline;
        auto again = w.present(**canvas);
        ASSERT_TRUE(again) << again.error();
        if (slept && *again) ++kept;
    }
    EXPECT_GE(kept, 3) << "woken by an answer read in, or the answer not taken";
}

// The display's own frame canvas is sent with no copy: what the window
// shows after whole and partial presents, through a caption that grows
// inside the same memory and one that outgrows it, is what was drawn.
TEST(OverlayWindowOnX11Display, AFrameCanvasIsSentAsDrawn) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    auto opened = open_overlay_display();
    ASSERT_TRUE(opened) << opened.error();
    std::shared_ptr<OverlayDisplay> w = std::move(*opened);
    X11Probe seen;
    ASSERT_TRUE(seen.connected());
    ASSERT_TRUE(w->set_window_pos(PixelPoint{30, 30}, PixelSize{200, 100}, true));
    ASSERT_TRUE(w->show(true));
    const auto win = seen.find(kOverlayWindowClass);
    ASSERT_TRUE(win);
    auto send = [&](Canvas& c, std::optional<std::vector<PixelRect>> changed) {
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(w->wait_presented());
            auto sent = w->present(c, changed);
            ASSERT_TRUE(sent) << sent.error();
            if (*sent) return;
            ASSERT_TRUE(w->next_input());
        }
        FAIL() << "never sent";
    };
    auto shows = [&](int x, int y, std::uint32_t argb) {
        return wait_until([&] { return seen.pixel(win->id, x, y) == argb; });
    };
    const std::uint32_t red = 0xFFFF0000u, blue = 0xFF0000FFu, green = 0xFF00FF00u;

    auto first = w->make_frame_canvas(200, 100, 96);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE((*first)->fill_rect({10, 10, 40, 40}, {1, 0, 0, 1}));
    send(**first, std::nullopt);
    EXPECT_TRUE(shows(20, 20, red));
    // Drawn again once taken; only the changed part is sent, the rest stays.
    ASSERT_TRUE(w->wait_presented());
    ASSERT_TRUE((*first)->fill_rect({100, 50, 130, 80}, {0, 0, 1, 1}));
    ASSERT_TRUE((*first)->fill_rect({10, 60, 40, 90}, {0, 1, 0, 1}));
    send(**first, std::vector<PixelRect>{{100, 50, 130, 80}});
    EXPECT_TRUE(shows(110, 60, blue));
    EXPECT_EQ(seen.pixel(win->id, 20, 20), red);
    EXPECT_EQ(seen.pixel(win->id, 20, 70).value_or(1) >> 24, 0u) << "outside the changed part";

    // Taller, then taller again within the room the second one made: each
    // starts clear, whatever the memory held.
    for (std::uint32_t h : {120u, 150u, 110u}) {
        SCOPED_TRACE(h);
        auto next = w->make_frame_canvas(200, h, 96);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ((*next)->pixel_height(), h);
        for (auto [x, y] : {std::pair{20, 20}, {110, 60}, {20, 70}, {150, 105}})
            EXPECT_EQ((*next)->pixel(x, y), 0u) << x << "," << y;
        ASSERT_TRUE((*next)->fill_rect({140, 100, 170, 108}, {0, 1, 0, 1}));
        ASSERT_TRUE(w->set_window_pos(PixelPoint{30, 30}, PixelSize{200, static_cast<std::int32_t>(h)}, true));
        send(**next, std::nullopt);
        EXPECT_TRUE(shows(150, 105, green));
        EXPECT_EQ(seen.pixel(win->id, 20, 20).value_or(1) >> 24, 0u);
        *first = std::move(*next);
    }

    // A canvas may outlive its display.
    w.reset();
    EXPECT_TRUE((*first)->fill_rect({0, 0, 10, 10}, {1, 0, 0, 1}));
    EXPECT_EQ((*first)->pixel(5, 5), red);
}

// A server ended under the overlay.
TEST(OverlayDisplay, ALostServerIsAnErrorNotAnExit) {
    if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
    OwnXServer own;
    ASSERT_TRUE(own.up());
    auto opened = open_overlay_display();
    ASSERT_TRUE(opened) << opened.error();
    auto& w = **opened;
    ASSERT_TRUE(w.show(true));
    ASSERT_TRUE(own.end());
    // The loop's next steps report the loss; the process goes on.
    std::string error;
    for (int i = 0; i < 50 && error.empty(); ++i) {
        if (auto input = w.next_input(); !input) error = input.error();
        else if (auto waited = w.wait(w.now() + 10ms); !waited) error = waited.error();
    }
    EXPECT_EQ(error, "与 X 显示的连接已断开。");
    EXPECT_FALSE(w.show(false));
}

}  // namespace
}  // namespace tsr::platform
