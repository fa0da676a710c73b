/*
 * Checks the typecard, radio and gummy painters by what they draw: a test builds a design, hands
 * the frame's canvas and state to a painter, then reads back the recorded operations and compares
 * their order, rectangles and alphas. The row measures are checked apart from the painting,
 * against heights worked out from the font metrics at scale 110. One gummy test instead paints
 * real pixels on Cairo canvases and compares them one by one. Most expected numbers are absolute
 * DIP in a frame 720 wide, so a change to a margin, gap or indent moves several of them together.
 */
#include "subtitle/skins/skin_cards.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "subtitle/frame_drawing.hpp"
#include "subtitle/skins/skin_test_support.hpp"

namespace tsr {
namespace {

using platform::CanvasOp;
using platform::RectF;
using skin_testing::CardFrame;
using skin_testing::colour_of;
using skin_testing::summary;

// Opacity and effect strength are set to different values so that a result shows which of them
// reached it: a face at alpha 0.4 comes from the opacity of 40, while 0.625 and 0.25 follow the
// strength. Labels are switched on here, and tests of the unlabelled layout turn them off again.
SubtitleDesign design_of(std::string theme) {
    SubtitleDesign d = testing::sample_design();
    d.theme = std::move(theme);
    d.show_labels = true;
    d.opacity = 40;
    d.effect_strength = 0.25f;
    return d;
}

// Keeps the drawing order, so an index into the result counts only operations of that colour,
// whatever their kind: text and rectangles sharing a colour land in one list. A colour that was
// not drawn gives an empty list, which is how the tests show that something is absent.
std::vector<CanvasOp> of_colour(const std::vector<CanvasOp>& ops, std::string_view colour) {
    std::vector<CanvasOp> out;
    std::ranges::copy_if(ops, std::back_inserter(out), [&](const CanvasOp& op) { return colour_of(op) == colour; });
    return out;
}

// ---- typecard ----

TEST(TypecardSkin, HeaderThenOneHardShadowedCardPerLane) {
    CardFrame f(design_of("typecard"));
    {
        // The heights are teammate first: 80 for that card and 70 for the own one. They differ so
        // that swapped rows would show in the rectangles below.
        auto drawn = draw_typecard_skin(f.fc, f.state, 720, 240, {80, 70});
        ASSERT_TRUE(drawn) << drawn.error();
    }
    const auto ops = f.drawn();
    const auto calls = summary(ops);
    // Guards the iterator range below, which would run past the end with fewer than five entries.
    ASSERT_GE(calls.size(), 5u);
    // Tag and arrow: the arrow fades with the effect strength, the tag does not.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
              (std::vector<std::string>{"FillRect #f3f0e6 255", "DrawText #171b24 255", "DrawText #f3f0e6 x2",
                                        "DrawText #181e29 159", "FillRect #1a2028 x2"}));
    // The summary folds a run of like operations into one entry with a count, so "x2" stands for
    // ops[2] and ops[3], and the dark arrow text is the operation after them. The two light copies
    // lie 2 DIP apart both across and down. The dark one's 159 is the same fade: 0.625 × 255 =
    // 159.4.
    EXPECT_FLOAT_EQ(ops[2].colour.a, 0.625f);
    EXPECT_EQ(ops[1].rect.left, 39);
    EXPECT_EQ(ops[1].rect.top, 40);
    EXPECT_FLOAT_EQ(ops[2].rect.top, 30);
    EXPECT_FLOAT_EQ(ops[3].rect.top, 32);
    EXPECT_FLOAT_EQ(ops[3].rect.left - ops[2].rect.left, 2);

