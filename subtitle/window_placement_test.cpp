/*
 * Drives the placement functions against a fake window, one fake monitor and recording canvases,
 * and compares the resulting rectangles with numbers worked out by hand. A layout takes three
 * steps in a fixed order: the back buffer gets its size, the anchor is prepared from that size,
 * and the commit moves the window around the anchor. Placement state carries over between the
 * layouts of one test, so later expectations build on earlier ones. The FrameLayoutPass tests
 * instead call the pass that sizes the buffer and prepares the anchor itself, and keep one cache
 * across their calls.
 */
#include "common/result.hpp"
#include "subtitle/window_placement.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/lane_test_support.hpp"

namespace tsr {
namespace {

using lane_testing::T0;
using platform::OverlayMonitor;
using platform::PixelRect;
using testing::sample_render_settings;

// Matches the CanvasMaker signature and succeeds for whatever size it is given, so a test that
// needs a failing buffer brings its own maker.
tsr::Result<std::unique_ptr<platform::Canvas>> recording_canvas(std::uint32_t w, std::uint32_t h,
                                                                               float dpi) {
    return std::make_unique<platform::RecordingCanvas>(dpi, w, h);
}

// One 1920 × 1080 monitor whose work area leaves out a 40 px task bar.
struct Placed {
    platform::FakeOverlayWindow window;
    std::pair<WriterSender, WriterReceiver> channel = make_channel<WriterItem>(4);
    PublishedVisibility visibility;
    // The link holds references to the three members above. A copied Placed would therefore still
    // act on the original's window, while assigning a new channel in place keeps the link valid.
    PlacementLink link{window, channel.first, visibility};
    Placement p;
    RenderSettings settings = sample_render_settings();

    // The DPI belongs to the monitor only, and its pixel rectangles stay the same. A test at
    // another DPI must pass the same value to lay_out as well.
    explicit Placed(std::uint32_t dpi = 96) {
        window.monitors.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, dpi});
        // The starting window is 600 × 160 with its bottom-left corner at (100, 460), the point
        // that the later expectations are measured from.
        window.rect = {100, 300, 700, 460};
    }
    void lay_out(bool design, std::uint32_t width, std::uint32_t height, std::uint32_t dpi = 96,
                 bool in_work_area = false) {
        ASSERT_TRUE(resize_swap_chain(p, settings, design, width, height, dpi, recording_canvas));
        // The height comes from the placement, not from the argument, because the resize may have
        // raised it to the settings' height or replaced it with the fixed one.
        prepare_anchor(p, design, p.content_height, dpi);
        ASSERT_TRUE(commit_window_size(p, link, true, design, false, in_work_area));
    }
    // Empties the queue and keeps only the events. Tests also call it just to make room in a full
    // queue.
    std::vector<Event> events() {
        std::vector<Event> out;
        while (auto item = channel.second.try_recv())
            if (auto* e = std::get_if<Event>(&*item)) out.push_back(*e);
        return out;
    }
};

// Sizes are in DIP. The width is held between 350 and 900, and a design adds its 32 DIP margin on
// both sides, so its upper end is 900 + 2 × 32 = 964. The height is raised to the settings' 160
// unless a fixed height is set, which replaces both the content's height and that minimum.
TEST(WindowPlacement, SwapChainSizes) {
    const struct {
        const char* what;
        bool design;
        std::uint32_t width, height, dpi;
        std::optional<std::uint32_t> fixed;
        std::uint32_t want_w, want_h;
    } cases[] = {
        {"narrow", false, 200, 200, 96, {}, 350, 200},
        {"wide, plain", false, 1000, 200, 96, {}, 900, 200},
        {"wide, design", true, 1000, 200, 96, {}, 964, 200},
        {"raised to the settings' height", false, 600, 40, 96, {}, 600, 160},
        {"fixed height wins", false, 600, 400, 96, 120, 600, 120},
        {"tallest at 1.5x", false, 600, 10922, 144, {}, 600, 10922},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts without a back buffer, so size_changed tells about that row's resize
        // alone.
        Placed t;
        t.settings.overlay_fixed_height = c.fixed;
        ASSERT_TRUE(resize_swap_chain(t.p, t.settings, c.design, c.width, c.height, c.dpi, recording_canvas));
        EXPECT_EQ(t.p.content_width, c.want_w);
        EXPECT_EQ(t.p.content_height, c.want_h);
        // The content is in DIP and the buffer in pixels: 600 wide at 144 DPI gives 600 × 144 / 96
        // = 900.
        EXPECT_EQ(t.p.back_buffer->pixel_width(), static_cast<std::uint32_t>(std::round(c.want_w * c.dpi / 96.0)));
        EXPECT_TRUE(t.p.size_changed);
    }
    Placed t;
    // One DIP above the last row of the table: 10922 × 1.5 = 16383 pixels fits the limit of 16384,
    // while 10923 × 1.5 = 16384.5 does not.
    auto too_tall = resize_swap_chain(t.p, t.settings, false, 600, 10923, 144, recording_canvas);
    ASSERT_FALSE(too_tall);
    EXPECT_EQ(too_tall.error(), kCanvasTooTallMessage);
}

