#include "common/result.hpp"
#include "subtitle/frame_drawing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "common/subtitle_design.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "subtitle/font_test_support.hpp"
#include "subtitle/gpu_subtitle_brand.hpp"
#include "subtitle/lane_test_support.hpp"
#include "subtitle/skin_metrics.hpp"
#include "subtitle/skins/skin_primitives.hpp"

namespace tsr {
namespace {

using lane_testing::T0;
using platform::CanvasOp;
using testing::sample_render_settings;
using namespace std::chrono_literals;

using font_testing::NamedFace;

std::shared_ptr<const subtitle::LoadedFont> named_font(std::string id) {
    return std::make_shared<const subtitle::LoadedFont>(
        subtitle::LoadedFont{id, std::make_shared<const NamedFace>(id + "-family")});
}

// A 720 × 200 DIP window on the recording canvas with fixed text metrics:
// Latin characters are half the size wide, others the full size; a line is
// 1.25 × size tall.
struct Frame {
    platform::RecordingCanvas canvas{96, 720, 200};
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    TextContext tc{canvas, fonts, cache};
    std::unique_ptr<platform::TextMeasurer> measurer = make_cached_text_measurer(tc);
    std::unique_ptr<CaptionSkin> skin = make_skin_metrics(tc);
    CaptionTools tools{*measurer, *skin};
    FrameCanvas fc{&canvas, tc, &tools};
    RendererState state;
    FrameStore store;