    // The teammate card at 63, the own card 9 below it and indented 12;
    // opacity reaches the faces only.
    const struct {
        const char* shadow;
        const char* face;
        const char* accent;
        // Traced from the row heights: 63 + 80 = 143, then 143 + 9 = 152 and 152 + 70 = 222. Both
        // cards end at 720 − 32 = 688, so the own card's indent makes it narrower and does not
        // shift its right side.
        RectF card;
    } cards[] = {{"#1a2028", "#e4f579", "#1b2029", {32, 63, 688, 143}},
                 {"#99a359", "#1c222d", "#dcef84", {44, 152, 688, 222}}};
    for (const auto& c : cards) {
        SCOPED_TRACE(c.face);
        const auto shadows = of_colour(ops, c.shadow), faces = of_colour(ops, c.face), accents = of_colour(ops, c.accent);
        ASSERT_EQ(shadows.size(), 2u);
        ASSERT_EQ(faces.size(), 1u);
        ASSERT_EQ(accents.size(), 1u);
        const RectF r = c.card;
        // The shadow is two strips outside the card and not a full rectangle beneath it, so
        // nothing of it shows through the translucent face. For the first card they are x 688 to
        // 692 with y 67 to 147, and x 36 to 688 with y 143 to 147; they meet at x = 688 without
        // overlapping.
        EXPECT_EQ(shadows[0].rect, (RectF{r.right, r.top + 4, r.right + 4, r.bottom + 4}));
        EXPECT_EQ(shadows[1].rect, (RectF{r.left + 4, r.bottom, r.right, r.bottom + 4}));
        EXPECT_FLOAT_EQ(shadows[0].colour.a, 1);
        EXPECT_EQ(faces[0].rect, r);
        EXPECT_FLOAT_EQ(faces[0].colour.a, 0.4f);
        EXPECT_EQ(accents[0].rect, (RectF{r.left, r.top, r.left + 4, r.bottom}));
        EXPECT_FLOAT_EQ(accents[0].colour.a, 1);
    }
    // Tag, primary and secondary stacked 19 DIP in from the card's edge.
    const LaneCaptions captions = build_lane_captions(f.state.lanes);
    const CanvasOp* tag = f.drawn_text(captions.team.tag);
    const CanvasOp* primary = f.drawn_text("转点");
    const CanvasOp* secondary = f.drawn_text("Rotate");
    // A text that was not drawn comes back as null, so all three are checked before their
    // rectangles are read.
    ASSERT_TRUE(tag && primary && secondary);
    // 32 + 19 = 51 across and 63 + 12 = 75 down. The own card's text starts at 44 + 19 = 63 by the
    // same inset.
    EXPECT_EQ(tag->rect.left, 51);
    EXPECT_EQ(tag->rect.top, 75);
    EXPECT_FLOAT_EQ(tag->colour.a, 0.85f);
    EXPECT_FLOAT_EQ(primary->rect.top, tag->rect.bottom + 5);
    EXPECT_FLOAT_EQ(secondary->rect.top, primary->rect.bottom + 7);
    EXPECT_EQ(f.drawn_text("收到")->rect.left, 63);
    EXPECT_EQ(f.canvas.transform(), platform::Transform{});
}

TEST(TypecardSkin, OwnLaneAloneAndAnEmptyPrimary) {
    // The own lane's primary line is the translation (English here), the
    // secondary its Chinese original.
    SubtitleDesign d = design_of("typecard");
    // With the teammate hidden, the row list holds a single height, and it belongs to the own
    // lane.
    d.show_team = false;
    CardFrame f(d);
    f.state.lanes.me_en.clear();
    const LaneCaption me = build_lane_captions(f.state.lanes).me;
    // Makes sure the cleared translation really leaves the primary line empty, as the gaps checked
    // below depend on it.
    ASSERT_TRUE(me.primary.empty());
    ASSERT_EQ(me.secondary, "收到");
    {
        auto drawn = draw_typecard_skin(f.fc, f.state, 720, 200, {80});
        ASSERT_TRUE(drawn) << drawn.error();
    }
    const auto faces = of_colour(f.drawn(), "#1c222d");
    ASSERT_EQ(faces.size(), 1u);
    // The left edge goes with the lane and the top with the position: 44 is the own card's indent,
    // 63 the place of whichever card comes first.
    EXPECT_EQ(faces[0].rect, (RectF{44, 63, 688, 143})) << "first card, still indented";
    EXPECT_TRUE(of_colour(f.drawn(), "#e4f579").empty());
    const CanvasOp* tag = f.drawn_text(me.tag);
    const CanvasOp* secondary = f.drawn_text("收到");
    ASSERT_TRUE(tag && secondary);
    EXPECT_FLOAT_EQ(secondary->rect.top, tag->rect.bottom + 12) << "5 after the tag and 7 before the original";

    // Without labels the original starts 12 + 7 below the card's top.
    d.show_labels = false;
    // A new frame starts with its lanes filled again, so the translation has to be cleared a
    // second time.
    CardFrame g(d);
    g.state.lanes.me_en.clear();
    {
        auto drawn = draw_typecard_skin(g.fc, g.state, 720, 200, {80});
        ASSERT_TRUE(drawn) << drawn.error();
    }
    // The 5 DIP gap goes away together with the tag, but the 7 before the original stays even
    // though the primary line is empty: 63 + 12 + 7 = 82.
    EXPECT_FLOAT_EQ(g.drawn_text("收到")->rect.top, 63 + 19);
}

TEST(TypecardSkin, RowMeasure) {
    SubtitleDesign labelled = design_of("typecard");
    SubtitleDesign bare = labelled;
    bare.show_labels = false;
    // Fixed metrics at scale 110: tag 13.6·f × 1.5, primary 24·f × 1.35 per
    // line, secondary 16·f × 1.5; the body is at least one of each plus 7.
    const float f = 1.1f, tag = 13.6f * f * 1.5f, line = 24 * f * 1.35f, second = 16 * f * 1.5f;
    // With these metrics the line is 35.64 and the secondary 26.4, so the least body is 69.04. A
    // labelled row with one short line is then 26 + 22.44 + 5 + 69.04 = 122.48 high, although it
    // has no secondary text at all.
    const float least = line + second + 7;
    // An empty tag must cost as little as labels switched off, gap included. In the last case nine
    // characters of 26.4 each wrap three to a line, as the width is 3 × 26.4 + 1 = 80.2; the spare
    // 1 keeps rounding from pushing the third character down. That body is above the minimum,
    // giving 193.76.
    const struct {
        const char* what;
        const SubtitleDesign* design;
        CaptionBlock block;
        float width;
        float height;
    } cases[] = {
        {"one short line", &labelled, {Lane::Team, "转点", "", "队友"}, 400, 26 + tag + 5 + least},
        {"no labels", &bare, {Lane::Team, "转点", "", "队友"}, 400, 26 + least},
        {"an empty tag", &labelled, {Lane::Team, "转点", "", ""}, 400, 26 + least},
        {"three lines and the original", &labelled, {Lane::Team, "一二三四五六七八九", "Rotate", "队友"}, 3 * 24 * f + 1,
         26 + tag + 5 + 3 * line + 7 + second},
    };
    // One frame serves every case, because the design to measure with is passed in each call.
    CardFrame frame(labelled);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = frame.skin->measure_typecard_text(*c.design, c.block, c.width);
        ASSERT_TRUE(h) << h.error();
        EXPECT_NEAR(*h, c.height, 1e-3);
    }
}