TEST(WindowPlacement, FailedResizeKeepsTheOldBuffer) {
    Placed t;
    ASSERT_TRUE(resize_swap_chain(t.p, t.settings, false, 600, 200, 96, recording_canvas));
    const platform::Canvas* before = t.p.back_buffer.get();
    const CanvasMaker failing = [](std::uint32_t, std::uint32_t, float)
        -> tsr::Result<std::unique_ptr<platform::Canvas>> { return std::unexpected("out of memory"); };
    // Width and DPI both differ from the first call, so the checks below would notice if either
    // were written to the placement before the new canvas existed.
    auto r = resize_swap_chain(t.p, t.settings, false, 700, 200, 144, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "调整字幕 SwapChain 大小失败：out of memory");
    EXPECT_EQ(t.p.back_buffer.get(), before);
    EXPECT_EQ(t.p.buffer_dpi, 96u);
    EXPECT_EQ(t.p.content_width, 600u);
    EXPECT_EQ(t.p.buffer_size, (platform::PixelSize{600, 200}));
}

TEST(WindowPlacement, CaptionCornerStaysWhileTheCardChanges) {
    Placed t;
    // The corner (100, 460) is kept and the height goes from 160 to 200, so only the top moves:
    // 460 - 200 = 260.
    t.lay_out(false, 600, 200);
    // First commit: the content's bottom lands where the window's bottom was.
    EXPECT_EQ(t.window.rect, (PixelRect{100, 260, 700, 460}));
    const auto anchor = window_anchor(t.p, t.window);
    ASSERT_TRUE(anchor);
    EXPECT_EQ(*anchor, (OverlayPosition{100, 460}));

    // A design adds the 32 DIP margin around the same corner.
    t.lay_out(true, 664, 264);
    // Left is 100 - 32 = 68 and bottom is 460 + 32 = 492. The 664 × 264 window then reaches right
    // to 732 and up to 228.
    EXPECT_EQ(t.window.rect, (PixelRect{68, 228, 732, 492}));
    EXPECT_EQ(*window_anchor(t.p, t.window), (OverlayPosition{100, 460}));
    // A taller card grows upwards.
    t.lay_out(true, 664, 300);
    EXPECT_EQ(t.window.rect.bottom, 492);
    EXPECT_EQ(t.window.rect.top, 192);

    // A left-edge drag keeps the right edge.
    t.p.anchor_edge = 1;
    t.p.anchor_right = 732;
    t.lay_out(true, 500, 300);
    EXPECT_EQ(t.window.rect.right, 732);
    EXPECT_EQ(t.p.anchor_edge, 0u);

    // An unchanged frame neither moves the window nor sets its region again.
    const int moves = t.window.moves, regions = t.window.region_sets;
    t.lay_out(true, 500, 300);
    EXPECT_EQ(t.window.moves, moves);
    EXPECT_EQ(t.window.region_sets, regions);
    EXPECT_EQ(t.window.region, (platform::PixelSize{500, 300}));
}