    Frame() {
        fonts.default_font = named_font("app-default");
        state.lanes = create_lane_state(sample_render_settings(), T0);
        fc.text_rects.emplace();
        store.make_canvas = [](std::uint32_t w, std::uint32_t h, float dpi)
            -> tsr::Result<std::unique_ptr<platform::Canvas>> {
            return std::make_unique<platform::RecordingCanvas>(dpi, w, h);
        };
    }
    std::vector<CanvasOp> ops(CanvasOp::Kind kind) const {
        std::vector<CanvasOp> out;
        std::ranges::copy_if(canvas.ops, std::back_inserter(out), [&](const CanvasOp& op) { return op.kind == kind; });
        return out;
    }
    const CanvasOp* drawn(std::string_view text) const {
        for (const auto& op : canvas.ops)
            if (op.kind == CanvasOp::Kind::DrawText && op.text == text) return &op;
        return nullptr;
    }
    // A design in that theme, its brand label drawable.
    void use_theme(std::string theme) {
        SubtitleDesign d = testing::sample_design();
        d.theme = std::move(theme);
        fonts.brand_font = named_font("brand");
        fc.drawn_design = d;
        state.lanes.design = d;
    }
    void show_team(std::string zh, std::string en) {
        state.lanes.team_status = kTeamShowing;
        state.lanes.team_zh = std::move(zh);
        state.lanes.team_en = std::move(en);
    }
};

TEST(FrameDrawing, RevealFadesRiseOverEightyMilliseconds) {
    const RevealStep steps[] = {{T0, 0, 2}, {T0 - 40ms, 2, 3}, {T0 - 80ms, 5, 1}, {T0 + 10ms, 6, 1}};
    const auto fades = draw_fading_items(T0, steps);
    ASSERT_EQ(fades.size(), 3u);
    EXPECT_FLOAT_EQ(fades[0].alpha, 0.25f);
    EXPECT_FLOAT_EQ(fades[1].alpha, 0.625f);
    EXPECT_EQ(fades[1].start, 2u);
    EXPECT_FLOAT_EQ(fades[2].alpha, 0.25f);  // a step not yet begun starts at a quarter
}

TEST(FrameDrawing, TextInRectFadesOneDrawAndRecordsCaptionsOnly) {
    Frame f;
    f.fc.frame_instant = T0;
    const TextDrawStyle style{.colour = {1, 1, 1, 1}, .size = 20, .bold = true};
    ASSERT_TRUE(draw_text_in_rect(f.fc, "", {0, 0, 100, 40}, style, true, {}));
    EXPECT_TRUE(f.canvas.ops.empty());

    const RevealStep fading[] = {{T0 - 40ms, 1, 1}};
    ASSERT_TRUE(draw_text_in_rect(f.fc, "你好", {10, 0, 110, 40}, style, true, fading));
    ASSERT_TRUE(draw_text_in_rect(f.fc, "你好", {10, 0, 110, 40}, style, true, {}));
    const auto draws = f.ops(CanvasOp::Kind::DrawText);
    ASSERT_EQ(draws.size(), 2u);
    ASSERT_EQ(draws[0].fades.size(), 1u);
    EXPECT_FLOAT_EQ(draws[0].fades[0].alpha, 0.625f);
    EXPECT_TRUE(draws[1].fades.empty()) << "the cached layout kept no fade";
    EXPECT_EQ(f.ops(CanvasOp::Kind::Layout).size(), 1u);
    // Vertically centred: 25 DIP of text in a 40 DIP box.
    EXPECT_FLOAT_EQ(draws[0].rect.top, 7.5f);
    ASSERT_EQ(f.fc.text_rects->size(), 2u);
    EXPECT_EQ((*f.fc.text_rects)[0], (DipRect{10, 7.5f, 50, 32.5f}));

    // The placeholder and labels never block the brand label.
    ASSERT_TRUE(draw_text_in_rect(f.fc, "—", {0, 0, 100, 40}, style, true, {}));
    ASSERT_TRUE(draw_text_in_rect(f.fc, "标签", {0, 0, 100, 40}, style, false, {}));
    EXPECT_EQ(f.fc.text_rects->size(), 2u);
}

TEST(FrameDrawing, TextBoundsAreClippedAndMappedThroughTheTransform) {
    Frame f;
    auto laid = layout_text(f.tc, "字字", 20, false, true, 400, 400);
    ASSERT_TRUE(laid);
    ASSERT_TRUE(record_text_bounds(f.fc, **laid, "字字", 0, 0, DipRect{10, 0, 100, 100}));
    EXPECT_EQ(f.fc.text_rects->back(), (DipRect{10, 0, 40, 25}));
    ASSERT_TRUE(record_text_bounds(f.fc, **laid, "字字", 0, 0, DipRect{50, 0, 100, 100}));
    EXPECT_EQ(f.fc.text_rects->size(), 1u) << "a run outside the clip records nothing";
    // A quarter turn maps the 40 × 25 box to 25 × 40.
    f.canvas.set_transform({0, 1, -1, 0, 0, 0});
    ASSERT_TRUE(record_text_bounds(f.fc, **laid, "字字", 0, 0, std::nullopt));
    EXPECT_EQ(f.fc.text_rects->back(), (DipRect{-25, 0, 0, 40}));
}

// Blank text and the lone dash of an empty lane are no captions; any other
// character beside them is.
TEST(FrameDrawing, BlankTextAndALoneDashRecordNoCaptionBox) {
    const struct {
        std::string_view text;
        bool recorded;
    } cases[] = {
        {"", false},        {" \u3000\t ", false}, {"—", false},      {" \u00A0— \u3000", false},
        {"——", true},       {"—a", true},          {"a —", true},     {"— —", true},
        {"字", true},        {" 字 ", true},         {"-", true},       {"\u2013", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.text));
        Frame f;
        auto laid = layout_text(f.tc, "字字", 20, false, true, 400, 400);
        ASSERT_TRUE(laid);
        ASSERT_TRUE(record_text_bounds(f.fc, **laid, k.text, 0, 0, std::nullopt));
        EXPECT_EQ(f.fc.text_rects->size(), k.recorded ? 1u : 0u);
    }
}

// The fading text of two lanes far apart is redrawn as two parts, not as the
// box round both; boxes that overlap, even through a third, become one.
TEST(FrameDrawing, FadingDamagePartsKeepBoxesApartAndTakeOverlappingOnesTogether) {
    const struct {
        std::vector<DipRect> boxes;
        float dpi;
        std::vector<DipRect> parts;
    } cases[] = {
        {{}, 96, {}},
        {{{163.2f, 64, 239.5f, 110}, {258, 122.4f, 374, 163}}, 96, {{163, 64, 240, 110}, {258, 122, 374, 163}}},
        {{{363, 94, 407, 140}, {391, 94, 420, 140}}, 96, {{363, 94, 420, 140}}},
        {{{0, 0, 10, 10}, {50, 0, 60, 10}, {8, 2, 52, 4}}, 96, {{0, 0, 60, 10}}},
        // Touching edges are apart: neither box draws the other's pixels.
        {{{0, 0, 10, 10}, {10, 0, 20, 10}}, 96, {{0, 0, 10, 10}, {10, 0, 20, 10}}},
        // Whole pixels at 144 DPI are 2/3 DIP.
        {{{1, 1, 2, 2}}, 144, {{2.0f / 3, 2.0f / 3, 2, 2}}},
    };
    for (const auto& c : cases) {
        const std::vector<DipRect> parts = fading_damage_parts(c.boxes, c.dpi);
        ASSERT_EQ(parts.size(), c.parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_NEAR(parts[i].left, c.parts[i].left, 1e-4f);
            EXPECT_NEAR(parts[i].top, c.parts[i].top, 1e-4f);
            EXPECT_NEAR(parts[i].right, c.parts[i].right, 1e-4f);
            EXPECT_NEAR(parts[i].bottom, c.parts[i].bottom, 1e-4f);
        }
    }
}

TEST(FrameDrawing, HintSizeShrinksToTheWidth) {
    Frame f;
    LaneCaption c;
    c.secondary = std::string(40, 'x');  // 40 × 8.67 DIP wide at the base size
    EXPECT_FLOAT_EQ(*fit_hint_size(f.fc, c, 100, 1.25f), 17.333334f * 1.25f);
    c.pause_hint = true;
    const float base = 17.333334f;
    EXPECT_NEAR(*fit_hint_size(f.fc, c, 100, 1), base * 100 / (40 * base / 2), 1e-3);
    EXPECT_FLOAT_EQ(*fit_hint_size(f.fc, c, 4000, 1), base);
}

TEST(FrameDrawing, PlainRowsDividerAndLabel) {
    Frame f;
    f.show_team("转点", "Rotate");
    ASSERT_TRUE(paint_card(f.fc, f.state, 720, 200, {40, 30}));
    // Panel at the settings' opacity 20 → alpha 0.8, corner radius 14.
    const auto fills = f.ops(CanvasOp::Kind::FillRect);
    ASSERT_FALSE(fills.empty());
    EXPECT_EQ(fills[0].rect, (platform::RectF{0, 0, 720, 200}));
    EXPECT_FLOAT_EQ(fills[0].colour.a, 0.8f);
    EXPECT_FLOAT_EQ(fills[0].radius, 14);
    // Divider at 10 + 40 + 6, the me row 7 below its top.
    const auto divider = std::ranges::find_if(fills, [](const CanvasOp& op) { return op.rect.top == 56; });
    ASSERT_NE(divider, fills.end());
    EXPECT_EQ(divider->rect, (platform::RectF{14, 56, 706, 57}));
    EXPECT_NEAR(divider->colour.a, 45 / 255.0f, 1e-6);
    const CanvasOp* tag_me = f.drawn("我");
    ASSERT_NE(tag_me, nullptr);
    EXPECT_FLOAT_EQ(tag_me->rect.top, 63 + 3);
    const CanvasOp* primary = f.drawn("转点");
    ASSERT_NE(primary, nullptr);
    EXPECT_FLOAT_EQ(primary->rect.left, 14 + 34 + 8);
    // The primary half of the row less the gap: (40 - 2) / 2 = 19 tall, the
    // 25 DIP of text centred in it.
    EXPECT_FLOAT_EQ(primary->rect.top, 10 + (19 - 25) / 2.0f);
    EXPECT_NE(f.drawn("岚音桥"), nullptr);

    // An empty row list draws rows of height 0.
    Frame g;
    g.show_team("转点", "");
    ASSERT_TRUE(paint_card(g.fc, g.state, 720, 200, {}));
    EXPECT_NE(g.drawn("转点"), nullptr);
}

TEST(FrameDrawing, BrandLabelGivesWayToCaptionText) {
    const struct {
        const char* what;
        DipRect caption;
        bool drawn;
    } cases[] = {
        {"far above", {600, 100, 700, 150}, true},
        {"within the 6 DIP of air", {600, 150, 700, 170}, false},
        {"inside the box", {680, 180, 690, 190}, false},
        {"left of it", {0, 170, 100, 193}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Frame f;
        f.fc.text_rects->push_back(c.caption);
        // The plain label: right 710, bottom 193, 104 wide, 17.33 tall.
        auto drawn = draw_brand_label(f.fc, 720, 200, 1);
        ASSERT_TRUE(drawn) << drawn.error();
        EXPECT_EQ(*drawn, c.drawn);
        EXPECT_EQ(f.drawn("岚音桥") != nullptr, c.drawn);
    }
}

TEST(FrameDrawing, DesignLabelStyles) {
    Frame f;
    SubtitleDesign d = testing::sample_design();
    d.theme = "typecard";
    d.brand_style = "anime";
    f.fc.drawn_design = d;
    // Without the brand font "anime" fails, even where text would hide it.
    f.fc.text_rects->push_back({0, 0, 720, 200});
    auto missing = draw_brand_label(f.fc, 720, 200, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kBrandFontMissingMessage);

    f.fonts.brand_font = named_font("brand");
    f.fc.text_rects->clear();
    ASSERT_TRUE(*draw_brand_label(f.fc, 720, 200, 1));
    // The plate first, then shadow and text runs under the tilt.
    const auto draws = f.ops(CanvasOp::Kind::DrawText);
    ASSERT_EQ(draws.size(), 6u);
    EXPECT_NE(draws[0].transform, platform::Transform{});
    EXPECT_EQ(f.canvas.transform(), platform::Transform{}) << "the transform is restored";
    const auto plate = f.ops(CanvasOp::Kind::FillRect).front();
    EXPECT_FLOAT_EQ(plate.rect.right, 720 - 32 - 5 + 5);
    EXPECT_FLOAT_EQ(plate.colour.a, 0.9f);

    // Any unknown style draws as "plain": one run per character, no tilt.
    Frame g;
    d.brand_style = "";
    d.theme = "neon";
    g.fonts.brand_font = named_font("brand");
    g.fc.drawn_design = d;
    ASSERT_TRUE(*draw_brand_label(g.fc, 720, 200, 1));
    const auto plain = g.ops(CanvasOp::Kind::DrawText);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].transform, platform::Transform{});
    EXPECT_FLOAT_EQ(plain[0].colour.a, 0.9f);
}

