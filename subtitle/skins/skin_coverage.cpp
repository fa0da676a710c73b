#include "subtitle/skins/skin_coverage.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tsr {

namespace {

using platform::CanvasPath;
using platform::PathSegment;

constexpr int kRows = 15;        // sample rows a pixel
constexpr double kTolerance = 0.1;  // pixels a flattened curve may stray

// 24.8 fixed point, as the canvas keeps path points.
struct Fixed {
    std::int32_t x = 0, y = 0;
    friend bool operator==(const Fixed&, const Fixed&) = default;
};

std::int32_t to_fixed(double v) { return static_cast<std::int32_t>(std::nearbyint(v * 256.0)); }

struct Edge {
    Fixed top, bottom;  // top.y < bottom.y
    int dir = 1;        // +1 drawn downwards
    int shape = 0;
};

struct Knots {
    Fixed a, b, c, d;
};

Fixed half_way(const Fixed& a, const Fixed& b) { return {a.x + ((b.x - a.x) >> 1), a.y + ((b.y - a.y) >> 1)}; }

// The farther of b and c from the chord a–d (squared, pixels).
double flatness_error(const Knots& k) {
    double bdx = (k.b.x - k.a.x) / 256.0, bdy = (k.b.y - k.a.y) / 256.0;
    double cdx = (k.c.x - k.a.x) / 256.0, cdy = (k.c.y - k.a.y) / 256.0;
    if (!(k.a == k.d)) {
        const double dx = (k.d.x - k.a.x) / 256.0, dy = (k.d.y - k.a.y) / 256.0;
        const double v = dx * dx + dy * dy;
        auto off = [&](double& ex, double& ey) {
            const double u = ex * dx + ey * dy;
            if (u <= 0) return;
            if (u >= v) {
                ex -= dx;
                ey -= dy;
            } else {
                ex -= u / v * dx;
                ey -= u / v * dy;
            }
        };
        off(bdx, bdy);
        off(cdx, cdy);
    }
    return std::max(bdx * bdx + bdy * bdy, cdx * cdx + cdy * cdy);
}

struct FixedBox {
    Fixed lo, hi;
    bool holds(const Fixed& p) const { return lo.x <= p.x && p.x <= hi.x && lo.y <= p.y && p.y <= hi.y; }
};

// Whether a curve's control points reach into the box: one that does not
// is traced as its chord, as the canvas does for a fill clipped to a box.
bool reaches(const Knots& k, const FixedBox& box) {
    if (box.holds(k.a) || box.holds(k.b) || box.holds(k.c) || box.holds(k.d)) return true;
    const std::int32_t x1 = std::min({k.a.x, k.b.x, k.c.x, k.d.x}), x2 = std::max({k.a.x, k.b.x, k.c.x, k.d.x});
    const std::int32_t y1 = std::min({k.a.y, k.b.y, k.c.y, k.d.y}), y2 = std::max({k.a.y, k.b.y, k.c.y, k.d.y});
    return !(x2 <= box.lo.x || x1 >= box.hi.x || y2 <= box.lo.y || y1 >= box.hi.y);
}

// A curve's flattened points as split() gives them. The same curve comes
// up several times in one box's coverages (an outline alone, then less
// another), so the last few are kept, on the render thread only.
struct FlatCurve {
    Knots knots;
    std::vector<Fixed> points;
};
constexpr std::size_t kFlatKept = 8;
thread_local std::array<FlatCurve, kFlatKept> kept_flat;
thread_local std::size_t next_flat = 0;

bool same(const Knots& a, const Knots& b) { return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d; }

class Outline {
  public:
    Outline(std::vector<Edge>& edges, int shape, const FixedBox& limit) : edges_(edges), shape_(shape), limit_(limit) {}

