#pragma once
// A part of one Cairo canvas scaled onto another with the canvas's own
// bilinear filter, worked out on the pixels of both.
#include "platform/canvas.hpp"

namespace tsr {

// What target.put_canvas_part(source, from, to) puts (`from` of the source
// scaled onto `to`, both in DIP, the pixels put and not blended, within the
// target's clip), written straight into the target's pixels. False, with
// nothing drawn, when the two canvases do not lend their pixels so: then
// the caller copies through the canvas. `allow_wide` false keeps to the
// SSE2 loop where AVX2 is there too (so that both can be checked).
bool put_scaled_in_place(platform::Canvas& target, const platform::Canvas& source, const platform::RectF& from,
                         const platform::RectF& to, bool allow_wide = true);

}  // namespace tsr
