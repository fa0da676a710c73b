/*
 * Checks the live caption tools without a real screen: placement and layout parsing are called as
 * pure functions, while the session loop runs on in-memory windows. Most session tests open a
 * session, start a loop for its label and hand in the caption box, then alternate pointer changes,
 * page layouts and ticks at invented instants, so the 200 ms and 160 ms delays are hit exactly and
 * nothing sleeps. Ticks act on the same fake windows object that the assertions read back. The
 * last test lets the real thread run and polls for its effects instead.
 */
#include "client/subtitle_hover.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "client/testing/fake_overlay_windows.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeOverlayWindows;
using Clock = LiveTools::Clock;

TEST(LiveToolsPlacement, BesideTheCaptionOnItsMonitor) {
    const platform::PixelRect monitor{0, 0, 1920, 1080};
    struct Case {
        std::int32_t left, right;
        bool panel;
        platform::PixelRect window;
        // The row 1600..1900 goes left because the right side would need 1900 + 376 = 2276, past
        // the monitor's 1920. Its drawable part then ends at the caption's left edge: 1224 + 376 =
        // 1600.
        bool left_side;
        // Counted from the top of the drawable part, so the rail keeps its screen height when a
        // panel makes the window grow upwards: 826 + 48 + 8 and 544 + 48 + 290 are both 882.
        double rail_top;
    };
    // Without a panel the drawable part is 376 by 206, and a margin of 48 on each side makes the
    // window 472 by 302. In the first row it starts at the caption's right edge, 1300 - 48 = 1252,
    // and ends at the monitor's bottom with the margin hanging outside: 826 + 302 = 1080 + 48. The
    // last two rows have too little room on both sides, so the drawable part overlaps the caption
    // but stays on the monitor.
    const Case cases[] = {
        {700, 1300, false, {1252, 826, 1252 + 472, 826 + 302}, false, 8},
        {700, 1300, true, {1252, 592 - 48, 1252 + 472, 592 - 48 + 584}, false, 290},
        {1600, 1900, false, {1224 - 48, 826, 1224 - 48 + 472, 826 + 302}, true, 8},
        {100, 1850, false, {1534 - 48, 826, 1534 - 48 + 472, 826 + 302}, true, 8},
        {30, 1880, false, {-48, 826, -48 + 472, 826 + 302}, false, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.left) + ".." + std::to_string(c.right) + (c.panel ? " with panel" : ""));
        // Caption 900..980 in a window whose bottom is 980, 80 DIP below the caption's top.
        auto p = place_live_tools(monitor, {c.left, 900, c.right, 980}, 980, 80, 1.0, c.panel);
        EXPECT_EQ(p.window, c.window);
        EXPECT_EQ(p.left_side, c.left_side);
        EXPECT_DOUBLE_EQ(p.rail_top, c.rail_top);
        EXPECT_DOUBLE_EQ(p.paint_margin, 48);
    }
    // The margin is reported unscaled while the window is in pixels: at 1.5 the width is 376 * 1.5
    // = 564 plus two margins of 72.
    auto scaled = place_live_tools(monitor, {700, 900, 1300, 980}, 980, 80, 1.5, false);
    EXPECT_DOUBLE_EQ(scaled.paint_margin, 48);
    EXPECT_EQ(scaled.window.width(), 564 + 144);
}

ToolRect R(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) { return {l, t, r, b}; }

// Four buttons of 40 by 40, 8 pixels inside the drawable area and 8 apart, so each starts 48 below
// the one before.
ToolsLayout rail(std::optional<ToolsPanel> panel = std::nullopt) {
    // Window coordinates: the drawable area starts 48 pixels in.
    return ToolsLayout{{R(56, 56, 96, 96), R(56, 104, 96, 144), R(56, 152, 96, 192), R(56, 200, 96, 240)}, panel};
}