// ---- radio ----

TEST(RadioSkin, CardHeaderRowsAndSeparator) {
    CardFrame f(design_of("radio"));
    {
        auto drawn = draw_radio_skin(f.fc, f.state, 720, 240, {40, 40});
        ASSERT_TRUE(drawn) << drawn.error();
    }
    const auto ops = f.drawn();
    const auto calls = summary(ops);
    // Inside the clip of the cut corners: the two shadows, the gradient face
    // cut to the card's own corners, the border and the rule.
    const std::vector<std::string> card = {"PushLayer", "PushLayer", "FillPath #bddd85 85", "PopLayer", "PushLayer",
                                           "StrokePath #0b191d x76", "PopLayer", "PushLayer", "FillGradient #152026 102",
                                           "PopLayer", "StrokePath #a9d080 128", "FillRect #abc989 85", "PopLayer",
                                           "DrawText #c5ee9b 255",
                                           "FillRect #c5ee9b x5"};  // four bars, then the teammate's pill
    ASSERT_GE(calls.size(), card.size());
    // Only the start of the list is compared; the pills, dashes and texts after it are looked up
    // by colour or by content.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<long>(card.size())), card);
    // The clip: straight cuts of 14 DIP at the top-right and bottom-left.
    EXPECT_EQ(ops[0].path.segments[2].x1, 688);
    // The cut ends on the right edge at 32 + 14 = 46.
    EXPECT_EQ(ops[0].path.segments[2].y1, 46);
    // Bars at the effect strength, shortest first, bottoms at 53.
    const auto bars = of_colour(ops, "#c5ee9b");
    // The wordmark shares this colour and is drawn first, so the bars are entries 1 to 4 and the
    // teammate's pill is entry 5. The first bar is 4 DIP high and the last 10, both standing on
    // 53.
    ASSERT_GE(bars.size(), 5u);
    EXPECT_EQ(bars[1].rect, (RectF{651, 49, 654, 53}));
    EXPECT_EQ(bars[4].rect, (RectF{669, 43, 672, 53}));
    EXPECT_FLOAT_EQ(bars[1].colour.a, 0.25f);
    EXPECT_FLOAT_EQ(bars[0].colour.a, 1) << "the wordmark keeps its own alpha";

    // Dashes 13 DIP above the second row (73 + 40 + 25), the last one cut at W − 50.
    const auto dashes = of_colour(ops, "#aac78b");
    // Dashes are 3 DIP long and start every 6 from x = 50. Up to 670 there are 620 DIP, so 620 / 6
    // = 103.3 gives 104 dashes, and the last starts at 50 + 103 × 6 = 668 with only 2 DIP left.
    ASSERT_EQ(dashes.size(), 104u);
    EXPECT_EQ(dashes.front().rect, (RectF{50, 125, 53, 126}));
    EXPECT_EQ(dashes.back().rect, (RectF{668, 125, 670, 126}));
    // Pills: the teammate's light, the own one dark with a border.
    EXPECT_EQ(of_colour(ops, "#c5ee9b").size(), 6u) << "wordmark, four bars, the teammate pill";
    EXPECT_EQ(of_colour(ops, "#638657").size(), 1u);
    const float s34 = scale_metrics(110).label_width;
    // The text column starts at 50 without labels; with them it moves right by the label width and
    // 18 DIP more.
    EXPECT_EQ(f.drawn_text("转点")->rect.left, 68 + s34);
    EXPECT_EQ(f.drawn_text("转点")->rect.top, 73);
    EXPECT_EQ(f.drawn_text("Copy")->rect.top, 138) << "the own translation, a row lower";
}