TEST(WindowPlacement, DefaultAndRestoredPlaces) {
    Placed t;
    t.lay_out(false, 600, 200);
    // The work area is 1920 wide and ends at 1040: left is (1920 - 600) / 2 = 660, bottom is 1040
    // - 80 = 960, and top is 960 - 200 = 760.
    ASSERT_TRUE(reset_window_position(t.p, t.link, t.settings, false, 96));
    // Centred; the bottom 80 DIP above the work area's bottom.
    EXPECT_EQ(t.window.rect, (PixelRect{660, 760, 1260, 960}));

    // The saved position is the caption's bottom-left corner, not the window's top-left, which is
    // why it reads back unchanged through window_anchor.
    ASSERT_TRUE(restore_window_position(t.p, t.link, t.settings, false, 96, {40, 700}));
    EXPECT_EQ(*window_anchor(t.p, t.window), (OverlayPosition{40, 700}));
    // A corner on no monitor gives the default place.
    ASSERT_TRUE(restore_window_position(t.p, t.link, t.settings, false, 96, {5000, 700}));
    EXPECT_EQ(t.window.rect.left, 660);

    // Content taller than the room above is pushed down to the top, unless
    // the canvas has a fixed height.
    t.lay_out(false, 600, 1100);
    // By the default rule the top would be 960 - 1100 = -140, above the work area, so the window
    // starts at 0 and its bottom passes the usual gap.
    ASSERT_TRUE(reset_window_position(t.p, t.link, t.settings, false, 96));
    EXPECT_EQ(t.window.rect.top, 0);
    // Only the setting changes here; the content is still 1100 high from the layout above, and the
    // top now stays at -140.
    t.settings.overlay_fixed_height = 1100;
    ASSERT_TRUE(reset_window_position(t.p, t.link, t.settings, false, 96));
    EXPECT_EQ(t.window.rect.top, 1040 - 1100 - 80);

    // At 1.5x the gap is 120 px.
    Placed hi(144);
    hi.lay_out(false, 600, 200, 144);
    ASSERT_TRUE(reset_window_position(hi.p, hi.link, hi.settings, false, 144));
    EXPECT_EQ(hi.window.rect.bottom, 1040 - 120);
}

TEST(WindowPlacement, VisibilityIsReportedOncePerChange) {
    Placed t;
    // Room for a single item lets one unread message make the next report fail.
    t.channel = make_channel<WriterItem>(1);
    PlacementLink link{t.window, t.channel.first, t.visibility};
    ASSERT_TRUE(show_overlay_window(t.p, link, true));
    EXPECT_TRUE(t.window.visible);
    // The first report is still unread and fills the queue, so a repeated one would fail here;
    // success shows that nothing was sent.
    ASSERT_TRUE(show_overlay_window(t.p, link, true));
    const auto first = t.events();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(std::get<event::State>(first[0]).visible, true);
    // A press the client has not read yet fills the queue: the change stays
    // unreported and is tried again.
    ASSERT_TRUE(send_event(t.channel.first, event::CaptionPressed{1, 2, 1.0}));
    ASSERT_FALSE(show_overlay_window(t.p, link, false));
    // Hiding the window does not depend on the report. The published value stays true until the
    // client has really been told, and that difference is what makes the retry send something.
    EXPECT_FALSE(t.window.visible);
    EXPECT_EQ(t.visibility.get(), true);
    t.events();
    ASSERT_TRUE(publish_visibility(t.p, link));
    EXPECT_EQ(t.visibility.get(), false);
    // The visibility event must be taken out first, or the position report would find the queue
    // full.
    t.events();
    ASSERT_TRUE(report_window_position(t.p, link));
    const auto moved = t.events();
    ASSERT_EQ(moved.size(), 1u);
    // No layout was committed in this test, so there is no margin to take off and the window's own
    // bottom-left corner is reported.
    EXPECT_EQ(std::get<event::PositionChanged>(moved[0]).position, (OverlayPosition{100, 460}));
}

