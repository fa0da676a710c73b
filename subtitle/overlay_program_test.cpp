// The built renderer on the test display, driven over its pipes, and its
// window as other programs see it.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/overlay_window.hpp"
#include "platform/testing/x11_probe.hpp"
#include "subtitle/program_test_support.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using platform::PixelRect;
using platform::testing::SeenWindow;
using platform::testing::X11Probe;
using program_testing::initialize;
using program_testing::ok_reply;
using program_testing::Renderer;
using testing::sample_design;
using testing::sample_final_subtitle;
using testing::sample_render_settings;

// Polls what the probe sees until `want` holds.
template <class F>
std::optional<SeenWindow> seen_when(X11Probe& probe, F want, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::optional<SeenWindow> seen;
    while (std::chrono::steady_clock::now() < until) {
        seen = probe.find(platform::kOverlayWindowClass);
        if (seen && want(*seen)) return seen;
        std::this_thread::sleep_for(20ms);
    }
    return seen;
}

// A started renderer with one request id counter.
struct Session {
    Renderer renderer;
    std::uint64_t id = 1;
    explicit Session(RenderSettings settings = sample_render_settings()) {
        EXPECT_TRUE(renderer.started());
        renderer.send(initialize(id, 11, "3.7.0", std::move(settings)));
        EXPECT_EQ(renderer.next(), ok_reply(id));
        ++id;
    }
    void call(Command c) {
        renderer.send({id, std::move(c)});
        EXPECT_EQ(renderer.next(), ok_reply(id)) << "request " << id;
        ++id;
    }
    ~Session() {
        renderer.close_input();
        EXPECT_EQ(renderer.exit_code(), 0);
    }
};

std::uint32_t alpha(X11Probe& probe, const SeenWindow& w, int x, int y) {
    return probe.pixel(w.id, x, y).value_or(0) >> 24;
}

TEST(SubtitleOverlayOnX11Display, WindowPlaceLockAndPixels) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    Session s;
    auto seen = seen_when(probe, [](auto&) { return true; });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->title, platform::kOverlayWindowTitle);
    EXPECT_EQ(seen->wm_name, platform::kOverlayWindowTitle);
    EXPECT_TRUE(seen->override_redirect);
    EXPECT_EQ(seen->depth, 32);
    EXPECT_FALSE(seen->takes_focus);
    EXPECT_FALSE(seen->viewable) << "hidden until shown";
    EXPECT_EQ(seen->input_rects, 0) << "click-through";
    // 600 × 160 centred 80 px above the bottom of Xvfb's 1920 × 1080 screen.
    EXPECT_EQ(seen->rect, (PixelRect{660, 840, 1260, 1000}));
    EXPECT_EQ(s.renderer.last_state(), false);

    s.call(command::Show{true});
    EXPECT_EQ(s.renderer.last_state(), true);
    seen = seen_when(probe, [&](auto& w) { return w.viewable && alpha(probe, w, 300, 4) == 204; });
    ASSERT_TRUE(seen && seen->viewable);
    EXPECT_EQ(alpha(probe, *seen, 300, 4), 204u) << "the plain panel at opacity 0.8";
    EXPECT_EQ(alpha(probe, *seen, 0, 0), 0u) << "its rounded corner";
    EXPECT_TRUE(s.renderer.wait_report([](const Event& e) {
        auto* b = std::get_if<event::Bounds>(&e);
        return b && b->bounds == OverlayBounds{660, 840, 600, 160, 1.0};
    }));

    // A teammate's line is drawn as text over the panel.
    s.renderer.send({0, command::Translation{sample_final_subtitle()}});
    auto inked = [&](const SeenWindow& w) {
        for (int y = 14; y < 40; y += 2)
            for (int x = 60; x < 240; x += 2)
                if (alpha(probe, w, x, y) > 230) return true;
        return false;
    };
    EXPECT_TRUE(seen_when(probe, inked)) << "no text pixels";

    // The lock shortcut is set: a translation starts unlocked, taking the
    // pointer; locking makes it click-through again; setup mode takes it.
    s.call(command::BeginTranslation{});
    EXPECT_EQ(seen_when(probe, [](auto& w) { return w.input_rects == 1; })->input_rects, 1);
    s.renderer.send({0, command::ToggleLock{}});
    EXPECT_EQ(seen_when(probe, [](auto& w) { return w.input_rects == 0; })->input_rects, 0);
    s.call(command::Setup{SetupMode{false}});
    EXPECT_EQ(seen_when(probe, [](auto& w) { return w.input_rects == 1; })->input_rects, 1);
    s.call(command::Setup{});
    EXPECT_EQ(seen_when(probe, [](auto& w) { return w.input_rects == 0; })->input_rects, 0);
}

