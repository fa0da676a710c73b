#pragma once
// The arithmetic of the caption skins, kept apart from drawing: corner
// clamping, the blur rings of shadows and glows, gradient lines, the ease
// curves and the walk round a rounded card. Every value is a 32-bit float,
// as the painters draw with them.
#include <cstdint>
#include <vector>

#include "platform/canvas.hpp"

namespace tsr {

// Top-left, top-right, bottom-right, bottom-left, in DIP.
struct CornerRadii {
    float top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
    static constexpr CornerRadii all(float r) { return {r, r, r, r}; }
    friend bool operator==(const CornerRadii&, const CornerRadii&) = default;
};

// Negative radii become 0 and none exceeds half the shorter side.
CornerRadii clamp_radii(const platform::RectF& rect, const CornerRadii& radii);
// Every radius moved by `delta`, not below 0.
CornerRadii grow_radii(const CornerRadii& radii, float delta);
platform::RectF inflate(const platform::RectF& rect, float by);

// The complementary error function to about 1e-7 (Abramowitz and Stegun
// 7.1.26), for x ≥ 0.
float erfc_approx(float x);
// The standard normal distribution function through erfc_approx.
float normal_cdf(float x);

// One ring of a blurred edge: `offset` DIP outside the edge (inside when
// negative) at `factor` of the colour's alpha.
struct BlurRing {
    float offset = 0;
    float factor = 0;
    friend bool operator==(const BlurRing&, const BlurRing&) = default;
};
// The rings of a soft drop shadow of a width × height shape: a Gaussian edge
// from three deviations inside to three outside, rings that would vanish
// left out.
std::vector<BlurRing> shadow_rings(float blur, float width, float height);
// The rings of an inner glow, one per DIP inward from the edge.
std::vector<BlurRing> glow_rings(float blur);

// Where a linear gradient at `angle` degrees over the rectangle starts and
// ends: 0 runs from the bottom edge up, 90 left to right, and the end stops
// reach the far corners.
struct GradientLine {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
GradientLine linear_gradient_line(const platform::RectF& rect, float angle);

// The cubic Beziers (0.42, 0, 0.58, 1) and (0, 0, 0.58, 1) solved for x;
// callers clamp x to [0, 1].
float ease_in_out(float x);
float ease_out(float x);
// 0 → 1 → 0 over x in [0, 1], eased; 0 beyond 1 and for NaN.
float ease_two_segment(float x);

// Walking clockwise from (left + 13, top) round a card with 13-DIP corners.
float rounded_perimeter_length(const platform::RectF& rect);
struct PointF {
    float x = 0, y = 0;
};
PointF point_on_rounded_perimeter(const platform::RectF& rect, float distance);

// The two rotating textures, 1024 × 1024: a pastel ring (variant 0) and a
// teal trail (variant 1). A pixel is premultiplied 0xAARRGGBB.
inline constexpr std::uint32_t kConicTextureSize = 1024;
std::uint32_t conic_texture_pixel(int variant, std::uint32_t column, std::uint32_t row);
// The texture's colour in the direction `u` (0 to 1, clockwise from straight
// up): a texture pixel's colour is that of its centre's direction.
std::uint32_t conic_colour(int variant, float u);
// Built once per process, rows top to bottom.
const std::vector<std::uint32_t>& conic_texture(int variant);

}  // namespace tsr
