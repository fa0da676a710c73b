/*
 * Checks paddings, text widths, cached styles and card heights against numbers worked out by hand.
 * The tests reach the code through a Fixture, which builds the skin with make_skin_metrics over a
 * recording canvas and an empty cache; the card tests also make a LaneState from sample settings
 * and send it through layout_subtitle_card.
 */
#include "subtitle/skin_metrics.hpp"

#include <gtest/gtest.h>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/font_test_support.hpp"
#include "subtitle/lane_test_support.hpp"

namespace tsr {
namespace skin_metrics_test {

using lane_testing::T0;
using testing::sample_design;
using testing::sample_render_settings;

using font_testing::NamedFace;

// The skin is declared last and so destroyed first, while the canvas, fonts and cache it was given
// still exist.
struct Fixture {
    platform::RecordingCanvas canvas;
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    std::unique_ptr<CaptionSkin> skin;
    Fixture() {
        fonts.default_font = std::make_shared<const subtitle::LoadedFont>(
            subtitle::LoadedFont{"app-default", std::make_shared<const NamedFace>()});
        skin = make_skin_metrics({canvas, fonts, cache});
    }
};

// Labels are switched on whatever the sample design says, so the expected widths can count on the
// label column.
SubtitleDesign design_at(std::string theme, std::uint32_t scale) {
    SubtitleDesign d = sample_design();
    d.theme = std::move(theme);
    d.scale = scale;
    d.show_labels = true;
    return d;
}

TEST(SkinMetrics, ThemeInsetsAndTextWidths) {
    Fixture f;
    const SubtitleDesign glass = design_at("glass", 100);
    ScaleMetrics m = f.skin->skin_label_metrics(glass, 100);
    EXPECT_EQ(m.padding_x, 50);
    // The outer 32 plus the scaled padding of 10.
    EXPECT_EQ(m.padding_y, 42);
    EXPECT_EQ(m.label_width, 34);
    EXPECT_EQ(f.skin->skin_label_metrics(design_at("radio", 100), 100).label_width, 44);
    EXPECT_EQ(f.skin->skin_label_metrics(design_at("typecard", 100), 100).label_width, -8);
    // With no design the overlay scale counts: 12.5 is a tie and goes to the even 12, and no outer
    // 32 is added.
    EXPECT_EQ(f.skin->skin_label_metrics(std::nullopt, 125).padding_y, 12);

    // 700 − 64 − 18 − 18 − (34 + 8)
    EXPECT_EQ(f.skin->skin_text_width(glass, 700), 558);
    SubtitleDesign no_labels = glass;
    no_labels.show_labels = false;
    EXPECT_EQ(f.skin->skin_label_metrics(no_labels, 100).label_width, -8);
    EXPECT_EQ(f.skin->skin_text_width(no_labels, 700), 600);
    // Gummy: paddings 4 and 4, and 53 narrower.
    EXPECT_EQ(f.skin->skin_text_width(design_at("gummy", 100), 700), 700 - 64 - 8 - 53 - 42);
    // The insets take more than the 10 available, so the lower bound of 1 answers.
    EXPECT_EQ(f.skin->skin_text_width(glass, 10), 1);
}

TEST(SkinMetrics, CaptionTextIsCachedWithItsStyle) {
    Fixture f;
    const SubtitleDesign typecard = design_at("typecard", 100);
    auto primary = f.skin->layout_caption_text(typecard, "字", CaptionRole::Primary, 1.0f, 300);
    ASSERT_TRUE(primary);
    EXPECT_FLOAT_EQ(primary->height, 24 * 1.35f);  // one line at the uniform line height
    EXPECT_EQ(f.canvas.ops.back().style.weight, 850);
    ASSERT_TRUE(f.skin->layout_caption_text(typecard, "字", CaptionRole::Primary, 1.0f, 300));
    // The second, identical call has to find the first one's entry; a key that differed between
    // them would leave two.
    EXPECT_EQ(f.cache.size(), 1u);
    auto empty = f.skin->layout_caption_text(typecard, "", CaptionRole::Secondary, 1.0f, 300);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->height, 0);
    // A design font with one weight draws everything at 400.
    f.fonts.design_font = std::make_shared<const subtitle::LoadedFont>(
        subtitle::LoadedFont{"zcoolkuaile", std::make_shared<const NamedFace>()});
    ASSERT_TRUE(f.skin->layout_caption_text(typecard, "字", CaptionRole::Primary, 1.0f, 300));
    EXPECT_EQ(f.canvas.ops.back().style.weight, 400);
}

TEST(SkinMetrics, ReservedCardMinimums) {
    // The last number is 272 times the factor, plus 64 with a design, rounded up: plain at 85
    // percent is 231.2, so 232. The case at 130 also shows that the design's scale wins over the
    // overlay scale of 100.
    const std::tuple<const char*, std::optional<std::uint32_t>, std::uint32_t, std::uint32_t> cases[] = {
        {"design at 100", 100, 100, 336},
        {"design at 130", 130, 100, 418},
        {"plain at 85", std::nullopt, 85, 232},
    };
    for (const auto& [what, design_scale, overlay_scale, need] : cases) {
        // A new fixture for each case keeps layouts cached at one scale out of the next.
        Fixture f;
        RenderSettings s = sample_render_settings();
        s.video_subtitles = true;
        s.overlay_scale = overlay_scale;
        LaneState lanes = create_lane_state(s, T0);
        if (design_scale) lanes.design = design_at("glass", *design_scale);
        // The reserved layout puts its own sample text in a separate state, so this caption must
        // come back unchanged.
        lanes.team_zh = "这一句不会进入预留的布局";
        auto card = f.skin->layout_subtitle_card(lanes, design_snapshot(lanes), 700);
        ASSERT_TRUE(card) << what;
        EXPECT_EQ(card->content_height, need) << what;
        EXPECT_EQ(lanes.team_zh, "这一句不会进入预留的布局") << what;
    }
}

TEST(SkinMetrics, RowsShareTheOverlayHeight) {
    Fixture f;
    RenderSettings s = sample_render_settings();
    s.overlay_height = 166;
    LaneState lanes = create_lane_state(s, T0);
    lanes.design = design_at("glass", 100);
    // Both status rows measure 30 (one primary line); 166 − 20 − 13 = 133
    // leaves 66 each and the odd DIP to the first.
    auto card = f.skin->layout_subtitle_card(lanes, lanes.design, 704);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->row_heights, (std::vector<float>{67, 66}));
    EXPECT_EQ(card->content_height, 166u + 64u);

    // One lane: three quarters of the height, never below 70.
    lanes.settings.me_enabled = false;
    // 0.75 × 80 = 60 is lifted to 70; less the padding of 20, and with no gap for a single row, 50
    // is left.
    lanes.settings.overlay_height = 80;
    card = f.skin->layout_subtitle_card(lanes, lanes.design, 704);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->row_heights, (std::vector<float>{50}));
    EXPECT_EQ(card->content_height, 70u + 64u);
}

}  // namespace
}  // namespace tsr
