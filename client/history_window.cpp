/*
 * Turns the reported caption bounds, panel insets and monitor work areas into a rectangle for one
 * window that serves two views. The view mode lives in the shared ScreenshotState and decides
 * which path layout() takes. The history view is laid out and shown directly by open(), and
 * set_height() supplies its height. The screenshot view needs a round trip: layout() emits the
 * width and scale to draw at, then layout_screenshot_overlay() checks the reported size against
 * the current record and either shows the window or blocks the caption's space. A shown result
 * starts a timed wait that returns to the window thread to hide it.
 */
#include "client/history_window.hpp"
#include "common/result.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace tsr {

namespace {

const std::string kLabel(kHistoryWindowLabel);

// JSON has no number for NaN or infinity, so a quotient such as 600 / 0 goes out as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The sum is taken in 64 bits and then clamped, so a caller can pass a negated 32-bit height
// without wrapping.
std::int32_t add_i32(std::int32_t a, std::int64_t b) {
    const std::int64_t r = std::int64_t(a) + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

// Rounds up so that a fractional height keeps its last row: 100.2 becomes 101. The range checks
// come before the cast because converting an out-of-range double to an integer is undefined.
std::uint32_t ceil_to_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    const double c = std::ceil(v);
    return c >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(c);
}

}  // namespace