    void move_to(Fixed p) {
        close();
        start_ = current_ = p;
        open_ = true;
    }
    void line_to(Fixed p) {
        if (!open_) move_to(current_);
        add(current_, p);
        current_ = p;
    }
    void curve_to(Fixed b, Fixed c, Fixed d) {
        if (!open_) move_to(current_);
        Knots k{current_, b, c, d};
        if ((k.a == k.b && k.c == k.d) || !reaches(k, limit_)) {
            line_to(d);
            return;
        }
        last_ = k.a;
        for (const FlatCurve& f : kept_flat)
            if (same(f.knots, k) && !f.points.empty()) {
                for (const Fixed& p : f.points) point(p);
                point(d);
                return;
            }
        FlatCurve& made = kept_flat[next_flat];
        next_flat = (next_flat + 1) % kFlatKept;
        made.knots = k;
        made.points.clear();
        made_ = &made.points;
        split(k);
        made_ = nullptr;
        point(d);
    }
    void close() {
        if (open_ && !(current_ == start_)) add(current_, start_);
        current_ = start_;
        open_ = false;
    }

  private:
    void add(Fixed p, Fixed q) {
        if (p.y == q.y) return;
        if (p.y < q.y)
            edges_.push_back({p, q, 1, shape_});
        else
            edges_.push_back({q, p, -1, shape_});
    }
    void point(Fixed p) {
        if (p == last_) return;
        last_ = p;
        line_to(p);
    }
    void split(Knots& s1) {
        if (flatness_error(s1) < kTolerance * kTolerance) {
            made_->push_back(s1.a);
            point(s1.a);
            return;
        }
        const Fixed ab = half_way(s1.a, s1.b), bc = half_way(s1.b, s1.c), cd = half_way(s1.c, s1.d);
        const Fixed abbc = half_way(ab, bc), bccd = half_way(bc, cd), mid = half_way(abbc, bccd);
        Knots s2{mid, bccd, cd, s1.d};
        s1 = {s1.a, ab, abbc, mid};
        split(s1);
        split(s2);
    }

    std::vector<Edge>& edges_;
    int shape_;
    FixedBox limit_;
    Fixed start_, current_, last_;
    bool open_ = false;
    std::vector<Fixed>* made_ = nullptr;  // where split() records its points
};

// An edge as it walks down the sample rows: x at each row's middle, in
// 1/256 pixel, as a quotient and a remainder of its height.
struct Walker {
    std::int64_t quo = 0, rem = 0, step_quo = 0, step_rem = 0, full_quo = 0, full_rem = 0, dy = 0;
    int ytop = 0, height = 0;  // sample rows: the first, and how many are left
    std::int32_t lo_px = 0, hi_px = 0;  // the pixel columns its ends lie in
    int dir = 1, shape = 0;
    std::int32_t cell = 0;
    void settle(std::int64_t& q, std::int64_t& r) const {
        if (r < 0) {
            --q;
            r += dy;
        } else if (r >= dy) {
            ++q;
            r -= dy;
        }
    }
    void step() {
        if (dy == 0) return;
        quo += step_quo;
        rem += step_rem;
        settle(quo, rem);
        cell = static_cast<std::int32_t>(quo + (rem >= dy / 2));
    }
    void full_step() {
        if (dy == 0) return;
        quo += full_quo;
        rem += full_rem;
        settle(quo, rem);
        cell = static_cast<std::int32_t>(quo + (rem >= dy / 2));
    }
    // Where the edge will cross the next pixel row's first sample row.
    std::int32_t cell_after_row() const {
        if (dy == 0) return cell;
        std::int64_t q = quo + full_quo - step_quo / 2, r = rem + full_rem - step_rem / 2;
        settle(q, r);
        return static_cast<std::int32_t>(q + (r >= dy / 2));
    }
};

// Insertion sort: the lists are short and mostly in order already.
template <class T, class Less>
void settle_order(std::vector<T>& v, Less less) {
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (!less(v[i], v[i - 1])) continue;
        T moving = v[i];
        std::size_t j = i;
        for (; j > 0 && less(moving, v[j - 1]); --j) v[j] = v[j - 1];
        v[j] = moving;
    }
}

int to_rows(std::int32_t y) {
    return static_cast<int>((static_cast<std::int64_t>(kRows) * y + 128) >> 8);
}

