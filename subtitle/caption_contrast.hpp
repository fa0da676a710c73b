#pragma once
// What every text of the caption reads on: the card of each theme, and the
// rule that keeps a text at a contrast of 4.5:1 (WCAG's ratio for normal
// text) or better against the card it lies on. Pure functions.
#include <optional>
#include <string_view>

#include "platform/canvas.hpp"

namespace tsr {

using platform::Rgba;

// The card a theme draws a lane on, as "#rrggbb": the player's own lane has
// a card of its own in one theme. None for a theme the renderer does not know.
std::optional<std::string_view> theme_card_text(std::string_view theme, bool me_lane = false);
std::optional<Rgba> theme_card_colour(std::string_view theme, bool me_lane = false);

// `top` (straight alpha) painted over the opaque `under`.
Rgba composite_over(Rgba top, Rgba under);
// The contrast ratio of two opaque colours, 1 to 21.
double contrast_ratio(Rgba a, Rgba b);

inline constexpr double kReadableContrast = 4.5;

// `text`, drawn with its alpha times `drawn_alpha` over the opaque `panel`,
// reading at kReadableContrast or better: unchanged when it already does;
// otherwise made opaque, then darkened (on a light panel) or lightened (on
// a dark one) by as little as that takes, so its hue stays.
Rgba readable_on(Rgba text, Rgba panel, float drawn_alpha = 1);

}  // namespace tsr
