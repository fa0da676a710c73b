/*
 * Shapes the main window: it clips the window to a centred rounded area, keeps that shape up to
 * date, enforces a minimum content size and reports visibility changes. The free functions do the
 * arithmetic on plain sizes and rectangles, while `MainWindow` reads the surface, calls them and
 * applies the results. Once a requested area covers the whole client area the window is settled,
 * and from then on resize and DPI changes redraw the region. The hooks must be installed for those
 * changes to arrive.
 */
#include "client/main_window.hpp"
#include "common/result.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace tsr {

namespace {

constexpr std::int64_t kMaxI32 = std::numeric_limits<std::int32_t>::max();

// Negative values become 0 and anything above the 32-bit maximum becomes that maximum.
std::int32_t saturate(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, kMaxI32)); }

// The upper bound is what fits in 16 bits, as `min_content_size_value` packs two sides into one
// 32-bit number.
bool side_ok(std::uint32_t v) { return v >= 1 && v <= 65535; }

// Inset of the corner ellipse's edge from the round rectangle's side, for
// the pixel row whose centre lies `dy` above the ellipse's centre line.
std::int32_t corner_inset(double rx, double ry, double dy) {
    // A row outside the corner zones has no inset. From `ry` upwards the root below would turn
    // negative, so the full radius is used instead. With both radii 10 and `dy` 6, the half width
    // is 8 and the inset 2.
    if (dy <= 0 || ry <= 0) return 0;
    if (dy >= ry) return static_cast<std::int32_t>(std::ceil(rx));
    double dx = rx * std::sqrt(1.0 - (dy / ry) * (dy / ry));
    return static_cast<std::int32_t>(std::lround(rx - dx));
}

}  // namespace

std::int32_t dip_to_pixels(std::uint32_t dip, std::uint32_t dpi) {
    if (dpi < 97) dpi = kDefaultDpi;
    // Adding 48 rounds to the nearest pixel: 15 at 120 dpi is 18.75 and gives 19. The 64-bit
    // product cannot overflow, and the result is capped to 32 bits.
    std::uint64_t px = (static_cast<std::uint64_t>(dip) * dpi + 48) / 96;
    return px > static_cast<std::uint64_t>(kMaxI32) ? static_cast<std::int32_t>(kMaxI32) : static_cast<std::int32_t>(px);
}

tsr::Result<void> check_reveal_request(std::string_view window, std::uint32_t width_dip,
                                                      std::uint32_t height_dip) {
    if (window != kMainWindowLabel || !side_ok(width_dip) || !side_ok(height_dip))
        return std::unexpected(std::string(kInvalidRevealSize));
    return {};
}

RevealPlan plan_reveal(PixelSize client, std::uint32_t width_dip, std::uint32_t height_dip, std::uint32_t dpi) {
    RevealPlan p;
    // The request is capped to the client area, so asking for more than the window holds also
    // counts as settled.
    p.reveal.width = std::min(dip_to_pixels(width_dip, dpi), client.width);
    p.reveal.height = std::min(dip_to_pixels(height_dip, dpi), client.height);
    p.settled = p.reveal == client;
    return p;
}

PixelRect reveal_rect_in_window(PixelRect window_on_screen, PixelPoint client_origin_on_screen, PixelSize client,
                                PixelSize reveal) {
    PixelRect r;
    // Region coordinates start at the window's outer corner, hence the client origin minus the
    // window origin. A 400-wide area in an 1180-wide client starts 390 pixels into the client; an
    // odd spare pixel falls to the right or bottom.
    r.left = client_origin_on_screen.x + (client.width - reveal.width) / 2 - window_on_screen.left;
    r.top = client_origin_on_screen.y + (client.height - reveal.height) / 2 - window_on_screen.top;
    r.right = r.left + reveal.width;
    r.bottom = r.top + reveal.height;
    return r;
}

