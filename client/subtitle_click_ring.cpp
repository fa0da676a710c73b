/*
 * Draws a ring that grows and fades around a clicked point, in a small popup of its own. A click
 * is posted together with the label current at that moment; the posted job checks the label again,
 * opens the popup, draws the first frame and starts a timer. Each tick turns elapsed time into
 * eased progress, renders the whole square and presents it, until the duration is over or
 * presenting fails. The ring lives in a thread-local pointer, so showing, ticking, stopping and
 * querying have to happen on the same thread. The look comes from a built-in style that is parsed
 * once.
 */
#include "client/subtitle_click_ring.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "common/json.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"

namespace tsr {

namespace {

constexpr std::string_view kBuiltInStyle =
    R"({"diameter":40,"stroke":2,"color":[92,205,240],"alpha":0.8,"opacity":0.9,"scale":1.9,"duration":520,)"
    R"("easing":[0.2,0.8,0.3,1]})";

// The order is also the layout of the array form, and the parser relies on it: color is read at
// position 2 and easing at 7.
constexpr std::array<std::string_view, 8> kKeys{"diameter", "stroke", "color",    "alpha",
                                                "opacity",  "scale",  "duration", "easing"};

tsr::Result<double> number(const json& v, std::string_view key) {
    if (!v.is_number()) return std::unexpected("click ring style: " + std::string(key) + " must be a number");
    return v.get<double>();
}

template <std::size_t N, class T>
tsr::Result<std::array<T, N>> numbers(const json& v, std::string_view key) {
    if (!v.is_array() || v.size() != N)
        return std::unexpected("click ring style: " + std::string(key) + " must hold " + std::to_string(N) + " values");
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            // The range is checked at 64 bits, before narrowing, or 256 would wrap to 0. Negative
            // numbers and fractions such as 92.0 are refused.
            if (!v[i].is_number_unsigned() || v[i].get<std::uint64_t>() > 255)
                return std::unexpected("click ring style: " + std::string(key) + " values must be 0..255");
            out[i] = static_cast<std::uint8_t>(v[i].get<std::uint64_t>());
        } else {
            out[i] = TSR_TRY(number(v[i], key));
        }
    }
    return out;
}

// Converting an out-of-range double to an integer is undefined, so the limits are applied first
// and NaN becomes 0.
std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace

// Takes either eight values in key order or an object with all eight keys; further keys in an
// object are ignored. The field pointers refer into the given value.
tsr::Result<ClickRingStyle> parse_click_ring_style(const json& value) {
    std::array<const json*, 8> fields{};
    if (value.is_array()) {
        if (value.size() != kKeys.size()) return std::unexpected(std::string("click ring style: expected 8 values"));
        for (std::size_t i = 0; i < kKeys.size(); ++i) fields[i] = &value[i];
    } else if (value.is_object()) {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            auto it = value.find(kKeys[i]);
            if (it == value.end()) return std::unexpected("click ring style: missing " + std::string(kKeys[i]));
            fields[i] = &*it;
        }
    } else {
        return std::unexpected(std::string("click ring style: expected an object or an array"));
    }
    ClickRingStyle s;
    // The null holds the place of color, so that positions match the key list; easing lies past
    // the loop's end. Both are read separately below.
    double* scalars[] = {&s.diameter, &s.stroke, nullptr, &s.alpha, &s.opacity, &s.scale, &s.duration};
    for (std::size_t i = 0; i < 7; ++i) {
        if (!scalars[i]) continue;
        *scalars[i] = TSR_TRY(number(*fields[i], kKeys[i]));
    }
    s.color = TSR_TRY((numbers<3, std::uint8_t>(*fields[2], kKeys[2])));
    s.easing = TSR_TRY((numbers<4, double>(*fields[7], kKeys[7])));
    return s;
}