// One pixel row's coverage: sample rows covered from a pixel's left edge
// on, and the area left of the crossings in it, per pixel of the box; what
// lies left of the box counts towards its first pixel's cover only.
class RowCells {
  public:
    // The cells live in `height` and `uncovered`, kept by the caller.
    RowCells(int left, int width, std::vector<int>& height, std::vector<int>& uncovered)
        : left_(left), width_(width), lo_(width) {
        height.assign(static_cast<std::size_t>(width), 0);
        uncovered.assign(static_cast<std::size_t>(width), 0);
        height_ = height.data();
        uncovered_ = uncovered.data();
    }
    // Only the cells touched since the last reset are cleared.
    void reset() {
        if (lo_ <= hi_) {
            std::fill(height_ + lo_, height_ + hi_ + 1, 0);
            std::fill(uncovered_ + lo_, uncovered_ + hi_ + 1, 0);
        }
        lo_ = width_;
        hi_ = -1;
        before_ = 0;
    }
    void add(int x, int uncovered, int height) {
        const int i = x - left_;
        if (i < 0) {
            before_ += height;
        } else if (i < width_) {
            height_[i] += height;
            uncovered_[i] += uncovered;
            lo_ = std::min(lo_, i);
            hi_ = std::max(hi_, i);
        }
    }
    // An edge's crossings down `rows` sample rows (fewer where it ends), each
    // one side of a span: where one opens (+1) or closes (-1), as a span is
    // the sum of its two sides. Worked on a copy, so that its walk stays in
    // registers while cells are written.
    void walk(Walker& e, int rows, int sign) {
        if (e.dy == 0) {
            // Upright: the same crossing on every row, added once for all.
            const int n = std::min(rows, e.height);
            add(e.cell >> 8, n * sign * 2 * (e.cell & 255), n * sign);
            e.height -= n;
            return;
        }
        const int n = std::min(rows, e.height);
        if (e.lo_px - left_ > 0 && e.hi_px - left_ < width_ - 1) {
            // Wholly inside the box: no test per sample row. The walk goes on
            // the rounded place itself (x + half a unit, as a quotient and a
            // remainder in [0, dy)), so each row is one add and one carry.
            // A walker whose rows run out here is dropped, so stepping past
            // its last row does no harm.
            const std::int64_t dy = e.dy, half = dy / 2;
            // Masks, not branches: which way each goes differs edge by edge.
            const std::int64_t down = e.step_rem >> 63;
            const std::int64_t sq = e.step_quo + down, sr = e.step_rem + (dy & down);
            std::int64_t r = e.rem + half;
            const std::int64_t over = (dy - 1 - r) >> 63;
            r -= dy & over;
            std::int64_t c = e.quo - over;
            int* const height = height_ - left_;
            int* const uncovered = uncovered_ - left_;
            // The places first, kept in registers and a small list: adding
            // to the cells sample by sample would wait on each last store.
            std::int32_t at[kRows];
            std::int32_t sum = 0, end = e.cell;
            for (int j = 0; j < n; ++j) {
                const auto cell = static_cast<std::int32_t>(c);
                at[j] = end = cell;
                sum += cell;
                // The carry comes as the slope's fraction does, which no
                // predictor follows.
                r += sr;
                const std::int64_t carry = (dy - 1 - r) >> 63;
                r -= dy & carry;
                c += sq - carry;
            }
            const int first = (e.cell >> 8) - left_;
            if ((end >> 8) == (e.cell >> 8)) {
                // All in one column, as a steep edge's row mostly is.
                const int column = end >> 8;
                height[column] += n * sign;
                uncovered[column] += 2 * sign * (sum - n * (column << 8));
            } else {
                const int twice = 2 * sign;
                for (int j = 0; j < n; ++j) {
                    height[at[j] >> 8] += sign;
                    uncovered[at[j] >> 8] += twice * (at[j] & 255);
                }
            }
            // The walk is monotone: its two ends bound what it touched.
            const int last = (end >> 8) - left_;
            lo_ = std::min({lo_, first, last});
            hi_ = std::max({hi_, first, last});
            e.height -= n;
            // Back to the walker's own form: x itself, not x + half.
            const std::int64_t back = (r - half) >> 63;
            e.quo = c + back;
            e.rem = r - half + (dy & back);
            e.cell = static_cast<std::int32_t>(c);
            return;
        }
        Walker k = e;
        int lo = lo_, hi = hi_, before = before_;
        const std::int64_t half = k.dy / 2;
        for (;;) {
            const int i = (k.cell >> 8) - left_;
            if (i < 0) {
                before += sign;
            } else if (i < width_) {
                height_[i] += sign;
                uncovered_[i] += sign * 2 * (k.cell & 255);
                lo = std::min(lo, i);
                hi = std::max(hi, i);
            }
            if (--k.height <= 0 || --rows == 0) break;
            k.quo += k.step_quo;
            k.rem += k.step_rem;
            k.settle(k.quo, k.rem);
            k.cell = static_cast<std::int32_t>(k.quo + (k.rem >= half));
        }
        if (k.height > 0) k.step();
        e = k;
        lo_ = lo;
        hi_ = hi;
        before_ = before;
    }
    void span(std::int32_t x1, std::int32_t x2) {
        if (x1 == x2) return;
        const int ix1 = x1 >> 8, fx1 = x1 & 255, ix2 = x2 >> 8, fx2 = x2 & 255;
        if (ix1 != ix2) {
            add(ix1, 2 * fx1, 1);
            add(ix2, -2 * fx2, -1);
        } else {
            add(ix1, 2 * (fx1 - fx2), 0);
        }
    }
    // The edge's area over the whole row, worked out exactly.
    void whole_row(Walker& e, int sign) {
        std::int64_t q1 = e.quo, r1 = e.rem;
        e.full_step();
        std::int64_t q2 = e.quo, r2 = e.rem;
        if (e.dy) {
            // Half a sample row back from the first row's and the next's:
            // the row's top and bottom.
            const std::int64_t half_quo = e.step_quo / 2, half_rem = e.step_rem / 2;
            q1 -= half_quo;
            r1 -= half_rem;
            e.settle(q1, r1);
            q2 -= half_quo;
            r2 -= half_rem;
            e.settle(q2, r2);
        }
        int ix1 = static_cast<int>(q1 >> 8), fx1 = static_cast<int>(q1 & 255);
        int ix2 = static_cast<int>(q2 >> 8), fx2 = static_cast<int>(q2 & 255);
        if (ix1 == ix2) {
            add(ix1, sign * (fx1 + fx2) * kRows, sign * kRows);
            return;
        }
        if (ix2 < ix1) {
            std::swap(ix1, ix2);
            std::swap(fx1, fx2);
            std::swap(q1, q2);
            std::swap(r1, r2);
        }
        const std::int64_t dy = e.dy;
        const std::int64_t dx = (q2 - q1) * dy + (r2 - r1);
        std::int64_t t = static_cast<std::int64_t>(ix1 + 1) * 256 * dy;
        t -= q1 * dy + r1;
        t *= kRows;
        std::int64_t yq = t / dx, yr = t % dx;
        add(ix1, sign * static_cast<int>(yq) * (256 + fx1), sign * static_cast<int>(yq));
        std::int64_t last = yq;
        if (ix1 + 1 < ix2) {
            const std::int64_t full_q = kRows * 256 * dy / dx, full_r = kRows * 256 * dy % dx;
            for (int x = ix1 + 1; x != ix2; ++x) {
                yq += full_q;
                yr += full_r;
                if (yr >= dx) {
                    ++yq;
                    yr -= dx;
                }
                add(x, sign * static_cast<int>(yq - last) * 256, sign * static_cast<int>(yq - last));
                last = yq;
            }
        }
        add(ix2, sign * static_cast<int>(kRows - last) * fx2, sign * static_cast<int>(kRows - last));
    }
    // Untouched cells on either side of the touched ones share one level.
    // With `rest`, the levels of what the row leaves of each pixel too.
    void write(std::uint8_t* line, std::uint8_t* rest) const {
        auto level = [](int area) {
            const auto a = static_cast<std::int16_t>(area);
            return static_cast<std::uint8_t>((a + (a << 4) + 256) >> 9);
        };
        if (rest) {
            int c = before_ * 512;
            for (int x = 0; x < width_; ++x) {
                const bool touched = x >= lo_ && x <= hi_;
                if (touched) c += height_[x] * 512;
                rest[x] = level(kRows * 512 - (touched ? c - uncovered_[x] : c));
            }
        }
        const int width = width_;
        int cover = before_ * 512;
        if (lo_ > hi_) {
            std::fill(line, line + width, level(cover));
            return;
        }
        std::fill(line, line + lo_, level(cover));
        int x = lo_;
#if defined(__SSE2__)
        // Four cells at a time: the running cover as a prefix sum in lanes.
        __m128i run = _mm_set1_epi32(cover);
        const __m128i round = _mm_set1_epi32(256), byte = _mm_set1_epi32(255);
        for (; x + 4 <= hi_ + 1; x += 4) {
            __m128i c = _mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(height_ + x)), 9);
            c = _mm_add_epi32(c, _mm_slli_si128(c, 4));
            c = _mm_add_epi32(c, _mm_slli_si128(c, 8));
            c = _mm_add_epi32(c, run);
            run = _mm_shuffle_epi32(c, _MM_SHUFFLE(3, 3, 3, 3));
            __m128i a = _mm_sub_epi32(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(uncovered_ + x)));
            a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);  // as level() takes it: 16 bits
            a = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(a, _mm_slli_epi32(a, 4)), round), 9);
            a = _mm_and_si128(a, byte);
            a = _mm_packus_epi16(_mm_packs_epi32(a, a), a);
            const int four = _mm_cvtsi128_si32(a);
            std::memcpy(line + x, &four, 4);
        }
        cover = _mm_cvtsi128_si32(run);
