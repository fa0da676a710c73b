#pragma once
// The themes that lay their rows out themselves: the typecard's stacked lane
// cards, the radio panel, and the gummy theme's header and chat bubbles
// (whose rows the default card painter draws). Render thread only; the
// first failure ends a painter with its text, after its layers are popped
// and its transform restored.
#include <vector>

#include "subtitle/frame_canvas.hpp"
#include "subtitle/skins/skin_primitives.hpp"

namespace tsr {

// Both need the canvas's drawn design; `rows` holds one height per shown
// lane, teammate first.
DrawResult draw_typecard_skin(FrameCanvas& fc, RendererState& state, float width, float height,
                              const std::vector<float>& rows);
DrawResult draw_radio_skin(FrameCanvas& fc, RendererState& state, float width, float height,
                           const std::vector<float>& rows);

// The "hello, teammate!" tag and the gummy face badge above the bubbles.
DrawResult draw_gummy_header(FrameCanvas& fc, float width);
// One lane's bubble, its tail corner on the side the message comes from.
DrawResult draw_gummy_bubble(FrameCanvas& fc, const platform::RectF& bubble, Lane lane);

// The bubble of a gummy row of height `h` at `top` in a frame `width` wide.
platform::RectF gummy_bubble_rect(Lane lane, float top, float h, float width);

}  // namespace tsr
