/*
 * Fits the caption window to its content and keeps the content's bottom left corner at the same
 * screen point while the size changes. For a frame, compute_frame_layout lays the captions out,
 * sizes the back buffer and prepares an anchor; once the frame is presented, commit_window_size
 * moves the window by the difference between the prepared and the committed anchor. Placement
 * carries this state between calls, with size_changed marking a move still owed. Resetting,
 * restoring and reporting the position use the same anchor, and visibility is sent out when it
 * differs from what was last published.
 */
#include "common/result.hpp"
#include "subtitle/window_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/panic.hpp"
#include "subtitle/subtitle_fixed.hpp"
#include "subtitle/subtitle_host.hpp"

namespace tsr {

namespace {

using platform::PixelPoint;
using platform::PixelSize;

// Clamped before the cast, as converting an out-of-range double to an integer is undefined. NaN
// becomes 0.
std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

// A double holds the sum of two 32-bit integers exactly, so it can only saturate, not wrap.
std::int32_t add_sat(std::int32_t a, std::int32_t b) { return saturate_i32(static_cast<double>(a) + b); }

std::uint32_t buffer_pixels(double dip, double scale) {
    const double r = std::round(dip * scale);
    // Written as a negation so that NaN also gives 1; a buffer side is at least one pixel.
    if (!(r >= 1)) return 1;
    return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

float margin_for(bool with_design) { return with_design ? 32.0f : 0.0f; }

std::string read_rect_failure(const std::string& e) { return "读取字幕窗口位置失败：" + e; }

}  // namespace

// Unlike buffer_pixels this may give 0 or a negative number, which margin differences need. 32 DIP
// at scale 1.5 is 48 pixels.
std::int32_t pixels_i32(double dip, double scale) { return saturate_i32(std::round(dip * scale)); }

SubtitleResult resize_swap_chain(Placement& p, const RenderSettings& settings, bool with_design, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t dpi, const CanvasMaker& make_canvas) {
    // The upper limit with a design is 900 plus the 32 DIP margin on both sides, 964.
    width = std::clamp(width, 350u, with_design ? 964u : 900u);
    height = settings.overlay_fixed_height ? *settings.overlay_fixed_height
                                           : std::max(height, effective_overlay_height(settings));
    const double scale = dpi / 96.0;
    // Checked before the placement is touched, so a refused height leaves it unchanged.
    if (height * scale > kCanvasPixelLimit) return std::unexpected(std::string(kCanvasTooTallMessage));
    const PixelSize size{static_cast<std::int32_t>(std::min<std::uint32_t>(buffer_pixels(width, scale), INT32_MAX)),
                         static_cast<std::int32_t>(std::min<std::uint32_t>(buffer_pixels(height, scale), INT32_MAX))};
    // Wider than the buffer test below: turning a design on or off changes the margin, and so the
    // window's place, even when the buffer keeps its size.
    const bool changed = width != p.content_width || height != p.content_height ||
                         p.effect_margin != margin_for(with_design) || dpi != p.buffer_dpi;
    if (!(size == p.buffer_size && dpi == p.buffer_dpi && p.back_buffer)) {
        // The new buffer is made first: a failure leaves the old one, its DPI
        // and its sizes as they were.
        p.back_buffer = TSR_TRY_PREFIXED("调整字幕 SwapChain 大小失败：",
                                         make_canvas(static_cast<std::uint32_t>(size.width),
                                                     static_cast<std::uint32_t>(size.height), static_cast<float>(dpi)));
        ++p.buffer_serial;
        p.buffer_dpi = dpi;
        p.buffer_size = size;
    }
    p.content_width = width;
    p.content_height = height;
    // Kept set until a commit clears it, so a change made for a frame that was not presented is
    // not lost.
    p.size_changed = p.size_changed || changed;
    return {};
}

// The anchor is the bottom left corner of the content inside its margin, in window pixels. A 200
// DIP height at 144 DPI with a design gives x 48 and y 300 - 48 = 252; without a design, x 0 and y
// 300.
void prepare_anchor(Placement& p, bool with_design, std::uint32_t content_height, std::uint32_t dpi) {
    const double scale = dpi / 96.0;
    const std::int32_t x = pixels_i32(margin_for(with_design), scale);
    const FrameAnchor anchor{true, x, saturate_i32(static_cast<double>(pixels_i32(content_height, scale)) - x)};
    p.prepared_anchor = anchor;
    if (!p.committed_anchor.set || p.committed_anchor.x != anchor.x || p.committed_anchor.y != anchor.y)
        p.size_changed = true;
}

SubtitleResult commit_window_size(Placement& p, PlacementLink& link, bool presented, bool with_design,
                                  bool keep_z_order, bool in_work_area) {
    // The window keeps its old size until a frame of the new size has been presented; size_changed
    // stays set for the later commit.
    if (!presented) return {};
    if (p.size_changed) {
        auto rect = link.window.window_rect();
        if (!rect) return std::unexpected(read_rect_failure(rect.error()));
        const double scale = p.buffer_dpi / 96.0;
        const auto w = static_cast<std::int32_t>(std::min<std::uint32_t>(buffer_pixels(p.content_width, scale), INT32_MAX));
        const auto h = static_cast<std::int32_t>(std::min<std::uint32_t>(buffer_pixels(p.content_height, scale), INT32_MAX));
        if (!p.prepared_anchor.set) panic("no prepared anchor to present");  // the layout always prepares one first
        const FrameAnchor& prepared = p.prepared_anchor;
        const FrameAnchor& committed = p.committed_anchor;
        // With anchor_edge 1 the right edge is held at anchor_right. Otherwise the left edge makes
        // up for the margin: going from x 0 to x 32 moves a window at 500 to 468, and the content
        // stays put.
        const std::int32_t left = p.anchor_edge == 1
                                      ? add_sat(p.anchor_right, -w)
                                      : add_sat(rect->left, -(prepared.x - (committed.set ? committed.x : 0)));
        // Holds the anchor's height on screen: top 800 with y going from 100 to 160 gives 740, and
        // both sums are 900. An earlier push down is taken back first. Before the first commit,
        // the content's bottom is put on the window's old bottom edge.
        std::int32_t top = committed.set ? add_sat(rect->top, committed.y - prepared.y - p.pushed_down)
                                         : add_sat(add_sat(rect->bottom, -h), prepared.x);
        p.pushed_down = 0;
        if (in_work_area)
            if (auto monitor = link.window.monitor_of_window(); monitor && top < monitor->work.top) {
                // The push is remembered so it can be undone: a top of -30 under a work area
                // starting at 0 is moved to 0 and 30 is kept. When the caption shrinks again, it
                // returns to its own place.
                p.pushed_down = monitor->work.top - top;
                top = monitor->work.top;
            }
        // The right edge is held for one commit; after that the left anchor applies again.
        p.anchor_edge = 0;
        TSR_TRY_PREFIXED("调整字幕窗口大小失败：",
                         link.window.set_window_pos(PixelPoint{left, top}, PixelSize{w, h}, !keep_z_order));
        // Recorded after the window has moved, so a failed move is tried again at the next commit.
        p.size_changed = false;
        p.effect_margin = margin_for(with_design);
        p.committed_anchor = prepared;
        if (auto published = publish_visibility(p, link); !published) return published;
    }
    const double scale = p.buffer_dpi / 96.0;
    const PixelSize region{pixels_i32(p.content_width, scale), pixels_i32(p.content_height, scale)};
    // Checked even when the size did not change, and remembered after it was set, so a failed
    // region is tried again.
    if (!p.window_region || *p.window_region != region) {
        if (auto set = link.window.set_input_region(region); !set)
            return std::unexpected(std::string("设置字幕交互区域失败。"));
        p.window_region = region;
    }
    return {};
}

SubtitleResult reset_window_position(Placement& p, PlacementLink& link, const RenderSettings& settings,
                                     bool with_design, std::uint32_t dpi) {
    const auto monitor = link.window.monitor_of_window();
    if (!monitor) return std::unexpected(std::string("找不到主显示器工作区域。"));
    const double scale = dpi / 96.0;
    auto rect = link.window.window_rect();
    if (!rect) return std::unexpected(read_rect_failure(rect.error()));
    const std::int32_t gap = pixels_i32(80, scale);
    const std::int32_t m = pixels_i32(p.effect_margin, scale);
    const std::int32_t cw = pixels_i32(p.content_width, scale);
    // The margin change still to be committed. The next commit moves the window left by as much,
    // which leaves it centred.
    const std::int32_t d = pixels_i32(margin_for(with_design) - p.effect_margin, scale);
    const auto& work = monitor->work;
    const std::int32_t x = work.left + (work.right - work.left - cw) / 2 + d;
    // Puts the content's bottom, not the window's, 80 DIP above the work area's bottom. At scale 1
    // with a bottom of 1040, height 264 and margin 32, y is 728 and the content ends at 960.
    std::int32_t y = work.bottom - rect->height() - gap + m;
    // The margin may stick out above the work area, but the content starts inside it.
    if (!settings.overlay_fixed_height) y = std::max(y, work.top - m);
    TSR_TRY_PREFIXED("重置字幕窗口位置失败：", link.window.set_window_pos(PixelPoint{x, y}, std::nullopt, true));
    p.pushed_down = 0;
    return publish_visibility(p, link);
}

tsr::Result<OverlayPosition> window_anchor(const Placement& p, const platform::OverlayWindow& window) {
    auto rect = window.window_rect();
    if (!rect) return std::unexpected(read_rect_failure(rect.error()));
    // The push down is left out, so a reported position is the caption's own place and does not
    // drift when a tall caption was moved into the work area.
    if (p.committed_anchor.set)
        return OverlayPosition{add_sat(rect->left, p.committed_anchor.x),
                               add_sat(rect->top, p.committed_anchor.y - p.pushed_down)};
    return OverlayPosition{rect->left, add_sat(rect->bottom, -p.pushed_down)};
}

SubtitleResult restore_window_position(Placement& p, PlacementLink& link, const RenderSettings& settings,
                                       bool with_design, std::uint32_t dpi, OverlayPosition position) {
    // The bottom is an exclusive edge: a caption ending at 1080 on a screen 1080 high is looked up
    // at 1079. A place no longer on a monitor falls back to the default one.
    if (!link.window.monitor_at({position.x, add_sat(position.bottom, -1)}))
        return reset_window_position(p, link, settings, with_design, dpi);
    // The saved place is the user's; a caption too tall for it is moved
    // into the work area again at the next commit.
    p.pushed_down = 0;
    // Makes the next commit place the window again even if its size is the same, which is where
    // the work area is checked.
    p.size_changed = true;
    auto rect = link.window.window_rect();
    if (!rect) return std::unexpected(read_rect_failure(rect.error()));
    auto anchor = TSR_TRY(window_anchor(p, link.window));
    // Moves by the distance between saved and current anchor: left 100 with its anchor at 132 and
    // a saved 532 gives 500. The push was cleared above, or the window would land that much too
    // low.
    const PixelPoint to{add_sat(rect->left, saturate_i32(static_cast<double>(position.x) - anchor.x)),
                        add_sat(rect->top, saturate_i32(static_cast<double>(position.bottom) - anchor.bottom))};
    TSR_TRY_PREFIXED("恢复字幕窗口位置失败：", link.window.set_window_pos(to, std::nullopt, false));
    return {};
}

SubtitleResult report_window_position(const Placement& p, PlacementLink& link) {
    auto anchor = TSR_TRY(window_anchor(p, link.window));
    return send_event(link.writer, event::PositionChanged{anchor});
}

SubtitleResult publish_visibility(const Placement& p, PlacementLink& link) {
    if (link.visibility.get() == p.visible) return {};
    if (auto sent = send_event(link.writer, event::State{p.visible}); !sent) return sent;
    // Set after the event was sent, so a failed send is repeated at the next call.
    link.visibility.set(p.visible);
    return {};
}

SubtitleResult show_overlay_window(Placement& p, PlacementLink& link, bool visible) {
    p.visible = visible;
    if (visible)
        TSR_TRY_PREFIXED("显示显卡字幕窗口失败：", link.window.raise());
    (void)link.window.show(visible);
    return publish_visibility(p, link);
}

SubtitleResult compute_frame_layout(FrameLayoutCache& cache, Placement& p, RendererState& state, CaptionTools& tools,
                                    const std::optional<SubtitleDesign>& drawn, std::uint32_t dpi, Instant now,
                                    const CanvasMaker& make_canvas, const LayoutRoom& room) {
    const RenderSettings& s = state.lanes.settings;
    // A DPI that differs from the buffer's also forces a new layout; otherwise the cached one is
    // used again.
    if (cache.dirty || !cache.layout || dpi != p.buffer_dpi) {
        const float width = static_cast<float>(p.content_width);
        const bool live = s.streamer_dual_subtitle_enabled && !s.cable_enabled;
        auto lay = [&]() -> FrameLayoutResult {
            if (s.overlay_fixed_height)
                return layout_fixed_canvas(state, tools, drawn, width, static_cast<float>(*s.overlay_fixed_height), now);
            return live ? measure_caption_pair(state, tools, width, now)
                        : tools.skin.layout_subtitle_card(state.lanes, drawn, width);
        };
        // Starts from the full length each time, so an earlier shortening does not stick once
        // there is room again.
        state.lanes.caption_keep = kCaptionGraphemeLimit;
        FrameLayoutResult laid = lay();
        TSR_CHECK(laid);
        const std::optional<float> limit = s.overlay_fixed_height || !room ? std::nullopt : room();
        if (limit && static_cast<float>(laid->content_height) > *limit) {
            // Too tall for the screen: the captions keep as much of their
            // newest text as fits. The live card's motion is the real
            // pass's alone.
            const LiveCardCache card = state.live_card;
            const bool overflow = state.content_overflow;
            auto fits = [&](std::size_t keep) -> tsr::Result<bool> {
                state.lanes.caption_keep = keep;
                auto probe = lay();
                // Put back before the probe's result is checked, so a failed probe leaves no trace
                // in them either.
                state.live_card = card;
                state.content_overflow = overflow;
                TSR_CHECK(probe);
                return static_cast<float>(probe->content_height) <= *limit;
            };
            // Halves the range until lo and hi are neighbours. With a limit of 8 and room for 5,
            // it tries 4, 6 and 5. This relies on more kept text not making the card shorter.
            // Keeping 0 is not probed: it is used even if it is too tall.
            std::size_t lo = 0, hi = kCaptionGraphemeLimit;  // lo fits or is the least; hi does not fit
            while (hi - lo > 1) {
                const std::size_t mid = lo + (hi - lo) / 2;
                auto ok = TSR_TRY(fits(mid));
                (ok ? lo : hi) = mid;
            }
            state.lanes.caption_keep = lo;
            // Laid out once more, as the last probe may have been one that did not fit, and the
            // probes' live card state was dropped.
            laid = lay();
            TSR_CHECK(laid);
        }
        // Dual subtitles with the cable: one utterance's row never shrinks.
        const auto& me = state.lanes.me_queue.visible;
        if (!s.overlay_fixed_height && !live && s.streamer_dual_subtitle_enabled && !state.lanes.blocked &&
            !me.empty() && me.front().event.turn_id && !laid->row_heights.empty()) {
            float& last = laid->row_heights.back();
            const float before = last;
            // Within one turn, a row that was 60 high and now needs 40 stays 60, and the content
            // grows by the 20 added. A new turn starts from its own height.
            if (cache.stable_turn == me.front().event.turn_id) last = std::max(last, cache.stable_height);
            laid->content_height += static_cast<std::uint32_t>(std::ceil(last - before));
            cache.stable_turn = me.front().event.turn_id;
            cache.stable_height = last;
        }
        cache.layout = std::move(*laid);
        // Cleared at the very end, so an error on the way leads to a new layout next time.
        cache.dirty = false;
    }
    if (auto resized = resize_swap_chain(p, s, drawn.has_value(), p.content_width, cache.layout->content_height, dpi,
                                         make_canvas);
        !resized)
        return resized;
    // The resize may have raised the height to the least allowed one; the layout takes it over so
    // that both agree.
    if (!s.overlay_fixed_height) cache.layout->content_height = p.content_height;
    // The anchor is the window's bottom: with a fixed canvas the content is
    // shorter than the window it is drawn at the bottom of.
    prepare_anchor(p, drawn.has_value(), p.content_height, dpi);
    return {};
}

}  // namespace tsr
