#pragma once
// The ornaments some themes put on their card once its body is drawn: the
// sticker badge, the level meter and lit edge, the radar screen, the paper
// card's stitching and tape. Each one is a function of the animation clock
// alone. Render thread only; the first failure ends a painter after its
// layer is popped and its transform restored.
#include <functional>
#include <string_view>
#include <vector>

#include "subtitle/frame_canvas.hpp"
#include "subtitle/skins/skin_motion.hpp"
#include "subtitle/skins/skin_primitives.hpp"

namespace tsr {

// A tilted "NICE!" sticker over the card's top-right corner and a star over
// its bottom-left one, wiggling once every 4 s; faded by `effect` as a whole.
DrawResult draw_nice_badge(FrameCanvas& fc, const platform::RectF& card, float t, float effect);

// Where the badge and the star reach at pose `pose`: each turns, hops and
// grows about its own centre, inside a circle round it.
platform::RectF badge_reach(FrameCanvas& fc, const platform::RectF& card, const BadgePose& pose);
platform::RectF star_reach(FrameCanvas& fc, const platform::RectF& card, const BadgePose& pose);
// What of the badge and the star may differ between clocks t0 and t1.
std::vector<platform::RectF> nice_badge_changes(FrameCanvas& fc, const platform::RectF& card, float t0, float t1);

// A dark chip of five level bars straddling the card's top edge.
DrawResult draw_signal_meter(FrameCanvas& fc, float card_top, float card_right, float t, bool animation_off,
                             float effect);

// What of the meter may differ between clocks t0 and t1.
std::vector<platform::RectF> signal_meter_changes(float card_top, float card_right, float t0, float t1,
                                                  bool animation_off);

// A 3-DIP lit bar down the card's left edge, cut to its outline.
DrawResult draw_edge_bar(FrameCanvas& fc, const platform::CanvasPath& outline, float left, float top, float bottom);

// A faint grid, a radar wedge turning once every 4.2 s and three pulsing
// blips, all cut to the card's outline.
// The radar's grid lines over the card, 18 DIP apart from its top left.
DrawResult draw_radar_grid(FrameCanvas& fc, const platform::RectF& card);
// The box holding the radar's trail at a turn (0 to 1) of its sweep: the
// trail texture is clear outside it.
platform::RectF radar_trail_box(float cx, float cy, float reach, float turn);
// The same wedge on the card, cut in bands of `band` DIP rows down from its
// top: each band's box only as wide as the wedge is in it. `worked_out`:
// for a trail whose pixels are worked out (fill_turning_pixels), inked only
// where their middles' turns are, so the margins are narrower.
std::vector<platform::RectF> radar_trail_bands(float cx, float cy, float reach, float turn,
                                               const platform::RectF& card, float band, bool worked_out = false);
// The face under the radar: a kept picture of `paint` over `bounds`, the
// first thing drawn on the frame's clear parts.
struct RadarFace {
    std::string_view key;
    platform::RectF bounds;
    std::function<DrawResult()> paint;
    // A kept face whose rows above `alike_above` (DIP) this one shares, and
    // the card it was drawn for.
    std::string_view earlier = {};
    float alike_above = 0;
    platform::RectF earlier_card = {};
};
DrawResult draw_radar_sweep(FrameCanvas& fc, const platform::CanvasPath& outline, const platform::RectF& card,
                            float t, float effect, bool animation_off, bool with_grid = true,
                            const RadarFace* face = nullptr);
// Whether draw_radar_sweep works the trail's pixels out at clock t, as the
// render loop draws.
bool radar_trail_worked_out(const FrameCanvas& fc, const platform::RectF& card, float t, bool animation_off,
                            bool with_grid);
// Whether it does so at every clock, as the theme draws it (without the
// grid): each blip taken at its largest.
bool radar_trail_always_worked_out(const FrameCanvas& fc, const platform::RectF& card, bool animation_off);
// What of the radar's trail and blips may differ between clocks t0 and t1;
// the grid and the rings at the centre never move. `worked_out`: the trail
// is worked out at both clocks.
std::vector<platform::RectF> radar_sweep_changes(const platform::RectF& card, float t0, float t1, bool animation_off,
                                                 bool worked_out = false);

// 3-DIP dashes half a DIP inside the card's edge.
DrawResult draw_stitched_outline(FrameCanvas& fc, const platform::RectF& card);

// A strip of translucent tape turned 4 degrees anticlockwise.
DrawResult draw_tape_strip(FrameCanvas& fc, const platform::RectF& strip);

}  // namespace tsr