// Reading and range checking are separate calls: the reader ignores the unknown key x and also
// takes the bare array form.
TEST(LiveToolsLayout, ReaderAndLimits) {
    auto parsed = parse_tools_layout(json::parse(R"({"buttons":[[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,8192,8192]],"panel":[2,[5,5,9,9]],"x":1})"));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(tools_layout_in_limits(*parsed));
    EXPECT_EQ(parsed->panel, (ToolsPanel{2, {5, 5, 9, 9}}));
    EXPECT_TRUE(parse_tools_layout(json::parse(R"([[[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1]],null])")));
    // In order: no buttons, one button instead of four, a fractional edge, 2^32 which overflows a
    // 32-bit edge, and a negative index for the unsigned panel field.
    for (const char* bad : {R"({"panel":null})", R"({"buttons":[[0,0,1,1]]})", R"({"buttons":[[0,0,1.5,1],[0,0,1,1],[0,0,1,1],[0,0,1,1]]})",
                            R"({"buttons":[[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,4294967296]]})",
                            R"({"buttons":[[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1]],"panel":[-1,[0,0,1,1]]})"}) {
        EXPECT_FALSE(parse_tools_layout(json::parse(bad))) << bad;
    }
    struct Case {
        ToolRect rect;
        std::uint32_t index;
        bool ok;
    };
    // A rectangle with left equal to right is empty and refused. 8193 is one past the limit, while
    // 8192 and panel index 2 are the largest values accepted.
    for (const Case& c : {Case{{5, 5, 5, 9}, 0, false}, Case{{5, 5, 8193, 9}, 0, false}, Case{{-1, 5, 9, 9}, 0, false},
                          Case{{5, 5, 9, 9}, 3, false}, Case{{0, 0, 8192, 8192}, 2, true}}) {
        EXPECT_EQ(tools_layout_in_limits(rail(ToolsPanel{c.index, c.rect})), c.ok);
    }
}

// One live-edit session ticked by hand on in-memory windows: the overlay
// window spans the monitor's bottom, the caption box lies at 700..1300 × 900..980.
struct Tools {
    // Declared before tools, which holds a raw pointer to it, so that it is destroyed later.
    FakeOverlayWindows windows;
    std::optional<OverlayBounds> bounds = OverlayBounds{0, 800, 1920, 180, 1.0};
    bool overlay_visible = true;
    std::vector<bool> hovers;
    std::vector<std::string> rings_stopped, logs;
    std::shared_ptr<LiveTools> tools;
    Clock::time_point t0 = Clock::now();

    // The callbacks capture this, so a fixture must stay where it was built and not be copied or
    // moved.
    Tools() {
        LiveTools::Deps d;
        d.windows = &windows;
        d.bounds = [this] { return bounds; };
        d.overlay_visible = [this] { return overlay_visible; };
        d.send_hover = [this](bool h) -> OverlayResult {
            hovers.push_back(h);
            return {};
        };
        d.send_live_edit = [](const LiveEditChange&) -> OverlayResult { return {}; };
        d.ui_language = [] { return std::string("en"); };
        d.stop_click_ring = [this](std::string label) { rings_stopped.push_back(label); };
        d.log = [this](std::string_view tag, std::string_view m) { logs.push_back(std::string(tag) + " " + std::string(m)); };
        d.start_threads = false;
        tools = std::make_shared<LiveTools>(std::move(d));
    }
    Clock::time_point at(int ms) { return t0 + std::chrono::milliseconds(ms); }
    // The caption box is stored in the session, so set has to come before move. The loop is bound
    // to the label current at this moment and ends once another session takes the slot.
    std::unique_ptr<LiveTools::Loop> open(SubtitleDesign design = {}) {
        tools->set(design);
        auto loop = std::make_unique<LiveTools::Loop>(tools, *tools->current_label());
        EXPECT_TRUE(loop->start(t0));
        // Relative to the overlay window, whose top is 800: 100..180 here is 900..980 on the
        // screen.
        tools->move({700, 100, 1300, 180});
        return loop;
    }
    void point(std::int32_t x, std::int32_t y) { windows.set_pointer(platform::PixelPoint{x, y}); }
    std::vector<std::string> events_of(const std::string& what) {
        std::vector<std::string> out;
        for (auto& e : windows.events())
            if (e.find(what) != std::string::npos) out.push_back(e);
        return out;
    }
};

