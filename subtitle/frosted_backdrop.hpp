#pragma once
// The frosted backdrop of the "glass" theme. Only a compositing manager can
// blur what lies behind a window, so the backdrop is the region the
// compositor is asked to blur: the card's rounded rectangle in window
// pixels. Set on the first glass frame, changed only when the card moves or
// changes size, removed while another theme is drawn. Render thread only.
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/window_surface.hpp"

namespace tsr {

using BlurRegionSetter = std::function<tsr::Result<void>(std::span<const platform::PixelRect>)>;

struct FrostedBackdrop {
    bool created = false;
    std::vector<platform::PixelRect> region;  // as the window has it; empty while hidden
};

// The card of a width × height frame (DIP) inset by `margin`, moved down by
// `offset`, with 12-DIP corners stepped row by row, in pixels at `dpi`.
std::vector<platform::PixelRect> backdrop_region(float width, float height, float margin, float dpi, float offset);

// Brings the window's region in step with the frame; nothing is asked of
// the window when nothing changed.
tsr::Result<void> update_frosted_backdrop(FrostedBackdrop& backdrop, const BlurRegionSetter& set_region,
                                                         bool visible, float width, float height, float margin,
                                                         float dpi, float offset);

}  // namespace tsr