// Parsed on first use and then shared. A built-in style that does not fit the parser ends in a
// panic rather than an error for the caller.
const ClickRingStyle& click_ring_style() {
    static const ClickRingStyle style = [] {
        auto parsed = parse_click_ring_style(json::parse(kBuiltInStyle));
        if (!parsed) panic("subtitle click ring style");
        return *parsed;
    }();
    return style;
}

// Room for the ring at its largest, plus one pixel on each side for the soft edge. At scale 1 this
// is 40 * 1.9 = 76, plus 2, so 78. Near the integer limit the 2 is left out, as adding it would
// overflow.
std::int32_t click_ring_side(const ClickRingStyle& style, double scale) {
    const std::int32_t f = saturate_i32(std::ceil(style.diameter * style.scale * scale));
    return f > std::numeric_limits<std::int32_t>::max() - 2 ? f : f + 2;
}

// The bounds also limit the pixel buffer: the built-in style gives a side of 21 at 0.25 and 610 at
// 8.
bool click_ring_scale_accepted(double scale) { return std::isfinite(scale) && scale >= 0.25 && scale <= 8.0; }

// The curve runs from (0,0) to (1,1) with two control points. Sixteen halvings find the t whose x
// equals p, then y at that t is the result; this needs x to rise with t, as it does for control x
// values within 0..1. With the built-in easing, p = 0.3125 leads to t = 0.5 and about 0.8.
double click_ring_eased(const ClickRingStyle& style, double p) {
    const auto [x1, y1, x2, y2] = style.easing;
    auto bezier = [](double t, double a, double b) {
        const double u = 1 - t;
        return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
    };
    double lo = 0, hi = 1;
    for (int i = 0; i < 16; ++i) {
        const double t = (lo + hi) / 2;
        if (bezier(t, x1, x2) < p) lo = t;
        else hi = t;
    }
    return bezier((lo + hi) / 2, y1, y2);
}

// Progress e runs from 0 to 1. At scale 1 the outer radius grows from 20 to 38 and the stroke from
// 2 to 3.8, while the intensity falls from 183.6 to 0. The span must hold side * side pixels.
void render_click_ring_frame(const ClickRingStyle& style, double scale, double e, std::int32_t side,
                             std::span<std::uint32_t> pixels) {
    const double k = ((style.scale - 1) * e + 1) * scale;
    const double outer = style.diameter * k / 2;
    const double width = style.stroke * k;
    const double intensity = style.alpha * 255 * style.opacity * (1 - e);
    // Pixel centres sit on whole coordinates; the middle of an even square
    // lies between two of them.
    const double c = (static_cast<double>(side) - 1) / 2;
    const auto [r, g, b] = style.color;
    for (std::int32_t j = 0; j < side; ++j) {
        for (std::int32_t i = 0; i < side; ++i) {
            const double d = std::hypot(i - c, j - c);
            // Each ramp goes from 1 to 0 across one pixel centred on its edge, which smooths both
            // rims; the smaller one wins.
            const double outer_ramp = outer + 0.5 - d;
            const double inner_ramp = d - (outer - width) + 0.5;
            double coverage = std::isnan(inner_ramp) ? outer_ramp : std::min(outer_ramp, inner_ramp);
            coverage = std::clamp(coverage, 0.0, 1.0);
            const double a_real = std::round(coverage * intensity);
            const std::uint32_t a = a_real > 0 ? static_cast<std::uint32_t>(std::min(a_real, 255.0)) : 0;
            // Colours are multiplied by alpha. A fully covered pixel at e = 0 has alpha 184, so
            // (92,205,240) is stored as (66,147,173).
            pixels[static_cast<std::size_t>(j) * static_cast<std::size_t>(side) + static_cast<std::size_t>(i)] =
                (a << 24) | ((r * a / 255) << 16) | ((g * a / 255) << 8) | (b * a / 255);
        }
    }
}

// ---- the ring on the screen --------------------------------------------------------