TEST(FrameDrawing, LockCaptionShowsByState) {
    const struct {
        const char* what;
        LockState lock;
        std::optional<Instant> until;
        bool setup;
        std::string shortcut;
        const char* text;  // none: not shown
    } cases[] = {
        {"unlocked", LockState::Unlocked, std::nullopt, false, "Ctrl+F8", "未锁定 · Ctrl + F8 锁定"},
        {"locked, caption time left", LockState::Locked, T0 + 1s, false, "Ctrl+F8", "已锁定 · Ctrl + F8 解锁"},
        {"locked, caption time over", LockState::Locked, T0, false, "Ctrl+F8", nullptr},
        {"locked without caption time", LockState::Locked, std::nullopt, false, "Ctrl+F8", nullptr},
        {"setup mode", LockState::Unlocked, std::nullopt, true, "Ctrl+F8", nullptr},
        {"inactive", LockState::Inactive, std::nullopt, false, "Ctrl+F8", nullptr},
        {"no shortcut", LockState::Locked, T0 + 1s, false, "", "已锁定"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Frame f;
        f.state.lanes.settings.overlay_lock_shortcut = c.shortcut;
        OverlayFlags flags{c.lock, c.setup ? std::optional<SetupMode>(SetupMode{}) : std::nullopt, false, c.until};
        const ScaleMetrics m = scale_metrics(100);
        ASSERT_TRUE(draw_lock_caption(f.fc, f.state, flags, 720, m, build_lane_captions(f.state.lanes),
                                      visible_lanes(f.state.lanes), T0));
        const auto draws = f.ops(CanvasOp::Kind::DrawText);
        if (!c.text) {
            EXPECT_TRUE(draws.empty());
            continue;
        }
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0].text, c.text);
        const auto pill = f.ops(CanvasOp::Kind::FillRect).front();
        EXPECT_FLOAT_EQ(pill.rect.right, 710);
        EXPECT_FLOAT_EQ(pill.rect.top, 7);
        EXPECT_NEAR(pill.colour.a, (c.lock == LockState::Locked ? 178 : 72) / 255.0f, 1e-6);
    }
}

TEST(FrameDrawing, SetupFrameHandles) {
    const struct {
        std::uint8_t mode;
        float height;
        std::size_t strokes;
        float bar;
    } cases[] = {{0, 200, 1, 0}, {1, 200, 7, 36}, {1, 30, 7, 20}};
    for (const auto& c : cases) {
        Frame f;
        ASSERT_TRUE(draw_setup_frame(f.fc, {10, 10, 300, 10 + c.height}, c.mode));
        const auto strokes = f.ops(CanvasOp::Kind::StrokeRect);
        ASSERT_EQ(strokes.size(), c.strokes);
        EXPECT_FLOAT_EQ(strokes[0].line_width, 1.5f);
        if (c.mode == 1) {
            EXPECT_FLOAT_EQ(strokes.back().rect.height(), c.bar);
        }
    }
}

TEST(FrameDrawing, FixedCanvasSitsAtTheBottomWithItsTextBoxes) {
    Frame f;
    f.state.lanes.settings.overlay_fixed_height = 120;
    f.show_team("转点", "");
    const FrameLayout layout{{40, 30}, 120};
    auto drawn = draw_frame(f.fc, f.store, f.state, {LockState::Unlocked}, 720, 120, layout, T0);
    ASSERT_TRUE(drawn) << drawn.error();
    ASSERT_TRUE(f.store.offscreen);
    EXPECT_EQ(f.store.offscreen->pixel_height(), 120u);
    const auto composed = f.ops(CanvasOp::Kind::DrawCanvas);
    ASSERT_EQ(composed.size(), 1u);
    EXPECT_FLOAT_EQ(composed[0].rect.top, 80);  // window 200 tall, content 120
    ASSERT_FALSE(f.fc.text_rects->empty());
    for (const auto& r : *f.fc.text_rects) EXPECT_GE(r.top, 80);
    // Unlocked outside setup: the frame is published but not painted without hover.
    ASSERT_TRUE(drawn->setup_frame);
    EXPECT_EQ(*drawn->setup_frame, (DipRect{0, 80, 720, 200}));
    EXPECT_TRUE(f.ops(CanvasOp::Kind::StrokeRect).empty());
    EXPECT_EQ(f.fc.target, &f.canvas);
}

TEST(FrameDrawing, StreamerStackSlidesAndFades) {
    LiveTransition t{T0, 0ns, std::nullopt, {10, 20, 30}, {1, 2, 3}};
    auto m = live_motion(t, T0);
    EXPECT_EQ(m.offsets, (std::array<float, 3>{1, 2, 3})) << "a zero-length transition is at its end";
    EXPECT_EQ(m.opacities, (std::array<float, 3>{0, 1, 1}));
    t.duration = 240ms;
    t.fade_start = T0;
    m = live_motion(t, T0 + 120ms);
    EXPECT_FLOAT_EQ(m.offsets[0], 10 + (1 - 10) * 0.875f);
    EXPECT_FLOAT_EQ(m.opacities[0], 0.5f);
    EXPECT_FLOAT_EQ(m.opacities[2], 0.5f);
    m = live_motion(t, T0 - 1s);
    EXPECT_FLOAT_EQ(m.offsets[1], 20) << "a start in the future counts as not begun";

    Frame f;
    auto& s = f.state.lanes.settings;
    s.streamer_dual_subtitle_enabled = true;
    s.cable_enabled = false;
    f.state.lanes.remembered_events[0] = lane_testing::lane_event("subtitle", "me", "a", 1, "旧的", "old");
    f.state.lanes.remembered_events[1] = lane_testing::lane_event("subtitle", "me", "b", 2, "新的", "new");
    auto drawn = draw_frame(f.fc, f.store, f.state, {}, 720, 200, {{120}, 200}, T0);
    ASSERT_TRUE(drawn) << drawn.error();
    // Mid-slide the old caption fades out above the new one.
    const CanvasOp* old_zh = f.drawn("旧的");
    const CanvasOp* new_zh = f.drawn("新的");
    ASSERT_NE(old_zh, nullptr);
    ASSERT_NE(new_zh, nullptr);
    EXPECT_LT(old_zh->rect.top, new_zh->rect.top);
    EXPECT_FLOAT_EQ(old_zh->colour.a, 1.0f);

    f.canvas.ops.clear();
    ASSERT_TRUE(draw_frame(f.fc, f.store, f.state, {}, 720, 200, {{120}, 200}, T0 + 1s));
    EXPECT_EQ(f.drawn("旧的"), nullptr) << "faded out entirely";
    ASSERT_NE(f.drawn("新的"), nullptr);

    // Blocked by the screenshot panel: only the message.
    f.canvas.ops.clear();
    f.state.lanes.blocked = true;
    ASSERT_TRUE(draw_frame(f.fc, f.store, f.state, {}, 720, 200, {{120}, 200}, T0 + 2s));
    EXPECT_EQ(f.drawn("新的"), nullptr);
    EXPECT_EQ(f.drawn("岚音桥"), nullptr);
}

TEST(FrameDrawing, AnimatedThemes) {
    for (std::string_view t : {"stickerpop", "aurora", "signal", "glitch", "prism", "jelly", "sweep", "comet"})
        EXPECT_TRUE(is_animated_effect(t)) << t;
    for (std::string_view t : {"neon", "glass", "radio", "typecard", "Comet", "comet ", ""})
        EXPECT_FALSE(is_animated_effect(t)) << t;
}