TEST(LiveTools, ShowsBesideTheCaptionAndHidesAfterThePointerLeft) {
    Tools t;
    auto loop = t.open();
    const std::string label = "subtitle-setup-live-0";
    t.point(1000, 950);
    // The first tick on the caption creates the window and sends the hover, but the window stays
    // hidden and click-through until the page has reported where its buttons are.
    ASSERT_EQ(loop->tick(t.at(25)), true);
    auto w = t.windows.window(label);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->rect, (platform::PixelRect{1252, 826, 1252 + 472, 826 + 302}));
    EXPECT_EQ(w->config.url, "subtitle-setup.html?live=1&lang=en");
    EXPECT_TRUE(w->ignore_cursor);
    EXPECT_FALSE(w->visible);  // shown once the page reported its layout
    EXPECT_EQ(t.hovers, (std::vector<bool>{true}));
    auto state = t.tools->get(label);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["leftSide"], false);
    EXPECT_EQ((*state)["railTop"], 8.0);
    EXPECT_EQ((*state)["paintMargin"], 48.0);

    ASSERT_TRUE(t.tools->layout(label, rail()));
    ASSERT_EQ(loop->tick(t.at(50)), true);
    EXPECT_TRUE(t.windows.window(label)->visible);
    EXPECT_EQ(t.events_of("subtitle-live:state").size(), 1u);  // unchanged views are not sent again

    // Away from the caption and the tools: 200 ms of grace, then hidden.
    t.point(100, 100);
    ASSERT_EQ(loop->tick(t.at(75)), true);
    // The grace runs from the last tick on the caption, at 50, and not from the first one away, at
    // 75: 249 is 199 ms later and still shows, 250 is the full 200.
    ASSERT_EQ(loop->tick(t.at(249)), true);
    EXPECT_TRUE(t.windows.window(label)->visible);
    ASSERT_EQ(loop->tick(t.at(250)), true);
    EXPECT_FALSE(t.windows.window(label)->visible);
    EXPECT_EQ(t.events_of("subtitle-live:state").back(), label + " subtitle-live:state null");
    EXPECT_EQ(t.hovers, (std::vector<bool>{true, false}));
    EXPECT_FALSE(t.tools->get(label));

    // Back on the caption: placed again at once, shown after the next layout.
    t.point(1000, 950);
    // Hiding dropped the earlier layout, so the page must report again before the window may show.
    ASSERT_EQ(loop->tick(t.at(275)), true);
    EXPECT_EQ(t.hovers, (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(t.windows.window(label)->visible);
    ASSERT_TRUE(t.tools->layout(label, rail()));
    ASSERT_EQ(loop->tick(t.at(300)), true);
    EXPECT_TRUE(t.windows.window(label)->visible);
}

TEST(LiveTools, NothingWhileTheOverlayIsHiddenOrWithoutACaptionBox) {
    Tools t;
    t.overlay_visible = false;
    auto loop = t.open();
    // The pointer is on the caption, so the hidden overlay alone holds the tools back here, and
    // the absent bounds do so below.
    t.point(1000, 950);
    ASSERT_EQ(loop->tick(t.at(25)), true);
    EXPECT_TRUE(t.windows.labels().empty());
    t.overlay_visible = true;
    t.bounds.reset();
    ASSERT_EQ(loop->tick(t.at(50)), true);
    EXPECT_TRUE(t.windows.labels().empty());
    EXPECT_TRUE(t.hovers.empty());
}

TEST(LiveTools, PageCommandsOnlyFromTheShowingSessionsWindow) {
    Tools t;
    auto loop = t.open();
    const std::string label = "subtitle-setup-live-0";
    platform::WindowConfig other;
    other.label = "main";
    (void)t.windows.create(other);
    // Hidden tools: the layout is accepted and ignored, edits refused.
    t.point(10, 10);
    ASSERT_EQ(loop->tick(t.at(25)), true);
    // A layout from a foreign window succeeds without effect, whereas an edit from it is an error.
    // The missing state from get shows that the window's label is what counts.
    EXPECT_TRUE(t.tools->layout("main", rail()));
    EXPECT_EQ(t.tools->edit("main", LiveEditScale{110}).error(), kLiveToolsUnavailable);
    t.point(1000, 950);
    ASSERT_EQ(loop->tick(t.at(50)), true);
    EXPECT_TRUE(t.tools->layout("main", rail()));
    EXPECT_FALSE(t.tools->get("main"));
    EXPECT_EQ(t.tools->edit("main", LiveEditScale{110}).error(), kLiveToolsUnavailable);
    EXPECT_TRUE(t.tools->edit(label, LiveEditScale{110}));
    // The right window does not excuse a bad layout: panel index 3 is above the limit of 2.
    EXPECT_EQ(t.tools->layout(label, rail(ToolsPanel{3, R(100, 56, 300, 300)})).error(), kLiveToolsAreaInvalid);
    EXPECT_TRUE(t.tools->showing_in(label));
}

TEST(LiveTools, APressThatBeganOnTheToolsKeepsThemAndThePointerModeWhileHeld) {
    Tools t;
    auto loop = t.open();
    const std::string label = "subtitle-setup-live-0";
    t.point(1000, 950);
    ASSERT_EQ(loop->tick(t.at(25)), true);
    ASSERT_TRUE(t.tools->layout(label, rail()));
    ASSERT_EQ(loop->tick(t.at(50)), true);
    // Over button 0's centre (window 1252, 826 + 76): the window takes the pointer.
    t.point(1252 + 76, 826 + 76);
    ASSERT_EQ(loop->tick(t.at(75)), true);
    EXPECT_FALSE(t.windows.window(label)->ignore_cursor);
    // The press has to begin at a tick with the pointer over a button, which is what ties the
    // following drag to the tools.
    t.windows.button = true;
    ASSERT_EQ(loop->tick(t.at(100)), true);
    // Dragged far away with the button held: still showing, mode unchanged.
    t.point(10, 10);
    // 475 ms of ticks away from the tools, well past the 200 ms grace, so the held button is what
    // keeps them visible.
    for (int ms = 125; ms <= 600; ms += 25) ASSERT_EQ(loop->tick(t.at(ms)), true);
    EXPECT_TRUE(t.windows.window(label)->visible);
    EXPECT_FALSE(t.windows.window(label)->ignore_cursor);
    t.windows.button = false;
    // Releasing gives the pointer back at once, but hiding still waits for the grace; 825 is 200
    // ms after this tick.
    ASSERT_EQ(loop->tick(t.at(625)), true);
    EXPECT_TRUE(t.windows.window(label)->ignore_cursor);
    ASSERT_EQ(loop->tick(t.at(825)), true);
    EXPECT_FALSE(t.windows.window(label)->visible);
}

TEST(LiveTools, AnOpenPanelIsDismissedAfter160MsAway) {
    Tools t;
    auto loop = t.open();
    const std::string label = "subtitle-setup-live-0";
    t.point(1000, 950);
    ASSERT_EQ(loop->tick(t.at(25)), true);
    const ToolsPanel panel{1, R(120, 56, 400, 500)};
    // Button 1 opens panel 1. The strip from x 96 to 120 between them counts as part of the way,
    // so crossing it does not close the panel.
    ASSERT_TRUE(t.tools->layout(label, rail(panel)));
    ASSERT_EQ(loop->tick(t.at(50)), true);
    // Button 1, the gap and the panel: never dismissed.
    for (auto [x, y, ms] : {std::tuple{76, 124, 75}, {108, 124, 150}, {200, 300, 225}, {300, 300, 400}})
        {
        // The window's position is read again for every point, since an open panel moves its top
        // edge.
        t.point(t.windows.window(label)->rect.left + x, t.windows.window(label)->rect.top + y);
        ASSERT_EQ(loop->tick(t.at(ms)), true);
    }
    EXPECT_TRUE(t.events_of("dismiss").empty());
    // Over the caption, away from the panel: dismissed once after 160 ms.
    t.point(1000, 950);
    ASSERT_EQ(loop->tick(t.at(425)), true);
    // Measured from the last tick on the panel, at 400: 559 is 159 ms later and 560 is 160. The
    // tick at 600 must not send a second dismissal, and the tools stay because the pointer rests
    // on the caption.
    ASSERT_EQ(loop->tick(t.at(559)), true);
    EXPECT_TRUE(t.events_of("dismiss").empty());
    ASSERT_EQ(loop->tick(t.at(560)), true);
    ASSERT_EQ(loop->tick(t.at(600)), true);
    EXPECT_EQ(t.events_of("dismiss"), (std::vector<std::string>{label + " subtitle-live:dismiss 1"}));
}

TEST(LiveTools, ANewSessionReplacesTheOldOneAndItsWindow) {
    Tools t;
    auto first = t.open();
    t.point(1000, 950);
    ASSERT_EQ(first->tick(t.at(25)), true);
    ASSERT_TRUE(t.tools->layout("subtitle-setup-live-0", rail()));
    ASSERT_EQ(first->tick(t.at(50)), true);

    SubtitleDesign next;
    next.theme = "neon";
    // Replacing the session does not destroy the old window directly: the hide is posted, and the
    // old loop notices at its next tick that its label is no longer current, then removes the
    // window in finish.
    t.tools->set(next);
    EXPECT_EQ(t.tools->current_label(), "subtitle-setup-live-1");
    EXPECT_EQ(t.rings_stopped, (std::vector<std::string>{"subtitle-setup-live-0"}));
    t.windows.run_posted();  // the asynchronous hide
    EXPECT_FALSE(t.windows.window("subtitle-setup-live-0")->visible);
    auto last = first->tick(t.at(75));
    // A plain false is the normal end of a session; a failure comes back as an error instead, and
    // finish logs that.
    ASSERT_EQ(last, false);
    first->finish(last);
    EXPECT_FALSE(t.windows.window("subtitle-setup-live-0"));

    // A close takes a number too and leaves no session.
    t.tools->set(std::nullopt);
    EXPECT_FALSE(t.tools->current_label());
    t.tools->set(next);
    EXPECT_EQ(t.tools->current_label(), "subtitle-setup-live-3");
}

TEST(LiveTools, AFailingWindowEndsTheLoopWithALogLine) {
    Tools t;
    auto loop = t.open();
    t.windows.refuse_create.insert("subtitle-setup-live-0");
    t.point(1000, 950);
    auto last = loop->tick(t.at(25));
    // The refused creation makes the tick return an error, not false. Passing it to finish writes
    // the log line and also empties the slot.
    ASSERT_FALSE(last);
    loop->finish(last);
    EXPECT_FALSE(t.tools->current_label());
    EXPECT_EQ(t.logs, (std::vector<std::string>{"subtitle_hover_failed cannot create subtitle-setup-live-0"}));
}

TEST(LiveTools, ThreadRemovesTheWindowWithinATickOfTheClose) {
    FakeOverlayWindows windows;
    LiveTools::Deps d;
    d.windows = &windows;
    d.bounds = [] { return std::optional<OverlayBounds>(OverlayBounds{0, 800, 1920, 180, 1.0}); };
    d.overlay_visible = [] { return true; };
    // start_threads keeps its default of true, so set launches the loop itself and the test may
    // only wait for results.
    auto tools = std::make_shared<LiveTools>(std::move(d));
    windows.set_pointer(platform::PixelPoint{1000, 950});
    tools->set(SubtitleDesign{});
    tools->move({700, 100, 1300, 180});
    ASSERT_TRUE(testing::wait_until([&] { return windows.window("subtitle-setup-live-0").has_value(); }));
    const auto closed = Clock::now();
    tools->set(std::nullopt);
    (void)testing::wait_until([&] { return !windows.window("subtitle-setup-live-0"); }, 1s, 1ms);
    EXPECT_FALSE(windows.window("subtitle-setup-live-0"));
    EXPECT_LT(Clock::now() - closed, 200ms);
}

}  // namespace
}  // namespace tsr
