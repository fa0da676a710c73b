/*
 * Works out the numbers the skins draw with and touches no canvas. Shadow and glow rings turn
 * their distance from the edge into a strength through erfc_approx, and the ease curves share one
 * Bezier solver. The textures are filled through conic_texture_pixel, which turns a position into
 * a direction and hands it to conic_colour. The only state kept between calls is conic_texture's
 * two pixel tables.
 */
#include "subtitle/skins/skin_maths.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

namespace tsr {

namespace {

// ceil of a float as a 32-bit count: NaN and negatives give 0, huge values saturate.
std::int64_t saturated_ceil(float v) {
    // Negated rather than v <= 0, because NaN fails both comparisons and has to end here.
    if (!(v > 0)) return 0;
    const double c = std::ceil(static_cast<double>(v));
    return c >= static_cast<double>(std::numeric_limits<std::int32_t>::max()) ? std::numeric_limits<std::int32_t>::max()
                                                                               : static_cast<std::int64_t>(c);
}

constexpr float kSqrt2 = 1.4142135f;

// Halves [0, 1] 18 times to find the s where the curve's x meets the given one, then returns the y
// there. X must rise with s, as it does for control points within [0, 1]. The answer for x = 0 is
// nearly 0, not exactly 0.
float solve_bezier_x(float x, float x1, float x2) {
    auto X = [&](float s) { return 3 * (1 - s) * (1 - s) * s * x1 + 3 * (1 - s) * s * s * x2 + s * s * s; };
    float lo = 0, hi = 1;
    for (int i = 0; i < 18; ++i) {
        const float mid = (lo + hi) / 2;
        if (X(mid) < x)
            lo = mid;
        else
            hi = mid;
    }
    const float s = (lo + hi) / 2;
    // The control points' y values are 0 and 1, so the first term drops out. For ease_in_out(0.5),
    // s is 0.5 and this gives 0.375 + 0.125.
    return 3 * (1 - s) * s * s + s * s * s;
}

}  // namespace

float normal_cdf(float x) {
    // erfc_approx holds for x ≥ 0 only, so the tail is taken at |x| and mirrored: -1 gives 0.1587
    // and 1 gives 0.8413.
    const float half = 0.5f * erfc_approx(std::fabs(x) / kSqrt2);
    return x < 0 ? half : 1 - half;
}

CornerRadii clamp_radii(const platform::RectF& rect, const CornerRadii& radii) {
    const float w = rect.width(), h = rect.height();
    float m = std::min(w, h);
    if (std::isnan(m)) m = w;
    // An inverted rectangle has a negative side; the floor at 0 then makes its corners square.
    const float limit = std::max(m / 2, 0.0f);
    auto one = [&](float r) { return std::min(std::max(r, 0.0f), limit); };
    return {one(radii.top_left), one(radii.top_right), one(radii.bottom_right), one(radii.bottom_left)};
}

// Sets no upper bound, so a result may exceed half a side until clamp_radii sees it. A square
// corner grown by 3 gets a radius of 3.
CornerRadii grow_radii(const CornerRadii& r, float delta) {
    auto one = [&](float v) { return std::max(v + delta, 0.0f); };
    return {one(r.top_left), one(r.top_right), one(r.bottom_right), one(r.bottom_left)};
}

platform::RectF inflate(const platform::RectF& r, float by) {
    return {r.left - by, r.top - by, r.right + by, r.bottom + by};
}

float erfc_approx(float x) {
    const float t = 1.0f / (1.0f + 0.3275911f * x);
    return t * (0.2548296f + t * (-0.28449672f + t * (1.4214138f + t * (-1.4531521f + t * 1.0614054f)))) *
           std::exp(-x * x);
}

std::vector<BlurRing> shadow_rings(float blur, float width, float height) {
    std::vector<BlurRing> rings;
    if (!(blur > 0)) return rings;
    const float sigma = blur / 2;
    const std::int64_t n = saturated_ceil(3 * sigma);
    for (std::int64_t i = -n; i < n; ++i) {
        // The middle of a ring 1 DIP wide, so no ring sits on the edge itself and offsets come in
        // mirrored pairs.
        const float d = static_cast<float>(i) + 0.5f;
        if (!(width + 2 * d > 0) || !(height + 2 * d > 0)) continue;
        // q is the Gaussian's tail beyond |d|. With a blur of 8, sigma is 4: d = 0.5 gives 0.45
        // and d = -0.5 gives 0.55.
        const float q = 0.5f * erfc_approx(std::fabs(d) / (sigma * kSqrt2));
        rings.push_back({d, d < 0 ? 1 - q : q});
    }
    return rings;
}

std::vector<BlurRing> glow_rings(float blur) {
    std::vector<BlurRing> rings;
    const std::int64_t count = saturated_ceil(blur);
    const float sigma = std::max(blur / 2, 0.001f);
    for (std::int64_t i = 0; i < count; ++i) {
        // Sampled half a DIP further in than the offset. A blur of 2.5 gives offsets 0, -1 and -2
        // with factors near 0.345, 0.115 and 0.023.
        const float x = (static_cast<float>(i) + 0.5f) / (sigma * kSqrt2);
        rings.push_back({-static_cast<float>(i), 0.5f * erfc_approx(x)});
    }
    return rings;
}

GradientLine linear_gradient_line(const platform::RectF& r, float angle) {
    const float a = angle * 0.017453292f;
    const float s = std::sin(a), c = std::cos(a);
    // Projects both sides onto the gradient's direction. For 200 × 40 at 45 degrees half is 84.85,
    // and the line runs from (40, 80) to (160, -40).
    const float half = (r.width() * std::fabs(s) + r.height() * std::fabs(c)) / 2;
    const float cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    return {cx - half * s, cy + half * c, cx + half * s, cy - half * c};
}

float ease_in_out(float x) { return solve_bezier_x(x, 0.42f, 0.58f); }
float ease_out(float x) { return solve_bezier_x(x, 0.0f, 0.58f); }

float ease_two_segment(float x) {
    if (x <= 0.5f) return ease_in_out(std::clamp(x / 0.5f, 0.0f, 1.0f));
    if (x <= 1.0f) return 1 - ease_in_out(std::clamp((x - 0.5f) / 0.5f, 0.0f, 1.0f));
    return 0;  // beyond the cycle, and NaN
}

namespace {
constexpr float kCorner = 13;
// A quarter circle of radius 13. The 52 and 81.68141 below are four radii and four such arcs, so
// they must change together with kCorner.
constexpr float kArc = 20.420353f;
}  // namespace

float rounded_perimeter_length(const platform::RectF& r) {
    return 2 * (r.width() + r.height() - 52) + 81.68141f;
}

PointF point_on_rounded_perimeter(const platform::RectF& r, float s) {
    const float p = rounded_perimeter_length(r);
    s = std::fmod(s, p);
    // fmod keeps the sign of s, so a walk backwards is brought round by one length.
    if (s < 0) s += std::fabs(p);
    const float a = r.width() - 2 * kCorner, b = r.height() - 2 * kCorner;
    auto arc = [](float cx, float cy, float angle) {
        return PointF{cx + kCorner * std::cos(angle), cy + kCorner * std::sin(angle)};
    };
    constexpr float kHalfPi = 1.5707964f;
    if (s <= a) return {r.left + kCorner + s, r.top};
    s -= a;
    if (s <= kArc) return arc(r.right - kCorner, r.top + kCorner, s / kCorner - kHalfPi);
    s -= kArc;
    if (s <= b) return {r.right, r.top + kCorner + s};
    s -= b;
    if (s <= kArc) return arc(r.right - kCorner, r.bottom - kCorner, s / kCorner);
    s -= kArc;
    if (s <= a) return {r.right - kCorner - s, r.bottom};
    s -= a;
    if (s <= kArc) return arc(r.left + kCorner, r.bottom - kCorner, s / kCorner + kHalfPi);
    s -= kArc;
    if (s <= b) return {r.left, r.bottom - kCorner - s};
    s -= b;
    if (s <= kArc) return arc(r.left + kCorner, r.top + kCorner, s / kCorner + 3.1415925f);
    // Reached when rounding leaves a remainder past the last arc, and for NaN.
    return {r.left + kCorner, r.top};
}

namespace {

struct Stop {
    float at;
    float r, g, b;
};

// Positions must rise, as conic_colour divides by their distance. The first and last stops share a
// colour, so the ring closes without a seam.
constexpr std::array<Stop, 6> kPastelRing{{{0.0f, 0x84, 0xe4, 0xef},
                                           {0.28f, 0x95, 0x88, 0xeb},
                                           {0.44f, 0xeb, 0xa7, 0xcc},
                                           {0.61f, 0x78, 0x78, 0xd5},
                                           {0.86f, 0x72, 0xe1, 0xed},
                                           {1.0f, 0x84, 0xe4, 0xef}}};

std::uint32_t channel(float v) { return static_cast<std::uint32_t>(std::clamp(std::round(v * 255), 0.0f, 255.0f)); }

}  // namespace

std::uint32_t conic_texture_pixel(int variant, std::uint32_t column, std::uint32_t row) {
    const float dx = static_cast<float>(column) + 0.5f - 512, dy = static_cast<float>(row) + 0.5f - 512;
    float u = std::fmod(std::atan2(dx, -dy) / 6.2831855f, 1.0f);
    if (u < 0) u += 1;
    // Adding 1 to a tiny negative u can round to 1, which is straight up and has to count as 0.
    if (u >= 1) u = 0;
    return conic_colour(variant, u);
}

std::uint32_t conic_colour(int variant, float u) {
    float r, g, b, alpha;
    if (variant == 0) {
        std::size_t end = 1;
        while (end + 1 < kPastelRing.size() && u > kPastelRing[end].at) ++end;
        const Stop& s0 = kPastelRing[end - 1];
        const Stop& s1 = kPastelRing[end];
        const float f = (u - s0.at) / (s1.at - s0.at);
        r = (s0.r + (s1.r - s0.r) * f) / 255;
        g = (s0.g + (s1.g - s0.g) * f) / 255;
        b = (s0.b + (s1.b - s0.b) * f) / 255;
        alpha = 1;
    } else {
        r = 0x6f / 255.0f, g = 0xf0 / 255.0f, b = 0xd0 / 255.0f;
        // Clear up to 0.8055556, then rising over the last 70 degrees to 92 / 255. At u = 0.9 the
        // alpha is about 0.175, or 45 of 255.
        alpha = std::clamp((u - 0.8055556f) / 0.19444445f, 0.0f, 1.0f) * 0.36078432f;
    }
    return channel(alpha) << 24 | channel(r * alpha) << 16 | channel(g * alpha) << 8 | channel(b * alpha);
}

const std::vector<std::uint32_t>& conic_texture(int variant) {
    static std::once_flag once[2];
    static std::vector<std::uint32_t> pixels[2];
    const int v = variant == 0 ? 0 : 1;
    // Concurrent first callers wait until the table is filled. It is not changed afterwards, so
    // the returned reference stays good.
    std::call_once(once[v], [v] {
        auto& out = pixels[v];
        out.resize(std::size_t{kConicTextureSize} * kConicTextureSize);
        for (std::uint32_t j = 0; j < kConicTextureSize; ++j)
            for (std::uint32_t k = 0; k < kConicTextureSize; ++k)
                out[std::size_t{j} * kConicTextureSize + k] = conic_texture_pixel(v, k, j);
    });
    return pixels[v];
}

}  // namespace tsr