TEST(RadioSkin, OneRowWithoutLabelsAndOpacityOnTheFaceOnly) {
    SubtitleDesign d = design_of("radio");
    d.show_labels = false;
    d.show_team = false;
    d.opacity = 30;
    CardFrame f(d);
    {
        auto drawn = draw_radio_skin(f.fc, f.state, 720, 200, {40});
        ASSERT_TRUE(drawn) << drawn.error();
    }
    const auto ops = f.drawn();
    EXPECT_TRUE(of_colour(ops, "#aac78b").empty()) << "no separator above the only row";
    EXPECT_TRUE(of_colour(ops, "#263e37").empty()) << "no pill";
    EXPECT_EQ(f.drawn_text("Copy")->rect.left, 50);
    EXPECT_EQ(f.drawn_text("Copy")->rect.top, 73);
    for (const CanvasOp& op : ops) {
        if (op.kind != CanvasOp::Kind::FillGradient) continue;
        ASSERT_EQ(op.gradient.stops.size(), 2u);
        // The opacity of 30 reaches both ends of the gradient, so the face is evenly translucent,
        // while the border checked below stays at 128.
        EXPECT_FLOAT_EQ(op.gradient.stops[0].colour.a, 0.3f);
        EXPECT_FLOAT_EQ(op.gradient.stops[1].colour.a, 0.3f);
    }
    EXPECT_FLOAT_EQ(of_colour(ops, "#a9d080")[0].colour.a, 128 / 255.0f);
}

