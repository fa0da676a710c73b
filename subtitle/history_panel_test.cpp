/*
 * Builds lane states with known teammate lines, turns them into a history panel and checks what
 * comes out. The cases cover the choice and order of rows, the cutting of long rows to one pipe
 * frame, and the look with and without a design. One case also sends a panel through the frame
 * writer and reader and compares the rows. The lanes' own design and the drawn design are separate
 * arguments, and the last case gives them different themes to show which values follow which.
 */
#include "subtitle/history_panel.hpp"

#include <gtest/gtest.h>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/lane_test_support.hpp"

namespace tsr {
namespace {

using lane_testing::T0;
using lane_testing::lane_event;
using testing::sample_design;
using testing::sample_render_settings;

LaneState lanes_with_history(std::size_t count) {
    LaneState lanes = create_lane_state(sample_render_settings(), T0);
    for (std::size_t i = 0; i < count; ++i)
        remember_teammate_final(lanes, lane_event("subtitle", "cable", "t" + std::to_string(i), i,
                                                  i == 2 ? " " : "句" + std::to_string(i), "line " + std::to_string(i)));
    return lanes;
}

// With a single line the panel is empty, because that line is already on the caption.
TEST(HistoryPanel, RowsAreTheFiveBeforeTheCaptionOldestFirst) {
    EXPECT_TRUE(build_history_overlay(lanes_with_history(1), std::nullopt).rows.empty());
    // Six are kept, newest first: t6 is on the caption, t5 .. t1 go to the
    // panel, oldest first.
    LaneState lanes = lanes_with_history(7);
    const auto rows = build_history_overlay(lanes, std::nullopt).rows;
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.front(), (HistoryRow{"句1", "line 1", "队友"}));
    EXPECT_EQ(rows[1], (HistoryRow{"—", "line 2", "队友"}));  // a blank line
    EXPECT_EQ(rows.back().primary, "句5");
}

TEST(HistoryPanel, LongRowsKeepTheirNewestTextSoThePanelFitsOneFrame) {
    // Six lines of 210 KB each way: five rows of 420 KB would make a 2 MB
    // record. A short row and the quotes in the text (escaped, so longer in
    // the frame) are kept as they are.
    LaneState lanes = create_lane_state(sample_render_settings(), T0);
    // Each quote takes two bytes once escaped, so this text needs about 420,000 bytes in the
    // frame, twice its length in memory.
    const std::string long_zh = std::string(210'000, '"') + "最新";
    const std::string long_en = std::string(210'000, 'x') + "newest";
    for (std::size_t i = 0; i < 6; ++i)
        remember_teammate_final(lanes, lane_event("subtitle", "cable", "t" + std::to_string(i), i,
                                                  i == 3 ? "短句" : long_zh, i == 3 ? "short" : long_en));
    const HistoryOverlay h = build_history_overlay(lanes, std::nullopt);
    const std::size_t bytes = encode_event(event::History{h}).size();
    EXPECT_LE(bytes, kMaxSubtitleFrameLength);
    // The upper bound alone would also pass if the rows were cut far too short; this lower bound
    // catches that.
    EXPECT_GT(bytes, kMaxSubtitleFrameLength - 1024) << "the frame is used, not wasted";
    ASSERT_EQ(h.rows.size(), 5u);
    for (const auto& row : h.rows) {
        // The smallest texts are served first when the room is shared, so this row stays whole and
        // has no ellipsis to check.
        if (row.primary == "短句") {
            EXPECT_EQ(row.secondary, "short");
            continue;
        }
        EXPECT_TRUE(row.primary.starts_with("…") && row.primary.ends_with("最新")) << row.primary.substr(0, 20);
        EXPECT_TRUE(row.secondary.starts_with("…") && row.secondary.ends_with("newest"));
    }
    // The row texts in a frame of their own are read back as they were sent.
    MemoryWriter out;
    ASSERT_TRUE(write_event_frame(out, event::History{h}));
    MemoryReader in(out.data);
    // The result is unwrapped twice before the event is reached, so both layers are checked first.
    auto back = read_subtitle_frame(in);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(std::get<event::History>(**back).overlay.rows, h.rows);
}

TEST(HistoryPanel, PlainPanelTakesTheSettings) {
    LaneState lanes = lanes_with_history(2);
    // Without a design this setting counts as transparency: 30 gives (100 - 30) / 100 = 0.7 in the
    // background.
    lanes.settings.overlay_opacity = 30;
    const HistoryOverlay h = build_history_overlay(lanes, std::nullopt);
    EXPECT_FALSE(h.design);
    EXPECT_TRUE(h.enabled);
    EXPECT_EQ(h.font_id, "system");
    EXPECT_EQ(h.background, "rgba(15,17,22,0.7)");
    EXPECT_EQ(h.color, "rgba(155,231,255,1)");  // overlay_cable_color, solid
    EXPECT_EQ(h.tag_color, "rgba(255,206,107,1)");
    EXPECT_EQ(h.scale, 1.0f);
    EXPECT_EQ(h.margin_x, 14);
    EXPECT_EQ(h.tag_width, 34);
    EXPECT_EQ(h.radius, 14);
    EXPECT_EQ(h.inset_x, 0);
    EXPECT_EQ(h.inset_y, 0);

    lanes.settings.streamer_dual_subtitle_enabled = true;
    lanes.settings.cable_enabled = false;
    EXPECT_FALSE(build_history_overlay(lanes, std::nullopt).enabled);
}

TEST(HistoryPanel, OpacityIsTheFaceOnly) {
    LaneState lanes = lanes_with_history(2);
    lanes.design = sample_design();  // glass, ink #ffffff
    // A design's opacity is used directly as a percentage, so 1 gives an alpha of 0.01, the
    // reverse sense of the plain setting.
    lanes.design->opacity = 1;
    const HistoryOverlay h = build_history_overlay(lanes, lanes.design);
    EXPECT_EQ(h.background, "rgba(241,249,253,0.01)");
    EXPECT_EQ(h.color, "rgba(255,255,255,1)");
    EXPECT_EQ(h.secondary_color, "rgba(255,255,255,0.78)");
    EXPECT_EQ(h.tag_color, "rgba(255,255,255,1)");
    EXPECT_EQ(h.font_id, "notosanssc");
    EXPECT_EQ(h.scale, 1.1f);
}

TEST(HistoryPanel, DesignSwitchesAndInsets) {
    LaneState lanes = lanes_with_history(3);
    lanes.design = sample_design();
    lanes.design->show_labels = false;
    lanes.design->original = false;
    HistoryOverlay h = build_history_overlay(lanes, lanes.design);
    EXPECT_EQ(h.tag_width, 0);
    // Each row is compared with its own primary, so this checks just that the secondary text and
    // the tag are empty.
    for (const auto& row : h.rows) EXPECT_EQ(row, (HistoryRow{row.primary, "", ""}));
    // The expected inset is 32 less the theme's correction: pixel gives 32 - 10 = 22, stickerpop
    // 32 - 24 = 8. A theme without an entry keeps 32.
    const std::pair<const char*, float> insets[] = {{"pixel", 22},  {"comic", 22}, {"paper", 20},     {"signal", 20},
                                                    {"sweep", 29},  {"glitch", 30}, {"typecard", 31}, {"stickerpop", 8},
                                                    {"neon", 32},   {"unknown", 32}};
    for (const auto& [theme, inset] : insets) {
        SubtitleDesign drawn = *lanes.design;
        drawn.theme = theme;
        h = build_history_overlay(lanes, drawn);
        EXPECT_EQ(h.inset_x, 32) << theme;
        EXPECT_EQ(h.inset_y, inset) << theme;
    }
    // The background follows the lanes' own design, so the theme is changed there and not in a
    // drawn copy.
    lanes.design->theme = "typecard";
    lanes.design->opacity = 85;
    EXPECT_EQ(build_history_overlay(lanes, lanes.design).background, "rgba(228,245,121,0.85)");
}

}  // namespace
}  // namespace tsr
