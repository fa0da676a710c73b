#pragma once
// A frame canvas over the recording canvas for the skin tests: fixed text
// metrics (Latin characters half the size wide, others the full size, lines
// 1.25 × size) and a default font that only names itself.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "subtitle/font_test_support.hpp"
#include "subtitle/frame_canvas.hpp"

namespace tsr::skin_testing {

using font_testing::NamedFace;
using platform::CanvasOp;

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
        for (const auto& op : canvas.ops)
            if (op.kind != platform::CanvasOp::Kind::Layout) out.push_back(op);
        return out;
    }
};

inline const char* kind_name(CanvasOp::Kind k) {
    switch (k) {
        case CanvasOp::Kind::Clear: return "Clear";
        case CanvasOp::Kind::FillRect: return "FillRect";
        case CanvasOp::Kind::StrokeRect: return "StrokeRect";
        case CanvasOp::Kind::DrawText: return "DrawText";
        case CanvasOp::Kind::FillPath: return "FillPath";
        case CanvasOp::Kind::StrokePath: return "StrokePath";
        case CanvasOp::Kind::PushLayer: return "PushLayer";
        case CanvasOp::Kind::PopLayer: return "PopLayer";
        case CanvasOp::Kind::FillGradient: return "FillGradient";
        case CanvasOp::Kind::DrawCanvasPart: return "DrawCanvasPart";
        case CanvasOp::Kind::FillPathTexture: return "FillPathTexture";
        case CanvasOp::Kind::StrokePathTexture: return "StrokePathTexture";
        case CanvasOp::Kind::PushClip: return "PushClip";
        case CanvasOp::Kind::PopClip: return "PopClip";
        default: return "Other";
    }
}

inline bool has_colour(CanvasOp::Kind k) {
    using K = CanvasOp::Kind;
    return k != K::PushLayer && k != K::PopLayer && k != K::DrawCanvasPart && k != K::FillPathTexture &&
           k != K::StrokePathTexture && k != K::PushClip && k != K::PopClip;
}

inline std::string colour_of(const CanvasOp& op) {
    auto byte = [](float v) { return static_cast<int>(std::lround(v * 255)); };
    char buf[32];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", byte(op.colour.r), byte(op.colour.g), byte(op.colour.b));
    return buf;
}

// Each call as "kind #rrggbb alpha/255"; a run of calls of one kind and
// colour (the rings of a blur) as "kind #rrggbb xN".
inline std::vector<std::string> summary(const std::vector<CanvasOp>& ops) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ops.size();) {
        std::size_t j = i + 1;
        const bool coloured = has_colour(ops[i].kind);
        while (coloured && j < ops.size() && ops[j].kind == ops[i].kind && colour_of(ops[j]) == colour_of(ops[i])) ++j;
        std::string line = kind_name(ops[i].kind);
        if (coloured) {
            line += " " + colour_of(ops[i]);
            line += j - i > 1 ? " x" + std::to_string(j - i)
                              : " " + std::to_string(std::lround(ops[i].colour.a * 255));
        }
        out.push_back(line);
        i = j;
    }
    return out;
}

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace tsr::skin_testing
