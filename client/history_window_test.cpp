/*
 * Drives HistoryWindow against in-memory windows and checks rectangles, visibility, emitted events
 * and caption space reports. Fixture feeds its own fields to the window through callbacks, so a
 * test changes bounds, panel or visible, calls a method and reads the outcome. ScreenshotFixture
 * adds a finished result and a window already matching the caption's width and scale. The
 * automatic hide is cut off at the spawn callback, so no test waits for it.
 */
#include "client/history_window.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "client/testing/fake_overlay_windows.hpp"

namespace tsr {
namespace {

using testing_support::FakeOverlayWindows;

// The history window on in-memory windows with a caption the test sets.
struct Fixture {
    FakeOverlayWindows windows;
    ScreenshotState screenshot;
    // With the inset of 8 set below, the card's top lies at 900 + 8 = 908 until a test changes the
    // bounds or scale.
    std::optional<OverlayBounds> bounds = OverlayBounds{700, 900, 600, 80, 1.0};
    std::optional<HistoryOverlay> panel;
    bool visible = true;
    std::vector<bool> spaces;
    std::shared_ptr<HistoryWindow> history;

    Fixture() {
        HistoryOverlay p;
        p.enabled = true;
        p.scale = 1.1f;
        p.inset_x = 10;
        p.inset_y = 8;
        panel = p;
        platform::WindowConfig config;
        config.label = "history";
        config.width = 500;
        config.height = 40;
        (void)windows.create(config);
        HistoryWindow::Deps d;
        d.windows = &windows;
        d.screenshot = &screenshot;
        // The callbacks read the fields at call time, so later changes take effect at once. They
        // capture this, so a fixture must stay where it was built.
        d.bounds = [this] { return bounds; };
        d.panel = [this] { return panel; };
        d.overlay_visible = [this] { return visible; };
        d.forward_screenshot_space = [this](bool blocked) { spaces.push_back(blocked); };
        // Drops the wait without running it; the deadline is still set in the record, but nothing
        // acts on it.
        d.spawn = [](std::function<void()>) {};
        history = std::make_shared<HistoryWindow>(std::move(d));
        // Forgets the window's creation, so tests can expect an empty log.
        windows.clear_log();
    }
    platform::PixelRect rect() { return windows.window("history")->rect; }
    bool shown() { return windows.window("history")->visible; }
};

TEST(HistoryWindowPlacement, FollowsTheCaptionCardAndTheWorkArea) {
    struct Case {
        const char* name;
        OverlayBounds bounds;
        float inset_y;
        platform::PixelRect work;
        std::int32_t bottom;
        std::uint32_t available;
    };
    // In turn: 100 + 8 × 1.5 = 112 with the work area starting at 0; 1070 + 20 = 1090 cut to 1050;
    // and 10 − 40 = −30, which counts as no room.
    const Case cases[] = {
        {"card top above the caption window's top", {100, 100, 600, 80, 1.5}, 8, {0, 0, 1920, 1080}, 112, 112},
        {"card top below the work area", {100, 1070, 600, 80, 1.0}, 20, {0, 0, 1920, 1050}, 1050, 1050},
        {"caption above the work area's top", {100, 10, 600, 80, 1.0}, 0, {0, 40, 1920, 1080}, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The screen's scale stays at 1.0 even where the caption's is 1.5, so the first case also
        // shows that the caption's scale is the one used.
        f.windows.screens = {{{0, 0, 1920, 1080}, c.work, 1.0}};
        f.bounds = c.bounds;
        f.panel->inset_y = c.inset_y;
        auto p = f.history->placement();
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->bottom, c.bottom);
        EXPECT_EQ(p->available_height, c.available);
        EXPECT_EQ(p->left, c.bounds.x);
        EXPECT_EQ(p->width, c.bounds.width);
        EXPECT_DOUBLE_EQ(p->scale, c.bounds.scale);
    }
}

TEST(HistoryWindowPlacement, TextScaleAndMissingReports) {
    Fixture f;
    // The panel's scale is a float, and 1.1f widened to double is not exactly 1.1, hence the
    // tolerance.
    EXPECT_NEAR(f.history->placement()->ui_scale, 1.1, 1e-6);
    SubtitleDesign design;
    design.scale = 125;
    f.panel->design = design;
    EXPECT_DOUBLE_EQ(f.history->placement()->ui_scale, 1.25);

    // Inputs are taken away in the reverse of the order placement() checks them, so each step
    // brings up a new error while the earlier failures remain.
    f.windows.monitors_fail = true;
    EXPECT_EQ(f.history->placement().error(), kCaptionScreenUnknown);
    f.panel.reset();
    EXPECT_EQ(f.history->placement().error(), kCaptionStyleUnknown);
    EXPECT_TRUE(f.history->layout());
    f.bounds.reset();
    EXPECT_EQ(f.history->placement().error(), kCaptionPositionUnknown);
    EXPECT_TRUE(f.history->layout());
    // Both layout() calls returned success before reaching the window, because the panel or the
    // bounds were missing.
    EXPECT_TRUE(f.windows.calls().empty());
}

TEST(HistoryWindow, HistoryPanelRestsOnTheCardWithItsWidth) {
    Fixture f;
    f.bounds = OverlayBounds{700, 900, 600, 80, 1.5};
    // The view mode is still Hidden here; layout() uses the history geometry for any mode other
    // than Screenshot.
    ASSERT_TRUE(f.history->layout());
    // 600 − 2 × 10 × 1.5 wide, bottom on y + 8 × 1.5.
    EXPECT_EQ(f.rect(), (platform::PixelRect{715, 912 - 40, 715 + 570, 912}));

    // 600 − 2 × 400 × 1.5 = −600, which the minimum turns into one pixel.
    f.panel->inset_x = 400;
    ASSERT_TRUE(f.history->layout());
    EXPECT_EQ(f.rect().width(), 1);
}

TEST(HistoryWindow, HeightReportsFollowTheWindowScale) {
    Fixture f;
    // The window is at 1.25 while the caption stays at 1.0, so the heights below show which scale
    // is applied. The window is also hidden, so refresh() does not move it.
    f.windows.set_window("history", {f.windows.window("history")->config, {0, 0, 500, 40}, false, false, 1.25});
    // Outside the history view nothing changes.
    ASSERT_TRUE(f.history->set_height(300));
    EXPECT_EQ(f.rect().height(), 40);
    f.screenshot.set_overlay_mode(UpperOverlayView::History);
    ASSERT_TRUE(f.history->set_height(10));
    EXPECT_EQ(f.rect().height(), 50);  // the 40-pixel floor at 1.25
    ASSERT_TRUE(f.history->set_height(200));
    EXPECT_EQ(f.rect().height(), 250);
    // Not a number, above the limit of 65536, and negative.
    for (double bad : {std::nan(""), 70000.0, -1.0}) {
        auto r = f.history->set_height(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), kHistoryHeightInvalid);
    }
}

TEST(HistoryWindow, HistoryKeyOpensThenHidesAndNeedsAVisibleOverlay) {
    Fixture f;
    f.visible = false;
    // A refused key press is still a success; only the window and the mode show that nothing
    // happened.
    ASSERT_TRUE(f.history->toggle(true));
    EXPECT_FALSE(f.shown());
    EXPECT_EQ(f.screenshot.overlay_mode(), UpperOverlayView::Hidden);

    f.visible = true;
    ASSERT_TRUE(f.history->toggle(false));  // no translation running
    EXPECT_FALSE(f.shown());
    ASSERT_TRUE(f.history->toggle(true));
    EXPECT_TRUE(f.shown());
    EXPECT_TRUE(f.windows.window("history")->ignore_cursor);
    EXPECT_EQ(f.screenshot.overlay_mode(), UpperOverlayView::History);
    auto events = f.windows.events();
    // Both events come from emit_screenshot_changed(); open() adds none in the history view.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].starts_with("history screenshot:changed {\"view\":\"history\","));
    EXPECT_EQ(events[1], "history upper-overlay:view \"history\"");

    f.windows.clear_log();
    // The mode is History and the window is visible, so the same key now hides it, and the one
    // event comes from hide().
    ASSERT_TRUE(f.history->toggle(true));
    EXPECT_FALSE(f.shown());
    EXPECT_EQ(f.windows.events(), (std::vector<std::string>{"history upper-overlay:view \"hidden\""}));
    // Hiding a hidden view says nothing more.
    f.windows.clear_log();
    ASSERT_TRUE(f.history->hide());
    EXPECT_TRUE(f.windows.events().empty());

    // A disabled panel keeps the window down.
    f.panel->enabled = false;
    // The mode is Hidden after the hide above, so this press gets as far as the panel's enabled
    // flag.
    ASSERT_TRUE(f.history->toggle(true));
    EXPECT_FALSE(f.shown());
}

TEST(HistoryWindow, WithoutTheWindow) {
    Fixture f;
    ASSERT_TRUE(f.windows.destroy("history"));
    // Opening and toggling report the missing window, each with its own text, while the calls
    // below treat it as nothing to do.
    EXPECT_EQ(f.history->open().error(), kCaptionWindowMissing);
    EXPECT_EQ(f.history->toggle(true).error(), kHistoryWindowMissing);
    EXPECT_TRUE(f.history->hide());
    // Returns at its first check, since the overlay is visible and the view is Hidden.
    EXPECT_TRUE(f.history->refresh());
    EXPECT_TRUE(f.history->layout());
    // Without this mode set_height() would stop at the view check and the missing window would not
    // matter.
    f.screenshot.set_overlay_mode(UpperOverlayView::History);
    EXPECT_TRUE(f.history->set_height(100));
}

TEST(HistoryWindow, RefreshHidesWhenTheOverlayGoes) {
    Fixture f;
    ASSERT_TRUE(f.history->toggle(true));
    ASSERT_TRUE(f.shown());
    f.bounds->y = 500;
    ASSERT_TRUE(f.history->refresh());
    // The caption moved up, and the visible panel follows it to 500 + 8.
    EXPECT_EQ(f.rect().bottom, 508);
    f.visible = false;
    ASSERT_TRUE(f.history->refresh());
    EXPECT_FALSE(f.shown());
    EXPECT_EQ(f.screenshot.overlay_mode(), UpperOverlayView::Hidden);
}

// The screenshot panel as the page reports its layout.
struct ScreenshotFixture : Fixture {
    ScreenshotFixture() {
        bounds = OverlayBounds{700, 900, 600, 80, 1.5};
        screenshot.with([](ScreenshotRecord& r) {
            r.request_id = "req-2";
            r.has_result = true;
            r.items = {{"Ann", "你好"}};
        });
        screenshot.set_overlay_mode(UpperOverlayView::Screenshot);
        // Width 600 and scale 1.5 equal the caption's, so a mismatch in these tests comes from the
        // report and not from the window.
        windows.set_window("history", {windows.window("history")->config, {0, 0, 600, 60}, false, false, 1.5});
        windows.clear_log();
    }
};

TEST(ScreenshotPanel, StaleOrOtherScaleReportsChangeNothing) {
    ScreenshotFixture f;
    // An old request id, then a pending flag that differs from the record; both are turned away
    // before any logged window call.
    EXPECT_EQ(f.history->layout_screenshot_overlay(100, 400, 1.5, "req-1", false), false);
    EXPECT_EQ(f.history->layout_screenshot_overlay(100, 400, 1.5, "req-2", true), false);
    EXPECT_TRUE(f.windows.calls().empty());

    // Laid out at 1.0 while the caption sits at 1.5: a new layout is asked for.
    EXPECT_EQ(f.history->layout_screenshot_overlay(100, 600, 1.0, "req-2", false), false);
    auto events = f.windows.events();
    ASSERT_FALSE(events.empty());
    // The width is 600 / 1.5 = 400, the size the page has to lay out for before its report is
    // accepted.
    EXPECT_EQ(events.back(), "history upper-overlay:layout {\"scale\":1.5,\"width\":400.0}");
    EXPECT_FALSE(f.shown());

    // Each row breaks one rule: zero height, width below 1, zero scale, height not a number, width
    // above 65536. The request id is current, so only the size can fail.
    for (auto [h, w, s] : {std::tuple{0.0, 400.0, 1.5}, {100.0, 0.5, 1.5}, {100.0, 400.0, 0.0},
                           {std::nan(""), 400.0, 1.5}, {100.0, 70000.0, 1.5}}) {
        auto r = f.history->layout_screenshot_overlay(h, w, s, "req-2", false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kScreenshotSizeInvalid);
    }
}

TEST(ScreenshotPanel, FitsAboveTheCaptionOrBlocksItsSpace) {
    ScreenshotFixture f;
    auto shown = f.history->layout_screenshot_overlay(100, 400, 1.5, "req-2", false);
    ASSERT_TRUE(shown && *shown);
    EXPECT_TRUE(f.shown());
    // 150 pixels high, bottom on the card's top (900 + 12).
    EXPECT_EQ(f.rect(), (platform::PixelRect{700, 912 - 150, 1300, 912}));
    // A panel that fits reports its space as free, once, after it is shown.
    EXPECT_EQ(f.spaces, (std::vector<bool>{false}));

    // Taller than the room above the caption: hidden and the space blocked.
    f.spaces.clear();
    // 700 × 1.5 = 1050 pixels are needed, but the card's top is at 912.
    auto blocked = f.history->layout_screenshot_overlay(700, 400, 1.5, "req-2", false);
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(*blocked);
    EXPECT_FALSE(f.shown());
    EXPECT_EQ(f.screenshot.overlay_mode(), UpperOverlayView::Hidden);
    // The first report comes from hide(), the second from block_screenshot_space(); the last one
    // stands, so the order matters.
    EXPECT_EQ(f.spaces, (std::vector<bool>{false, true}));
}

TEST(ScreenshotPanel, CaptionAboveTheWorkAreaBlocksEveryPanel) {
    ScreenshotFixture f;
    // The card's top lands at −20 + 8 × 1.5 = −8, which leaves no room, so even a panel of 10 ×
    // 1.5 = 15 pixels is refused.
    f.bounds = OverlayBounds{700, -20, 600, 80, 1.5};
    auto r = f.history->layout_screenshot_overlay(10, 400, 1.5, "req-2", false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(f.spaces.back(), true);
}

}  // namespace
}  // namespace tsr