TEST(SubtitleOverlayOnX11Display, PressesReachTheUnlockedCaptionOnly) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    Session s;
    s.call(command::Show{true});
    s.call(command::BeginTranslation{});
    auto seen = seen_when(probe, [](auto& w) { return w.viewable && w.input_rects == 1; });
    ASSERT_TRUE(seen && seen->input_rects == 1);
    const int x = seen->rect.left + 300, y = seen->rect.top + 80;
    const std::string click = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    auto pressed = s.renderer.wait_report([](const Event& e) { return std::holds_alternative<event::CaptionPressed>(e); });
    ASSERT_TRUE(pressed);
    EXPECT_EQ(std::get<event::CaptionPressed>(*pressed), (event::CaptionPressed{x, y, 1.0}));

    s.renderer.send({0, command::ToggleLock{}});
    ASSERT_EQ(seen_when(probe, [](auto& w) { return w.input_rects == 0; })->input_rects, 0);
    s.renderer.reports.clear();
    ASSERT_EQ(std::system(click.c_str()), 0);
    ASSERT_TRUE(s.renderer.read_for(500ms));
    EXPECT_EQ(std::ranges::count_if(s.renderer.reports,
                                    [](const Event& e) { return std::holds_alternative<event::CaptionPressed>(e); }),
              0)
        << "the locked caption lets the click through";
}

TEST(SubtitleOverlayOnX11Display, RestoreAndResetPosition) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    Session s;
    s.call(command::RestorePosition{{120, 700}});
    auto seen = seen_when(probe, [](auto& w) { return w.rect.left == 120; });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->rect, (PixelRect{120, 540, 720, 700})) << "the caption's bottom-left corner is the position";
    s.renderer.reports.clear();
    s.call(command::ResetPosition{});
    EXPECT_TRUE(s.renderer.wait_report([](const Event& e) {
        auto* p = std::get_if<event::PositionChanged>(&e);
        return p && p->position == OverlayPosition{660, 1000};
    }));
    EXPECT_EQ(seen_when(probe, [](auto& w) { return w.rect.left == 660; })->rect, (PixelRect{660, 840, 1260, 1000}));
}

TEST(SubtitleOverlayOnX11Display, XftDpiOf144LaysOutAtOneAndAHalf) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    {
        Session s;
        s.call(command::Show{true});
        ASSERT_EQ(seen_when(probe, [](auto& w) { return w.rect.width() == 600; })->rect.width(), 600);
        // A new Xft.dpi while running lays the caption out again.
        probe.set_xft_dpi(144);
        auto seen = seen_when(probe, [](auto& w) { return w.rect.width() == 900; });
        EXPECT_EQ(seen->rect.width(), 900);
        EXPECT_EQ(seen->rect.height(), 240);
        EXPECT_TRUE(s.renderer.wait_report([](const Event& e) {
            auto* b = std::get_if<event::Bounds>(&e);
            return b && b->bounds.width == 900 && b->bounds.scale == 1.5;
        }));
    }
    {
        // And one that starts under it.
        Session s;
        auto seen = seen_when(probe, [](auto& w) { return w.rect.width() == 900; });
        EXPECT_EQ(seen->rect.width(), 900);
    }
    probe.clear_resources();
}

TEST(SubtitleOverlayOnX11Display, MovingThemesMoveAndStillOnesStayStill) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    Session s;
    s.call(command::Show{true});
    ASSERT_TRUE(seen_when(probe, [](auto& w) { return w.viewable; }));
    const struct {
        const char* theme;
        bool moving;
    } cases[] = {{"comet", true},  {"prism", true}, {"sweep", true}, {"glitch", true}, {"signal", true},
                 {"jelly", true},  {"aurora", true}, {"neon", false}, {"paper", false}, {"glass", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        SubtitleDesign d = sample_design();
        d.theme = c.theme;
        s.call(command::Design{d});
        // Settled at the design's size and drawn at least once.
        std::this_thread::sleep_for(400ms);
        std::vector<std::vector<std::uint32_t>> shots;
        for (int i = 0; i < 3; ++i) {
            if (i > 0) std::this_thread::sleep_for(i == 1 ? 350ms : 500ms);
            auto seen = probe.find(platform::kOverlayWindowClass);
            ASSERT_TRUE(seen);
            auto shot = probe.capture(seen->id);
            ASSERT_TRUE(shot);
            shots.push_back(std::move(*shot));
        }
        ASSERT_NE(std::ranges::count_if(shots[0], [](std::uint32_t p) { return (p >> 24) > 0xC0; }), 0)
            << "a card face drawn";
        const bool changed = shots[0] != shots[1] || shots[1] != shots[2];
        EXPECT_EQ(changed, c.moving);
    }
}

}  // namespace
}  // namespace tsr