// Moving themes draw their rows once into the text layer and copy it onto
// the card every frame; a fading reveal redraws it until the fade ends.
TEST(FrameDrawing, MovingThemeRowsComeFromTheTextLayer) {
    Frame f;
    f.use_theme("prism");
    f.show_team("转点", "Rotate");
    f.state.lanes.team_caption.zh = {"转点", {RevealStep{T0, 0, 2}}};
    auto layer = [&]() -> platform::RecordingCanvas& {
        return static_cast<platform::RecordingCanvas&>(*skin_caches(f.fc).text_layer.target);
    };
    auto layer_texts = [&] {
        return std::ranges::count_if(layer().ops, [](const CanvasOp& op) { return op.text == "转点"; });
    };
    auto frame_at = [&](Instant at) {
        f.canvas.ops.clear();
        f.fc.frame_instant = at;
        f.fc.text_rects.emplace();
        auto painted = paint_card(f.fc, f.state, 720, 200, {60});
        ASSERT_TRUE(painted) << painted.error();
        EXPECT_EQ(f.drawn("转点"), nullptr) << "the rows are not drawn on the frame itself";
        const auto copies = f.ops(CanvasOp::Kind::DrawCanvasPart);
        ASSERT_FALSE(copies.empty());
        EXPECT_EQ(copies.back().rect, (platform::RectF{0, 0, 720, 200}));
        EXPECT_EQ(copies.back().from, (platform::RectF{0, 0, 720, 200}));
        EXPECT_FALSE(f.fc.text_rects->empty()) << "the caption boxes count on every frame";
    };
    frame_at(T0);
    EXPECT_EQ(layer_texts(), 1);
    frame_at(T0 + 20ms);  // still fading: drawn again
    EXPECT_EQ(layer_texts(), 2);
    frame_at(T0 + 200ms);  // the fade has ended, once more
    EXPECT_EQ(layer_texts(), 3);
    frame_at(T0 + 240ms);
    frame_at(T0 + 2s);
    EXPECT_EQ(layer_texts(), 3) << "reused once nothing fades";

    skin_caches(f.fc).text_layer.valid = false;  // a relayout
    frame_at(T0 + 3s);
    EXPECT_EQ(layer_texts(), 4);
    platform::Canvas* kept = skin_caches(f.fc).text_layer.target.get();
    f.canvas.ops.clear();
    ASSERT_TRUE(paint_card(f.fc, f.state, 700, 200, {60}));
    EXPECT_NE(skin_caches(f.fc).text_layer.target.get(), kept) << "a new size, a new layer";
    EXPECT_EQ(layer_texts(), 1);
    const std::size_t layered = f.ops(CanvasOp::Kind::DrawCanvasPart).size();

    // Lines fitted to an overflowing card are drawn on the frame every time;
    // only the card's own pictures are copied.
    f.state.content_overflow = true;
    f.canvas.ops.clear();
    ASSERT_TRUE(paint_card(f.fc, f.state, 700, 200, {60}));
    EXPECT_NE(f.drawn("转点"), nullptr);
    EXPECT_EQ(f.ops(CanvasOp::Kind::DrawCanvasPart).size(), layered - 1) << "no text layer copied";

    // A still theme never uses the layer.
    Frame g;
    g.use_theme("neon");
    g.show_team("转点", "Rotate");
    ASSERT_TRUE(paint_card(g.fc, g.state, 720, 200, {60}));
    EXPECT_NE(g.drawn("转点"), nullptr);
    EXPECT_EQ(skin_caches(g.fc).text_layer.target, nullptr);
}

// A failed layer drawing leaves the layer stale and the frame's target back.
TEST(FrameDrawing, TextLayerFailureIsReturnedAndRedrawnNextFrame) {
    Frame f;
    f.use_theme("comet");
    f.show_team("转点", "");
    f.canvas.fail_next_make = "显存不足";
    auto unmade = paint_card(f.fc, f.state, 720, 200, {60});
    ASSERT_FALSE(unmade);
    EXPECT_EQ(unmade.error(), "显存不足");
    ASSERT_TRUE(paint_card(f.fc, f.state, 720, 200, {60}));
    TextLayerCache& layer = skin_caches(f.fc).text_layer;
    layer.valid = false;
    static_cast<platform::RecordingCanvas&>(*layer.target).fail_next_draw = "绘制失败";
    auto failed = paint_card(f.fc, f.state, 720, 200, {60});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "绘制失败");
    EXPECT_EQ(f.fc.target, &f.canvas);
    EXPECT_FALSE(layer.valid);
    ASSERT_TRUE(paint_card(f.fc, f.state, 720, 200, {60}));
    EXPECT_TRUE(layer.valid);
}

TEST(FrameDrawing, ProbeFitsTheReservedCard) {
    Frame f;
    RenderSettings s = sample_render_settings();
    s.video_subtitles = true;
    auto fits = probe_card_fit(*f.skin, s, std::nullopt, 600, "短句");
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_TRUE(*fits);
    s.overlay_fixed_height = 60;
    fits = probe_card_fit(*f.skin, s, std::nullopt, 600, "短句");
    ASSERT_TRUE(fits);
    EXPECT_FALSE(*fits) << "the fixed canvas is smaller than the card";
    auto failed = probe_card_fit(*f.skin, s, std::nullopt, 600, "!fail排版失败");
    EXPECT_FALSE(failed);
}

TEST(FrameDrawing, MonospaceRunIsOneCachedLine) {
    Frame f;
    auto first = layout_text_with_monospace_run(f.tc, "SAY IT. PLAY IT.", 10, 900, 1.5f);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*layout_text_with_monospace_run(f.tc, "SAY IT. PLAY IT.", 10, 900, 1.5f), *first);
    EXPECT_NE(*layout_text_with_monospace_run(f.tc, "SAY IT. PLAY IT.", 10, 900, 2.0f), *first);
    const auto layouts = f.ops(CanvasOp::Kind::Layout);
    ASSERT_EQ(layouts.size(), 2u);
    EXPECT_EQ(layouts[0].style.font, "Consolas");
    EXPECT_TRUE(layouts[0].style.single_line);
    EXPECT_FLOAT_EQ(layouts[0].style.letter_spacing, 1.5f);
}

// The fonts the build puts beside the renderer.
::testing::AssertionResult load_shipped_fonts(subtitle::FontSlots& fonts) {
    const char* build = std::getenv("TSR_BUILD_DIR");
    if (!build) return ::testing::AssertionFailure() << "TSR_BUILD_DIR is not set";
    subtitle::FontEnvironment env{.resource_dir = [&]() -> subtitle::FontDirResult {
                                      return std::filesystem::path(build) / "subtitle";
                                  },
                                  .clear_layout_cache = [] {}};
    if (auto loaded = subtitle::load_startup_fonts(fonts, env); !loaded)
        return ::testing::AssertionFailure() << loaded.error();
    return ::testing::AssertionSuccess();
}

// One renderer's canvas, text and kept pictures, on the shipped fonts.
struct Pipeline {
    std::unique_ptr<platform::Canvas> canvas;
    TextLayoutCache cache;
    std::optional<TextContext> tc;
    std::unique_ptr<platform::TextMeasurer> measurer;
    std::unique_ptr<CaptionSkin> skin;
    std::optional<CaptionTools> tools;
    FrameStore store;
    std::shared_ptr<SkinCaches> caches = std::make_shared<SkinCaches>();
    std::vector<DipRect> fading;
    Instant drawn_at{};

    std::uint32_t height = 160;

