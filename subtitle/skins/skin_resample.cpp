#include "subtitle/skins/skin_resample.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "platform/overlay_window.hpp"

namespace tsr {
namespace {

using platform::RectF;

// On 16.16 fixed point, rounded to the nearest (ties to even) as the
// library's conversion does.
std::int64_t fixed16(double v) { return static_cast<std::int64_t>(std::nearbyint(v * 65536.0)); }

// One axis of the copy's mapping as the library samples it: the source
// position (16.16, less half a pixel) of device pixel d is unit * d + start.
struct Axis {
    std::int64_t unit = 65536, start = 0;
};

// The library's 48.16 product of one matrix row with a point at `at` (16.16).
std::int64_t times_fixed(std::int64_t unit, std::int64_t move, std::int64_t at) {
    const std::int64_t whole = at >> 16, part = at & 0xffff;
    return unit * whole + move + ((unit * part + 0x8000) >> 16);
}

// Works the mapping out the way the canvas's library turns the copy's
// matrix into fixed point: the same double steps, the same integer offset
// chosen, the same correction about the middle of what is drawn (xc, yc).
// Whether the library takes the scale for none: its determinant within a
// 256th of one.
bool unity_scale(double xx, double yy) {
    const double det = xx * yy - 0.0 * 0.0;
    return std::fabs(det * det - 1.0) < 1.0 / 256;
}

// Whole pixels on the library's 24.8 fixed point.
bool whole_on_fixed(double v) { return static_cast<std::int64_t>(std::nearbyint(v * 256.0)) % 256 == 0; }

// False where the library would sample the nearest pixel instead (a scale it
// takes for none with a whole-pixel move), which is left to the canvas.
bool mapping(const RectF& from, const RectF& to, double s, double xc, double yc, Axis& ax, Axis& ay) {
    // The pattern's matrix: destination DIP onto source DIP.
    const double kx = static_cast<float>(from.width() / to.width());
    const double ky = static_cast<float>(from.height() / to.height());
    double xx = kx, yy = ky;
    double x0 = -static_cast<double>(to.left) * kx + -static_cast<double>(to.top) * 0.0 + from.left;
    double y0 = -static_cast<double>(to.left) * 0.0 + -static_cast<double>(to.top) * ky + from.top;
    if (s != 1) {
        // Onto the source's pixels, then from the target's.
        xx = kx * s, yy = ky * s;
        x0 = x0 * s, y0 = y0 * s;
        const double inv = 1.0 / s;
        xx = inv * xx, yy = inv * yy;
    }
    if (xx == 1 && yy == 1 && x0 == std::floor(x0) && y0 == std::floor(y0)) {
        // Whole pixels: a plain copy.
        ax = {65536, static_cast<std::int64_t>(std::lround(x0)) * 65536};
        ay = {65536, static_cast<std::int64_t>(std::lround(y0)) * 65536};
        return true;
    }
    if (unity_scale(xx, yy) && whole_on_fixed(x0) && whole_on_fixed(y0)) return false;
    int ix = 0, iy = 0;
    if (x0 != 0.0 || y0 != 0.0) {
        double tx = x0, ty = y0, norm = std::max(std::fabs(tx), std::fabs(ty));
        for (int i = -1; i < 2; i += 2)
            for (int j = -1; j < 2; j += 2) {
                const double den = (xx + i) * (yy + j) - 0.0 * 0.0;
                if (std::fabs(den) < DBL_EPSILON) continue;
                double x = 0.0 * y0 - (yy + j) * x0;
                double y = 0.0 * x0 - (xx + i) * y0;
                x /= den;
                y /= den;
                const double n = std::max(std::fabs(x), std::fabs(y));
                if (norm > n) {
                    norm = n;
                    tx = x;
                    ty = y;
                }
            }
        tx = std::floor(tx);
        ty = std::floor(ty);
        ix = static_cast<int>(-tx);
        iy = static_cast<int>(-ty);
        x0 = tx * xx + ty * 0.0 + x0;
        y0 = tx * 0.0 + ty * yy + y0;
    }
    std::int64_t ux = fixed16(xx), uy = fixed16(yy), mx = fixed16(x0), my = fixed16(y0);
    if (!unity_scale(xx, yy)) {
        // Fixed point breaks the mapping's translation: corrected so that
        // the middle maps as the doubles do.
        const double ixx = xx != 1 ? 1.0 / xx : 1.0, iyy = yy != 1 ? 1.0 / yy : 1.0;
        const double ix0 = -x0 * ixx, iy0 = -y0 * iyy;
        for (int round = 0; round < 5; ++round) {
            const std::int64_t vx = times_fixed(ux, mx, fixed16(xc)), vy = times_fixed(uy, my, fixed16(yc));
            if (vx != static_cast<std::int32_t>(vx) || vy != static_cast<std::int32_t>(vy)) break;
            const double px = static_cast<double>(vx) / 65536.0, py = static_cast<double>(vy) / 65536.0;
            const double x = ixx * px + 0.0 * py + ix0 - xc, y = 0.0 * px + iyy * py + iy0 - yc;
            const std::int64_t dx = fixed16(xx * x + 0.0 * y), dy = fixed16(0.0 * x + yy * y);
            mx -= dx;
            my -= dy;
            if (dx == 0 && dy == 0) break;
        }
    }
    // The sample for pixel d is taken at its centre, d + ix + 1/2, less half
    // a pixel for the filter.
    ax = {ux, ux * ix + mx + ((ux * 0x8000 + 0x8000) >> 16) - 0x8000};
    ay = {uy, uy * iy + my + ((uy * 0x8000 + 0x8000) >> 16) - 0x8000};
    return true;
}

struct Source {
    const std::uint32_t* pixels;
    std::ptrdiff_t stride;  // in pixels
    int width, height;
    const std::uint32_t* row(int y) const { return pixels + static_cast<std::ptrdiff_t>(y) * stride; }
};

// The four 7-bit weighted samples of one pixel, each channel's sum cut to 8 bits.
std::uint32_t blend4(std::uint32_t tl, std::uint32_t tr, std::uint32_t bl, std::uint32_t br, std::uint32_t wx,
                     std::uint32_t wb) {
    const std::uint32_t wt = 128 - wb, wl = 128 - wx;
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        auto c = [&](std::uint32_t p) { return (p >> shift) & 0xff; };
        const std::uint32_t left = c(tl) * wt + c(bl) * wb, right = c(tr) * wt + c(br) * wb;
        out |= ((left * wl + right * wx) >> 14) << shift;
    }
    return out;
}

// The copy's columns, worked out once for all its boxes, which share the
// mapping (thread-local: the copy runs on the render thread).
struct Columns {
    int left = 0;                        // the device x of entry 0
    std::vector<std::int32_t> lefts;     // each pixel's left sample
    std::vector<std::uint32_t> weights;  // (wx << 16) | (128 - wx)
    int first = 0, last = 0;             // device x: both samples in the source in [first, last)
    std::vector<int> breaks;             // device x in (first, last) where the left samples do not step by one
};

void work_columns(const Axis& ax, int left, int right, int src_width, Columns& k) {
    const auto n = static_cast<std::size_t>(right - left);
    k.left = left;
    k.lefts.resize(n);
    k.weights.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int32_t>(ax.unit * (left + static_cast<std::int64_t>(i)) + ax.start);
        const auto wx = static_cast<std::uint32_t>((v >> 9) & 0x7f);
        k.lefts[i] = v >> 16;
        k.weights[i] = wx << 16 | (128 - wx);
    }
    // The scale is positive, so the left samples only grow.
    std::size_t first = 0, last = n;
    while (first < n && k.lefts[first] < 0) ++first;
    while (last > first && k.lefts[last - 1] + 1 >= src_width) --last;
    k.first = left + static_cast<int>(first);
    k.last = left + static_cast<int>(last);
    k.breaks.clear();
    for (std::size_t i = first + 1; i < last; ++i)
        if (k.lefts[i] != k.lefts[i - 1] + 1) k.breaks.push_back(left + static_cast<int>(i));
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TSR_RESAMPLE_WIDE 1
// Eight pixels of a run (pixel j reads t[j], t[j + 1], d[j], d[j + 1]), the
// rows weighed by the byte pairs `vw`: each 128-bit half holds pixels
// (0, 1 | 4, 5) or (2, 3 | 6, 7), which the two packs put back in order.
__attribute__((target("avx2"), always_inline)) inline void sum_eight_wide(const std::uint32_t* t, const std::uint32_t* d,
                                                                          const std::uint32_t* w, std::uint32_t* o,
                                                                          __m256i vw) {
    const auto* tv = reinterpret_cast<const __m256i*>(t);
    const auto* tv1 = reinterpret_cast<const __m256i*>(t + 1);
    const auto* dv = reinterpret_cast<const __m256i*>(d);
    const auto* dv1 = reinterpret_cast<const __m256i*>(d + 1);
    const __m256i t0 = _mm256_loadu_si256(tv), t1 = _mm256_loadu_si256(tv1), d0 = _mm256_loadu_si256(dv),
                  d1 = _mm256_loadu_si256(dv1);
    const __m256i a_lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(t0, d0), vw);
    const __m256i a_hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(t0, d0), vw);
    const __m256i b_lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(t1, d1), vw);
    const __m256i b_hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(t1, d1), vw);
    const __m256i ws = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    const __m256i p01 = _mm256_packs_epi32(
        _mm256_srli_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a_lo, b_lo),
                                            _mm256_permutevar8x32_epi32(ws, _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4))), 14),
        _mm256_srli_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a_lo, b_lo),
                                            _mm256_permutevar8x32_epi32(ws, _mm256_setr_epi32(1, 1, 1, 1, 5, 5, 5, 5))), 14));
    const __m256i p23 = _mm256_packs_epi32(
        _mm256_srli_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a_hi, b_hi),
                                            _mm256_permutevar8x32_epi32(ws, _mm256_setr_epi32(2, 2, 2, 2, 6, 6, 6, 6))), 14),
        _mm256_srli_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a_hi, b_hi),
                                            _mm256_permutevar8x32_epi32(ws, _mm256_setr_epi32(3, 3, 3, 3, 7, 7, 7, 7))), 14));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_packus_epi16(p01, p23));
}
#endif