namespace {

struct ClickRing {
    std::string label;
    std::chrono::steady_clock::time_point started;
    std::unique_ptr<platform::PixelPopup> popup;
    std::unique_ptr<platform::WindowTimer> timer;
    platform::PixelRect rect;
    double scale = 1;
    std::int32_t side = 0;
    std::vector<std::uint32_t> pixels;
};

// The one ring; only the window thread touches it.
thread_local std::unique_ptr<ClickRing> t_ring;

void close_current_ring() {
    // The timer goes first, so no tick runs on a half-closed ring.
    if (auto ring = std::move(t_ring)) ring->timer.reset();
}

tsr::Result<void> draw(ClickRing& ring, double eased) {
    render_click_ring_frame(click_ring_style(), ring.scale, eased, ring.side, ring.pixels);
    return ring.popup->present(ring.pixels);
}

// The pointer is compared before anything else, so a tick from a ring that is not the current one
// does nothing.
void advance_click_ring(const ClickRing* which) {
    if (!t_ring || t_ring.get() != which) return;
    const ClickRingStyle& style = click_ring_style();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_ring->started).count();
    const double p = elapsed * 1000 / style.duration;
    // Progress follows the clock and not the tick count, so late ticks skip ahead instead of
    // stretching the 520 ms.
    if (p >= 1) {
        close_current_ring();
        return;
    }
    if (!draw(*t_ring, click_ring_eased(style, p))) close_current_ring();
}

tsr::Result<std::unique_ptr<ClickRing>> show_click_ring(const ClickRingHost& host, const std::string& label,
                                                                      std::int32_t x, std::int32_t y, double scale) {
    const std::int32_t side = click_ring_side(click_ring_style(), scale);
    const std::int32_t half = side / 2;
    auto ring = std::make_unique<ClickRing>();
    ring->label = label;
    ring->scale = scale;
    ring->side = side;
    // For a side of 78 and a click at (100,100) this is 61 to 139 both ways.
    ring->rect = {x - half, y - half, x - half + side, y - half + side};
    ring->pixels.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0);
    if (!host.open_popup || !host.start_timer) return std::unexpected(std::string("no display for the click ring"));
    auto popup = TSR_TRY(host.open_popup(ring->rect));
    ring->popup = std::move(popup);
    ring->started = std::chrono::steady_clock::now();
    TSR_TRY(draw(*ring, 0));
    // The object stays at this address when its owning pointer is moved into the thread's slot, so
    // ticks still recognise it.
    const ClickRing* self = ring.get();
    ring->timer = TSR_TRY(host.start_timer(std::chrono::milliseconds(16), [self] { advance_click_ring(self); }));
    return ring;
}

}  // namespace

void show_caption_click_ring(std::shared_ptr<const ClickRingHost> host, std::int32_t x, std::int32_t y, double scale) {
    auto label = host->current_label ? host->current_label() : std::nullopt;
    if (!label || !host->post) return;
    // The job holds its own share of the host and a copy of the label, as it may run after this
    // call has returned.
    host->post([host, label = *label, x, y, scale] { show_click_ring_for_session(host, label, x, y, scale); });
}

// A changed or absent label, or a refused scale, returns early and leaves the ring on screen
// alone.
void show_click_ring_for_session(std::shared_ptr<const ClickRingHost> host, const std::string& label, std::int32_t x,
                                 std::int32_t y, double scale) {
    auto current = host->current_label ? host->current_label() : std::nullopt;
    if (current != label || !click_ring_scale_accepted(scale)) return;
    // The new ring shows before the old one goes.
    auto ring = show_click_ring(*host, label, x, y, scale);
    // The old ring goes even if the new one could not be shown.
    close_current_ring();
    if (ring) t_ring = std::move(*ring);
}

// A ring that belongs to another label keeps running.
void stop_click_ring_for(const std::string& label) {
    if (t_ring && t_ring->label == label) close_current_ring();
}

std::optional<platform::PixelRect> current_click_ring() {
    if (!t_ring) return std::nullopt;
    return t_ring->rect;
}

}  // namespace tsr
