/*
 * Shows a small window of tool buttons beside the live caption while the pointer is near, and
 * hides it afterwards. LiveTools holds one session behind mu_; set replaces it and starts a
 * detached thread whose Loop ticks until the session's label is no longer its own or a step fails.
 * Other callers only store a box, design or layout in the session, and the loop picks it up at its
 * next tick. A tick publishes a view to the page, the page answers through layout, and only then
 * is the window shown.
 */
#include "client/subtitle_hover.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "client/app_context.hpp"
#include "client/history_window.hpp"
#include "common/result.hpp"

namespace tsr {

using namespace std::chrono_literals;

namespace {

// Sums are formed in 64 bits and clamped here, so 3000000000 becomes 2147483647 instead of
// wrapping to a negative edge.
std::int32_t sat(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Edges are left, top, right, bottom; right and bottom lie outside, so rectangles that touch share
// no point.
bool inside(const ToolRect& r, std::int64_t x, std::int64_t y) {
    return x >= r[0] && x < r[2] && y >= r[1] && y < r[3];
}

// The gap between the open panel and its button, spanning the button's height.
ToolRect gap_between(const ToolRect& panel, const ToolRect& button) {
    // A panel that starts left of the button's right edge counts as lying to its left. With the
    // panel at 0-100 and the button at 110-150 the gap is 100-110. If the two overlap, the result
    // is inverted and inside finds no point in it.
    if (panel[0] < button[2]) return {panel[2], button[1], button[0], button[3]};
    return {button[2], button[1], panel[0], button[3]};
}

// Moves the point to the nearest spot of the rectangle shrunk by the radius and compares the
// squared distance. For a 40 by 40 square with radius 20, (0, 20) gives 400 and is in, (0, 0)
// gives 800 and is out. The radius must not exceed half of either side, or clamp would get crossed
// limits.
bool in_rounded(const ToolRect& r, std::int64_t radius, std::int64_t x, std::int64_t y) {
    if (!inside(r, x, y)) return false;
    const std::int64_t cx = std::clamp<std::int64_t>(x, r[0] + radius, r[2] - radius);
    const std::int64_t cy = std::clamp<std::int64_t>(y, r[1] + radius, r[3] - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

tsr::Result<ToolRect> parse_rect(const json& v) {
    if (!v.is_array() || v.size() != 4) return std::unexpected(std::string("a rectangle is four integers"));
    ToolRect r{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!v[i].is_number_integer()) return std::unexpected(std::string("a rectangle is four integers"));
        const std::int64_t n = v[i].get<std::int64_t>();
        // An unsigned value beyond the int64 range wraps in the conversion above: 2^64 - 1 would
        // turn into -1 and pass the signed check below.
        if (v[i].is_number_unsigned() && v[i].get<std::uint64_t>() > std::uint64_t(INT32_MAX))
            return std::unexpected(std::string("rectangle edge out of range"));
        if (n < INT32_MIN || n > INT32_MAX) return std::unexpected(std::string("rectangle edge out of range"));
        r[i] = static_cast<std::int32_t>(n);
    }
    return r;
}

}  // namespace

// Takes either a pair [buttons, panel] or an object with those keys. An object may leave the panel
// out; the pair needs null in its place. Only shape and integer range are checked here, while
// tools_layout_in_limits judges whether the values are usable.
tsr::Result<ToolsLayout> parse_tools_layout(const json& value) {
    const json* buttons = nullptr;
    const json* panel = nullptr;
    if (value.is_array()) {
        if (value.size() != 2) return std::unexpected(std::string("expected [buttons, panel]"));
        buttons = &value[0];
        panel = &value[1];
    } else if (value.is_object()) {
        if (auto it = value.find("buttons"); it != value.end()) buttons = &*it;
        if (auto it = value.find("panel"); it != value.end()) panel = &*it;
        if (!buttons) return std::unexpected(std::string("missing field `buttons`"));
    } else {
        return std::unexpected(std::string("expected an object"));
    }
    ToolsLayout out;
    if (!buttons->is_array() || buttons->size() != 4) return std::unexpected(std::string("expected four buttons"));
    for (std::size_t i = 0; i < 4; ++i) {
        out.buttons[i] = TSR_TRY(parse_rect((*buttons)[i]));
    }
    if (panel && !panel->is_null()) {
        // Requiring an unsigned index turns away negative numbers and fractions before the
        // conversion.
        if (!panel->is_array() || panel->size() != 2 || !(*panel)[0].is_number_unsigned())
            return std::unexpected(std::string("expected [index, rectangle] for the panel"));
        const std::uint64_t index = (*panel)[0].get<std::uint64_t>();
        if (index > UINT32_MAX) return std::unexpected(std::string("panel index out of range"));
        auto r = TSR_TRY(parse_rect((*panel)[1]));
        out.panel = ToolsPanel{static_cast<std::uint32_t>(index), r};
    }
    return out;
}

// Each rectangle must be non-empty and within 0 to 8192. The panel index stops at 2, so the fourth
// button cannot have a panel, and the index always fits the button array.
bool tools_layout_in_limits(const ToolsLayout& layout) {
    auto ok = [](const ToolRect& r) {
        return 0 <= r[0] && r[0] < r[2] && r[2] <= 8192 && 0 <= r[1] && r[1] < r[3] && r[3] <= 8192;
    };
    if (!std::ranges::all_of(layout.buttons, ok)) return false;
    return !layout.panel || (layout.panel->index <= 2 && ok(layout.panel->rect));
}

ordered_json serialize_live_tools_view(const LiveToolsView& v) {
    ordered_json out;
    out["design"] = serialize_subtitle_design(v.design);
    out["leftSide"] = v.left_side;
    out["railTop"] = v.rail_top;
    out["paintMargin"] = v.paint_margin;
    return out;
}

// Works in physical pixels: R scales design sizes by s, and the monitor m caps the width and
// height. The result is a window rectangle with a paint margin around the content, plus the
// offsets the page needs, divided back by s.
LiveToolsPlacement place_live_tools(const platform::PixelRect& m, const platform::PixelRect& caption,
                                    std::int32_t bottom, double gap, double s, bool panel_open) {
    auto R = [s](double v) { return round_to_i32(v * s); };
    const std::int64_t W = std::min<std::int64_t>(R(376), std::int64_t(m.right) - m.left);
    const std::int64_t H206 = std::min<std::int64_t>(R(206), std::int64_t(m.bottom) - m.top);
    const std::int64_t H = panel_open ? std::min<std::int64_t>(R(488), std::int64_t(m.bottom) - m.top) : H206;
    const std::int64_t room_right = std::int64_t(m.right) - caption.right;
    const std::int64_t room_left = std::int64_t(caption.left) - m.left;
    std::int64_t x;
    bool left_side;
    // Tried in turn: fully right of the caption, then fully left. With s = 1, a monitor 1920 wide
    // and a caption at 400-1500, 420 pixels are free on the right, so x is 1500.
    if (room_right >= W) {
        x = caption.right;
        left_side = false;
    } else if (room_left >= W) {
        x = caption.left - W;
        left_side = true;
    } else if (room_right >= R(60)) {
        // Neither side has the full width, but the right still has 60. The window's right edge
        // goes 60 past the caption and the rest lies over it: for a caption at 100-1800, x is
        // 1484.
        x = std::int64_t(caption.right) + R(10) + R(50) - W;
        left_side = true;
    } else {
        // With less than 60 on the right the window starts 60 left of the caption and extends over
        // it, if the monitor has the width for that. For a caption at 60-1900, a is 10 and x is 0.
        const std::int64_t a = std::int64_t(caption.left) - R(50);
        if (std::int64_t(m.right) - a >= W - R(10)) {
            x = a - R(10);
            left_side = false;
        } else {
            x = caption.left - W;
            left_side = true;
        }
    }
    // Some of the choices above can leave the monitor; this pulls x back. The inner max keeps the
    // upper limit from falling below the lower one.
    x = std::clamp<std::int64_t>(x, m.left, std::max<std::int64_t>(m.left, m.right - W));
    const std::int64_t y0 = std::int64_t(bottom) - R(gap) - R(8);
    // Clamped with the closed height even when a panel is open, so yc is the same in both states.
    const std::int64_t yc = std::clamp<std::int64_t>(y0, m.top, std::max<std::int64_t>(m.top, m.bottom - H206));
    // Opening a panel may push the window up, and rail_top makes up for it. With m.bottom = 1080,
    // s = 1 and yc = 872, the open window starts at 592 and rail_top is 288; closed, they are 872
    // and 8. The rail is at 880 either way.
    const std::int64_t y = std::min<std::int64_t>(yc, m.bottom - H);
    const std::int64_t margin = R(48);
    LiveToolsPlacement p;
    p.window = {sat(x - margin), sat(y - margin), sat(x + W + margin), sat(y + H + margin)};
    p.left_side = left_side;
    p.rail_top = double(yc - y) / s + 8;
    p.paint_margin = double(margin) / s;
    return p;
}

// ---- the session slot -----------------------------------------------------------

LiveTools::LiveTools(Deps deps) : d_(std::move(deps)) {}

// The flag is set under the lock, so a wake that comes while the loop is busy is still seen by its
// next wait.
void LiveTools::Parker::wake() {
    {
        std::lock_guard lock(mu);
        woken = true;
    }
    cv.notify_one();
}

// Ends the current session and, given a design, starts a new one under a fresh label. The old
// thread is not joined: it is woken, finds a label that is not its own and destroys its window in
// finish.
void LiveTools::set(const std::optional<SubtitleDesign>& design) {
    const std::string label = std::string(kLiveToolsLabelPrefix) + std::to_string(counter_.fetch_add(1));
    {
        std::lock_guard lock(mu_);
        if (session_) {
            if (d_.stop_click_ring) d_.stop_click_ring(session_->label);
            if (session_->window_handle) {
                // The posted task may run after the session is gone, so it holds its own copies of
                // the pointer and the handle.
                OverlayWindows* windows = d_.windows;
                windows->post([windows, handle = *session_->window_handle] { (void)windows->hide(handle); });
            }
            if (session_->thread) session_->thread->wake();
        }
        if (!design) {
            session_.reset();
            return;
        }
        // A new session begins without caption box, view or layout, so nothing of the old one can
        // be shown.
        session_ = Session{};
        session_->label = label;
        session_->design = *design;
    }
    if (!d_.start_threads) return;
    // The thread is detached, so it holds a shared_ptr to keep this object alive until the loop
    // ends. The object must therefore already be owned by a shared_ptr.
    std::thread([self = shared_from_this(), label] {
        Loop loop(self, label);
        // Starts as true so that a session replaced before start finishes without an error to log.
        tsr::Result<bool> last = true;
        if (loop.start(Clock::now())) {
            while (last && *last) last = loop.tick(loop.wait());
        }
        loop.finish(last);
    }).detach();
}

void LiveTools::move(const std::array<std::int32_t, 4>& box) {
    std::lock_guard lock(mu_);
    if (!session_) return;
    session_->caption_box = box;
    // Without a view there is nothing on screen to move, and the new box can wait for the regular
    // poll.
    if (session_->view && session_->thread) session_->thread->wake();
}

void LiveTools::wake() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the tools poll anyway
    if (session_ && session_->view && session_->thread) session_->thread->wake();
}

// Does not wake the loop. The next published view carries the design, so the same window gets it
// without a new session.
void LiveTools::replace_design(const SubtitleDesign& design) {
    std::lock_guard lock(mu_);
    if (session_) session_->design = design;
}

std::optional<ordered_json> LiveTools::get(std::string_view window) {
    std::lock_guard lock(mu_);
    // A page whose session was replaced, or whose tools are hidden, gets nullopt.
    if (!session_ || session_->label != window || !session_->view) return std::nullopt;
    return serialize_live_tools_view(*session_->view);
}

bool LiveTools::showing_in(std::string_view window) { return get(window).has_value(); }

std::optional<std::string> LiveTools::current_label() {
    std::lock_guard lock(mu_);
    if (!session_) return std::nullopt;
    return session_->label;
}

WindowResult LiveTools::layout(std::string_view window, const ToolsLayout& layout) {
    if (!tools_layout_in_limits(layout)) return fail_text(kLiveToolsAreaInvalid);
    if (!d_.windows->exists(window)) return fail_text("window not found: " + std::string(window));
    std::lock_guard lock(mu_);
    // A layout that arrives late, for a replaced session or after hiding, is dropped but still
    // reported as success. An unchanged one does not wake the loop.
    if (session_ && session_->label == window && session_->view && session_->layout != layout) {
        session_->window_handle = std::string(window);
        session_->layout = layout;
        if (session_->thread) session_->thread->wake();
    }
    return {};
}

// Accepts a change only from the window whose tools are showing now, then passes on the result of
// send_live_edit.
WindowResult LiveTools::edit(std::string_view window, const LiveEditChange& change) {
    if (!get(window)) return fail_text(kLiveToolsUnavailable);
    if (!d_.send_live_edit) return fail_text(kOverlayNotInitialised);
    return d_.send_live_edit(change);
}

// ---- the loop -------------------------------------------------------------------

LiveTools::Loop::Loop(std::shared_ptr<LiveTools> tools, std::string label)
    : tools_(std::move(tools)), label_(std::move(label)) {}

bool LiveTools::Loop::start(Clock::time_point now) {
    last_active_ = previous_tick_ = now;
    std::lock_guard lock(tools_->mu_);
    auto& s = tools_->session_;
    if (!s || s->label != label_) return false;
    // Until the parker exists, the wake calls find no thread and do nothing.
    if (!s->thread) s->thread = std::make_shared<Parker>();
    return true;
}

LiveTools::Clock::time_point LiveTools::Loop::wait() {
    std::shared_ptr<Parker> parker;
    {
        // Only the pointer is taken under mu_; waiting with that lock held would block every other
        // caller.
        std::lock_guard lock(tools_->mu_);
        if (tools_->session_ && tools_->session_->label == label_) parker = tools_->session_->thread;
    }
    if (parker) {
        std::unique_lock lock(parker->mu);
        // The predicate covers wake-ups without a cause and a wake that came before the wait
        // began.
        parker->cv.wait_for(lock, 25ms, [&] { return parker->woken; });
        parker->woken = false;
    } else {
        std::this_thread::sleep_for(25ms);
    }
    const auto since = Clock::now() - previous_tick_;
    // Keeps ticks at least 8 ms apart, however often the loop is woken. If a wake comes 3 ms after
    // the last tick, it sleeps the other 5.
    if (since < 8ms) std::this_thread::sleep_for(8ms - since);
    return Clock::now();
}

// Hides the window but keeps it for the next time. Clearing the layout makes the next showing wait
// until the page has laid itself out again.
WindowResult LiveTools::Loop::hide_tools() {
    const Deps& d = tools_->d_;
    if (created_) {
        if (auto r = d.windows->hide(label_); !r) return r;
        (void)d.windows->emit(label_, "subtitle-live:state", nullptr);
    }
    {
        std::lock_guard lock(tools_->mu_);
        auto& s = tools_->session_;
        if (s && s->label == label_) {
            s->view.reset();
            s->layout.reset();
        }
    }
    shown_ = false;
    if (d.send_hover) {
        if (auto r = d.send_hover(false); !r) return r;
    }
    return {};
}

// A panel the pointer left closes 160 ms later, unless it comes back or
// another panel opens.
WindowResult LiveTools::Loop::follow_panel_dismiss(Clock::time_point now, const std::optional<ToolsPanel>& panel,
                                                   bool on_panel) {
    const Deps& d = tools_->d_;
    if (panel) {
        // The stamp is renewed while the pointer is on the panel and stays put once it has left,
        // so its age is the time away. Once the dismissal has fired there is no stamp, and none is
        // set until the pointer returns or another panel opens, so it is sent once.
        if (!panel_was_open_ || on_panel || (dismiss_ && dismiss_->second != panel->index))
            dismiss_ = std::pair{now, panel->index};
    } else if (panel_was_open_ || on_panel) {
        dismiss_.reset();
    }
    panel_was_open_ = panel.has_value();
    if (dismiss_ && now - dismiss_->first >= 160ms) {
        dismiss_.reset();
        if (panel) {
            // Only asks the page to close the panel; the panel counts as open until a new layout
            // arrives without it.
            if (auto r = d.windows->emit(label_, "subtitle-live:dismiss", panel->index); !r) return r;
        }
    }
    return {};
}

// The tools' window, created on first use, at the placement's rectangle.
WindowResult LiveTools::Loop::place_window(const LiveToolsPlacement& p) {
    const Deps& d = tools_->d_;
    if (!created_) {
        const std::string lang = d.ui_language ? d.ui_language() : "zh";
        if (auto r = d.windows->create(live_tools_window_config(label_, lang)); !r) return r;
        created_ = true;
        // A new window lets clicks through until follow_pointer_shape finds the pointer on a
        // button or panel.
        if (auto r = d.windows->set_ignore_cursor(label_, true); !r) return r;
        interactive_ = false;
    }
    if (p.window != last_rect_) {
        if (auto r = d.windows->move(label_, {p.window.left, p.window.top}); !r) return r;
        if (p.window.width() != last_rect_.width() || p.window.height() != last_rect_.height()) {
            if (auto r = d.windows->resize(label_, {p.window.width(), p.window.height()}); !r) return r;
        }
        // Also the origin for turning screen positions into window positions, so it changes only
        // once the window calls have succeeded.
        last_rect_ = p.window;
    }
    return {};
}

// The window takes the pointer only over its rounded buttons and panel.
WindowResult LiveTools::Loop::follow_pointer_shape(const std::optional<platform::PixelPoint>& pointer,
                                                   const std::optional<ToolsLayout>& layout) {
    const Deps& d = tools_->d_;
    bool interactive = false;
    // Without a pointer position or a layout the window lets clicks through.
    if (pointer && layout) {
        const std::int64_t x = std::int64_t(pointer->x) - last_rect_.left, y = std::int64_t(pointer->y) - last_rect_.top;
        const std::int64_t w0 = std::int64_t(layout->buttons[0][2]) - layout->buttons[0][0];
        for (const ToolRect& b : layout->buttons) {
            const std::int64_t r = std::min({(std::int64_t(b[2]) - b[0]) / 2, (std::int64_t(b[3]) - b[1]) / 2, w0 / 2});
            interactive = interactive || in_rounded(b, r, x, y);
        }
        if (const auto& pn = layout->panel) {
            const ToolRect& b = pn->rect;
            // The corner radius follows the width of the first button: 40 gives 14 and 60 gives
            // 21, never more than half a side. Multiplying first keeps the integer division from
            // rounding too early.
            const std::int64_t r = std::min({(std::int64_t(b[2]) - b[0]) / 2, (std::int64_t(b[3]) - b[1]) / 2, 14 * w0 / 40});
            interactive = interactive || in_rounded(b, r, x, y);
        }
    }
    if (interactive != interactive_) {
        if (auto r = d.windows->set_ignore_cursor(label_, !interactive); !r) return r;
        interactive_ = interactive;
    }
    return {};
}

// The page's view of the tools, sent when it changed; the window is shown
// once the page has laid it out. False when the session has gone.
tsr::Result<bool> LiveTools::Loop::publish_view(const LiveToolsPlacement& p, bool has_layout,
                                                               bool view_present) {
    const Deps& d = tools_->d_;
    std::optional<LiveToolsView> changed;
    {
        std::lock_guard lock(tools_->mu_);
        auto& ses = tools_->session_;
        if (!ses || ses->label != label_) return false;
        LiveToolsView view{ses->design, p.left_side, p.rail_top, p.paint_margin};
        if (ses->view != view) {
            // Stored before it is sent, so a page that asks through get on receiving the event
            // finds this view, and its layout call is accepted.
            ses->view = view;
            changed = std::move(view);
        }
    }
    if (changed) {
        TSR_TRY(d.windows->emit(label_, "subtitle-live:state", serialize_live_tools_view(*changed)));
        // view_present dates from the start of the tick, so the hover message goes out when a view
        // first appears and not on later changes.
        if (!view_present && d.send_hover) {
            TSR_TRY(d.send_hover(true));
        }
    }

    if (has_layout && !shown_) {
        TSR_TRY(d.windows->show(label_));
        std::lock_guard lock(tools_->mu_);
        auto& ses = tools_->session_;
        // The session may have been replaced while show ran without the lock; returning false then
        // leads to finish, which destroys the window.
        if (!ses || ses->label != label_) return false;
        shown_ = true;
    }
    return true;
}

// One step of the loop: true means carry on, false that the session has gone, and an error ends
// the loop and is logged.
tsr::Result<bool> LiveTools::Loop::tick(Clock::time_point now) {
    const Deps& d = tools_->d_;
    previous_tick_ = now;
    std::optional<std::array<std::int32_t, 4>> box;
    std::optional<ToolsLayout> layout;
    bool view_present;
    {
        // Copies what the tick needs in one go, so the window calls below run without mu_.
        std::lock_guard lock(tools_->mu_);
        auto& s = tools_->session_;
        if (!s || s->label != label_) return false;
        box = s->caption_box;
        layout = s->layout;
        view_present = s->view.has_value();
    }
    const std::optional<OverlayBounds> bounds = d.bounds ? d.bounds() : std::nullopt;
    if (!box || !bounds) return true;
    const double s = bounds->scale;
    auto R = [s](double v) { return round_to_i32(v * s); };
    // The box is unscaled and relative to the overlay. With scale 1.5 and the overlay at x = 100,
    // a left edge of 40 lands at 160.
    const platform::PixelRect caption{sat(std::int64_t(bounds->x) + R((*box)[0])), sat(std::int64_t(bounds->y) + R((*box)[1])),
                                      sat(std::int64_t(bounds->x) + R((*box)[2])), sat(std::int64_t(bounds->y) + R((*box)[3]))};

    const std::optional<platform::PixelPoint> pointer = d.windows->pointer();
    const bool button = d.windows->left_button_down();
    const bool over_caption = pointer && pointer->x >= caption.left && pointer->x < caption.right &&
                              pointer->y >= caption.top && pointer->y < caption.bottom;
    // A layout counts for the pointer only once the window is really on screen.
    const bool usable = layout && shown_;
    const std::int64_t rx = pointer ? std::int64_t(pointer->x) - last_rect_.left : 0;
    const std::int64_t ry = pointer ? std::int64_t(pointer->y) - last_rect_.top : 0;
    const std::optional<ToolsPanel> panel = usable ? layout->panel : std::nullopt;
    auto in_panel_area = [&] {
        if (!pointer || !panel || panel->index >= 4) return false;
        const ToolRect& b = layout->buttons[panel->index];
        return inside(panel->rect, rx, ry) || inside(b, rx, ry) || inside(gap_between(panel->rect, b), rx, ry);
    };

    bool forced = false;
    if (button && button_was_down_) {
        // While the button stays down, a drag that began in the panel keeps it open, even with the
        // pointer outside.
        forced = panel_drag_;
    } else if (button) {
        const bool in_panel = pointer && panel && inside(panel->rect, rx, ry);
        const bool in_button = pointer && usable &&
                               std::ranges::any_of(layout->buttons, [&](const ToolRect& b) { return inside(b, rx, ry); });
        // Decided once, when the press is first seen: one that begins on the caption, panel or a
        // button keeps the tools up wherever it is dragged, and one that begins elsewhere does
        // not.
        press_engaged_ = over_caption || in_panel || in_button;
        panel_drag_ = in_panel;
    } else {
        press_engaged_ = false;
        panel_drag_ = false;
    }
    button_was_down_ = button;
    const bool in_area = in_panel_area();
    const bool on_panel = forced || in_area;

    TSR_TRY(follow_panel_dismiss(now, panel, on_panel));

    bool active = over_caption || press_engaged_;
    if (!active && pointer && usable) {
        const ToolRect& b0 = layout->buttons[0];
        // The rail runs from the top of the first button to the bottom of the last and 16 wider on
        // each side, so crossing between buttons does not count as leaving.
        const ToolRect rail{sat(std::int64_t(b0[0]) - R(16)), b0[1], sat(std::int64_t(b0[2]) + R(16)),
                            layout->buttons[3][3]};
        active = inside(rail, rx, ry) || in_area;
    }
    if (active) {
        last_active_ = now;
    } else if (!view_present) {
        // The tools are hidden and the pointer is elsewhere, so there is nothing to place or hide.
        return true;
    } else if (now - last_active_ >= 200ms) {
        // For the first 200 ms after the pointer leaves, the tick goes on below, so the tools
        // still follow the caption.
        TSR_TRY(hide_tools());
        return true;
    }

    // With the overlay hidden nothing is created or moved, but the panel and hide timers above
    // have already run.
    if (!d.overlay_visible || !d.overlay_visible()) return true;

    // The monitor is looked up again only when the overlay or the caption box has changed.
    if (!cache_ || cache_->bounds != *bounds || cache_->box != *box) {
        auto monitors = d.windows->monitors();
        if (!monitors) return true;
        const platform::PixelPoint centre{sat((std::int64_t(caption.left) + caption.right) / 2),
                                          sat((std::int64_t(caption.top) + caption.bottom) / 2)};
        auto index = platform::nearest_monitor(*monitors, centre);
        if (!index) return true;
        cache_ = Cache{*bounds, *box, (*monitors)[*index].bounds};
    }
    // Distance from the caption's top to the overlay's bottom, unscaled and measured once per
    // loop. With height 300, scale 1.5 and a box top of 40 it is 160. Later changes of the
    // caption's height therefore do not shift the rail.
    if (!caption_gap_) caption_gap_ = (double(bounds->height) - R((*box)[1])) / s;
    const bool panel_open = panel.has_value();
    const LiveToolsPlacement p =
        place_live_tools(cache_->monitor, caption, sat(std::int64_t(bounds->y) + bounds->height), *caption_gap_, s, panel_open);

    TSR_TRY(place_window(p));

    // Left alone during a press: a drag past the rounded edge would otherwise make the window let
    // the pointer through halfway.
    if (!button)
        TSR_TRY(follow_pointer_shape(pointer, layout));

    return publish_view(p, layout.has_value(), view_present);
}

// Runs however the loop ended, even when start refused, so the thread leaves no window behind.
void LiveTools::Loop::finish(const tsr::Result<bool>& last) {
    const Deps& d = tools_->d_;
    {
        std::lock_guard lock(tools_->mu_);
        // The label check keeps an ending thread from clearing a session that has already taken
        // its place.
        if (tools_->session_ && tools_->session_->label == label_) tools_->session_.reset();
    }
    if (d.windows->exists(label_)) (void)d.windows->destroy(label_);
    // A replaced session ends with false, which is no error and is not logged.
    if (!last && d.log) d.log("subtitle_hover_failed", last.error());
}

}  // namespace tsr
