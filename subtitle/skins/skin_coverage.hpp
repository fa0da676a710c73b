#pragma once
// How much of each pixel of a small box filled outlines cover, worked out
// on the CPU the way the Cairo canvas's fills work it out: curves flattened
// to a tenth of a pixel on 1/256-pixel points, 15 sample rows a pixel with
// x to 1/256, rows no edge begins, ends or crosses in worked out whole. A
// picture painted from it matches the canvas's own fills for a fraction of
// the per-call cost on boxes of a few hundred pixels.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/canvas.hpp"

namespace tsr {

// Device pixels, right and bottom exclusive.
struct PixelRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

// An outline taking part in a coverage: a sample is covered when it lies
// inside every outline that is not `out` (non-zero rule) and outside every
// one that is.
struct CoverageShape {
    const platform::CanvasPath* path = nullptr;
    bool out = false;
    // The outline never overlaps itself, so its winding is only ever 0 or
    // one sign (a hole turned the other way is fine): alone, its edges can
    // then be summed one at a time. Edges that touch without being the same
    // must not run within 1/256 px of each other.
    bool simple = false;
};

// 0..255 for each pixel of `box` (rows of box.width()), the outlines in DIP
// on a canvas of `dpi`: what a fill clipped to the box leaves, the same to
// the level while no slanted edge crosses the box's left or right side
// (the canvas splits those where they cross; here they are left whole).
// With `rest`, also the levels of what they leave of each pixel, as a fill
// of the box less the outlines would work them out.
void shape_coverage(std::span<const CoverageShape> shapes, float dpi, const PixelRect& box,
                    std::vector<std::uint8_t>& alpha, std::vector<std::uint8_t>* rest = nullptr);

}  // namespace tsr
