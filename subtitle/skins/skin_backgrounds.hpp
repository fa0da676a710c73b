#pragma once
// The cards behind the caption text of the classic themes: shadow, face,
// border, tag and decorations, inside the 32-DIP effect margin. Render
// thread only.
#include <string_view>

#include "common/subtitle_design.hpp"
#include "subtitle/frame_canvas.hpp"

namespace tsr {

// The card of the design's theme in a width × height frame: the classic
// cards here, the moving ones through the animated backgrounds; other
// themes have no card.
DrawResult draw_skin_background(FrameCanvas& fc, const SubtitleDesign& design, float width, float height);

// The tilted caption sticker hanging over a card's lower-left corner
// (x, y): 9 DIP left of it and 17 DIP below, growing with its text.
DrawResult draw_caption_sticker(FrameCanvas& fc, float x, float y, std::string_view caption);
// The same sticker, 57 × 49 DIP, holding the built-in photo.
DrawResult draw_photo_sticker(FrameCanvas& fc, float x, float y);

inline constexpr std::string_view kStickerPhotoMissing = "字幕贴纸图像未载入。";

}  // namespace tsr
