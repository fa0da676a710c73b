/*
 * Gives skin tests a drawing context that records its calls, so a test can draw and then inspect
 * the calls instead of pixels. SkinFrame ties the recording canvas, fonts and layout cache to a
 * frame canvas, and CardFrame adds the measuring tools and two filled lanes. After drawing, the
 * recorded calls are filtered and turned by summary into short strings to compare with an expected
 * list. The pixel comparison at the end stands apart and works on raw 32-bit values.
 */
#pragma once
// A frame canvas over the recording canvas for the skin tests: fixed text
// metrics (Latin characters half the size wide, others the full size, lines
// 1.25 × size) and a default font that only names itself.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/font_test_support.hpp"
#include "subtitle/frame_canvas.hpp"
#include "subtitle/lane_test_support.hpp"
#include "subtitle/skin_metrics.hpp"
#include "subtitle/subtitle_live.hpp"

namespace tsr::skin_testing {

using font_testing::NamedFace;
using platform::CanvasOp;

// Declaration order matters: tc is built from canvas, fonts and cache, and fc from the canvas's
// address and tc.
struct SkinFrame {
    platform::RecordingCanvas canvas{96, 720, 200};
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    TextContext tc{canvas, fonts, cache};
    FrameCanvas fc{&canvas, tc, nullptr};

    SkinFrame() {
        fonts.default_font =
            std::make_shared<const subtitle::LoadedFont>("default", std::make_shared<const NamedFace>());
    }
    // The drawing calls, without the text layouts.
    std::vector<platform::CanvasOp> drawn() const {
        std::vector<platform::CanvasOp> out;
        // Layout calls land in the same list as the drawing calls; the rest keep their order.
        for (const auto& op : canvas.ops)
            if (op.kind != platform::CanvasOp::Kind::Layout) out.push_back(op);
        return out;
    }
};

// The skin frame with the caption tools and both lanes showing a line.
struct CardFrame : SkinFrame {
    std::unique_ptr<platform::TextMeasurer> measurer = make_cached_text_measurer(tc);
    std::unique_ptr<CaptionSkin> skin = make_skin_metrics(tc);
    CaptionTools tools{*measurer, *skin};
    RendererState state;

    explicit CardFrame(SubtitleDesign design) {
        fonts.brand_font =
            std::make_shared<const subtitle::LoadedFont>("brand", std::make_shared<const NamedFace>());
        // The tools are attached here because fc belongs to the base and is built before them.
        fc.tools = &tools;
        fc.text_rects.emplace();
        state.lanes = create_lane_state(testing::sample_render_settings(), Instant{});
        // The lanes take their copy before the next line moves design into fc.
        state.lanes.design = design;
        fc.drawn_design = std::move(design);
        lane_testing::show_both_lanes(state.lanes, "转点", "Rotate", "收到", "Copy");
    }
    // Finds the first DrawText whose whole text matches, or null. The pointer leads into
    // canvas.ops, so use it before drawing more.
    const platform::CanvasOp* drawn_text(std::string_view text) const {
        for (const auto& op : canvas.ops)
            if (op.kind == platform::CanvasOp::Kind::DrawText && op.text == text) return &op;
        return nullptr;
    }
};

// Layout has no case and gives "Other", as would a new kind without a case here.
inline const char* kind_name(platform::CanvasOp::Kind k) {
    switch (k) {
        case platform::CanvasOp::Kind::Clear: return "Clear";
        case platform::CanvasOp::Kind::FillRect: return "FillRect";
        case platform::CanvasOp::Kind::StrokeRect: return "StrokeRect";
        case platform::CanvasOp::Kind::DrawText: return "DrawText";
        case platform::CanvasOp::Kind::FillPath: return "FillPath";
        case platform::CanvasOp::Kind::StrokePath: return "StrokePath";
        case platform::CanvasOp::Kind::PushLayer: return "PushLayer";
        case platform::CanvasOp::Kind::PopLayer: return "PopLayer";
        case platform::CanvasOp::Kind::FillGradient: return "FillGradient";
        case platform::CanvasOp::Kind::StrokeDashed: return "StrokeDashed";
        case platform::CanvasOp::Kind::FillImage: return "FillImage";
        case platform::CanvasOp::Kind::DrawCanvasPart: return "DrawCanvasPart";
        case platform::CanvasOp::Kind::PushClip: return "PushClip";
        case platform::CanvasOp::Kind::PopClip: return "PopClip";
        default: return "Other";
    }
}

// Kinds excluded here are summarised by name alone and are not merged into runs.
inline bool has_colour(platform::CanvasOp::Kind k) {
    using K = platform::CanvasOp::Kind;
    return k != K::PushLayer && k != K::PopLayer && k != K::FillImage && k != K::DrawCanvasPart && k != K::PushClip &&
           k != K::PopClip;
}

inline std::string colour_of(const platform::CanvasOp& op) {
    // Rounding, not truncating, brings a channel stored as n/255 back to n.
    auto byte = [](float v) { return static_cast<int>(std::lround(v * 255)); };
    char buf[32];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", byte(op.colour.r), byte(op.colour.g), byte(op.colour.b));
    return buf;
}

// Each call as "kind #rrggbb alpha/255"; a run of calls of one kind and
// colour (the rings of a blur) as "kind #rrggbb xN".
inline std::vector<std::string> summary(const std::vector<platform::CanvasOp>& ops) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ops.size();) {
        // j stops at the first call of another kind or colour. Alpha is not compared, so fading
        // rings still form one run.
        std::size_t j = i + 1;
        const bool coloured = has_colour(ops[i].kind);
        while (coloured && j < ops.size() && ops[j].kind == ops[i].kind && colour_of(ops[j]) == colour_of(ops[i])) ++j;
        std::string line = kind_name(ops[i].kind);
        if (coloured) {
            line += " " + colour_of(ops[i]);
            // Three red fills give "FillRect #ff0000 x3"; a single one at alpha 0.5 gives
            // "FillRect #ff0000 128".
            line += j - i > 1 ? " x" + std::to_string(j - i)
                              : " " + std::to_string(std::lround(ops[i].colour.a * 255));
        }
        out.push_back(line);
        i = j;
    }
    return out;
}

// Joins expected lists. Argument-dependent lookup searches std for these types, so code outside
// this namespace needs a using for it.
inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// How far apart two pixels are: the largest difference of their channels.
inline int channel_gap(std::uint32_t a, std::uint32_t b) {
    int most = 0;
    // All four bytes count. The casts come before the subtraction because unsigned values would
    // wrap: 0x10 against 0x12 must give 2.
    for (int shift = 0; shift < 32; shift += 8)
        most = std::max(most, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return most;
}

}  // namespace tsr::skin_testing