#define TSR_BOX_NAME resample_box
#define TSR_BOX_WIDE 0
#include "subtitle/skins/skin_resample_box.inc"
#undef TSR_BOX_NAME
#undef TSR_BOX_WIDE
#if defined(TSR_RESAMPLE_WIDE)
#pragma GCC push_options
#pragma GCC target("avx2")
#define TSR_BOX_NAME resample_box_wide
#define TSR_BOX_WIDE 1
#include "subtitle/skins/skin_resample_box.inc"
#undef TSR_BOX_NAME
#undef TSR_BOX_WIDE
#pragma GCC pop_options
#endif

}  // namespace

bool put_scaled_in_place(platform::Canvas& target, const platform::Canvas& source, const RectF& from, const RectF& to,
                         bool allow_wide) {
    if (!(to.width() > 0) || !(to.height() > 0) || !(from.width() > 0) || !(from.height() > 0)) return true;
    if (target.transform() != platform::Transform{} || source.dpi() != target.dpi()) return false;
    const auto image = platform::canvas_image(source);
    if (!image || !image->data || image->stride % 4 != 0 || image->width <= 0 || image->height <= 0) return false;
    target.push_clip(to);
    std::optional<platform::LentPixels> lent = target.lend_pixels();
    if (!lent) {
        target.pop_clip();
        return false;
    }
    if (!lent->boxes.empty()) {
        // The middle of what is drawn, as the library corrects its mapping about it.
        platform::LentPixels::Box all = lent->boxes.front();
        for (const auto& b : lent->boxes)
            all = {std::min(all.left, b.left), std::min(all.top, b.top), std::max(all.right, b.right),
                   std::max(all.bottom, b.bottom)};
        Axis ax, ay;
        if (!mapping(from, to, static_cast<double>(target.dpi()) / 96.0, all.left + (all.right - all.left) / 2.0,
                     all.top + (all.bottom - all.top) / 2.0, ax, ay)) {
            target.pop_clip();
            return false;
        }
        const Source src{reinterpret_cast<const std::uint32_t*>(image->data), image->stride / 4, image->width,
                         image->height};
        thread_local Columns columns;
        work_columns(ax, all.left, all.right, src.width, columns);
#if defined(TSR_RESAMPLE_WIDE)
        static const bool avx2 = __builtin_cpu_supports("avx2");
        auto* box = avx2 && allow_wide ? &resample_box_wide : &resample_box;
#else
        (void)allow_wide;
        auto* box = &resample_box;
#endif
        for (const auto& b : lent->boxes)
            box(src, reinterpret_cast<std::uint32_t*>(lent->data), lent->stride / 4, b, columns, ay);
        target.pixels_written();
    }
    target.pop_clip();
    return true;
}

}  // namespace tsr
