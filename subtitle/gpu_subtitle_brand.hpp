#pragma once
// The brand label in the frame's lower-right corner (left out of a frame in
// which caption text reaches into it) and one caption row of the plain
// overlay. Render thread only.
#include <expected>
#include <string>

#include "common/result.hpp"
#include "subtitle/frame_canvas.hpp"
#include "subtitle/scale_metrics.hpp"

namespace tsr {

inline constexpr std::string_view kBrandName = "岚音桥";
inline constexpr std::string_view kBrandFontMissingMessage = "品牌字体资源缺失。";

// Drawn or left out (false) for overlap with this frame's caption text.
// `width` and `height` are the frame's in DIP.
tsr::Result<bool> draw_brand_label(FrameCanvas& fc, float width, float height, float factor);

// One lane's row of the plain overlay: label, talk dot and texts, from `top`
// and `height` tall, up to `right` (the frame's right edge).
DrawResult draw_plain_caption_row(FrameCanvas& fc, RendererState& state, const LaneCaption& caption, Lane lane,
                                  float top, float height, float right, const ScaleMetrics& metrics);

}  // namespace tsr