    explicit Pipeline(subtitle::FontSlots& fonts, std::uint32_t canvas_height = 160) : height(canvas_height) {
        auto made = platform::make_cairo_canvas(720, canvas_height, 96);
        EXPECT_TRUE(made) << made.error();
        canvas = std::move(*made);
        tc.emplace(TextContext{*canvas, fonts, cache});
        measurer = make_cached_text_measurer(*tc);
        skin = make_skin_metrics(*tc);
        tools.emplace(CaptionTools{*measurer, *skin});
        store.blur_region = [](std::span<const platform::PixelRect>) -> tsr::Result<void> { return {}; };
    }
    FrameCanvas frame_canvas(const SubtitleDesign& d, Instant at) {
        FrameCanvas fc{canvas.get(), *tc, &*tools, d, at, false, false, std::nullopt};
        fc.skin_caches = caches;
        fc.clock_origin = lane_testing::T0;
        fc.keep_pictures = true;
        fc.fading_rects.emplace();
        return fc;
    }
    // Draws the frame at `at`, by `damage` or (none) whole, and gives its pixels.
    // `card_height` (none: the canvas's) is the card's own.
    std::vector<std::uint32_t> draw(FrameCanvas& fc, RendererState& state, const FrameLayout& layout, Instant at,
                                    std::uint32_t card_height = 0) {
        if (!fc.damage) caches->text_layer.valid = false;
        auto drawn = draw_frame(fc, store, state, {}, 720, card_height ? card_height : height, layout, at);
        EXPECT_TRUE(drawn) << drawn.error();
        fading = std::move(*fc.fading_rects);
        drawn_at = at;
        std::vector<std::uint32_t> pixels;
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < 720; ++x) pixels.push_back(canvas->pixel(x, y));
        return pixels;
    }
};

// A teammate's caption in `theme` whose newest words came in at `revealed`
// and fade in over 80 ms.
RendererState fading_caption(const SubtitleDesign& d, Instant revealed) {
    RendererState state;
    RenderSettings s = testing::sample_render_settings();
    s.overlay_width = 720;
    state.lanes = create_lane_state(s, lane_testing::T0);
    state.lanes.design = d;
    state.lanes.team_status = kTeamShowing;
    state.lanes.team_zh = "转 B，他们在包点架了狙，等我的闪光";
    state.lanes.team_en = "Rotate to B, they are stacking site, wait for my flash";
    state.lanes.team_caption.zh = {state.lanes.team_zh, {RevealStep{revealed, 12, 6}}};
    state.lanes.team_caption.en = {state.lanes.team_en, {RevealStep{revealed, 37, 17}}};
    state.lanes.pressed = true;
    state.lanes.me_status = kMeListening;
    return state;
}

SubtitleDesign design_in(std::string_view theme) {
    SubtitleDesign d = testing::sample_design();
    d.theme = std::string(theme);
    d.width = 656;
    d.scale = 100;
    d.font_id = "system";
    return d;
}

// A frame that only moves the fades on draws the fading text alone (the
// still themes' window, the moving themes' text layer): it must equal the
// frame drawn whole, in every theme, through the fade and past its end.
TEST(FramePixels, AFrameThatOnlyMovesTheFadesEqualsAWholeRedraw) {
    subtitle::FontSlots fonts;
    ASSERT_TRUE(load_shipped_fonts(fonts));
    using lane_testing::T0;
    for (std::string_view theme : kSubtitleThemeIds) {
        SCOPED_TRACE(std::string(theme));
        const SubtitleDesign d = design_in(theme);
        RendererState state = fading_caption(d, T0);
        Pipeline p[2] = {Pipeline(fonts), Pipeline(fonts)};
        auto laid = p[0].tools->skin.layout_subtitle_card(state.lanes, d, 720);
        ASSERT_TRUE(laid) << laid.error();
        const FrameLayout layout = *laid;
        // p[0] draws the fading text alone; p[1] draws every frame whole.
        auto frame = [&](Pipeline& q, Instant at, bool only_fades) -> std::vector<std::uint32_t> {
            FrameCanvas fc = q.frame_canvas(d, at);
            if (only_fades && !is_animated_effect(theme)) {
                const auto fading = fading_damage(q.fading, 96);
                EXPECT_TRUE(fading && fading->bottom - fading->top < 140) << "a part of the frame";
                // As the render loop draws it: the fading boxes apart.
                if (fading) fc.damage = fading_damage_parts(q.fading, 96);
            }
            if (!only_fades) q.caches->text_layer.valid = false;
            return q.draw(fc, state, layout, at);
        };
        for (Pipeline& q : p) (void)frame(q, T0 + 10ms, false);
        EXPECT_FALSE(p[0].fading.empty()) << "the fading text is known";
        for (Instant at : {T0 + 40ms, T0 + 120ms}) {
            const auto partial = frame(p[0], at, true);
            const auto whole = frame(p[1], at, false);
            EXPECT_TRUE(partial == whole) << "at " << (at - T0).count() / 1000000 << " ms";
        }
        EXPECT_TRUE(p[0].fading.empty()) << "nothing fades after 80 ms";
    }
}

// The first `count` characters of a UTF-8 text of BMP characters, and its
// length in UTF-16 units.
std::pair<std::string, std::uint32_t> first_chars(std::string_view text, std::uint32_t count) {
    std::size_t i = 0;
    std::uint32_t n = 0;
    while (i < text.size() && n < count) {
        const auto c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
        ++n;
    }
    return {std::string(text.substr(0, i)), n};
}

// A still theme's frame (a moving theme's text layer) drawn by its
// picture, where only what the caption grew by and what fades differs from
// the last frame, must look as the frame drawn whole: step after step of a
// growing partial (a new line among them), through each step's fade, then
// a shorter caption.
// The characters a growing partial shows, step after step: a new line
// among them, then a shorter caption.
struct GrowthStep {
    std::uint32_t zh, en;
};
constexpr GrowthStep kGrowth[] = {{4, 10}, {9, 22}, {15, 35}, {22, 52}, {31, 73}, {6, 14}};

// The teammate's caption at step `k` of kGrowth, its new words revealed at
// `revealed` (all of it when the caption got shorter).
RendererState growing_caption(const SubtitleDesign& d, std::size_t k, Instant revealed) {
    constexpr std::string_view kZh = "转 B，他们在包点架了狙，先别急着冲，等我的闪光弹再一起进。";
    constexpr std::string_view kEn = "Rotate to B, they are stacking site with an Operator, wait for my flash.";
    const GrowthStep now = kGrowth[k], before = k > 0 ? kGrowth[k - 1] : GrowthStep{0, 0};
    const auto [zh, zh_units] = first_chars(kZh, now.zh);
    const auto [en, en_units] = first_chars(kEn, now.en);
    const std::uint32_t zh_from = now.zh > before.zh ? first_chars(kZh, before.zh).second : 0;
    const std::uint32_t en_from = now.en > before.en ? first_chars(kEn, before.en).second : 0;
    RendererState state = fading_caption(d, revealed);
    state.lanes.team_zh = zh;
    state.lanes.team_en = en;
    state.lanes.team_caption.zh = {zh, {RevealStep{revealed, zh_from, zh_units - zh_from}}};
    state.lanes.team_caption.en = {en, {RevealStep{revealed, en_from, en_units - en_from}}};
    return state;
}

