#pragma once
// The cards of the eight moving themes, repainted every frame from the
// skins' clock: stickerpop, signal, sweep, prism, aurora and glitch straight
// on the frame, jelly and comet through offscreen pictures kept in the skin
// caches. The design's opacity reaches the card faces only; its effect
// strength drives the effects.
#include <optional>
#include <vector>

#include "common/subtitle_design.hpp"
#include "platform/canvas.hpp"
#include "subtitle/frame_canvas.hpp"

namespace tsr {

// The clock of the frame being drawn, in seconds.
float skin_clock(const FrameCanvas& fc);

// The card of a moving theme inside `card`; any other theme draws nothing.
DrawResult draw_animated_background(FrameCanvas& fc, const SubtitleDesign& design, const platform::RectF& card);

// What of a moving theme's card (frame DIP) may differ between its frames at
// clocks t0 and t1, as the render loop draws them; none: any of the frame.
// Everything outside the parts is drawn alike at both clocks.
std::optional<std::vector<platform::RectF>> animated_changes(FrameCanvas& fc, const SubtitleDesign& design,
                                                             const platform::RectF& card, float t0, float t1);

// When a moving theme's card stands still at clock t and stays so for a
// while (stickerpop's badge between its hops, aurora's breath between its
// 8-bit steps), the clock at which it next
// changes; else none: it may change by the next frame.
std::optional<float> animation_resting_until(const SubtitleDesign& design, float t);

// The card's edge, inset 1 DIP, stroked with the pastel ring texture that
// turns once every 9 s.
DrawResult draw_rotating_border(FrameCanvas& fc, const platform::RectF& rect, float t, float opacity);

}  // namespace tsr
