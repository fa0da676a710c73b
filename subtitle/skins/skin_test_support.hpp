#pragma once
// A frame canvas over the recording canvas for the skin tests: fixed text
// metrics (Latin characters half the size wide, others the full size, lines
// 1.25 × size) and a default font that only names itself.
#include <memory>
#include <string>
#include <vector>

#include "subtitle/font_test_support.hpp"
#include "subtitle/frame_canvas.hpp"

namespace tsr::skin_testing {

using font_testing::NamedFace;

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

}  // namespace tsr::skin_testing