std::vector<PixelRect> rounded_region_bands(PixelRect reveal, std::int32_t corner) {
    std::vector<PixelRect> bands;
    if (reveal.width() <= 0 || reveal.height() <= 0) return bands;
    // The round rectangle before the bound.
    const PixelRect rr{reveal.left - 1, reveal.top - 1, reveal.right + 2, reveal.bottom + 2};
    // `corner` is the full width of the corner ellipse, so it is halved, and it is limited to the
    // rectangle so that opposite corners cannot overlap.
    const double rx = std::min<double>(corner, rr.width()) / 2.0;
    const double ry = std::min<double>(corner, rr.height()) / 2.0;
    for (std::int32_t y = reveal.top; y < reveal.bottom; ++y) {
        const double centre = y + 0.5;
        const double above = (rr.top + ry) - centre;     // into the top corners
        const double below = centre - (rr.bottom - ry);  // into the bottom corners
        // At most one corner zone normally applies to a row; between them both values are negative
        // and the inset is 0. For a reveal from 0 to 100 with corner 20, row 0 has `above` 8.5 and
        // inset 5, so it spans 4 to 97.
        const std::int32_t inset = corner_inset(rx, ry, std::max(above, below));
        const std::int32_t left = std::max(rr.left + inset, reveal.left);
        const std::int32_t right = std::min(rr.right - inset, reveal.right);
        if (left >= right) continue;
        // Rows with equal edges are joined, which turns the straight middle part into one
        // rectangle.
        if (!bands.empty() && bands.back().bottom == y && bands.back().left == left && bands.back().right == right)
            bands.back().bottom = y + 1;
        else
            bands.push_back(PixelRect{left, y, right, y + 1});
    }
    return bands;
}

tsr::Result<std::uint32_t> min_content_size_value(bool enabled, std::uint32_t width_dip,
                                                                 std::uint32_t height_dip) {
    if (!enabled) return 0u;
    if (!side_ok(width_dip) || !side_ok(height_dip)) return std::unexpected(std::string(kInvalidMinimumSize));
    // Width goes into the high 16 bits and height into the low ones. Valid sides are at least 1,
    // so 0 is free to mean that no minimum is set.
    return width_dip * 65536u + height_dip;
}

PixelSize min_tracking_size(PixelSize current, PixelSize window, PixelSize client, std::uint32_t min_content_value,
                            std::uint32_t dpi) {
    if (min_content_value == 0) return current;
    // The minimum applies to the content, so the frame around it is added. A frame of 16 × 39 and
    // a minimum of 800 × 600 at 144 dpi give 1216 × 939.
    const std::int64_t frame_w = std::max<std::int64_t>(0, std::int64_t{window.width} - client.width);
    const std::int64_t frame_h = std::max<std::int64_t>(0, std::int64_t{window.height} - client.height);
    const std::int32_t want_w = saturate(frame_w + dip_to_pixels(min_content_value >> 16, dpi));
    const std::int32_t want_h = saturate(frame_h + dip_to_pixels(min_content_value & 0xFFFFu, dpi));
    // The existing limit is only ever raised, never lowered.
    return PixelSize{std::max(current.width, want_w), std::max(current.height, want_h)};
}

namespace {
// Kept outside `MainWindow`, so a value can be set before the window exists. Storing it does not
// touch the window; it takes effect when `apply_min_content_size` next runs.
std::atomic<std::uint32_t> g_min_content_size{0};
}  // namespace

std::uint32_t main_window_min_content_size() { return g_min_content_size.load(); }
void set_main_window_min_content_size(std::uint32_t value) { g_min_content_size.store(value); }

MainWindow::MainWindow(platform::WindowSurface& surface, EmitVisibility emit)
    : surface_(surface), emit_(std::move(emit)) {}

tsr::Result<void> MainWindow::set_window_icon(std::string_view png) {
    return surface_.set_icon_png(png);
}

tsr::Result<void> MainWindow::install_main_window_hooks() {
    // Comes first because a failure here returns before any hook or state is changed.
    if (auto r = surface_.enable_transparency(); !r) return r;
    opaque_ = false;
    surface_.set_opaque_background(false);
    // The starting state is recorded before the callback is registered, so the first change is
    // compared with real values and the initial state is not reported.
    const auto now = surface_.states();
    last_visible_ = now.visible;
    last_minimized_ = now.minimized;
    // The callback holds `this`, so the object must stay at its address for as long as the surface
    // can report changes.
    surface_.on_change([this](platform::SurfaceChange c) { on_change(c); });
    hooks_ = true;
    apply_min_content_size();
    return {};
}

