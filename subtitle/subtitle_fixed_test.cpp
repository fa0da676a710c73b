/*
 * Checks the fixed-height card layout, the fade and scroll of caption lines, and the small
 * collection and scaling helpers against exact numbers. The layout and drawing tests share a
 * fixture whose text measurer gives fixed sizes, so expected heights and offsets can be worked out
 * by hand. Times are passed in as offsets from T0, so no test sleeps. In the layout tests the lane
 * state is created first and the captions are written into it afterwards; drawing tests pass their
 * texts directly and read the result from a recording canvas.
 */
#include "subtitle/subtitle_fixed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/lane_test_support.hpp"
#include "subtitle/subtitle_reveal.hpp"

namespace tsr {
namespace subtitle_fixed_test {

using namespace std::chrono_literals;
using testing::sample_render_settings;

using lane_testing::T0;

// Appends whole pieces, so a multi-byte character such as "转" is never cut; n of zero or less
// gives an empty string.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Members are initialised in declaration order: skin dereferences text, and tools dereferences
// both, so these three must keep their order.
struct Canvas : ::testing::Test {
    std::unique_ptr<platform::TextMeasurer> text = platform::make_fixed_text_measurer();
    std::unique_ptr<CaptionSkin> skin = make_fixed_caption_skin(*text);
    CaptionTools tools{*text, *skin};
    RendererState state;