#endif
        for (; x <= hi_; ++x) {
            cover += height_[x] * 512;
            line[x] = level(cover - uncovered_[x]);
        }
        std::fill(line + hi_ + 1, line + width, level(cover));
    }

  private:
    int left_, width_;
    int* height_ = nullptr;
    int* uncovered_ = nullptr;
    int lo_, hi_ = -1;  // the touched cells
    int before_ = 0;
};

}  // namespace

void shape_coverage(std::span<const CoverageShape> shapes, float dpi, const PixelRect& box,
                    std::vector<std::uint8_t>& alpha, std::vector<std::uint8_t>* rest) {
    const int w = std::max(box.width(), 0), h = std::max(box.height(), 0);
    alpha.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
    if (rest) rest->assign(alpha.size(), 255);
    if (w == 0 || h == 0 || shapes.empty()) return;
    // The canvas's device scale, as Cairo is given it.
    const double s = std::max(dpi, 96.0f) / 96.0;
    // Render thread only: the lists are kept for the next call.
    thread_local std::vector<Edge> kept_edges;
    thread_local std::vector<Walker> kept_pending;
    thread_local std::vector<Walker*> kept_active;
    std::vector<Edge>& edges = kept_edges;
    std::vector<Walker>& pending = kept_pending;
    std::vector<Walker*>& active = kept_active;
    edges.clear();
    pending.clear();
    active.clear();
    const FixedBox limit{{box.left * 256, box.top * 256}, {box.right * 256, box.bottom * 256}};
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        if (!shapes[i].path) continue;
        Outline o(edges, static_cast<int>(i), limit);
        auto at = [&](float x, float y) { return Fixed{to_fixed(x * s), to_fixed(y * s)}; };
        for (const PathSegment& g : shapes[i].path->segments) {
            switch (g.kind) {
                case PathSegment::Kind::Move: o.move_to(at(g.x1, g.y1)); break;
                case PathSegment::Kind::Line: o.line_to(at(g.x1, g.y1)); break;
                case PathSegment::Kind::Curve: o.curve_to(at(g.x1, g.y1), at(g.x2, g.y2), at(g.x3, g.y3)); break;
                case PathSegment::Kind::Close: o.close(); break;
            }
        }
        o.close();
    }
    // As the canvas clips a fill to its box: what lies wholly left or
    // right of it stands on the box's side.
    const std::int32_t xlo = box.left * 256, xhi = box.right * 256;
    const int ymin = box.top * kRows, ymax = box.bottom * kRows;
    // A lone simple outline: which way its edges open a span, from which way
    // it turns (twice its signed area, edges going down on the left).
    const bool by_edge = shapes.size() == 1 && !shapes[0].out && shapes[0].simple;
    int opens = 1;
    if (by_edge) {
        double area = 0;
        for (const Edge& e : edges)
            area += static_cast<double>(e.dir) * (e.bottom.y - e.top.y) * (static_cast<double>(e.top.x) + e.bottom.x);
        opens = area < 0 ? 1 : -1;
    }
    for (Edge e : edges) {
        const std::int32_t lo = std::min(e.top.x, e.bottom.x), hi = std::max(e.top.x, e.bottom.x);
        if (hi <= xlo) e.top.x = e.bottom.x = xlo;
        else if (lo >= xhi) e.top.x = e.bottom.x = xhi;
        Walker k;
        k.ytop = std::max(to_rows(e.top.y), ymin);
        const int ybot = std::min(to_rows(e.bottom.y), ymax);
        if (ybot <= k.ytop) continue;
        k.height = ybot - k.ytop;
        k.dir = e.dir;
        k.shape = e.shape;
        k.lo_px = std::min(e.top.x, e.bottom.x) >> 8;
        k.hi_px = std::max(e.top.x, e.bottom.x) >> 8;
        if (e.top.x == e.bottom.x) {
            k.quo = e.top.x;
            k.cell = e.top.x;
        } else {
            const std::int64_t ex = static_cast<std::int64_t>(e.bottom.x - e.top.x) * 256;
            const std::int64_t ey = static_cast<std::int64_t>(e.bottom.y - e.top.y) * kRows * 512;
            k.step_quo = ex * 512 / ey;
            k.step_rem = ex * 512 % ey;
            std::int64_t t = static_cast<std::int64_t>(2 * k.ytop + 1) << 8;
            t -= static_cast<std::int64_t>(e.top.y) * kRows * 2;
            t *= ex;
            k.quo = t / ey + e.top.x;
            k.rem = t % ey;
            k.dy = ey;
            k.settle(k.quo, k.rem);
            if (k.height >= kRows) {
                k.full_quo = ex * (2 * kRows << 8) / ey;
                k.full_rem = ex * (2 * kRows << 8) % ey;
            }
            k.cell = static_cast<std::int32_t>(k.quo + (k.rem >= ey / 2));
        }
        pending.push_back(k);
    }
    // In the order of their first rows, ties as made: sorted as keys of the
    // row and the place, which move far cheaper than the walkers.
    thread_local std::vector<std::uint64_t> kept_keys;
    thread_local std::vector<Walker*> kept_queue;
    std::vector<std::uint64_t>& keys = kept_keys;
    std::vector<Walker*>& queue = kept_queue;
    keys.clear();
    queue.clear();
    for (std::size_t i = 0; i < pending.size(); ++i)
        keys.push_back(static_cast<std::uint64_t>(static_cast<std::uint32_t>(pending[i].ytop) ^ 0x80000000u) << 32 | i);
    settle_order(keys, [](std::uint64_t a, std::uint64_t b) { return a < b; });
    for (const std::uint64_t key : keys) queue.push_back(&pending[key & 0xffffffffu]);

    // A sample is inside when every outline's test holds: `met` counts
    // those that do, kept up as each edge's winding is added.
    thread_local std::vector<int> kept_winding;
    thread_local std::vector<char> kept_out;
    std::vector<int>& winding = kept_winding;
    std::vector<char>& out = kept_out;
    winding.assign(shapes.size(), 0);
    out.resize(shapes.size());
    int outs = 0;
    for (std::size_t i = 0; i < shapes.size(); ++i) outs += out[i] = shapes[i].out;
    const int all = static_cast<int>(shapes.size());
    int met = outs;
    // One outline alone, by far the most common: its winding only.
    const bool single = all == 1 && outs == 0;
    int alone = 0;
    auto restart = [&] {
        if (single) {
            alone = 0;
            return;
        }
        std::fill(winding.begin(), winding.end(), 0);
        met = outs;
    };
    // Adds an edge's winding; whether the sample past it is inside.
    auto cross = [&](const Walker& k) {
        if (single) return (alone += k.dir) != 0;
        int& wi = winding[static_cast<std::size_t>(k.shape)];
        const bool was = wi != 0;
        wi += k.dir;
        const bool now = wi != 0;
        if (was != now) met += (now != static_cast<bool>(out[static_cast<std::size_t>(k.shape)])) ? 1 : -1;
        return met == all;
    };
    auto inside = [&] { return single ? alone != 0 : met == all; };
    thread_local std::vector<int> kept_height, kept_uncovered;
    RowCells cells(box.left, w, kept_height, kept_uncovered);
    // `active` is kept in the order of the crossings, as the rows go down.
    auto order = [&] {
        settle_order(active, [](const Walker* a, const Walker* b) { return a->cell < b->cell; });
    };
    std::size_t next = 0;
    for (int row = 0; row < h; ++row) {
        const int y0 = (box.top + row) * kRows;
        bool later = false;
        for (std::size_t i = next; i < queue.size() && queue[i]->ytop < y0 + kRows; ++i)
            if (queue[i]->ytop > y0) later = true;
        while (next < queue.size() && queue[next]->ytop <= y0) active.push_back(queue[next++]);
        order();
        if (active.empty() && (next == queue.size() || queue[next]->ytop >= y0 + kRows)) continue;
        cells.reset();
        bool whole = !later && !active.empty();
        if (whole) {
            std::int32_t prev = INT32_MIN;
            for (const Walker* kp : active) {
                const Walker& k = *kp;
                if (k.height < kRows) whole = false;
                const std::int32_t c = k.cell_after_row();
                if (c < prev) whole = false;
                prev = c;
            }
        }
        if (whole) {
            // No edge begins, ends or crosses another in this row: each
            // span's sides are worked out over the whole row at once.
            restart();
            const std::size_t n = active.size();
            std::size_t i = 0;
            while (i < n) {
                Walker& left = *active[i];
                left.height -= kRows;
                if (!cross(left)) {
                    left.full_step();
                    ++i;
                    continue;
                }
                std::size_t r = i + 1;
                for (; r < n; ++r) {
                    Walker& e = *active[r];
                    e.height -= kRows;
                    if (!cross(e) && (r + 1 == n || active[r + 1]->cell != e.cell)) break;
                    e.full_step();
                }
                cells.whole_row(left, +1);
                if (r < n) cells.whole_row(*active[r], -1);
                i = r + 1;
            }
        } else if (by_edge) {
            // Each crossing opens or closes a span by its edge's way alone,
            // so each edge is walked down the row on its own, in no order.
            while (next < queue.size() && queue[next]->ytop < y0 + kRows) active.push_back(queue[next++]);
            for (Walker* k : active) cells.walk(*k, y0 + kRows - std::max(k->ytop, y0), k->dir * opens);
            std::erase_if(active, [](const Walker* k) { return k->height <= 0; });
            order();
        } else {
            for (int sub = 0; sub < kRows; ++sub) {
                const int y = y0 + sub;
                bool added = false;
                while (next < queue.size() && queue[next]->ytop <= y) {
                    active.push_back(queue[next++]);
                    added = true;
                }
                if (added) order();
                bool in = false;
                std::int32_t from = 0;
                if (single) {
                    int wind = 0;
                    for (const Walker* k : active) {
                        wind += k->dir;
                        const bool now = wind != 0;
                        if (now && !in) from = k->cell;
                        if (!now && in) cells.span(from, k->cell);
                        in = now;
                    }
                } else {
                    restart();
                    in = inside();
                    from = in ? xlo : 0;
                    for (const Walker* k : active) {
                        const bool now = cross(*k);
                        if (now && !in) from = k->cell;
                        if (!now && in) cells.span(from, k->cell);
                        in = now;
                    }
                }
                if (in) cells.span(from, xhi);
                // Sorting is needed only where two crossings passed.
                bool ended = false, crossed = false;
                std::int32_t prev = INT32_MIN;
                for (Walker* k : active) {
                    if (--k->height > 0) {
                        k->step();
                        crossed |= k->cell < prev;
                        prev = k->cell;
                    } else {
                        ended = true;
                    }
                }
                if (ended) std::erase_if(active, [](const Walker* k) { return k->height <= 0; });
                if (crossed) order();
            }
        }
        std::erase_if(active, [](const Walker* k) { return k->height <= 0; });
        const std::size_t at = static_cast<std::size_t>(row) * static_cast<std::size_t>(w);
        cells.write(alpha.data() + at, rest ? rest->data() + at : nullptr);
    }
}

}  // namespace tsr