TEST(WindowPlacement, AWindowGrownAboveTheWorkAreaMovesIntoItAndBackWhenItShrinks) {
    Placed t;  // the caption's bottom-left corner at (100, 460)
    t.lay_out(false, 600, 160, 96, true);
    EXPECT_EQ(t.window.rect, (PixelRect{100, 300, 700, 460}));
    // Kept at its corner the window would start at 460 - 1000 = -540. It is moved down by 540, and
    // window_anchor takes that shift off again: 1000 - 540 = 460.
    t.lay_out(false, 600, 1000, 96, true);
    EXPECT_EQ(t.window.rect, (PixelRect{100, 0, 700, 1000})) << "pushed down to the work area's top";
    auto anchor = window_anchor(t.p, t.window);
    ASSERT_TRUE(anchor);
    EXPECT_EQ(*anchor, (OverlayPosition{100, 460})) << "the user's place is still the position";
    // The shift is worked out anew for each height: 460 - 600 = -140, so 140 pixels now replace
    // the 540 and the bottom lands at 600.
    t.lay_out(false, 600, 600, 96, true);
    EXPECT_EQ(t.window.rect, (PixelRect{100, 0, 700, 600})) << "still too tall for its place";
    t.lay_out(false, 600, 160, 96, true);
    EXPECT_EQ(t.window.rect, (PixelRect{100, 300, 700, 460})) << "back where the user put it";
    // A fixed canvas keeps its place.
    t.lay_out(false, 600, 1000, 96, false);
    EXPECT_EQ(t.window.rect.top, -540);
}