std::int32_t round_to_i32(double v) {
    // Comparisons with NaN are false, so without this test NaN would pass both limits below and
    // reach the cast.
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

std::uint32_t round_to_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    const double r = std::round(v);
    return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

HistoryWindow::HistoryWindow(Deps deps) : d_(std::move(deps)) {}

// An unset callback counts as a hidden overlay.
bool HistoryWindow::overlay_visible() { return d_.overlay_visible && d_.overlay_visible(); }

void HistoryWindow::forward_space(bool blocked) {
    if (d_.forward_screenshot_space) d_.forward_screenshot_space(blocked);
}

std::optional<OverlayBounds> HistoryWindow::bounds() { return d_.bounds ? d_.bounds() : std::nullopt; }

std::optional<HistoryOverlay> HistoryWindow::panel() { return d_.panel ? d_.panel() : std::nullopt; }

// The checks run in a fixed order, bounds, panel, then monitors, and the first one missing decides
// the error text.
tsr::Result<HistoryWindowPlacement> HistoryWindow::placement() {
    auto bounds = this->bounds();
    if (!bounds) return fail_text(kCaptionPositionUnknown);
    auto panel = this->panel();
    if (!panel) return fail_text(kCaptionStyleUnknown);
    auto monitors = d_.windows->monitors();
    if (!monitors) return fail_text(kCaptionScreenUnknown);
    // The middle of the caption's top edge picks the screen, so a caption spanning two screens
    // belongs to the one nearest that point: x 700 and width 600 give 1000.
    const platform::PixelPoint top_centre{add_i32(bounds->x, bounds->width / 2), bounds->y};
    auto index = platform::nearest_monitor(*monitors, top_centre);
    if (!index) return fail_text(kCaptionScreenUnknown);
    const platform::PixelRect work = (*monitors)[*index].work_area;

    HistoryWindowPlacement p;
    // The panel rests on the card's top, which lies inset_y below the caption window's top: 900 +
    // 8 × 1.5 = 912. The work area's bottom caps it, so 1070 + 20 = 1090 becomes 1050 on a work
    // area ending there.
    p.bottom = std::min(work.bottom, add_i32(bounds->y, round_to_i32(panel->inset_y * bounds->scale)));
    // Subtracted in signed 64 bits because the bottom can lie above the work area: 10 − 40 = −30
    // means no room, not a huge unsigned height.
    const std::int64_t room = std::int64_t(p.bottom) - work.top;
    p.available_height = room > 0 ? static_cast<std::uint32_t>(std::min<std::int64_t>(room, 4294967295)) : 0;
    // The design's scale is a percentage (125 gives 1.25), while the panel's own scale is already
    // a factor.
    p.ui_scale = panel->design ? panel->design->scale / 100.0 : panel->scale;
    p.scale = bounds->scale;
    p.left = bounds->x;
    p.width = bounds->width;
    return p;
}

bool HistoryWindow::ready_to_place() { return d_.windows->exists(kLabel) && overlay_visible() && placement().has_value(); }

// Does nothing and reports success while the window, bounds or panel is missing, so it can be
// called before the first reports arrive. It moves and resizes, and in the screenshot view may
// hide, but does not show the window.
WindowResult HistoryWindow::layout() {
    if (!d_.windows->exists(kLabel)) return {};
    auto bounds = this->bounds();
    auto panel = this->panel();
    if (!bounds || !panel) return {};
    auto inner = TSR_TRY(d_.windows->inner_size(kLabel));

    if (d_.screenshot->overlay_mode() == UpperOverlayView::Screenshot) {
        auto p = TSR_TRY(placement());
        auto window_scale = TSR_TRY(d_.windows->scale_factor(kLabel));
        // Carries the present height over from the window's scale to the caption's: 40 pixels at
        // 1.0 become 60 at 1.5.
        const std::uint32_t h = ceil_to_u32(inner.height / window_scale * p.scale);
        auto again = TSR_TRY(d_.windows->inner_size(kLabel));
        if (std::uint32_t(again.width) != p.width || std::abs(window_scale - p.scale) > 0.01) {
            // Shown again once the page has laid out for this width and scale.
            if (auto r = d_.windows->hide(kLabel); !r) return r;
        } else {
            // Width and scale already match, so a visible window that is too tall is blocked at
            // once. A hidden one is left alone, since layout_screenshot_overlay() checks the
            // height before showing it.
            auto shown = TSR_TRY(d_.windows->visible(kLabel));
            if (shown && h > p.available_height) return block_screenshot_space();
        }
        if (auto r = d_.windows->move(kLabel, {p.left, add_i32(p.bottom, -std::int64_t(h))}); !r) return r;
        // Read after the move, so the comparison also sees any size change the move brought about.
        auto now = TSR_TRY(d_.windows->inner_size(kLabel));
        const platform::PixelSize target{static_cast<std::int32_t>(p.width), static_cast<std::int32_t>(h)};
        if (now != target) {
            if (auto r = d_.windows->resize(kLabel, target); !r) return r;
        }
        // The width goes out in unscaled units, 600 / 1.5 = 400, and layout_screenshot_overlay()
        // multiplies it back to compare.
        return d_.windows->emit(kLabel, "upper-overlay:layout",
                                json{{"width", finite_or_null(p.width / p.scale)}, {"scale", finite_or_null(p.scale)}});
    }

    const double s = bounds->scale;
    // The inset is taken off both sides: 600 − 2 × 10 × 1.5 = 570. Insets wider than the caption
    // give a negative value, which rounds to 0 and is raised to 1.
    const std::uint32_t width = std::max<std::uint32_t>(1, round_to_u32(double(bounds->width) - 2 * panel->inset_x * s));
    const platform::PixelSize target{static_cast<std::int32_t>(std::min<std::uint32_t>(width, 0x7fffffff)),
                                     inner.height};
    if (inner != target) {
        if (auto r = d_.windows->resize(kLabel, target); !r) return r;
    }
    const std::int32_t x = add_i32(bounds->x, round_to_i32(panel->inset_x * s));
    // The height is subtracted so that the bottom edge stays on the card while the panel grows
    // upwards: 900 + 12 − 40 = 872.
    const std::int32_t y = add_i32(add_i32(bounds->y, round_to_i32(panel->inset_y * s)), -std::int64_t(inner.height));
    return d_.windows->move(kLabel, {x, y});
}

WindowResult HistoryWindow::open() {
    if (!d_.windows->exists(kLabel)) return fail_text(kCaptionWindowMissing);
    // In the screenshot view the window stays hidden here, because its height is known only after
    // the reply to the event that layout() emits.
    if (d_.screenshot->overlay_mode() == UpperOverlayView::Screenshot) {
        if (auto r = d_.windows->hide(kLabel); !r) return r;
        return layout();
    }
    forward_space(false);
    if (auto r = layout(); !r) return r;
    if (auto r = d_.windows->set_ignore_cursor(kLabel, true); !r) return r;
    return d_.windows->show(kLabel);
}

WindowResult HistoryWindow::hide() {
    // The event goes out only when the mode really changes, so repeated hides stay silent. The
    // mode is changed first, and so stays Hidden even if hiding the window fails.
    if (d_.screenshot->set_overlay_mode(UpperOverlayView::Hidden))
        (void)d_.windows->emit(kLabel, "upper-overlay:view", "hidden");
    if (d_.windows->exists(kLabel)) {
        if (auto r = d_.windows->hide(kLabel); !r) return r;
    }
    forward_space(false);
    return {};
}

WindowResult HistoryWindow::block_screenshot_space() {
    // hide() itself reports the space as free, so the blocked report has to follow it; in the
    // other order it would be undone.
    auto r = hide();
    if (r) forward_space(true);
    return r;
}

WindowResult HistoryWindow::refresh() {
    const UpperOverlayView view = d_.screenshot->overlay_mode();
    const bool visible = overlay_visible();
    // With the overlay visible and no view chosen there is nothing to update. If the overlay is
    // gone, control goes on to hide() even for a hidden view.
    if (view == UpperOverlayView::Hidden && visible) return {};
    bool may_show = false;
    if (visible) {
        if (view == UpperOverlayView::Screenshot) {
            may_show = true;
        } else {
            auto shown = panel();
            may_show = shown && shown->enabled;
        }
    }
    if (!may_show) return hide();
    if (!d_.windows->exists(kLabel)) return {};
    // Only a visible window is laid out again; a hidden one waits for open() or a screenshot
    // report.
    return TSR_TRY(d_.windows->visible(kLabel)) ? layout() : WindowResult{};
}

WindowResult HistoryWindow::set_height(double height) {
    // Checked before the view mode, so a bad height is an error in any view. Zero passes and is
    // raised to the floor of 40 below.
    if (!std::isfinite(height) || height < 0 || height > 65536) return fail_text(kHistoryHeightInvalid);
    if (d_.screenshot->overlay_mode() != UpperOverlayView::History || !d_.windows->exists(kLabel)) return {};
    auto window_scale = TSR_TRY(d_.windows->scale_factor(kLabel));
    auto inner = TSR_TRY(d_.windows->inner_size(kLabel));
    // The floor applies before scaling, so at 1.25 a height of 10 becomes 40 × 1.25 = 50 pixels.
    const std::uint32_t target = ceil_to_u32(std::max(height, 40.0) * window_scale);
    if (std::uint32_t(inner.height) != target) {
        if (auto r = d_.windows->resize(kLabel, {inner.width, static_cast<std::int32_t>(target)}); !r) return r;
    }
    // A taller window must also move up to keep its bottom on the card, which refresh() does if it
    // is visible.
    return refresh();
}

tsr::Result<bool> HistoryWindow::layout_screenshot_overlay(double height, double width, double scale,
                                                                        std::string_view request_id, bool pending) {
    if (!std::isfinite(height) || height <= 0 || !std::isfinite(width) || width < 1 || width > 65536 ||
        !std::isfinite(scale) || scale <= 0)
        return fail_text(kScreenshotSizeInvalid);
    // Building the view first applies any reset for the current generation, so the report is
    // matched against the record as it stands now.
    const ScreenshotView view = build_screenshot_view();
    if (view.view != UpperOverlayView::Screenshot || view.request_id != request_id || view.pending != pending ||
        !overlay_visible())
        return false;
    if (!d_.windows->exists(kLabel)) return fail_text(kCaptionWindowMissing);
    auto p = TSR_TRY(placement());
    // One pixel of slack absorbs rounding in the width. The scale is tested too, since 600 × 1.0
    // matches a 600-pixel caption although the caption is at 1.5. A mismatch asks for a new layout
    // instead of showing this one.
    if (std::abs(width * scale - p.width) > 1 || std::abs(scale - p.scale) > 0.01) {
        TSR_TRY(layout());
        return false;
    }
    const std::uint32_t needed = ceil_to_u32(height * scale);
    // Content that does not fit is not clipped: 700 × 1.5 = 1050 pixels against 912 of room hides
    // the panel and blocks the space.
    if (needed > p.available_height) {
        TSR_TRY(block_screenshot_space());
        return false;
    }
    auto inner = TSR_TRY(d_.windows->inner_size(kLabel));
    const platform::PixelSize target{static_cast<std::int32_t>(p.width), static_cast<std::int32_t>(needed)};
    if (inner != target) {
        TSR_TRY(d_.windows->resize(kLabel, target));
    }
    TSR_TRY(d_.windows->move(kLabel, {p.left, add_i32(p.bottom, -std::int64_t(needed))}));
    TSR_TRY(d_.windows->set_ignore_cursor(kLabel, true));
    TSR_TRY(d_.windows->show(kLabel));
    // The countdown starts when the result is shown, not when it arrived.
    schedule_screenshot_autohide();
    forward_space(false);
    return true;
}

WindowResult HistoryWindow::toggle(bool running) {
    if (!running) return {};
    if (!d_.windows->exists(kLabel)) return fail_text(kHistoryWindowMissing);
    // Hides only if the window is really visible; a history mode whose window is down falls
    // through and opens again.
    if (d_.screenshot->overlay_mode() == UpperOverlayView::History) {
        auto shown = TSR_TRY(d_.windows->visible(kLabel));
        if (shown) return hide();
    }
    auto shown = panel();
    if (!overlay_visible() || !shown || !shown->enabled) return {};
    // Set after the checks, so a refused key press leaves the mode alone, and before the two calls
    // below, which both read it.
    d_.screenshot->set_overlay_mode(UpperOverlayView::History);
    emit_screenshot_changed();
    return open();
}

ScreenshotView HistoryWindow::build_screenshot_view() {
    // Fetched before with(), so this callback does not run inside the access to the record.
    const std::optional<std::uint64_t> generation =
        d_.current_generation ? std::optional(d_.current_generation()) : std::nullopt;
    ScreenshotView v = d_.screenshot->with([&](ScreenshotRecord& r) {
        if (generation) reset_screenshot_state(r, *generation);
        ScreenshotView copy;
        copy.view = r.view;
        copy.request_id = r.request_id;
        copy.pending = r.pending;
        copy.has_result = r.has_result;
        copy.items = r.items;
        copy.message = r.message;
        return copy;
    });
    // The scale test guards the division; without usable bounds the view keeps its default width
    // and scale.
    if (auto b = bounds(); b && b->scale > 0) {
        v.width = b->width / b->scale;
        v.scale = b->scale;
    }
    if (d_.read_settings) {
        const Settings s = d_.read_settings();
        v.translate_vk_code = s.screenshot_translate_vk_code;
        v.translate_modifiers = s.screenshot_translate_modifiers;
    }
    return v;
}

void HistoryWindow::emit_screenshot_changed() {
    const ScreenshotView v = build_screenshot_view();
    (void)d_.windows->emit(kLabel, "screenshot:changed", serialize_screenshot_view(v));
    (void)d_.windows->emit(kLabel, "upper-overlay:view", std::string(upper_overlay_view_text(v.view)));
}

void HistoryWindow::schedule_screenshot_autohide() {
    const platform::Clock* clock = d_.clock;
    const auto deadline = d_.screenshot->with([&](ScreenshotRecord& r) -> std::optional<std::chrono::steady_clock::time_point> {
        // Test and assignment share one with() call, and an existing deadline ends it, so repeated
        // layout reports neither extend the time nor start a second wait.
        if (r.view != UpperOverlayView::Screenshot || r.pending || !r.has_result || r.autohide_deadline)
            return std::nullopt;
        r.autohide_deadline = clock->steady_now() + d_.autohide_after;
        return r.autohide_deadline;
    });
    if (!deadline) return;
    // The wait holds no ownership, so the object can be destroyed meanwhile. The object must be
    // owned by a shared_ptr, or this pointer is empty and the hide does not happen. The clock is
    // captured as a raw pointer and must outlive the wait.
    std::weak_ptr<HistoryWindow> weak = weak_from_this();
    auto wait = [weak, clock, due = *deadline] {
        // Measured when the wait begins to run, so a late start does not lengthen the delay.
        const auto left = due - clock->steady_now();
        if (left > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(left);
        auto self = weak.lock();
        if (!self) return;
        self->d_.windows->post([weak] {
            if (auto s = weak.lock()) s->hide_screenshot_view_when_due();
        });
    };
    if (d_.spawn) d_.spawn(std::move(wait));
    else std::thread(std::move(wait)).detach();
}

void HistoryWindow::hide_screenshot_view_when_due() {
    const auto now = d_.clock->steady_now();
    const bool due = d_.screenshot->with([&](ScreenshotRecord& r) {
        // Checked again because the record may have changed during the wait: a cleared deadline, a
        // later one or an already hidden view leaves things as they are.
        if (!r.autohide_deadline || now < *r.autohide_deadline || r.view == UpperOverlayView::Hidden) return false;
        r.view = UpperOverlayView::Hidden;
        r.autohide_deadline.reset();
        return true;
    });
    if (!due) return;
    (void)hide();
    // The view was already set to Hidden in the record, so hide() sees no mode change and sends no
    // event; this call tells the page.
    emit_screenshot_changed();
}

}  // namespace tsr