TEST(FramePixels, AGrowingCaptionDrawnByItsPictureEqualsAWholeRedraw) {
    subtitle::FontSlots fonts;
    ASSERT_TRUE(load_shipped_fonts(fonts));
    using lane_testing::T0;
    for (std::string_view theme : kSubtitleThemeIds) {
        SCOPED_TRACE(std::string(theme));
        const SubtitleDesign d = design_in(theme);
        Pipeline p[2] = {Pipeline(fonts), Pipeline(fonts)};
        std::size_t by_parts = 0, frames = 0;
        for (std::size_t k = 0; k < std::size(kGrowth); ++k) {
            const Instant revealed = T0 + 120ms * static_cast<int>(k + 1);
            RendererState state = growing_caption(d, k, revealed);
            auto laid = p[0].tools->skin.layout_subtitle_card(state.lanes, d, 720);
            ASSERT_TRUE(laid) << laid.error();
            for (Instant at : {revealed + 1ms, revealed + 30ms, revealed + 60ms, revealed + 100ms}) {
                FrameCanvas by_picture = p[0].frame_canvas(d, at);
                by_picture.by_picture = true;
                FrameCanvas whole = p[1].frame_canvas(d, at);
                const auto a = p[0].draw(by_picture, state, *laid, at);
                const auto b = p[1].draw(whole, state, *laid, at);
                EXPECT_TRUE(a == b) << "step " << k << " at " << (at - revealed).count() / 1000000 << " ms";
                ++frames;
                by_parts += by_picture.damage.has_value();
            }
        }
        if (is_animated_effect(theme)) EXPECT_FALSE(p[0].store.layer_picture.ops.empty()) << "the layer went by parts";
        else EXPECT_GE(by_parts, frames / 2) << "frames went by parts";
    }
}

// A moving theme's card that grows or shrinks keeps its text layer, whose
// rows are drawn again only where their calls changed: each frame must look
// as the frame drawn whole on a renderer of its own.
TEST(FramePixels, ACardOfAnotherHeightKeepsTheTextLayerAndEqualsAWholeRedraw) {
    subtitle::FontSlots fonts;
    ASSERT_TRUE(load_shipped_fonts(fonts));
    using lane_testing::T0;
    for (std::string_view theme : kSubtitleThemeIds) {
        if (!is_animated_effect(theme)) continue;
        SCOPED_TRACE(std::string(theme));
        const SubtitleDesign d = design_in(theme);
        Pipeline kept(fonts, 240);
        const platform::Canvas* layer = nullptr;
        int k = 0;
        for (std::uint32_t h : {160u, 176u, 203u, 240u, 150u, 168u}) {
            const Instant at = T0 + 500ms + 40ms * k++;
            RendererState state = growing_caption(d, 2, T0);
            auto laid = kept.tools->skin.layout_subtitle_card(state.lanes, d, 720);
            ASSERT_TRUE(laid) << laid.error();
            FrameCanvas by_picture = kept.frame_canvas(d, at);
            by_picture.by_picture = true;
            const auto a = kept.draw(by_picture, state, *laid, at, h);
            Pipeline fresh(fonts, 240);
            FrameCanvas whole = fresh.frame_canvas(d, at);
            const auto b = fresh.draw(whole, state, *laid, at, h);
            EXPECT_TRUE(a == b) << "card " << h << " DIP tall";
            const platform::Canvas* now = skin_caches(by_picture).text_layer.target.get();
            ASSERT_NE(now, nullptr);
            if (h != 160 && h != 203) {
                EXPECT_EQ(now, layer) << "the layer kept for a card " << h << " DIP tall";
            }
            layer = now;
        }
    }
}