TEST(FrameLayoutPass, ACaptionTallerThanTheRoomKeepsItsNewestText) {
    Placed t;
    auto measurer = platform::make_fixed_text_measurer();
    auto skin = make_fixed_caption_skin(*measurer);
    CaptionTools tools{*measurer, *skin};
    RendererState state;
    state.lanes = create_lane_state(t.settings, T0);
    state.lanes.team_status = kTeamShowing;
    state.lanes.team_zh = std::string(20'000, 'x') + "newest";
    t.p.content_width = 600;
    // Exactly as many graphemes as the limit: the six letters of the ending and x for the rest. A
    // cut at the front therefore leaves this text after the ellipsis.
    const std::string newest = std::string(kCaptionGraphemeLimit - 6, 'x') + "newest";
    auto shown = [&] { return build_lane_captions(state.lanes).team.primary; };
    FrameLayoutCache cache;
    // Without a limit the line still keeps no more than a screen ever shows.
    ASSERT_TRUE(compute_frame_layout(cache, t.p, state, tools, std::nullopt, 96, T0, recording_canvas));
    EXPECT_EQ(shown(), std::string(kCaptionEllipsis) + newest);

    // In a work area of 500 DIP it keeps as much of its end as fits.
    cache.dirty = true;
    // The room is asked for only when a layout is made, so without the dirty mark above the limit
    // of 500 would go unnoticed.
    ASSERT_TRUE(compute_frame_layout(cache, t.p, state, tools, std::nullopt, 96, T0, recording_canvas,
                                     [] { return std::optional<float>(500); }));
    EXPECT_LE(cache.layout->content_height, 500u);
    EXPECT_TRUE(shown().starts_with(kCaptionEllipsis));
    EXPECT_TRUE(shown().ends_with("newest"));
    EXPECT_LT(shown().size(), newest.size());
    // Lays the card out directly with one grapheme more than the pass chose, which proves that the
    // cut is the longest that fits and not merely a short one.
    state.lanes.caption_keep += 1;
    auto more = tools.skin.layout_subtitle_card(state.lanes, std::nullopt, 600);
    ASSERT_TRUE(more);
    EXPECT_GT(more->content_height, 500u) << "one grapheme more would not fit";

    // Less room than the card's least: nothing but the ellipsis, and no error.
    cache.dirty = true;
    ASSERT_TRUE(compute_frame_layout(cache, t.p, state, tools, std::nullopt, 96, T0, recording_canvas,
                                     [] { return std::optional<float>(20); }));
    EXPECT_EQ(shown(), std::string(kCaptionEllipsis));

    // A new layout starts from the whole line again.
    cache.dirty = true;
    // The previous pass left only the ellipsis, so the full line can return only if the kept
    // length is not carried over.
    ASSERT_TRUE(compute_frame_layout(cache, t.p, state, tools, std::nullopt, 96, T0, recording_canvas,
                                     [] { return std::optional<float>(100'000); }));
    EXPECT_EQ(shown(), std::string(kCaptionEllipsis) + newest);
}

TEST(FrameLayoutPass, ReusedUntilDirtyOrANewDpi) {
    Placed t;
    auto measurer = platform::make_fixed_text_measurer();
    auto skin = make_fixed_caption_skin(*measurer);
    CaptionTools tools{*measurer, *skin};
    RendererState state;
    state.lanes = create_lane_state(t.settings, T0);
    state.lanes.team_status = kTeamShowing;
    state.lanes.team_zh = "转点";
    // A new placement has width 0; these tests set no window up first, so they give the width
    // themselves.
    t.p.content_width = 600;
    FrameLayoutCache cache;
    ASSERT_TRUE(compute_frame_layout(cache, t.p, state, tools, std::nullopt, 96, T0, recording_canvas));
    ASSERT_TRUE(cache.layout);
    const FrameLayout first = *cache.layout;
    EXPECT_FALSE(cache.dirty);
    EXPECT_TRUE(t.p.prepared_anchor.set);
    // Without a design there is no margin and at 96 DPI a pixel is a DIP, so the anchor lies at
    // the full window height.
    EXPECT_EQ(t.p.prepared_anchor.y, static_cast<std::int32_t>(t.p.content_height));

    // New text without a dirty mark keeps the cached layout...
    state.lanes.team_zh = std::string(200, 'x');
    ASSERT_TRUE(compute_frame_layout(cache, t.p, state, tools, std::nullopt, 96, T0, recording_canvas));
    EXPECT_EQ(cache.layout->row_heights, first.row_heights);
    // ...and a DPI change alone lays it out again.
    ASSERT_TRUE(compute_frame_layout(cache, t.p, state, tools, std::nullopt, 144, T0, recording_canvas));
    EXPECT_NE(cache.layout->row_heights, first.row_heights);
    EXPECT_EQ(t.p.buffer_dpi, 144u);
}

TEST(FrameLayoutPass, OneUtteranceNeverShrinksInDualSubtitles) {
    Placed t;
    t.settings.streamer_dual_subtitle_enabled = true;
    auto measurer = platform::make_fixed_text_measurer();
    auto skin = make_fixed_caption_skin(*measurer);
    CaptionTools tools{*measurer, *skin};
    RendererState state;
    state.lanes = create_lane_state(t.settings, T0);
    state.lanes.me_status = kMeShowing;
    SubtitleEntry entry;
    entry.event = lane_testing::lane_event("subtitle_partial", "me", "turn-1", 1, "");
    // The pass tells utterances apart by the turn id of the queue's entry, so the lane needs one
    // even though the text comes from me_zh.
    state.lanes.me_queue.visible.push_back(entry);
    t.p.content_width = 600;
    FrameLayoutCache cache;
    // Changes the text and the turn together and marks the cache dirty, so each call is a real
    // layout. The last row is the me lane's.
    auto row_for = [&](std::string text, std::string turn) {
        state.lanes.me_zh = std::move(text);
        state.lanes.me_queue.visible.front().event.turn_id = std::move(turn);
        cache.dirty = true;
        EXPECT_TRUE(compute_frame_layout(cache, t.p, state, tools, std::nullopt, 96, T0, recording_canvas));
        return cache.layout->row_heights.back();
    };
    const float tall = row_for(std::string(120, 'x'), "turn-1");
    // One letter needs far less height than 120, yet within turn-1 the row keeps the tallest
    // height so far, so the card does not jump while a partial text is rewritten.
    EXPECT_EQ(row_for("x", "turn-1"), tall);
    EXPECT_LT(row_for("x", "turn-2"), tall) << "a new utterance starts afresh";
}

}  // namespace
}  // namespace tsr