// Sets only the background opacity; the minimum size is handled by `apply_min_content_size`.
tsr::Result<void> MainWindow::install_min_size_hook(std::string_view window, bool opaque) {
    if (window != kMainWindowLabel) return std::unexpected(std::string(kInvalidWindow));
    opaque_ = opaque;
    surface_.set_opaque_background(opaque);
    return {};
}

tsr::Result<void> MainWindow::settle_main_window_region(std::string_view window,
                                                                       std::uint32_t width_dip,
                                                                       std::uint32_t height_dip) {
    if (auto ok = check_reveal_request(window, width_dip, height_dip); !ok) return ok;
    auto frame = TSR_TRY(surface_.frame());
    const RevealPlan plan = plan_reveal(frame.client, width_dip, height_dip, frame.dpi);
    // Remembered before the region is applied, so later resizes follow the whole client area even
    // if this call returns an error.
    settled_ = plan.settled;
    return apply_rounded_region(frame, plan.reveal, plan.settled);
}

tsr::Result<void> MainWindow::apply_rounded_region(const platform::SurfaceFrame& frame,
                                                                  PixelSize reveal, bool clear_when_maximised) {
    // A settled, maximised window has its region removed and fills its area with square corners; a
    // partial reveal stays clipped even when maximised.
    if (clear_when_maximised && surface_.states().maximized) return surface_.set_region(std::nullopt);
    const PixelRect shown = reveal_rect_in_window(frame.window, frame.client_origin, frame.client, reveal);
    return surface_.set_region(rounded_region_bands(shown, dip_to_pixels(kCornerDip, frame.dpi)));
}

tsr::Result<void> MainWindow::refresh_settled_region() {
    if (!settled_) return {};
    auto frame = TSR_TRY(surface_.frame());
    // With no client area there is nothing to shape, and the previous region stays in place.
    if (frame.client.width < 1 || frame.client.height < 1) return {};
    return apply_rounded_region(frame, frame.client, true);
}

tsr::Result<void> MainWindow::settle_main_window_webview(std::string_view window) {
    if (window != kMainWindowLabel) return std::unexpected(std::string(kInvalidWindow));
    // The region is refreshed before the content is refitted, and an error there skips the refit.
    if (auto r = refresh_settled_region(); !r) return r;
    return surface_.refit_content();
}

void MainWindow::apply_min_content_size() {
    auto frame = surface_.frame();
    if (!frame) return;
    const PixelSize window{frame->window.width(), frame->window.height()};
    // Starts from the surface's base limit rather than the last result; otherwise a smaller
    // minimum could not take effect, as the calculation only raises its input.
    surface_.set_min_tracking_size(min_tracking_size(surface_.base_min_tracking_size(), window, frame->client,
                                                     main_window_min_content_size(), frame->dpi));
}

void MainWindow::on_change(platform::SurfaceChange change) {
    switch (change) {
        // Region errors are dropped in these cases because a change notification has no caller to
        // return them to.
        case platform::SurfaceChange::Resized:
            (void)refresh_settled_region();
            check_visibility();
            break;
        case platform::SurfaceChange::DpiChanged:
            (void)refresh_settled_region();
            // The stored minimum is independent of dpi, so its pixel size has to be worked out
            // again.
            apply_min_content_size();
            break;
        case platform::SurfaceChange::Moved:
        case platform::SurfaceChange::StateChanged:
            check_visibility();
            break;
        case platform::SurfaceChange::Destroyed:
            // Makes later region refreshes do nothing once the surface is gone.
            settled_ = false;
            hooks_ = false;
            break;
    }
}

void MainWindow::check_visibility() {
    const auto now = surface_.states();
    // Either flag counts as a change, so minimising a window that stays visible emits `true`
    // again.
    if (now.visible == last_visible_ && now.minimized == last_minimized_) return;
    last_visible_ = now.visible;
    last_minimized_ = now.minimized;
    if (emit_) emit_(now.visible);
    // Memory use is lowered unless the window is both visible and not minimised.
    surface_.set_memory_target_low(!(now.visible && !now.minimized));
}

}  // namespace tsr
