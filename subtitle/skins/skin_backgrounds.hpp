#pragma once
// The cards behind the caption text of the classic themes: shadow, face,
// border, tag and decorations, inside the 32-DIP effect margin. Render
// thread only.
#include <string_view>

#include "common/subtitle_design.hpp"
#include "subtitle/frame_canvas.hpp"

namespace tsr {

// The card of the design's theme in a width × height frame. Themes without
// a card of their own here (the moving ones among them) get the plain
// panel inside the margin at the design's opacity.
DrawResult draw_skin_background(FrameCanvas& fc, const SubtitleDesign& design, float width, float height);

// The tilted caption sticker hanging over a card's lower-left corner
// (x, y): 9 DIP left of it and 17 DIP below, growing with its text.
DrawResult draw_caption_sticker(FrameCanvas& fc, float x, float y, std::string_view caption);

}  // namespace tsr