TEST(RadioSkin, RowMeasure) {
    SubtitleDesign labelled = design_of("radio");
    SubtitleDesign bare = labelled;
    bare.show_labels = false;
    // These come to 29.76 for the pill, 34.1 for a primary line and 27.39 for the secondary. A row
    // takes the taller of the pill and its texts: 34.1 + 3 + 27.39 = 64.49 wins in the first case
    // and the pill's 29.76 in the second. Unlike the typecard there is no least height, so an
    // empty row without labels measures 0.
    const float f = 1.1f, label = 14.4f * f * 1.5f + 6, line = 20 * f * 1.55f, second = 16.6f * f * 1.5f;
    const struct {
        const char* what;
        const SubtitleDesign* design;
        CaptionBlock block;
        float height;
    } cases[] = {
        {"texts taller than the pill", &labelled, {Lane::Team, "转点", "Rotate", "队友"}, line + 3 + second},
        {"the pill taller than no text", &labelled, {Lane::Team, "", "", "队友"}, label},
        {"no labels", &bare, {Lane::Team, "", "", "队友"}, 0},
    };
    CardFrame frame(labelled);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = frame.skin->measure_radio_text(*c.design, c.block, 400);
        ASSERT_TRUE(h) << h.error();
        EXPECT_NEAR(*h, c.height, 1e-3);
    }
}

// ---- gummy ----

TEST(GummySkin, HeaderBadgeFadesWithTheEffectOnly) {
    CardFrame f(design_of("gummy"));
    ASSERT_TRUE(draw_gummy_header(f.fc, 720));
    const auto ops = f.drawn();
    EXPECT_EQ(summary(ops),
              (std::vector<std::string>{"FillRect #fff1f8 255", "DrawText #704360 255", "PushLayer", "PushLayer",
                                        "FillPath #be9c62 255", "PopLayer", "FillPath #eed081 255",
                                        "StrokePath #fff9fb 255", "PushLayer", "FillPath #fff0b7 255", "PopLayer",
                                        "FillRect #64502b x2", "PopLayer"}));
    // The fade sits on the layer around the whole badge and not on each colour, so its overlapping
    // parts fade as one picture and are themselves drawn at 255. The tag is drawn before that
    // layer opens and stays opaque.
    EXPECT_FLOAT_EQ(ops[2].opacity, 0.625f);
    EXPECT_EQ(ops[6].rect, (RectF{654, 39, 683, 65})) << "37 DIP from the right edge";
    EXPECT_FLOAT_EQ(ops[0].rect.left, 45);
    EXPECT_FLOAT_EQ(ops[0].rect.right, 61 + ops[1].rect.width());
    // The rim: the badge inset by 2, less itself 3 DIP lower.
    EXPECT_EQ(ops[8].rect, (RectF{656, 41, 681, 63}));
    // What is left of the inset shape is a crescent at the top, 3 DIP deep at most: y 41 to 44.
    EXPECT_EQ(ops[8].cut_out.bounds(), (RectF{656, 44, 681, 66}));
}

TEST(GummySkin, BubblesThroughTheCardPainter) {
    SubtitleDesign d = design_of("gummy");
    d.show_team = false;
    CardFrame f(d);
    {
        // Goes through the default card painter, not the bubble function directly, so that the
        // row's place, the bubble and the text inside it are checked together.
        auto drawn = paint_card(f.fc, f.state, 720, 240, {70});
        ASSERT_TRUE(drawn) << drawn.error();
    }
    const auto ops = f.drawn();
    // The own bubble is the first row, at 64, its tail on the right.
    const auto faces = of_colour(ops, "#deebff");
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].rect, (RectF{53, 64, 684, 134}));
    EXPECT_FLOAT_EQ(faces[0].colour.a, 0.4f) << "opacity on the face";
    EXPECT_FLOAT_EQ(of_colour(ops, "#a6bbd8")[0].colour.a, 1) << "the base rim keeps its alpha";
    const auto highlight = of_colour(ops, "#ffffff");
    ASSERT_FALSE(highlight.empty());
    EXPECT_FLOAT_EQ(highlight.front().colour.a, 168 / 255.0f);
    EXPECT_TRUE(of_colour(ops, "#fcddec").empty());
    EXPECT_TRUE(of_colour(ops, "#8e879c").empty()) << "no divider lines";
    const CanvasOp* tag = f.drawn_text(build_lane_captions(f.state.lanes).me.tag);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->rect.left, 71);
    EXPECT_EQ(tag->rect.top, 64 + 16 + 3);
    EXPECT_FLOAT_EQ(tag->colour.a, 1) << "the tag is opaque on a bubble";
}

