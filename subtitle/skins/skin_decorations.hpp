#pragma once
// The ornaments some themes carry on their card: the "NICE!" sticker badge,
// the signal meter and lit edge, the radar screen, and the paper card's
// stitching and tape. Each draws after the card body, pops what it pushed
// and restores the transform on every exit.
#include "platform/canvas.hpp"
#include "subtitle/frame_canvas.hpp"

namespace tsr {

// The tilted badge over the top-right corner and the star at the bottom-left,
// wiggling every 4 s; faded as a whole by the effect strength.
DrawResult draw_nice_badge(FrameCanvas& fc, const platform::RectF& card, float t, float effect);
// The level meter chip over the card's top edge, near its right edge.
DrawResult draw_signal_meter(FrameCanvas& fc, float top, float right, float t, bool animation_off, float effect);
// A 3-DIP bar along the card's left edge, cut to its outline.
DrawResult draw_edge_bar(FrameCanvas& fc, const platform::CanvasPath& outline, float left, float top, float bottom);
// Grid, rotating wedge, rings and blips, cut to the card's outline.
DrawResult draw_radar_sweep(FrameCanvas& fc, const platform::CanvasPath& outline, const platform::RectF& card,
                            float t, float effect, bool animation_off);
// 3-DIP dashes just inside the card's edge.
DrawResult draw_stitched_outline(FrameCanvas& fc, const platform::RectF& card);
// A translucent strip turned 4 degrees counter-clockwise.
DrawResult draw_tape_strip(FrameCanvas& fc, const platform::RectF& strip);

}  // namespace tsr