// A picture's copies onto the clear canvas are put in place, the others
// blended: replayed, each must look as its calls drawn straight on.
TEST(FramePixels, APictureCopiedOntoItsClearCanvasReplaysAsDrawn) {
    using platform::Canvas;
    using platform::RectF;
    auto source = platform::make_cairo_canvas(40, 40, 96);
    ASSERT_TRUE(source) << source.error();
    (*source)->clear({0, 0, 0, 0});
    ASSERT_TRUE((*source)->fill_rect({4, 4, 36, 36}, {0.2f, 0.6f, 0.9f, 0.5f}, 9));
    const Canvas& src = **source;
    struct Case {
        const char* name;
        std::function<void(Canvas&)> draw;
    };
    const RectF whole{0, 0, 40, 40}, at{10, 10, 50, 50};
    const Case cases[] = {
        {"first after the clear", [&](Canvas& c) { (void)c.draw_canvas_part(src, whole, at, 1); }},
        {"over a fill",
         [&](Canvas& c) {
             (void)c.fill_rect({20, 20, 60, 30}, {0.9f, 0.1f, 0.1f, 1});
             (void)c.draw_canvas_part(src, whole, at, 1);
         }},
        {"beside a fill, then under one",
         [&](Canvas& c) {
             (void)c.fill_rect({52, 0, 60, 8}, {0.9f, 0.1f, 0.1f, 1});
             (void)c.draw_canvas_part(src, whole, at, 1);
             (void)c.fill_rect({0, 30, 60, 34}, {0.1f, 0.9f, 0.1f, 0.5f});
         }},
        {"twice at one place",
         [&](Canvas& c) {
             (void)c.draw_canvas_part(src, whole, at, 1);
             (void)c.draw_canvas_part(src, whole, {20, 20, 60, 60}, 1);
         }},
        {"faded", [&](Canvas& c) { (void)c.draw_canvas_part(src, whole, at, 0.5f); }},
        {"in a layer",
         [&](Canvas& c) {
             c.push_layer({}, 0.5f);
             (void)c.draw_canvas_part(src, whole, at, 1);
             (void)c.pop_layer();
         }},
        {"scaled",
         [&](Canvas& c) {
             c.set_transform({1.5f, 0, 0, 1.5f, 0, 0});
             (void)c.draw_canvas_part(src, whole, at, 1);
             c.set_transform({});
         }},
        {"cleared to a colour first",
         [&](Canvas& c) {
             c.clear({0.3f, 0.3f, 0.3f, 1});
             (void)c.draw_canvas_part(src, whole, at, 1);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto straight = platform::make_cairo_canvas(64, 64, 96);
        auto replayed = platform::make_cairo_canvas(64, 64, 96);
        ASSERT_TRUE(straight && replayed);
        // Both start from the same garbage, which the clear removes.
        for (Canvas* c : {straight->get(), replayed->get()}) ASSERT_TRUE(c->fill_rect({0, 0, 64, 64}, {1, 1, 0, 1}));
        (*straight)->clear({0, 0, 0, 0});
        k.draw(**straight);
        PictureRecorder recorder(**replayed);
        recorder.clear({0, 0, 0, 0});
        k.draw(recorder);
        ASSERT_TRUE(recorder.complete());
        ASSERT_TRUE(replay_picture(recorder.take(), **replayed, std::nullopt));
        for (std::uint32_t y = 0; y < 64; ++y)
            for (std::uint32_t x = 0; x < 64; ++x)
                ASSERT_EQ((*straight)->pixel(x, y), (*replayed)->pixel(x, y)) << "at " << x << "," << y;
    }
}

// The largest difference of one colour of one pixel.
int largest_difference(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int shift = 0; shift < 32; shift += 8)
            most = std::max(most, std::abs(static_cast<int>((a[i] >> shift) & 0xFF) - static_cast<int>((b[i] >> shift) & 0xFF)));
    return most;
}

// A moving theme's frame drawn by the parts its card changed since the last
// one (and the text that was fading) must look as the frame drawn whole:
// frame after frame through the badge's wiggle, the glitch's jolt, the
// radar's blips, a fade, and after a skipped second. Where a shape is filled
// inside a clip, an edge pixel may be a step or two from the unclipped one.
TEST(FramePixels, AMovingCardDrawnByItsChangesEqualsAWholeRedraw) {
    subtitle::FontSlots fonts;
    ASSERT_TRUE(load_shipped_fonts(fonts));
    using lane_testing::T0;
    std::vector<Instant> times;
    for (int i = 0; i < 16; ++i) times.push_back(T0 + 2950ms + 16ms * i);
    for (int i = 0; i < 24; ++i) times.push_back(T0 + 3980ms + 16ms * i);
    times.push_back(T0 + 5500ms);
    for (std::string_view theme : {"stickerpop", "aurora", "signal", "glitch", "prism", "jelly", "sweep", "comet"}) {
        SCOPED_TRACE(std::string(theme));
        // The comets' trails and the glitch's slices are filled inside a
        // clip; the rest is drawn to the same pixel values.
        const int near = theme == std::string_view("comet") || theme == std::string_view("glitch") ? 2 : 0;
        const SubtitleDesign d = design_in(theme);
        RendererState state = fading_caption(d, T0 + 3000ms);
        Pipeline p[2] = {Pipeline(fonts), Pipeline(fonts)};
        auto laid = p[0].tools->skin.layout_subtitle_card(state.lanes, d, 720);
        ASSERT_TRUE(laid) << laid.error();
        const FrameLayout layout = *laid;
        for (Pipeline& q : p) {
            FrameCanvas fc = q.frame_canvas(d, T0 + 2934ms);
            (void)q.draw(fc, state, layout, T0 + 2934ms);
        }
        std::size_t parts = 0, skipped = 0;
        for (Instant at : times) {
            FrameCanvas partial = p[0].frame_canvas(d, at);
            partial.damage = moving_card_changes(partial, 720, 160, p[0].drawn_at);
            if (partial.damage) {
                const std::vector<DipRect> fading = fading_damage_parts(p[0].fading, 96);
                partial.damage->insert(partial.damage->end(), fading.begin(), fading.end());
            }
            if (partial.damage) {
                parts += !partial.damage->empty();
                skipped += partial.damage->empty();
            }
            FrameCanvas whole = p[1].frame_canvas(d, at);
            const auto by_parts = p[0].draw(partial, state, layout, at);
            const auto all = p[1].draw(whole, state, layout, at);
            EXPECT_LE(largest_difference(by_parts, all), near) << "at " << (at - T0).count() / 1000000 << " ms";
        }
        EXPECT_GE(parts + skipped, times.size() / 2) << "frames went by parts";
        if (std::string_view(theme) == "stickerpop") {
            EXPECT_GT(skipped, 0u) << "the badge at rest draws nothing";
        }
        if (std::string_view(theme) == "aurora") {
            EXPECT_GT(skipped, 0u) << "a breath within one step draws nothing";
        }
    }
}

// A moving card of one size under a growing partial: the frame the caption
// changed on is drawn where the card moved and where the text layer's calls
// changed, the frames after it by the card's changes and the fading text.
// Each must look as the frame drawn whole, to the same limits as above.
TEST(FramePixels, AGrowingCaptionOnAMovingCardDrawnByItsPartsEqualsAWholeRedraw) {
    subtitle::FontSlots fonts;
    ASSERT_TRUE(load_shipped_fonts(fonts));
    using lane_testing::T0;
    for (std::string_view theme : {"stickerpop", "aurora", "signal", "glitch", "prism", "jelly", "sweep", "comet"}) {
        SCOPED_TRACE(std::string(theme));
        const int near = theme == std::string_view("comet") || theme == std::string_view("glitch") ? 2 : 0;
        const SubtitleDesign d = design_in(theme);
        Pipeline p[2] = {Pipeline(fonts), Pipeline(fonts)};
        std::size_t changed = 0, changed_by_parts = 0;
        for (std::size_t k = 0; k < std::size(kGrowth); ++k) {
            // Steps land between the card's frames, as a partial does.
            const Instant revealed = T0 + 2950ms + 120ms * static_cast<int>(k) + 7ms;
            RendererState state = growing_caption(d, k, revealed);
            auto laid = p[0].tools->skin.layout_subtitle_card(state.lanes, d, 720);
            ASSERT_TRUE(laid) << laid.error();
            for (int i = 0; i < 7; ++i) {
                const Instant at = revealed + 1ms + 16ms * i;
                FrameCanvas partial = p[0].frame_canvas(d, at);
                partial.by_picture = true;
                if (k > 0 && i == 0) {
                    partial.card_moved = moving_card_changes(partial, 720, 160, p[0].drawn_at);
                } else if (k > 0) {
                    partial.damage = moving_card_changes(partial, 720, 160, p[0].drawn_at);
                    const std::vector<DipRect> fading = fading_damage_parts(p[0].fading, 96);
                    if (partial.damage) partial.damage->insert(partial.damage->end(), fading.begin(), fading.end());
                }
                FrameCanvas whole = p[1].frame_canvas(d, at);
                const auto by_parts = p[0].draw(partial, state, *laid, at);
                const auto all = p[1].draw(whole, state, *laid, at);
                EXPECT_LE(largest_difference(by_parts, all), near)
                    << "step " << k << " at " << (at - revealed).count() / 1000000 << " ms";
                if (k > 0 && i == 0) {
                    ++changed;
                    changed_by_parts += partial.damage.has_value();
                }
            }
        }
        EXPECT_GE(changed_by_parts, changed / 2) << "frames the caption changed on went by parts";
    }
}

}  // namespace
}  // namespace tsr

namespace tsr {
namespace {

// The plain frame in the shipped fonts on a real image surface.
TEST(FramePixels, PlainRowsTagDotAndHint) {
    subtitle::FontSlots fonts;
    ASSERT_TRUE(load_shipped_fonts(fonts));
    auto canvas = platform::make_cairo_canvas(720, 160, 96);
    ASSERT_TRUE(canvas) << canvas.error();
    TextLayoutCache cache;
    TextContext tc{**canvas, fonts, cache};
    auto measurer = make_cached_text_measurer(tc);
    auto skin = make_skin_metrics(tc);
    CaptionTools tools{*measurer, *skin};
    FrameCanvas fc{canvas->get(), tc, &tools};
    FrameStore store;
    RendererState state;
    RenderSettings s = testing::sample_render_settings();
    s.overlay_opacity = 20;
    state.lanes = create_lane_state(s, lane_testing::T0);
    state.lanes.team_status = kTeamShowing;
    state.lanes.team_zh = "转点";
    state.lanes.team_en = "Rotate";
    state.lanes.pressed = true;
    state.lanes.me_status = kMeListening;
    auto drawn = draw_frame(fc, store, state, {}, 720, 160, {{62, 62}, 160}, lane_testing::T0);
    ASSERT_TRUE(drawn) << drawn.error();
    const auto alpha = [&](std::uint32_t x, std::uint32_t y) { return (*canvas)->pixel(x, y) >> 24; };
    EXPECT_EQ(alpha(360, 3), 204u) << "the panel at opacity 0.8";
    EXPECT_EQ(alpha(0, 0), 0u) << "its rounded corner";
    auto inked = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
        int n = 0;
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) n += alpha(x, y) > 230;  // above the panel's 204
        return n;
    };
    EXPECT_GT(inked(56, 10, 110, 40), 20) << "the teammate's primary line";
    EXPECT_GT(inked(56, 40, 120, 72), 10) << "its secondary line";
    EXPECT_GT(inked(14, 12, 48, 32), 5) << "the teammate tag";
    // The talk dot of the held key sits at the me tag's right end.
    const std::uint32_t me_top = 10 + 62 + 6 + 1 + 6;
    EXPECT_GT(alpha(14 + 34 - 4, me_top + 3 + 4), 230u);
    EXPECT_GT(inked(690 - 60, 130, 700, 155), 10) << "the brand label";
}

}  // namespace
}  // namespace tsr