    // Replaces the lanes with fresh ones, so captions must be set after this call. The rest of the
    // state, such as line_scroll and content_overflow, carries over.
    void use(RenderSettings s) { state.lanes = create_lane_state(s, T0); }
    // Both lanes get the same texts, 100 Han characters and 280 Latin ones, so their rows want
    // equal heights.
    void long_captions() {
        state.lanes.team_zh = state.lanes.me_zh = repeat("转", 100);
        state.lanes.team_en = state.lanes.me_en = repeat("Rotate ", 40);
    }
};

// Covers the three outcomes for content taller than its canvas: an error, a taller card, or
// smaller text at the given height.
TEST_F(Canvas, FixedCanvasShrinksGrowsOrRefuses) {
    struct Case {
        const char* what;
        std::uint32_t scale;
        bool fixed;
        float canvas;
        std::optional<std::uint32_t> card;  // none: refused
    } cases[] = {
        // At 130 % one character per text needs two blocks of 60.67 DIP and
        // the card's paddings (43 DIP and its rounding to whole DIP): 166.
        {"one character per text does not fit 160", 130, true, 160, std::nullopt},
        {"without a fixed height the canvas grows", 130, false, 160, 166},
        {"a long caption is shrunk", 100, true, 160, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RenderSettings s = sample_render_settings();
        s.overlay_scale = c.scale;
        // Only this setting separates the first two cases: with it the 160 DIP canvas is binding,
        // without it the same content may grow the card.
        if (c.fixed) s.overlay_fixed_height = static_cast<std::uint32_t>(c.canvas);
        use(s);
        long_captions();
        auto layout = layout_fixed_canvas(state, tools, std::nullopt, 600, c.canvas, T0);
        // Expected before the result is looked at, because the flag must be set even when the
        // layout is refused.
        EXPECT_TRUE(state.content_overflow);
        if (!c.card) {
            ASSERT_FALSE(layout);
            EXPECT_EQ(layout.error(), kFixedCanvasTooSmallMessage);
            continue;
        }
        ASSERT_TRUE(layout) << layout.error();
        EXPECT_EQ(layout->content_height, *c.card);
        ASSERT_EQ(layout->row_heights.size(), 2u);
        // The rows share what the paddings leave, equally, as both want more.
        const auto m = scale_metrics(c.scale);
        // At 100 % this is 2 * 10 + 2 * 6 + 1 = 33, so a 160 DIP card leaves about 127 for the
        // rows, or 63.5 each.
        const float paddings = 2 * m.padding_y + 2 * m.spacing + 1;
        EXPECT_NEAR(layout->row_heights[0] + layout->row_heights[1], static_cast<float>(*c.card) - paddings, 1.0f);
        EXPECT_NEAR(layout->row_heights[0], layout->row_heights[1], 0.02f);
    }
}

// The canvas offers 300 DIP, but short content must not stretch the card to fill it.
TEST_F(Canvas, ShortContentTakesTheMinimumCardHeight) {
    RenderSettings s = sample_render_settings();
    // With this lane off and no streamer mode, the configured height is scaled by three quarters:
    // 90 * 0.75 = 67.5.
    s.me_enabled = false;  // one lane
    s.overlay_height = 90;
    use(s);
    state.lanes.team_zh = "好";
    auto layout = layout_fixed_canvas(state, tools, std::nullopt, 600, 300, T0);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->content_height, 70u);  // round(67.5) = 68, raised to 70
    EXPECT_EQ(layout->row_heights.size(), 1u);
    EXPECT_FALSE(state.content_overflow);
}

// The measurer fails on a text starting with "!fail" and gives the remainder as its error, which
// the layout must return unchanged.
TEST_F(Canvas, MeasuringErrorsArePassedOn) {
    use(sample_render_settings());
    state.lanes.team_zh = "!fail排版失败";
    auto layout = layout_fixed_canvas(state, tools, std::nullopt, 600, 160, T0);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error(), "排版失败");
}

// ---- Reveal ----

TEST(Reveal, AppendedTextFadesInOver80Milliseconds) {
    // The step appends two characters at position 3, and the fade ranges below carry the same
    // position and length.
    const std::vector<RevealStep> steps{{T0, 3, 2}};
    // Opacity starts at 0.25 and rises linearly: halfway through, 0.25 + 0.75 * 40 / 80 = 0.625.
    EXPECT_EQ(fading_ranges(steps, T0), (std::vector<FadeRange>{{3, 2, 0.25f}}));
    EXPECT_EQ(fading_ranges(steps, T0 + 40ms), (std::vector<FadeRange>{{3, 2, 0.625f}}));
    // At exactly 80 ms the range is gone rather than listed with opacity 1, so finished text needs
    // no special drawing.
    EXPECT_TRUE(fading_ranges(steps, T0 + 80ms).empty());
    EXPECT_FLOAT_EQ(reveal_opacity(steps[0], T0 + 80ms), 1.0f);

    auto lanes = create_lane_state(sample_render_settings(), T0);
    EXPECT_EQ(next_reveal_deadline(lanes, T0), std::nullopt);
    lanes.team_caption.zh.steps = steps;
    EXPECT_EQ(next_reveal_deadline(lanes, T0), T0 + 16ms);
    // Frames are asked for 16 ms ahead but not past the end of the fade: 70 + 16 = 86 is cut to
    // 80.
    EXPECT_EQ(next_reveal_deadline(lanes, T0 + 70ms), T0 + 80ms);
    EXPECT_EQ(next_reveal_deadline(lanes, T0 + 80ms), std::nullopt);
    // A lane that is not shown asks for no frames.
    lanes.settings.cable_enabled = false;
    EXPECT_EQ(next_reveal_deadline(lanes, T0), std::nullopt);
}

// Records what is drawn instead of painting it. Text and fades are copied because a span does not
// own its ranges, and the tests read them after the draw call has returned.
struct RecordingCanvas final : CaptionCanvas {
    struct Drawn {
        std::string text;
        CaptionLineDraw line;
        std::vector<FadeRange> fades;
    };
    std::vector<Drawn> drawn;
    std::vector<DipRect> bounds;
    SubtitleResult draw_caption_line(const CaptionLineDraw& line, std::span<const FadeRange> fades) override {
        drawn.push_back({std::string(line.text), line, {fades.begin(), fades.end()}});
        return {};
    }
    void record_text_bounds(const DipRect& b) override { bounds.push_back(b); }
};

// "aaaa bbbb" is 90 wide and fits one row; the 14 characters of "aaaa bbbb cccc" wrap to two rows,
// 50 DIP high, so showing the newest row needs an offset of 50 - 25 = 25.
TEST_F(Canvas, CaptionLinesKeepTheNewestRowsAndScroll) {
    // 10 DIP per letter and 25 per row in a box 100 wide and one row tall.
    struct Case {
        const char* what;
        std::string before, after;
        bool video;
        // Halfway through the 240 ms scroll the offset has covered 1 - 0.5^3 = 0.875 of the way,
        // and 0.875 * 25 = 21.875. When leading words drop out, "cccc" moves up to the first row,
        // so the scroll restarts at 0 to keep it in view; video subtitles jump straight to the
        // target.
        float start, target, offset_midway;
    } cases[] = {
        {"same text and target", "aaaa bbbb cccc", "aaaa bbbb cccc", false, 25, 25, 25},
        {"grown", "aaaa bbbb", "aaaa bbbb cccc", false, 0, 25, 21.875f},
        {"leading words dropped", "aaaa bbbb cccc", "bbbb cccc dddd eeee", false, 0, 25, 21.875f},
        {"leading words dropped, video subtitles", "aaaa bbbb cccc", "bbbb cccc dddd eeee", true, 25, 25, 25},
        {"replaced", "aaaa bbbb cccc", "zzzz", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RenderSettings s = sample_render_settings();
        s.video_subtitles = c.video;
        use(s);
        // use() does not touch the scroll entries, so without this the previous case would decide
        // where the next one starts.
        state.line_scroll.clear();
        RecordingCanvas canvas;
        const DipBox box{10, 20, 100, 25};
        // Hiding the original leaves one line per draw, which is why back() below is always the
        // latest draw's line.
        auto draw = [&](std::string_view zh, Instant now) {
            CaptionTexts texts{.zh = zh, .show_original = false};
            auto r = draw_caption_lines(canvas, tools, state, std::nullopt, texts, box, Lane::Team, 1.0f, now);
            ASSERT_TRUE(r) << r.error();
        };
        draw(c.before, T0);
        draw(c.after, T0 + 1s);
        const LineScroll& scroll = state.line_scroll.at({Lane::Team, 0});
        EXPECT_EQ(scroll.start, c.start);
        EXPECT_EQ(scroll.target, c.target);
        // The frame in which the text changes is still drawn at the start offset; movement shows
        // from the next frame on.
        EXPECT_EQ(canvas.drawn.back().line.offset, c.start);
        EXPECT_EQ(fixed_transition_running(state.line_scroll, T0 + 1s + 120ms), c.start != c.target);
        draw(c.after, T0 + 1s + 120ms);
        EXPECT_FLOAT_EQ(canvas.drawn.back().line.offset, c.offset_midway);
        EXPECT_FALSE(fixed_transition_running(state.line_scroll, T0 + 1s + 240ms));
    }
}

TEST_F(Canvas, CaptionLinesShareTheBoxAndFadeAppendedText) {
    use(sample_render_settings());
    RecordingCanvas canvas;
    const std::vector<RevealStep> steps{{T0, 2, 1}};
    CaptionTexts texts{.zh = "你好吗", .en = "", .zh_steps = steps, .show_original = true};
    // The wanted heights add up to 45.75 in a box of 40, so neither line gets its full height.
    auto r = draw_caption_lines(canvas, tools, state, std::nullopt, texts, {0, 0, 300, 40}, Lane::Me, 1.0f,
                                T0 + 40ms);
    ASSERT_TRUE(r);
    ASSERT_EQ(canvas.drawn.size(), 2u);
    // 25 and 20.75 wanted ("字" stands in for the empty original): 20 each.
    EXPECT_EQ(canvas.drawn[0].line.height, 20);
    EXPECT_EQ(canvas.drawn[1].line.top, 20);
    EXPECT_EQ(canvas.drawn[0].fades, (std::vector<FadeRange>{{2, 1, 0.625f}}));
    EXPECT_TRUE(canvas.drawn[1].fades.empty());
    // Three Han characters of 20 DIP each give a width of 60, and the height is the line's share,
    // not the 25 it wanted.
    EXPECT_EQ(canvas.bounds[0], (DipRect{0, 0, 60, 20}));
}

// ---- Helpers ----

TEST(DipRects, AreClippedToTheBounds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<DipRect> rects{
        {-10, -10, 50, 50},    // clipped at the top left
        {90, 90, 200, 200},    // clipped at the bottom right
        {120, 0, 150, 10},     // entirely outside
        {10, 10, 10, 20},      // no width
        {20, 20, 30, 30},      // inside
    };
    // Rectangles are given by their edges. Survivors keep their order, and one without width is
    // dropped even though it lies inside the bounds.
    clip_dirty_rects(rects, {0, 0, 100, 100});
    EXPECT_EQ(rects, (std::vector<DipRect>{{0, 0, 50, 50}, {90, 90, 100, 100}, {20, 20, 30, 30}}));

    std::vector<DipRect> open{{-5, -5, 500, 5}};
    // With NaN for the horizontal bounds, left and right stay at -5 and 500 while the top is still
    // raised to 0.
    clip_dirty_rects(open, {nan, 0, nan, 100});
    EXPECT_EQ(open, (std::vector<DipRect>{{-5, 0, 500, 5}}));
}

TEST(HistoryRows, OldestFirstWithDashesAndLabels) {
    std::deque<SubtitleEvent> history;
    for (const char* zh : {"最新", " ", "第三", "第四"}) {  // newest first
        SubtitleEvent e;
        e.zh = zh;
        e.en = std::string("en:") + zh;
        history.push_back(e);
    }
    // Skipping one of four events leaves three, fewer than the five asked for, so the count is cut
    // and indices 3, 2, 1 are returned. The blank text becomes a dash, while its original "en: "
    // is not blank and stays.
    auto rows = collect_history_rows(history, 1, 5, true, true, "队友");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (HistoryRow{"第四", "en:第四", "队友"}));
    EXPECT_EQ(rows[2], (HistoryRow{"—", "en: ", "队友"}));
    // Originals and labels that are switched off come back empty, not as dashes.
    auto plain = collect_history_rows(history, 0, 2, false, false, "队友");
    EXPECT_EQ(plain, (std::vector<HistoryRow>{{"—", "", ""}, {"最新", "", ""}}));
    // A skip equal to the history's size is past the last event and gives no rows.
    EXPECT_TRUE(collect_history_rows(history, 4, 5, true, true, "x").empty());
}

TEST(ScaleMetrics, RoundsTiesToEvenAndClamps) {
    struct Case {
        std::uint32_t percent;
        ScaleMetrics m;
    } cases[] = {
        {60, {0.85f, 12, 8, 5, 30, 12}},   {85, {0.85f, 12, 8, 5, 30, 12}},   {100, {1.0f, 14, 10, 6, 34, 14}},
        {105, {1.05f, 15, 10, 6, 36, 15}}, {125, {1.25f, 18, 12, 8, 42, 18}}, {200, {1.3f, 18, 13, 8, 44, 18}},
    };
    for (const auto& c : cases) {
        const auto m = scale_metrics(c.percent);
        EXPECT_EQ(std::tuple(m.factor, m.padding_x, m.padding_y, m.spacing, m.label_width, m.corner_radius),
                  std::tuple(c.m.factor, c.m.padding_x, c.m.padding_y, c.m.spacing, c.m.label_width,
                             c.m.corner_radius))
            << c.percent;
    }
    EXPECT_EQ(round_metric(17.5f), 18.0f);
    // Rounding half away from zero would give 9 here.
    EXPECT_EQ(round_metric(8.5f), 8.0f);
}

TEST(ScaleMetrics, SpareHeightGoesToTheRowsThatWantIt) {
    const float wanted[] = {10, 50};
    const float current[] = {10, 20};
    // The rows hold 30 of 60 and the first is satisfied, so all 30 spare DIP go to the second.
    EXPECT_EQ(distribute_extra_height(wanted, current, 60), (std::vector<float>{10, 50}));
    // Height beyond what the rows want is left over; none grows past its wish.
    EXPECT_EQ(distribute_extra_height(wanted, current, 100), (std::vector<float>{10, 50}));
    const float both[] = {40, 40};
    const float low[] = {10, 20};
    // Both rows want more, so the spare 20 is split evenly, 10 each, whatever their current
    // heights.
    EXPECT_EQ(distribute_extra_height(both, low, 50), (std::vector<float>{20, 30}));
    // A total below the current sum of 30 takes nothing away.
    EXPECT_EQ(distribute_extra_height(both, low, 20), (std::vector<float>{10, 20}));
}

// Surrounding blanks and letter case are ignored. The name must end after "me_anchor" or go on
// with a dot, so "me_anchorx" and "me_anchor_" do not count.
TEST(ScaleMetrics, MeAnchorSources) {
    for (auto [source, anchor] : {std::pair{"me_anchor", true}, {"  ME_Anchor.left ", true}, {"me_anchorx", false},
                                  {"me", false}, {"me_anchor_", false}, {"", false}})
        EXPECT_EQ(is_me_anchor_source(source), anchor) << source;
}

}  // namespace
}  // namespace tsr