// A bubble drawn from the pictures kept for other sizes and places of it
// (grown, shrunk, moved, at new pixel phases) is the bubble painted afresh,
// pixel for pixel, on a canvas of its own.
TEST(GummySkin, ABubbleFromKeptPicturesIsTheBubblePaintedAfresh) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const struct {
        const char* what;
        float dpi;
        Lane lane;
        std::vector<std::pair<float, float>> before;  // tops and heights drawn first
        float top, height;
    } cases[] = {
        {"grown past the painted room", 96, Lane::Team, {{64, 70}}, 64, 700.4f},
        {"grown by fractions", 96, Lane::Team, {{64, 70.9f}, {64, 95.8f}, {64, 120.7f}}, 64, 145.6f},
        {"shrunk", 96, Lane::Me, {{64, 420}}, 64, 90.3f},
        {"moved down to a new phase", 96, Lane::Me, {{168.9f, 90.9f}, {193.8f, 90.9f}}, 216.7f, 91.6f},
        {"moved, its top and bottom at one new phase", 96, Lane::Me, {{168.9f, 90.9f}}, 205.3f, 120},
        {"grown twice to new phases", 96, Lane::Team, {{64, 100.25f}, {64, 130.5f}}, 64, 160.75f},
        {"too short for alike rows, then tall", 96, Lane::Me, {{64, 40}}, 64, 300},
        {"grown at 1.5 pixels a DIP", 144, Lane::Team, {{64.5f, 80.2f}, {64.5f, 300.6f}}, 64.5f, 333.1f},
        {"moved at 1.25 pixels a DIP", 120, Lane::Me, {{100.3f, 120}}, 141.1f, 150.7f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto w = static_cast<std::uint32_t>(std::ceil(720 * c.dpi / 96));
        const auto h = static_cast<std::uint32_t>(std::ceil(900 * c.dpi / 96));
        std::vector<std::uint32_t> pictures[2];
        // The flag also picks the picture: index 0 is painted afresh, index 1 from kept pictures.
        // Each pass makes its own canvas.
        for (const bool keep : {false, true}) {
            auto canvas = platform::make_cairo_canvas(w, h, c.dpi);
            ASSERT_TRUE(canvas);
            FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
            fc.keep_pictures = keep;
            // Only the keeping pass draws the earlier bubbles. The canvas is cleared before each
            // one and again before the last, so what they leave behind can reach the result only
            // through the kept pictures.
            if (keep)
                for (const auto& [top, height] : c.before) {
                    (*canvas)->clear({0, 0, 0, 0});
                    ASSERT_TRUE(draw_gummy_bubble(fc, gummy_bubble_rect(c.lane, top, height, 720), c.lane));
                }
            (*canvas)->clear({0, 0, 0, 0});
            ASSERT_TRUE(draw_gummy_bubble(fc, gummy_bubble_rect(c.lane, c.top, c.height, 720), c.lane));
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::uint32_t x = 0; x < w; ++x) pictures[keep].push_back((*canvas)->pixel(x, y));
        }
        std::size_t apart = 0, inked = 0;
        for (std::size_t i = 0; i < pictures[0].size(); ++i) {
            apart += pictures[0][i] != pictures[1][i];
            inked += pictures[0][i] != 0;
        }
        EXPECT_EQ(apart, 0u);
        // Two blank canvases would also be equal, so the bubble must have left ink. It is 631 DIP
        // wide, and 600 pixels for each pixel row of its height leaves room for the rounded
        // corners.
        EXPECT_GT(inked, static_cast<std::size_t>(c.height * c.dpi / 96) * 600) << "the bubble was drawn";
    }
}

TEST(GummySkin, TeammateBubbleLeavesRoomOnTheRight) {
    // Both bubbles are 631 wide and mirror each other: the teammate's keeps 36 free on the left
    // and 720 − 667 = 53 on the right, the own one 53 on the left and 36 on the right.
    EXPECT_EQ(gummy_bubble_rect(Lane::Team, 64, 50, 720), (RectF{36, 64, 667, 114}));
    EXPECT_EQ(gummy_bubble_rect(Lane::Me, 128, 50, 720), (RectF{53, 128, 684, 178}));
}

}  // namespace
}  // namespace tsr