namespace tsr {
namespace {

struct GrownLayout {
    std::unique_ptr<platform::CanvasText> text;
    std::vector<std::uint32_t> pixels;
};

// A caption grown a piece at a time, each step laid out from the last one,
// breaks, measures, places and draws as the whole text laid out afresh.
TEST(GrowingText, LaysOutAsTheWholeTextDoes) {
    subtitle::FontSlots fonts;
    ASSERT_TRUE(load_shipped_fonts(fonts));
    auto face = fonts.default_font->face();
    ASSERT_TRUE(face) << face.error();
    struct Case {
        const char* what;
        std::string text;
        bool by_word;  // else a character at a time
        platform::TextStyle style;
        float dpi = 96;
        std::size_t whole_from = std::string::npos;  // no step from this byte on keeps lines
    };
    const std::string zh =
        "转 B，他们在包点架了狙，先别急着冲，等我的闪光弹再一起进。 中路有两个人在拉扯，我这边残血，谁来帮我补一下枪？ "
        "别买了，这把存钱，下回合我们全起长枪打快攻。";
    const std::string en =
        "Rotate to B, they are stacking site with an Operator, wait for my flash and we go in together. Two of them "
        "are playing mid, I am one shot, can someone come trade me? Don't buy this round, save money, next round we "
        "all get rifles and rush.";
    const std::string mixed =
        "转 B Rotate to B，他们在包点 stacking site 架了狙 with an Operator。先别急着冲 wait for my flash，"
        "中路有两个人 two of them 在拉扯 playing mid，残血 one shot 谁来 trade me？Supercalifragilisticexpialidocious";
    const Case cases[] = {
        {"Chinese, caption primary", zh, false, {.size = 20, .weight = 650, .max_width = 300, .line_height = 30}},
        {"English by words, caption secondary", en, true,
         {.size = 16.6f, .weight = 400, .max_width = 320, .line_height = 24.9f}},
        {"English a letter at a time, wide", en, false,
         {.size = 16.6f, .weight = 400, .max_width = 620, .line_height = 24.9f}},
        {"mixed, a long word broken by letters", mixed, false,
         {.size = 20, .weight = 650, .max_width = 180, .line_height = 30}},
        {"mixed, spaced letters at 150 %", mixed, false,
         {.size = 24, .weight = 850, .max_width = 280, .line_height = 32.4f, .letter_spacing = -0.3f},
         144},
        {"centred, no line height", zh + en, true, {.size = 14.4f, .weight = 650, .max_width = 260,
                                                     .align = platform::TextAlign::Center}},
        {"a quote open across the lines", "“" + zh, false, {.size = 20, .max_width = 300, .line_height = 30}, 96,
         false},
        {"right to left", "Rotate to B, they are stacking site שלום עולם with an Operator, wait for my flash", true,
         {.size = 16, .max_width = 150, .line_height = 24}, 96, 36},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto made = platform::make_cairo_canvas(static_cast<std::uint32_t>(660 * k.dpi / 96),
                                                static_cast<std::uint32_t>(300 * k.dpi / 96), k.dpi);
        ASSERT_TRUE(made) << made.error();
        platform::Canvas& c = **made;
        auto draw = [&](const platform::CanvasText& t) {
            c.clear({0, 0, 0, 0});
            const platform::TextFade fade[] = {{.start = 3, .length = 4, .alpha = 0.4f}};
            EXPECT_TRUE(c.draw_text(t, 10.5f, 4.25f, {1, 1, 1, 1}, fade));
            std::vector<std::uint32_t> pixels;
            for (std::uint32_t y = 0; y < c.pixel_height(); ++y)
                for (std::uint32_t x = 0; x < c.pixel_width(); ++x) pixels.push_back(c.pixel(x, y));
            return pixels;
        };
        std::vector<std::size_t> cuts;
        for (std::size_t i = 1; i <= k.text.size(); ++i) {
            const bool boundary = i == k.text.size() || (static_cast<unsigned char>(k.text[i]) & 0xC0) != 0x80;
            if (boundary && (!k.by_word || i == k.text.size() || k.text[i] == ' ')) cuts.push_back(i);
        }
        std::unique_ptr<platform::CanvasText> last;
        std::size_t lending = 0;
        for (std::size_t cut : cuts) {
            const std::string_view text = std::string_view(k.text).substr(0, cut);
            SCOPED_TRACE(std::string(text));
            auto whole = c.layout(text, k.style, *face);
            ASSERT_TRUE(whole) << whole.error();
            auto grown = last ? c.layout_appended(*last, text, k.style, *face) : c.layout(text, k.style, *face);
            ASSERT_TRUE(grown) << grown.error();
            const platform::CanvasText& a = **grown;
            const platform::CanvasText& b = **whole;
            lending += a.lent_lines() > 0;
            if (cut > k.whole_from) {
                EXPECT_EQ(a.lent_lines(), 0u);
            }
            ASSERT_EQ(a.text(), b.text());
            EXPECT_EQ(a.metrics().width, b.metrics().width);
            EXPECT_EQ(a.metrics().height, b.metrics().height);
            EXPECT_EQ(a.metrics().line_count, b.metrics().line_count);
            EXPECT_EQ(a.metrics().line_heights, b.metrics().line_heights);
            // Breaks, fonts, glyphs and their places, line by line.
            EXPECT_EQ(a.line_prints(), b.line_prints());
            const auto runs_a = a.glyph_runs(), runs_b = b.glyph_runs();
            ASSERT_EQ(runs_a.size(), runs_b.size());
            for (std::size_t i = 0; i < runs_a.size(); ++i) {
                EXPECT_EQ(runs_a[i].box, runs_b[i].box);
                EXPECT_EQ(runs_a[i].font, runs_b[i].font);
            }
            const std::uint32_t units = utf16_length(text);
            EXPECT_EQ(a.range_boxes(units / 3, units / 2), b.range_boxes(units / 3, units / 2));
            // Two steps running: the second draws with the glyphs its kept
            // lines had in the first.
            if (a.lent_lines() > 0 && cut % 4 <= 1) {
                EXPECT_EQ(draw(a), draw(b));
            }
            // Shared for a later draw, it is the same text still.
            if (auto shared = a.share()) {
                EXPECT_EQ(shared->line_prints(), b.line_prints());
            }
            if (::testing::Test::HasFailure()) return;
            last = std::move(*grown);
        }
        // A text that does not grow from the last is laid out whole.
        if (last) {
            const std::string other = "换" + k.text;
            auto changed = c.layout_appended(*last, other, k.style, *face);
            auto whole = c.layout(other, k.style, *face);
            ASSERT_TRUE(changed && whole);
            EXPECT_EQ((*changed)->lent_lines(), 0u);
            EXPECT_EQ((*changed)->line_prints(), (*whole)->line_prints());
        }
        if (k.whole_from > 0) {
            EXPECT_GT(lending, 0u);
        }
        if (k.whole_from == std::string::npos) {
            EXPECT_GT(lending, cuts.size() / 4);
        }
    }
}

}  // namespace
}  // namespace tsr
