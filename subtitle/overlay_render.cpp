/*
 * Runs the subtitle overlay's window on one thread: opens the display, lays captions out, draws
 * them into a back buffer and presents it. A turn of the loop in `run` drains the window's input,
 * takes drag results, queued commands and lane deadlines, then draws, presents and sleeps until
 * the earliest deadline or a wake-up. Input and commands mostly leave flags and dirty marks
 * behind, which the same turn picks up. Both share the interaction cell, whose borrow must end
 * before the pointer is grabbed or released. The first frame is presented before start-up is
 * reported.
 */
#include "subtitle/overlay_render.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "common/panic.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"
#include "subtitle/headless_render.hpp"
#include "subtitle/history_panel.hpp"
#include "subtitle/lane_router.hpp"
#include "subtitle/overlay_pointer.hpp"
#include "subtitle/skin_metrics.hpp"
#include "subtitle/skins/skin_animated.hpp"
#include "subtitle/skins/skin_motion.hpp"
#include "subtitle/skins/skin_primitives.hpp"
#include "subtitle/subtitle_host.hpp"
#include "subtitle/subtitle_reveal.hpp"
#include "subtitle/text_layout_cache.hpp"
#include "subtitle/window_placement.hpp"

namespace tsr {

namespace {

using namespace std::chrono_literals;
using platform::OverlayInput;
using platform::PixelPoint;

// How long `present` waits before it offers the same picture again when the display did not take
// it.
constexpr auto kRetryPresent = 16ms;
// The pace of moving frames, 1000 / 16 or about 62 in a second.
constexpr auto kAnimationFrame = 16ms;

// An empty value means that nothing is due, so the other one wins. A plain `std::min` on the
// optionals would pick the empty one, which orders before a value, and the wait would lose its
// deadline.
std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Casting NaN or a value outside the range to an integer is undefined, so both are dealt with
// first. The clamp works in double because INT32_MAX has no exact float: 1e12 becomes 2147483647
// and 10.5 becomes 11.
std::int32_t round_edge(float v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int32_t>(std::clamp<double>(std::round(v), INT32_MIN, INT32_MAX));
}

// The lane whose texts the lock caption's stay is measured by.
std::size_t lock_caption_chars(const LaneState& lanes) {
    const LaneCaptions captions = build_lane_captions(lanes);
    // The team's texts are measured when that lane shows, even if both do; in the other cases it
    // is the `me` lane.
    const VisibleLanes shown = visible_lanes(lanes);
    const LaneCaption& c = shown.team ? captions.team : captions.me;
    return char_count(c.primary) + char_count(c.secondary);
}

// One run of the render thread: everything it owns, created at start-up and
// dropped when `run` returns.
class Overlay {
  public:
    // Keeps references, so the context and the options must outlive the object.
    // `OverlayRenderThread::run` sees to that with its own parameter and member.
    Overlay(RenderThreadContext& ctx, const OverlayRenderThread::Options& options)
        : ctx_(ctx), options_(options) {}

    SubtitleResult run();

  private:
    // ---- start-up ----
    SubtitleResult start();
    // The callback holds `this` and drops the cached layouts, which were measured with the fonts
    // in use before. The returned value must not outlive the overlay.
    subtitle::FontEnvironment font_environment() {
        return {.resource_dir = options_.font_dir, .clear_layout_cache = [this] { layout_cache_.clear(); }};
    }

    // ---- helpers ----
    PlacementLink link() { return PlacementLink{*display_, ctx_.writer, *ctx_.visibility}; }
    // The three accessors below read through `lanes_`, which `start` creates near its end; they
    // must not be called before that.
    RendererState& state() { return lanes_->state(); }
    const RenderSettings& settings() { return lanes_->lanes().settings; }
    // Differs from `design()`: a design can be stored without being the one drawn, and callers add
    // the card's 64 DIP margin only when this one is set.
    std::optional<SubtitleDesign> drawn_design() { return design_snapshot(lanes_->lanes()); }
    const std::optional<SubtitleDesign>& design() { return lanes_->lanes().design; }
    // A pinned DPI wins over the display's, which counts as at least 96: 72 gives 96, and 144
    // gives 144, a scale of 1.5.
    std::uint32_t effective_dpi() const { return pinned_dpi_.value_or(std::max(display_->dpi(), 96u)); }
    bool unlocked_outside_setup() const { return flags_.lock == LockState::Unlocked && !flags_.setup_mode; }
    // Setup mode keeps frames coming even while the window is hidden, so that a picture is ready
    // when the window is revealed.
    bool active() const { return placement_.visible || flags_.setup_mode.has_value(); }
    // Asks for a new layout and a whole new picture. `frame_dirty_` alone would redraw with the
    // old layout. `last_card_` is left alone on purpose, so that `card_moved` can still spare the
    // unchanged parts of a moving card.
    void invalidate() {
        frame_dirty_ = true;
        last_frame_.reset();
        layout_.dirty = true;
        skin_caches_->text_layer.valid = false;
    }
    // The skins' pictures belong to one DPI, theme and caption mode. They
    // outlive a back buffer made anew for a taller or shorter caption: each
    // is keyed by its own size, and painting them again (a decoded photo,
    // blurred shadows) on every resize cost more than a frame.
    void keep_skin_caches(const std::optional<SubtitleDesign>& design) {
        const RenderSettings& s = settings();
        // Without a back buffer the DPI counts as 0, so the first real buffer changes the owner
        // and clears the pictures. The last member is true for the two-lane streamer caption
        // without the cable.
        SkinCacheOwner owner{placement_.back_buffer ? placement_.back_buffer->dpi() : 0.0f,
                             design ? design->theme : std::string(), s.streamer_dual_subtitle_enabled && !s.cable_enabled};
        if (owner != skin_cache_owner_) skin_caches_->clear();
        skin_cache_owner_ = std::move(owner);
    }
    // Forgets the running transitions, so that a new look or caption starts its motion at `now`
    // and does not carry on from lines that are gone.
    void reset_caption_caches(Instant now) {
        store_.live = LiveTransition{};
        store_.live.start = now;
        state().line_scroll.clear();
    }
    SubtitleResult publish_history() {
        return send_event(ctx_.writer, event::History{build_history_overlay(lanes_->lanes(), drawn_design())});
    }
    // A trial of the given settings and design that stores neither. Callers run it before they
    // commit, so a refusal leaves what is on screen as it was.
    SubtitleResult check_fixed(const RenderSettings& s, const std::optional<SubtitleDesign>& d) {
        return validate_fixed_layout(fonts_, font_environment(), layout_cache_, *tools_, s, d);
    }

    // ---- the window's messages ----
    SubtitleResult pump_messages();
    void handle_input(const OverlayInput& input);
    void press(PixelPoint at);
    void end_pointer_action(bool released);

    // ---- commands ----
    // One handler per command. true: the loop goes on; false: it ends; an
    // error ends it too.
    using Go = tsr::Result<bool>;
    Go apply(RenderRequest& request);
    Go handle(command::Initialize&, ReplySlot&);
    Go handle(command::Design&, ReplySlot&);
    Go handle(command::ValidateFixed&, ReplySlot&);
    Go handle(command::Show&, ReplySlot&);
    Go handle(command::BeginTranslation&, ReplySlot&);
    Go handle(command::ToggleLock&, ReplySlot&);
    Go handle(command::LiveEdit&, ReplySlot&);
    Go handle(command::Hover&, ReplySlot&);
    Go handle(command::Settings&, ReplySlot&);
    Go handle(command::Translation&, ReplySlot&);
    Go handle(command::Setup&, ReplySlot&);
    Go handle(command::RevealSetup&, ReplySlot&);
    Go handle(command::SetupGeometry&, ReplySlot&);
    Go handle(command::ResetPosition&, ReplySlot&);
    Go handle(command::RestorePosition&, ReplySlot&);
    Go handle(command::Shutdown&, ReplySlot&);
    // true: the design differs from the stored one and passed the check, so the caller goes on to
    // `commit_design`. false: it is the same and there is nothing to do. Despite its name it
    // stores nothing.
    tsr::Result<bool> apply_design(const std::optional<SubtitleDesign>& next);
    SubtitleResult commit_design(std::optional<SubtitleDesign> next);
    SubtitleResult set_lock_state(LockState lock);
    SubtitleResult reset_interaction_state();
    SubtitleResult commit_pending_drag();
    SubtitleResult apply_setup_geometry(std::uint32_t width, std::uint32_t scale, std::uint32_t edge,
                                        std::int32_t right);
    SubtitleResult publish_design_change();

    // ---- frames ----
    SubtitleResult take_interaction_results();
    SubtitleResult draw(Instant now);
    SubtitleResult present(Instant now);
    SubtitleResult report_live_frame();
    SubtitleResult make_back_buffer_again();
    std::optional<std::vector<DipRect>> frame_damage(FrameCanvas& fc, bool dirty, Instant now);
    // Unlocked shows the caption for as long as it lasts. Locked shows it until the stored
    // instant, with that instant itself already outside.
    bool lock_caption_showing(Instant now) const {
        if (flags_.lock == LockState::Inactive || flags_.setup_mode) return false;
        return flags_.lock == LockState::Unlocked || (flags_.lock_caption_until && now < *flags_.lock_caption_until);
    }

    RenderThreadContext& ctx_;
    const OverlayRenderThread::Options& options_;
    std::shared_ptr<platform::OverlayDisplay> display_;
    subtitle::FontSlots fonts_;
    TextLayoutCache layout_cache_;
    std::unique_ptr<platform::Canvas> measure_canvas_;  // lays text out in DIP
    std::optional<TextContext> text_;
    std::unique_ptr<platform::TextMeasurer> measurer_;
    std::unique_ptr<CaptionSkin> skin_;
    std::optional<CaptionTools> tools_;
    std::unique_ptr<LaneRouter> lanes_;
    Placement placement_;
    FrameLayoutCache layout_;
    FrameStore store_;
    // Set in `start`, either from the options or as a call on the display.
    // `make_back_buffer_again`, the layout pass and the resizes go through it.
    CanvasMaker make_back_buffer_;
    OverlayFlags flags_;
    InteractionCell interaction_;
    // Set by RevealSetup; `present` shows the window once a picture has really been taken, and
    // clears the flag.
    bool reveal_setup_ = false;
    bool frame_dirty_ = true;
    // While true, `present` does not mark the captions as drawn, since they are still on their way
    // in.
    bool caption_animating_ = false;  // as of the last drawn frame
    // When a new picture is needed although nothing is marked dirty: a reveal step, the end of the
    // lock caption or a moving card.
    std::optional<Instant> frame_deadline_;
    // When the drawn picture is to be sent to the window. Empty means that there is nothing to
    // send.
    std::optional<Instant> present_due_;
    // The edges last reported, so that a frame which did not move is not reported again.
    std::optional<std::array<std::int32_t, 4>> last_live_frame_;
    // Holds the DPI for as long as the settings fix the overlay's height; a change of the
    // display's DPI then does not resize the picture.
    std::optional<std::uint32_t> pinned_dpi_;
    // What the last drawn frame left in the back buffer, for a frame that
    // only moves the fades on.
    struct LastFrame {
        std::uint64_t buffer = 0;  // its serial
        Instant at{};
        std::vector<DipRect> fading;
        bool lock_caption = false;
        bool lines_moving = false;
    };
    // Empty after `invalidate` and during a draw, which makes the next frame a whole one unless
    // `last_card_` still fits.
    std::optional<LastFrame> last_frame_;
    // The card the last drawn frame left in the back buffer, kept through a
    // change of caption: a moving card of the same size and place is then
    // drawn again where it moved and where the text changed.
    struct LastCard {
        std::uint64_t buffer = 0;
        Instant at{};
        std::uint32_t width = 0, height = 0;
        std::optional<SubtitleDesign> design;
        Instant clock_origin{};
        bool animations = false;
        bool lock_caption = false;
        bool lines_moving = false;
        bool operator==(const LastCard&) const = default;
    };
    std::optional<LastCard> last_card_;
    std::optional<std::vector<DipRect>> card_moved(FrameCanvas& fc, Instant now);
    // The parts of the back buffer the window lacks: none, all of it. Only
    // frames drawn by their damage onto a presented one leave less.
    std::optional<std::vector<platform::PixelRect>> unpresented_;
    bool animations_ = true;
    // The start of the skins' clock. It is set once in `start`, so a moving theme keeps its phase
    // through changes of caption and design.
    Instant clock_origin_{};
    struct SkinCacheOwner {
        float dpi = 0;
        std::string theme;
        bool streamer_caption = false;
        bool operator==(const SkinCacheOwner&) const = default;
    };
    // Shared with the frame canvas, which takes a copy of the pointer for each draw.
    std::shared_ptr<SkinCaches> skin_caches_ = std::make_shared<SkinCaches>();
    SkinCacheOwner skin_cache_owner_;
    // Set by the message handling, taken by the loop.
    bool relayout_requested_ = false;
    bool position_moved_ = false;
    bool settings_changed_ = false;
    bool quit_ = false;
};

// Builds the members in the order in which they need each other: the display for the DPI, the
// fonts for the text context, and that context for the measurer, the skin and the lanes.
// `settings()` reads `lanes_`, so this method uses `ctx_.settings` instead.
SubtitleResult Overlay::start() {
    // The ideal processor is only recorded: the scheduler places the thread.
    auto processors = platform::usable_processor_count();
    // The system's failure in the renderer's own words and code.
    if (!processors)
        return std::unexpected("读取字幕线程处理器范围失败：" + platform::errno_failure_text(processors.error().code));
    if (*processors == 0) return std::unexpected(std::string(kNoProcessorMessage));
    // The stage's text goes into the error messages of `run`, so it is set before the step it
    // names.
    ctx_.stage->set("初始化字体和显卡");
    display_ = TSR_TRY(options_.open_display());
    animations_ = display_->animations_enabled();

    const RenderSettings& s = ctx_.settings;
    // Holds the width between 350 and 900: 1200 becomes 900 and 200 becomes 350.
    const std::uint32_t width = std::clamp(s.overlay_width, 350u, 900u);
    const std::uint32_t height = s.overlay_fixed_height ? *s.overlay_fixed_height : effective_overlay_height(s);
    // The start-up size in DIP, taken as pixels; placement sizes it properly.
    TSR_TRY_PREFIXED("创建显卡字幕窗口失败：",
                     display_->set_window_pos(PixelPoint{0, 0},
                                              platform::PixelSize{static_cast<std::int32_t>(width),
                                                                  static_cast<std::int32_t>(height)},
                                              false));
    // Pinned before the canvas DPI is passed on in the next statement; without a fixed height the
    // display is given an empty value.
    if (s.overlay_fixed_height) pinned_dpi_ = std::max(display_->dpi(), 96u);
    TSR_TRY(display_->set_fixed_canvas_dpi(pinned_dpi_));

    TSR_TRY(subtitle::load_startup_fonts(fonts_, font_environment()));
    // One pixel is enough, as nothing is painted here. At 96 DPI a unit of this canvas is one DIP,
    // so the measured sizes hold for any display scale.
    measure_canvas_ = TSR_TRY(platform::make_cairo_canvas(1, 1, 96));
    text_.emplace(TextContext{*measure_canvas_, fonts_, layout_cache_, options_.fonts_by_family});
    measurer_ = make_cached_text_measurer(*text_);
    skin_ = make_skin_metrics(*text_);
    // Built from the objects behind `measurer_` and `skin_`, so both pointers have to be set
    // first.
    tools_.emplace(CaptionTools{*measurer_, *skin_});
    const Instant now = display_->now();
    clock_origin_ = now;
    // The lanes take ownership of a measurer, so they get one of their own; it works on the same
    // text context as `measurer_`.
    lanes_ = std::make_unique<LaneRouter>(s, now, make_cached_text_measurer(*text_));
    // Unless told, the back buffer is the display's own frame canvas and
    // the fixed-height canvas a plain picture.
    if (options_.make_canvas) {
        make_back_buffer_ = options_.make_canvas;
        store_.make_canvas = options_.make_canvas;
    } else {
        // Takes a copy of the shared pointer, so the display lives for as long as this function
        // can be called.
        make_back_buffer_ = [display = display_](std::uint32_t w, std::uint32_t h, float dpi) {
            return display->make_frame_canvas(w, h, dpi);
        };
        store_.make_canvas = [](std::uint32_t w, std::uint32_t h, float dpi) {
            return platform::make_cairo_canvas(w, h, dpi);
        };
    }
    // Lets the frame drawing set or clear the blur behind the card without knowing the display.
    // `store_` is a member, so the captured `this` is valid whenever this is called.
    store_.blur_region = [this](std::span<const platform::PixelRect> region) { return display_->set_blur_behind(region); };
    placement_.content_width = width;
    placement_.content_height = height;
    placement_.size_changed = true;
    return {};
}

SubtitleResult Overlay::run() {
    ctx_.stage->set("设置字幕处理器偏好");
    // Two forms of one error: the starter gets the bare text, the thread's result names the stage
    // as well. The channel is reset so that nothing more is sent through it.
    auto fail_start = [&](const std::string& error) -> SubtitleResult {
        ctx_.startup.try_send(SubtitleResult{std::unexpected(error)});
        ctx_.startup.reset();
        return std::unexpected("字幕渲染失败（" + ctx_.stage->get() + "）：" + error);
    };
    if (auto started = start(); !started) return fail_start(started.error());
    {
        auto l = link();
        // The history is sent before the window is placed, so that a reader has it from the start,
        // even when it is empty.
        if (auto published = publish_history(); !published) return fail_start(published.error());
        if (auto placed = reset_window_position(placement_, l, settings(), false, effective_dpi()); !placed)
            return fail_start(placed.error());
    }
    // The first frame is drawn and presented before the start is reported.
    if (auto drawn = draw(display_->now()); !drawn) return fail_start(drawn.error());
    if (auto shown = present(display_->now()); !shown) return fail_start(shown.error());
    // Published before the start is reported: whoever waits for that report can wake the thread as
    // soon as it arrives.
    ctx_.wakeup->publish([wake = display_->waker()]() -> SubtitleResult {
        TSR_TRY(wake());
        return {};
    });
    ctx_.startup.try_send(SubtitleResult{});
    ctx_.startup.reset();

    // The later form of `fail_start`: start-up has been reported by now, so the error goes into
    // the thread's result alone.
    auto fail = [&](const std::string& error) -> SubtitleResult {
        return std::unexpected("字幕渲染失败（" + ctx_.stage->get() + "）：" + error);
    };
    while (true) {
        ctx_.stage->set("处理窗口消息");
        if (auto pumped = pump_messages(); !pumped) return fail(pumped.error());
        if (!quit_) {
            // The system's changes draw and send the whole frame again.
            if (std::exchange(settings_changed_, false)) {
                // Read again, because the user may have switched animations on or off in the
                // system's settings.
                animations_ = display_->animations_enabled();
                invalidate();
                store_.picture = {};
            }
            if (std::exchange(relayout_requested_, false)) {
                invalidate();
                store_.picture = {};
            }
        }
        // Reported once here and not for each step of the move, so a drag of the window leads to
        // one new position when it ends.
        if (std::exchange(position_moved_, false)) {
            placement_.pushed_down = 0;  // the user's new place
            auto l = link();
            if (auto reported = report_window_position(placement_, l); !reported) return fail(reported.error());
        }
        // Comes before the commands, so that a resize from this turn's input is in force when a
        // command reads or changes the design.
        if (auto taken = take_interaction_results(); !taken) return fail(taken.error());

        // A burst costs one frame, but a reader that keeps the channel full
        // cannot keep the frames and the window's messages waiting: one turn
        // takes at most a channel's worth.
        bool more_commands = false;
        // `taken` is checked before a command is received, so the one that would exceed the limit
        // stays in the channel for the next turn.
        for (std::size_t taken = 0;; ++taken) {
            if (taken == kRenderCommandCapacity) {
                more_commands = true;
                break;
            }
            auto request = ctx_.commands.try_recv();
            if (!request) break;
            ctx_.stage->set(render_command_label(request->command));
            auto go_on = apply(*request);
            if (!go_on) return fail(go_on.error());
            // Shutdown gives false. The thread then returns success without drawing again.
            if (!*go_on) return {};
            // Zero by default. A value slows the taking of commands, so that a queue can build up
            // on purpose.
            if (options_.command_delay > std::chrono::milliseconds{0}) std::this_thread::sleep_for(options_.command_delay);
        }
        // A closed channel ends the run once it has been emptied; with `more_commands` set there
        // may be some left to take. A destroyed window ends it without that condition.
        if (quit_ || (!more_commands && ctx_.commands.closed())) return {};

        // A design, the settings or the panel may have hidden a lane since.
        if (auto settled = lanes_->settle_unseen(display_->now(), placement_.visible); !settled)
            return fail(settled.error());
        else if (*settled)
            invalidate();
        // The lanes only move on while they can be seen, and so only then do
        // their deadlines count for the wait below.
        if (placement_.visible) {
            // Taken once, so that the deadline is compared and the lanes advanced with the same
            // instant.
            const Instant now = display_->now();
            // A due reveal step is drawn by the frame deadline: only a lane
            // that moved on needs a new layout.
            if (auto due = lanes_->next_deadline(now); due && *due <= now) {
                auto advanced = lanes_->advance(now);
                if (!advanced) return fail(advanced.error());
                if (*advanced) invalidate();
            }
        }
        // Compares with the DPI the buffer was made for: a buffer made at 96 is laid out again
        // once the effective DPI is 144.
        if (active() && effective_dpi() != placement_.buffer_dpi) invalidate();
        // A draw sets `present_due_` to its own time, so the check after it sends the picture in
        // the same turn.
        if (active() && (frame_dirty_ || (frame_deadline_ && *frame_deadline_ <= display_->now())))
            if (auto drawn = draw(display_->now()); !drawn) return fail(drawn.error());
        if (active() && present_due_ && *present_due_ <= display_->now())
            if (auto shown = present(display_->now()); !shown) return fail(shown.error());
        // Comes after the draw, which stores the frame that this reports.
        if (auto reported = report_live_frame(); !reported) return fail(reported.error());

        ctx_.stage->set("等待下一帧");
        std::optional<Instant> deadline;
        // With nothing to show, old deadlines are dropped; a past one would keep the loop turning
        // without a pause. The wait then lasts until an event or a wake-up.
        if (!active()) {
            frame_deadline_.reset();
            present_due_.reset();
        } else {
            deadline = earliest(present_due_, frame_deadline_);
            if (placement_.visible) deadline = earliest(deadline, lanes_->next_deadline(display_->now()));
        }
        // Does not sleep while commands are left over or a deadline has passed during this turn.
        if (more_commands || (deadline && *deadline <= display_->now())) continue;
        if (auto waited = display_->wait(deadline); !waited) return fail(waited.error());
    }
}

// ---- messages ----

SubtitleResult Overlay::pump_messages() {
    // Takes input until none is left, so a row of pointer motions is worked off before a single
    // layout and draw.
    while (true) {
        auto input = TSR_TRY(display_->next_input());
        if (!input) return {};
        handle_input(*input);
    }
}

void Overlay::handle_input(const OverlayInput& input) {
    using K = OverlayInput::Kind;
    switch (input.kind) {
        case K::ButtonDown: press(input.at); return;
        case K::Motion: {
            std::optional<PixelPoint> move_to;
            std::optional<platform::PointerCursor> cursor;
            {
                // What to do is worked out under the guard and done after it: moving the window or
                // changing the cursor goes to the display, which is not called for that while the
                // cell is borrowed.
                auto i = interaction_.borrow();
                if (i->drag != DragKind::None) {
                    // Turns the pointer's way into DIP: 30 px at 144 DPI are 30 / 1.5 = 20.
                    const float dx = static_cast<float>(input.at.x - i->drag_start_x) / (effective_dpi() / 96.0f);
                    // Reckons from the size at the start of the drag and not from the last step,
                    // so rounding does not add up on the way.
                    const DragSize size = drag_setup_geometry(i->drag_start_size.width, i->drag_start_size.scale, dx,
                                                              i->left_edge, i->drag == DragKind::Corner);
                    // Overwrites the step before it: the loop applies the newest size alone. Edge
                    // 1 means that the left side moves, so the right edge from the start of the
                    // drag goes along with it.
                    i->pending = PendingGeometry{i->left_edge ? 1u : 0u, i->drag_start_right, size.width, size.scale};
                } else if (i->move_pointer) {
                    // The window's origin plus the pointer's way since the press: an origin of
                    // 660, pressed at 700 and now at 720, gives 680.
                    move_to = PixelPoint{i->move_origin.x + input.at.x - i->move_pointer->x,
                                         i->move_origin.y + input.at.y - i->move_pointer->y};
                } else if (i->mode != kInteractNone && i->frame) {
                    // Without a drag the motion just picks the cursor. The frame is kept relative
                    // to the window, so the window's corner is taken off the pointer's place.
                    auto rect = display_->window_rect();
                    if (rect) {
                        const auto zone = hit_test_setup_frame(
                            PixelPoint{input.at.x - rect->left, input.at.y - rect->top}, i->mode, *i->frame,
                            effective_dpi());
                        if (zone != kZoneUnknown) cursor = zone_cursor(zone);
                    }
                }
            }
            if (move_to) (void)display_->set_window_pos(*move_to, std::nullopt, false);
            if (cursor) display_->set_cursor(*cursor);
            return;
        }
        case K::ButtonUp: end_pointer_action(true); return;
        // A lost grab ends the action like a release does, but there is no grab left to give back.
        case K::GrabLost: end_pointer_action(false); return;
        case K::Configured: {
            // A size of at least 1 is reported, and the scale goes along so that a reader can turn
            // the pixels into DIP.
            auto rect = display_->window_rect();
            if (!rect) return;
            (void)send_event(ctx_.writer,
                             event::Bounds{OverlayBounds{rect->left, rect->top,
                                                         static_cast<std::uint32_t>(std::max(rect->width(), 1)),
                                                         static_cast<std::uint32_t>(std::max(rect->height(), 1)),
                                                         effective_dpi() / 96.0}});
            return;
        }
        case K::Exposed:
            // The picture is whole in the frame cache: only put it back, all
            // of it.
            unpresented_.reset();
            // A hidden window outside setup has no picture to put back, so nothing is scheduled
            // for it.
            if (active()) present_due_ = display_->now();
            return;
        // Closing is passed on as a request to stop the translation; the thread itself goes on
        // until it is told to end or the window is destroyed.
        case K::CloseAsked: (void)send_event(ctx_.writer, event::Action{RendererAction::StopTranslation}); return;
        case K::Destroyed: quit_ = true; return;
        case K::DisplayChanged:
        // These changes are only noted here and dealt with by the loop, so several in one burst
        // cost one new layout.
        case K::DpiChanged: relayout_requested_ = true; return;
        case K::SettingsChanged: settings_changed_ = true; return;
    }
}

void Overlay::press(PixelPoint at) {
    // A window that lets clicks through has no business with a press, even if one was queued
    // before the lock closed.
    if (display_->click_through()) return;
    // The press goes out in screen pixels with the scale, and it is sent whether a move, a resize
    // or nothing follows from it. With animations switched off it is not sent.
    if (animations_)
        (void)send_event(ctx_.writer, event::CaptionPressed{at.x, at.y, effective_dpi() / 96.0});
    auto rect = display_->window_rect();
    platform::PointerCursor cursor = platform::PointerCursor::Move;
    bool dragging = false;
    {
        // Only what the grab needs is taken out: the guard is dropped before
        // the pointer is grabbed.
        auto i = interaction_.borrow();
        if (i->mode != kInteractNone && i->frame && rect) {
            const auto zone = hit_test_setup_frame(PixelPoint{at.x - rect->left, at.y - rect->top}, i->mode,
                                                   *i->frame, effective_dpi());
            const bool resize = zone != kZoneMove && zone != kZoneUnknown;
            // `current_size` is filled by `report_live_frame`; while it is empty a resize has no
            // size to start from, and the press falls through to a plain move.
            if (resize && i->current_size) {
                i->drag_start_size = *i->current_size;
                i->drag_start_x = at.x;
                // Keeps the right edge as it is before the drag, for a resize that moves the left
                // side.
                i->drag_start_right = rect->right;
                // A low byte of 0 or 1 is a corner, with 1 on the left. For the other zones the
                // high byte tells the side: 0x0102 has low byte 2, so it is a side, and high byte
                // 1, so it is the left one.
                const bool corner = (zone & 0xFF) <= 1;
                i->left_edge = corner ? (zone & 0xFF) == 1 : (zone >> 8) == 1;
                i->drag = corner ? DragKind::Corner : DragKind::Side;
                cursor = zone_cursor(zone);
                dragging = true;
            }
        }
        if (!dragging && rect) {
            // The window's own move: it follows the pointer until the release.
            i->move_pointer = at;
            i->move_origin = PixelPoint{rect->left, rect->top};
        }
    }
    // Without a drag and without the window's place no action was begun, so the pointer is not
    // grabbed.
    if (!dragging && !rect) return;
    // If the grab fails, the release may go to another window. The action just begun is undone, or
    // later motions would go on resizing or moving without a button held.
    if (auto grabbed = display_->grab_pointer(cursor); !grabbed) {
        auto i = interaction_.borrow();
        i->drag = DragKind::None;
        i->move_pointer.reset();
    }
}

// Ends whichever action is running and leaves the rest to the loop: a resize is marked finished
// with its last size still pending, a move is noted for the position report. With neither running
// it does nothing, so a second call after the release is harmless.
void Overlay::end_pointer_action(bool released) {
    bool release = false;
    bool moved = false;
    {
        auto i = interaction_.borrow();
        if (i->drag != DragKind::None) {
            i->drag = DragKind::None;
            i->drag_finished = true;
            release = released;
        } else if (i->move_pointer) {
            i->move_pointer.reset();
            moved = true;
            release = released;
        }
    }
    // Released outside the guard: a release may report a lost grab again.
    if (release) display_->release_pointer();
    if (moved) position_moved_ = true;
}

SubtitleResult Overlay::take_interaction_results() {
    std::optional<PendingGeometry> pending;
    bool finished = false;
    {
        // Takes the values out and empties them in one go, so a size or a finished drag is handled
        // once.
        auto i = interaction_.borrow();
        pending = std::exchange(i->pending, std::nullopt);
        finished = std::exchange(i->drag_finished, false);
    }
    // Applied while the drag is still going on, so the caption follows the pointer; saving waits
    // until the drag is finished.
    if (pending)
        if (auto applied = apply_setup_geometry(pending->width, pending->scale, pending->edge, pending->right);
            !applied)
            return applied;
    if (!finished) return {};
    // Outside setup the new design is sent as saved, along with the window's position. In setup
    // the size alone is reported.
    if (unlocked_outside_setup()) return publish_design_change();
    if (design()) return send_event(ctx_.writer, event::SetupGeometry{{design()->width, design()->scale}});
    return {};
}

// ---- frames ----

SubtitleResult Overlay::make_back_buffer_again() {
    // The retry after a failed draw starts from nothing kept.
    skin_caches_->clear();
    placement_.back_buffer = TSR_TRY(make_back_buffer_(static_cast<std::uint32_t>(placement_.buffer_size.width),
                                                          static_cast<std::uint32_t>(placement_.buffer_size.height),
                                                          static_cast<float>(placement_.buffer_dpi)));
    // The new serial makes `last_frame_` and `last_card_` of the old buffer useless, as both
    // compare it before they are trusted.
    ++placement_.buffer_serial;
    return {};
}

// A frame due only for its fades or a moving theme's card (nothing marked
// it dirty since the last one, drawn into the same buffer) changes nothing
// but the text that was fading and the card's moving parts: those parts
// alone are drawn again. A line on its way up, the lock caption coming or
// going, and the canvases drawn elsewhere (the fixed-height one, the
// streamer stack) are drawn whole.
std::optional<std::vector<DipRect>> Overlay::frame_damage(FrameCanvas& fc, bool dirty, Instant now) {
    // An empty result means that the whole frame is drawn. A buffer with another serial does not
    // hold the last picture, so there is nothing to add to.
    if (dirty || !last_frame_ || last_frame_->buffer != placement_.buffer_serial) return std::nullopt;
    const RenderSettings& s = settings();
    if (s.overlay_fixed_height || s.video_subtitles || (s.streamer_dual_subtitle_enabled && !s.cable_enabled) ||
        state().content_overflow || flags_.setup_mode || flags_.hover)
        return std::nullopt;
    if (last_frame_->lines_moving || fixed_transition_running(state().line_scroll, now) ||
        last_frame_->lock_caption != lock_caption_showing(now))
        return std::nullopt;
    // The rectangles are in DIP; the DPI is needed to find which pixels they touch.
    const float dpi = placement_.back_buffer->dpi();
    // Two lanes fading far apart are two parts, not the box round both.
    const std::vector<DipRect> fading = fading_damage_parts(last_frame_->fading, dpi);
    // For a still card the fading text is the only thing that can have changed. With none, the
    // answer is the whole frame and not an empty list.
    if (!animations_ || !fc.drawn_design || !is_animated_effect(fc.drawn_design->theme)) {
        if (fading.empty()) return std::nullopt;
        return fading;
    }
    auto parts = moving_card_changes(fc, static_cast<float>(placement_.content_width),
                                     static_cast<float>(layout_.layout->content_height), last_frame_->at);
    // When the moving parts cannot be told, `parts` stays empty and the fading text is not added,
    // so the frame is drawn whole.
    if (parts) parts->insert(parts->end(), fading.begin(), fading.end());
    return parts;
}

std::optional<std::vector<DipRect>> Overlay::card_moved(FrameCanvas& fc, Instant now) {
    // Asked when `frame_damage` gave no parts, for instance after a new caption. It serves moving
    // themes alone, as the parts come from where the card moved.
    if (!last_card_ || !animations_ || !fc.drawn_design || !is_animated_effect(fc.drawn_design->theme))
        return std::nullopt;
    const RenderSettings& s = settings();
    if (s.overlay_fixed_height || s.video_subtitles || (s.streamer_dual_subtitle_enabled && !s.cable_enabled) ||
        state().content_overflow || flags_.setup_mode || flags_.hover)
        return std::nullopt;
    const bool lines_moving = fixed_transition_running(state().line_scroll, now);
    const bool lock_caption = lock_caption_showing(now);
    // Each side of the lock caption's coming or going is drawn whole.
    const LastCard same{placement_.buffer_serial, last_card_->at, placement_.content_width,
                        layout_.layout->content_height, fc.drawn_design, clock_origin_, true, false, false};
    // `same` takes its time from `last_card_`, so the time does not count in the comparison. Its
    // fixed values demand that the last frame had animations on, no lock caption and no moving
    // lines.
    if (lines_moving || lock_caption || !(*last_card_ == same)) return std::nullopt;
    return moving_card_changes(fc, static_cast<float>(placement_.content_width),
                               static_cast<float>(layout_.layout->content_height), last_card_->at);
}

SubtitleResult Overlay::draw(Instant now) {
    // Read before the layout pass and cleared only after a successful draw: a failure on the way
    // leaves the frame marked as due.
    const bool dirty = frame_dirty_;
    ctx_.stage->set("计算字幕布局");
    // One copy for the layout, the drawing and a possible second try, so the three agree on the
    // design.
    const auto drawn_design = this->drawn_design();
    // The window stays inside the work area of its monitor and the canvas
    // limit, whatever the captions say.
    auto room = [this]() -> std::optional<float> {
        // The work area's height in DIP, rounded down so that it fits: 1040 px at 144 DPI are 1040
        // / 1.5 = 693.3, so 693. Without a known monitor there is no limit to give.
        const auto monitor = display_->monitor_of_window();
        if (!monitor || monitor->work.height() <= 0) return std::nullopt;
        const double pixels = std::min<double>(monitor->work.height(), kCanvasPixelLimit);
        return static_cast<float>(std::floor(pixels / (effective_dpi() / 96.0)));
    };
    if (auto laid = compute_frame_layout(layout_, placement_, state(), *tools_, drawn_design, effective_dpi(), now,
                                         make_back_buffer_, room);
        !laid)
        return laid;
    // The code below reads the layout without a check, so a pass that succeeds must leave one.
    if (!layout_.layout) panic("a layout pass left no layout");
    ctx_.stage->set("绘制字幕");
    // The back buffer may be the picture the window is being sent from.
    if (auto taken = display_->wait_presented(); !taken) return std::unexpected(taken.error());
    // One complete attempt with a canvas of its own, so that it can be run a second time on a new
    // buffer.
    auto draw_once = [&]() {
        keep_skin_caches(drawn_design);
        FrameCanvas fc{placement_.back_buffer.get(), *text_, &*tools_, drawn_design, now, false, false, std::nullopt};
        fc.skin_caches = skin_caches_;
        fc.animations = animations_;
        fc.clock_origin = clock_origin_;
        fc.keep_pictures = true;
        fc.by_picture = true;
        // An existing list, even an empty one, lets the drawing note which rectangles are still
        // fading; they become the next frame's damage.
        fc.fading_rects.emplace();
        fc.damage = frame_damage(fc, dirty, now);
        // The cheaper way is asked first. The other one covers a new caption on a card that is
        // otherwise the same.
        if (!fc.damage) fc.card_moved = card_moved(fc, now);
        // Forgotten before the drawing starts: if it fails, the buffer holds an unknown mix, and
        // the second try must not build on it.
        last_frame_.reset();
        last_card_.reset();
        auto drawn = draw_frame(fc, store_, state(), flags_, placement_.content_width, layout_.layout->content_height,
                                *layout_.layout, now);
        if (drawn) {
            last_frame_ = LastFrame{placement_.buffer_serial, now, std::move(*fc.fading_rects),
                                    lock_caption_showing(now), fixed_transition_running(state().line_scroll, now)};
            last_card_ = LastCard{placement_.buffer_serial, now, placement_.content_width,
                                  layout_.layout->content_height, drawn_design, clock_origin_, animations_,
                                  last_frame_->lock_caption, last_frame_->lines_moving};
            // The window lacks what it lacked before and what was drawn now.
            if (fc.damage && unpresented_) {
                // Damage is in DIP, the window's parts are in pixels: at 144 DPI an edge at 10.5
                // lands on 15.75 and is rounded to 16.
                const double s = placement_.back_buffer->dpi() / 96.0;
                auto px = [&](float v) { return static_cast<std::int32_t>(std::lround(v * s)); };
                for (const DipRect& d : *fc.damage)
                    unpresented_->push_back({px(d.left), px(d.top), px(d.right), px(d.bottom)});
            } else {
                // A frame drawn whole, or one on top of a picture that was never sent in full, has
                // to be sent as a whole; the empty value stands for that.
                unpresented_.reset();
            }
        }
        return drawn;
    };
    auto drawn = draw_once();
    if (!drawn) {
        // Copied, because the second try overwrites `drawn` and the message names both errors.
        const std::string first = drawn.error();
        if (auto remade = make_back_buffer_again(); !remade) return remade;
        drawn = draw_once();
        // Both failures are told; the drawn frame is read below.
        if (!drawn) return std::unexpected("绘制显卡字幕失败：" + first + "；重试失败：" + drawn.error());
    }
    {
        // The frame just drawn is what `press` and the cursor choice test the pointer against, so
        // it is renewed with each draw while the caption can be handled.
        auto i = interaction_.borrow();
        if (i->mode != kInteractNone) i->frame = drawn->setup_frame;
    }
    frame_dirty_ = false;
    // Due at once, so the loop sends it in the same turn.
    present_due_ = now;
    // Starts the deadline over from the lanes; the lines below can only bring it forward.
    frame_deadline_ = next_reveal_deadline(lanes_->lanes(), now);
    // Wakes the loop when the lock caption's time is up, as nothing else would draw it away.
    if (flags_.lock_caption_until && *flags_.lock_caption_until > now && !flags_.setup_mode)
        frame_deadline_ = earliest(frame_deadline_, flags_.lock_caption_until);
    const RenderSettings& s = settings();
    // The streamer caption slides in the frame store's transition; the card
    // height eases in the layout's.
    const bool live_moving = live_card_in_use(s) && !lanes_->lanes().blocked &&
                             (live_transition_running(store_.live, now) ||
                              is_layout_animating(state().live_card.motion, now));
    const bool lines_moving = fixed_transition_running(state().line_scroll, now);
    // A caption still on its way in has not been seen yet.
    caption_animating_ = live_moving || (lines_moving && video_subtitle_mode(lanes_->lanes()));
    if ((animations_ && drawn_design && is_animated_effect(drawn_design->theme)) || live_moving || lines_moving) {
        // `next` is one animation frame away unless the card is at rest. If the skin clock stands
        // at 5.0 s and the rest lasts until 7.5 s, the frame is put off to the origin plus 7.5 s.
        // The maximum keeps it from coming sooner than 16 ms.
        Instant next = now + kAnimationFrame;
        // A card standing still for a while is woken when it moves again:
        // the frames between would draw nothing.
        if (!live_moving && !lines_moving && animations_ && drawn_design)
            if (const auto rest = animation_resting_until(*drawn_design, skin_clock(clock_origin_, now, true)))
                next = std::max(next, clock_origin_ + std::chrono::duration_cast<Instant::duration>(
                                                          std::chrono::duration<double>(*rest)));
        frame_deadline_ = earliest(frame_deadline_, next);
    }
    return {};
}

SubtitleResult Overlay::present(Instant now) {
    ctx_.stage->set("提交显卡字幕帧");
    if (!placement_.back_buffer) return {};
    // false means that the display did not take the picture now. The missing parts are then kept
    // and the same picture is offered again 16 ms later.
    auto presented = TSR_TRY(display_->present(*placement_.back_buffer, unpresented_));
    // An existing but empty list: the window lacks nothing. Later frames drawn by their damage add
    // their parts to it.
    if (presented) unpresented_.emplace();
    // A shown picture is put back only when the display loses it (Expose).
    present_due_ = presented ? std::nullopt : std::optional<Instant>(now + kRetryPresent);
    auto l = link();
    // The window is told of the outcome as well, so that its size follows the picture it shows and
    // not one that is still waiting.
    if (auto committed = commit_window_size(placement_, l, presented, drawn_design().has_value(),
                                            unlocked_outside_setup(), !settings().overlay_fixed_height);
        !committed)
        return committed;
    if (!presented) return {};
    // The hidden window is shown only after its picture was taken, so it does not come up with an
    // older or empty one.
    if (std::exchange(reveal_setup_, false))
        if (auto shown = show_overlay_window(placement_, l, true); !shown) return shown;
    // Tells the lanes that their captions were really seen. A hidden window or a caption still
    // sliding in does not count.
    if (placement_.visible && !caption_animating_) lanes_->mark_drawn(display_->now());
    return {};
}

SubtitleResult Overlay::report_live_frame() {
    std::optional<DipRect> frame;
    {
        // Besides the report this keeps `current_size` fresh on each turn, which a later press
        // needs to start a resize. It stays empty when there is neither a design nor an open lock.
        auto i = interaction_.borrow();
        frame = i->frame;
        if (design())
            i->current_size = DragSize{design()->width, design()->scale};
        else if (unlocked_outside_setup())
            i->current_size = DragSize{settings().overlay_width, settings().overlay_scale};
        else
            i->current_size.reset();
    }
    if (!unlocked_outside_setup() || !frame) return {};
    const std::array<std::int32_t, 4> rect{round_edge(frame->left), round_edge(frame->top), round_edge(frame->right),
                                           round_edge(frame->bottom)};
    // The rounded edges are compared, so a shift below a pixel, such as from 10.2 to 10.4, sends
    // nothing.
    if (last_live_frame_ == rect) return {};
    last_live_frame_ = rect;
    return send_event(ctx_.writer, event::LiveFrame{rect});
}

// ---- commands ----

tsr::Result<bool> Overlay::apply_design(const std::optional<SubtitleDesign>& next) {
    // An equal design costs neither the layout check nor a reload of its font.
    if (next == design()) return false;
    TSR_TRY(check_fixed(settings(), next));
    return true;
}

// The font comes first and the design is stored after it, so a font that fails leaves the former
// design in force. What follows the storing, such as the new buffer, may still fail with the
// design already changed.
SubtitleResult Overlay::commit_design(std::optional<SubtitleDesign> next) {
    invalidate();
    ctx_.stage->set("载入字幕字体");
    // Kept to go back to, since `load_font` may put another font in its place.
    const auto previous_font = fonts_.design_font;
    if (auto loaded = subtitle::load_font(fonts_, next ? std::string_view(next->font_id) : "system",
                                          font_environment());
        !loaded)
        return loaded;
    // The face is built now, not at the first draw: a damaged file refuses
    // the design and the previous one stays, instead of ending the overlay.
    if (fonts_.design_font != previous_font && fonts_.design_font) {
        auto face = fonts_.design_font->face();
        if (!face) {
            fonts_.design_font = previous_font;
            // Layouts made with the refused face must not be found again under the old font.
            layout_cache_.clear();
        }
        TSR_CHECK(face);
    }
    // Read before `set_design` changes the answer; the comparison below tells whether the caption
    // went from plain to drawn or back.
    const bool was_drawn = drawn_design().has_value();
    lanes_->set_design(next);
    const auto drawn = drawn_design();
    const Instant now = display_->now();
    reset_caption_caches(now);
    layout_.stable_turn.reset();
    if (was_drawn != drawn.has_value()) store_.offscreen.reset();
    ctx_.stage->set("调整字幕样式布局");
    // The design's width is that of the card, and a drawn card has 32 DIP on both sides: 640
    // becomes 704. Without a design the width comes from the settings.
    const std::uint32_t width = next ? next->width + (drawn ? 64 : 0) : settings().overlay_width;
    // A failed resize is answered but the design stays: the next layout
    // sizes the buffer for it again.
    if (auto resized = resize_swap_chain(placement_, settings(), drawn.has_value(), width,
                                         placement_.content_height, effective_dpi(), make_back_buffer_);
        !resized) {
        // Sets by hand what the failed resize left undone. The upper limit for a drawn card is 900
        // + 64 = 964.
        placement_.content_width = std::clamp(width, 350u, drawn ? 964u : 900u);
        placement_.size_changed = true;
        return resized;
    }
    return publish_history();
}

SubtitleResult Overlay::set_lock_state(LockState lock) {
    // Must come before `flags_.lock` changes: an unfinished resize is only committed while the
    // caption still counts as unlocked.
    if (auto committed = commit_pending_drag(); !committed) return committed;
    if (auto through = display_->set_click_through(!flags_.setup_mode && lock != LockState::Unlocked); !through)
        return through;
    // Stored after the window has accepted the change, so a failure leaves the old lock state. The
    // reset that follows reads it to choose the interaction mode.
    flags_.lock = lock;
    if (auto reset = reset_interaction_state(); !reset) return reset;
    if (lock != LockState::Locked) {
        flags_.lock_caption_until.reset();
    } else {
        const VisibleLanes shown = visible_lanes(lanes_->lanes());
        // Short texts leave the caption up for 1800 ms, longer ones for 900 ms. With both lanes
        // shown the limit is 22 characters, otherwise 34: 30 characters stay 1800 ms with one lane
        // and 900 ms with two.
        const std::size_t limit = shown.team && shown.me ? 22 : 34;
        flags_.lock_caption_until = display_->now() + (lock_caption_chars(lanes_->lanes()) <= limit ? 1800ms : 900ms);
    }
    frame_dirty_ = true;
    return {};
}

SubtitleResult Overlay::reset_interaction_state() {
    flags_.hover = false;
    // Forgotten so that the next frame is reported even if its edges are the same as before the
    // change.
    last_live_frame_.reset();
    bool held = false;
    {
        auto i = interaction_.borrow();
        // Noted before the state is wiped, as it decides whether there is a grab to give back.
        held = i->drag != DragKind::None || i->move_pointer.has_value();
        const std::uint8_t mode = flags_.setup_mode ? (flags_.setup_mode->resizable ? kInteractResize : kInteractMove)
                                  : flags_.lock == LockState::Unlocked ? kInteractResize
                                                                       : kInteractNone;
        *i = InteractionState{};
        // The mode is written after the wipe, which would otherwise take it away. Setup mode
        // decides first; outside it an open lock allows resizing.
        i->mode = mode;
    }
    // Released after the guard is dropped: the release reports back into the
    // message handling.
    if (held) display_->release_pointer();
    // Sends the design for the live tools while they can be used, and an empty value when they
    // cannot, which a reader can take as the sign to put them away.
    return send_event(ctx_.writer,
                      event::LiveTools{unlocked_outside_setup()
                                           ? std::optional<SubtitleDesign>(effective_design(lanes_->lanes()))
                                           : std::nullopt});
}

// Brings a resize in progress to its end ahead of a change of lock or mode. Without one it does
// nothing and publishes nothing. `drag` itself stays set, for `reset_interaction_state` to clear
// and release.
SubtitleResult Overlay::commit_pending_drag() {
    if (!unlocked_outside_setup()) return {};
    std::optional<PendingGeometry> pending;
    {
        auto i = interaction_.borrow();
        if (i->drag == DragKind::None && !i->drag_finished) return {};
        pending = std::exchange(i->pending, std::nullopt);
        i->drag_finished = false;
    }
    if (pending)
        if (auto applied = apply_setup_geometry(pending->width, pending->scale, pending->edge, pending->right);
            !applied)
            return applied;
    return publish_design_change();
}

SubtitleResult Overlay::apply_setup_geometry(std::uint32_t width, std::uint32_t scale, std::uint32_t edge,
                                             std::int32_t right) {
    // Setup mode has its own say about resizing and overrides the lock. A late size that arrives
    // after locking is dropped here.
    const bool resizable = flags_.setup_mode ? flags_.setup_mode->resizable : flags_.lock == LockState::Unlocked;
    if (!resizable) return {};
    SubtitleDesign d = effective_design(lanes_->lanes());
    // A drag may ask for more than is allowed: a width of 1000 becomes 900, a scale of 60 becomes
    // 85.
    d.width = std::clamp(width, 350u, 900u);
    d.scale = std::clamp(scale, 85u, 130u);
    auto changes = apply_design(d);
    // An unchanged size and one that the fixed layout refuses both end here without an error, so
    // the drag goes on with the last size that fitted.
    if (!changes || !*changes) return {};
    if (auto committed = commit_design(d); !committed) return committed;
    // Set after the commit, for the placement that follows the next picture. Edge 1 stands for a
    // dragged left side, for which the right edge is the one to hold on to.
    placement_.anchor_edge = edge;
    placement_.anchor_right = right;
    return {};
}

SubtitleResult Overlay::publish_design_change() {
    // Without a stored design there is nothing to save, and the position is not reported either.
    if (!design()) return {};
    if (auto sent = send_event(ctx_.writer, event::LiveSaved{*design()}); !sent) return sent;
    auto l = link();
    return report_window_position(placement_, l);
}

// Answers the reply slot; an error also ends the loop.
tsr::Result<bool> reply_fatal(ReplySlot& slot, SubtitleResult r) {
    // Answers errors only. On success the slot is left as it is, so the caller answers it.
    if (!r) answer(slot, r);
    TSR_CHECK(r);
    return true;
}

Overlay::Go Overlay::apply(RenderRequest& request) {
    // Picks the handler by the command's type. A command without a `handle` of its own does not
    // compile.
    return std::visit([&](auto& c) { return handle(c, request.reply); }, request.command);
}

Overlay::Go Overlay::handle(command::Initialize&, ReplySlot&) {
    panic("Initialize reached the render thread");
}

Overlay::Go Overlay::handle(command::Design& c, ReplySlot& reply) {
    // A design that is refused here or in `commit_design` is an answer to the sender and not the
    // end of the thread.
    auto changes = apply_design(c.design);
    if (!changes)
        answer(reply, std::unexpected(changes.error()));
    else
        answer(reply, *changes ? commit_design(c.design) : SubtitleResult{});
    return true;
}

Overlay::Go Overlay::handle(command::ValidateFixed& c, ReplySlot& reply) {
    // Tries the sent pair of settings and design. Neither is stored, whatever the answer is.
    answer(reply, check_fixed(c.settings, c.design));
    return true;
}

Overlay::Go Overlay::handle(command::Show& c, ReplySlot& reply) {
    // An explicit Show or Hide overrides a reveal that is still waiting for its picture.
    reveal_setup_ = false;
    // Hiding ends the lock as well, and does so ahead of the early return below, as a lock can be
    // on while the window is already hidden.
    if (!c.visible && flags_.lock != LockState::Inactive)
        TSR_TRY(set_lock_state(LockState::Inactive));
    if (c.visible == placement_.visible) {
        answer(reply, {});
        return true;
    }
    invalidate();
    if (!c.visible) {
        // A hidden window keeps no motion and no layouts, so the next Show starts with fresh ones.
        reset_caption_caches(display_->now());
        layout_cache_.clear();
        // Passes false outright, because `placement_.visible` still says true until the window is
        // hidden below.
        TSR_TRY(lanes_->settle_unseen(display_->now(), false));
    }
    auto l = link();
    if (auto shown = show_overlay_window(placement_, l, c.visible); !shown) return reply_fatal(reply, shown);
    answer(reply, {});
    return true;
}

Overlay::Go Overlay::handle(command::BeginTranslation&, ReplySlot& reply) {
    // Without a shortcut the user could not lock the caption later, so it starts locked and lets
    // clicks through.
    answer(reply, set_lock_state(settings().overlay_lock_shortcut.empty() ? LockState::Locked
                                                                            : LockState::Unlocked));
    return true;
}

Overlay::Go Overlay::handle(command::ToggleLock&, ReplySlot&) {
    // Ignored when hidden, in setup, without a shortcut or before a translation began; in those
    // states there is no lock to switch.
    if (!placement_.visible || flags_.setup_mode || settings().overlay_lock_shortcut.empty() ||
        flags_.lock == LockState::Inactive)
        return true;
    TSR_TRY(set_lock_state(flags_.lock == LockState::Locked ? LockState::Unlocked : LockState::Locked));
    return true;
}

Overlay::Go Overlay::handle(command::LiveEdit& c, ReplySlot& reply) {
    // Live edits belong to the open lock. Elsewhere they are refused with a message and the thread
    // goes on.
    if (!placement_.visible || !unlocked_outside_setup()) {
        answer(reply, std::unexpected(std::string(kLiveEditRefusedMessage)));
        return true;
    }
    // Starts from the design in effect, so an edit also works when none is stored yet and then
    // creates one.
    SubtitleDesign d = live_edited(effective_design(lanes_->lanes()), c.change);
    if (auto valid = validate_subtitle_design(d); !valid) {
        answer(reply, valid);
        return true;
    }
    auto changes = apply_design(d);
    // An edit that changes nothing is answered as a success, but no LiveSaved is sent for it.
    if (!changes || !*changes) {
        answer(reply, changes ? SubtitleResult{} : std::unexpected(changes.error()));
        return true;
    }
    if (auto committed = commit_design(d); !committed) {
        answer(reply, committed);
        return true;
    }
    answer(reply, send_event(ctx_.writer, event::LiveSaved{std::move(d)}));
    return true;
}

Overlay::Go Overlay::handle(command::Hover& c, ReplySlot&) {
    // Hovering counts only while the caption can be handled. The layout does not depend on it, so
    // the frame is marked dirty without `invalidate`.
    flags_.hover = c.hover && unlocked_outside_setup();
    frame_dirty_ = true;
    return true;
}

Overlay::Go Overlay::handle(command::Settings& c, ReplySlot& reply) {
    if (c.settings == settings()) {
        answer(reply, {});
        return true;
    }
    invalidate();
    // The new settings are tried with the present design before anything is stored, so a refusal
    // keeps the old ones.
    if (auto fits = check_fixed(c.settings, design()); !fits) {
        answer(reply, fits);
        return true;
    }
    if (c.settings.overlay_fixed_height) {
        // A DPI that is already pinned stays, so a change to another setting does not make the
        // fixed picture jump to a new scale.
        if (!pinned_dpi_) pinned_dpi_ = std::max(display_->dpi(), 96u);
    } else {
        pinned_dpi_.reset();
    }
    TSR_TRY(display_->set_fixed_canvas_dpi(pinned_dpi_));
    // Has to be read before `store_settings`, after which `settings()` gives the new values.
    const bool shortcut_changed = c.settings.overlay_lock_shortcut != settings().overlay_lock_shortcut;
    const Instant now = display_->now();
    lanes_->store_settings(c.settings, now);
    // Losing the shortcut locks the caption, since it could not be locked by hand any more.
    // Otherwise the state stays what it was and is set again, which renews the live tools and the
    // lock caption.
    if (shortcut_changed && flags_.lock != LockState::Inactive)
        TSR_TRY(set_lock_state(flags_.lock == LockState::Locked || settings().overlay_lock_shortcut.empty()
                                   ? LockState::Locked
                                   : LockState::Unlocked));
    reset_caption_caches(now);
    const auto drawn = drawn_design();
    // A drawn card of 900 gets its 64 DIP margin and reaches the limit of 964; without a design
    // the limit is 900.
    const std::uint32_t width =
        design() ? std::clamp(design()->width + (drawn ? 64u : 0u), 350u, 964u)
                 : std::clamp(settings().overlay_width, 350u, 900u);
    if (auto resized = resize_swap_chain(placement_, settings(), drawn.has_value(), width,
                                         effective_overlay_height(settings()), effective_dpi(),
                                         make_back_buffer_);
        !resized)
        return reply_fatal(reply, resized);
    // The settings are in force by now, so the sender is answered before the history goes out; an
    // error in sending that ends the thread.
    answer(reply, {});
    TSR_TRY(publish_history());
    return true;
}

Overlay::Go Overlay::handle(command::Translation& c, ReplySlot&) {
    const Instant now = display_->now();
    auto applied = TSR_TRY(lanes_->apply_translation(c.event, now));
    // Lanes that cannot be seen are settled straight away, as their deadlines are not followed
    // while the window is hidden.
    auto settled = TSR_TRY(lanes_->settle_unseen(now, placement_.visible));
    if (applied.redraw || settled) invalidate();
    if (applied.reset_caches) {
        reset_caption_caches(now);
        // Done when the lanes ask for it: motions and layouts of the captions before are then of
        // no more use.
        layout_cache_.clear();
    }
    if (applied.history_changed)
        TSR_TRY(publish_history());
    return true;
}

Overlay::Go Overlay::handle(command::Setup& c, ReplySlot& reply) {
    // Resizing changes the design's width and scale, so without a design the setup is limited to
    // moving.
    const std::optional<SetupMode> target =
        c.mode ? std::optional<SetupMode>(SetupMode{c.mode->resizable && design().has_value()})
               : std::nullopt;
    // The same mode again just brings the window to the front; a running drag and the interaction
    // state stay untouched.
    if (target && flags_.setup_mode == target) {
        auto raised = display_->raise();
        answer(reply, raised ? SubtitleResult{}
                               : SubtitleResult{std::unexpected("置顶字幕窗口失败：" + raised.error())});
        return true;
    }
    if (!target && !flags_.setup_mode) {
        answer(reply, {});
        return true;
    }
    auto step = [&]() -> SubtitleResult {
        // Has to come while `flags_.setup_mode` is still the old one: the drag of an unlocked
        // caption is only committed outside setup.
        if (auto r = commit_pending_drag(); !r) return r;
        // In setup mode the window always takes the pointer.
        if (auto r = display_->set_click_through(!target && flags_.lock != LockState::Unlocked); !r)
            return r;
        const bool was_on = flags_.setup_mode.has_value();
        flags_.setup_mode = target;
        reveal_setup_ = false;
        if (auto r = reset_interaction_state(); !r) return r;
        // A side held during an earlier resize must not steer the placement in the new mode.
        placement_.anchor_edge = 0;
        invalidate();
        if (!target) {
            if (!was_on) return {};
            auto l = link();
            // Leaving setup reports where the window ended up; entering it, below, reports the
            // size to start from.
            return report_window_position(placement_, l);
        }
        if (auto raised = display_->raise(); !raised) return raised;
        if (design())
            return send_event(ctx_.writer, event::SetupGeometry{{design()->width, design()->scale}});
        return {};
    };
    answer(reply, step());
    return true;
}

Overlay::Go Overlay::handle(command::RevealSetup&, ReplySlot& reply) {
    // The window is not shown here. A new picture is asked for, and `present` shows the window
    // with it, so the answer goes out before the window can be seen.
    if (flags_.setup_mode && !placement_.visible) {
        reveal_setup_ = true;
        invalidate();
    }
    answer(reply, {});
    return true;
}

Overlay::Go Overlay::handle(command::SetupGeometry& c, ReplySlot& reply) {
    // Edge 0 and right 0: a size that was typed and not dragged holds no right edge.
    if (auto applied = apply_setup_geometry(c.geometry.width, c.geometry.scale, 0, 0); !applied)
        return reply_fatal(reply, applied);
    // Reports the size now in force, which may differ from the one sent because it was clamped,
    // refused or not allowed.
    std::optional<tsr::SetupGeometry> report;
    if (design())
        report = tsr::SetupGeometry{design()->width, design()->scale};
    else if (unlocked_outside_setup())
        report = tsr::SetupGeometry{settings().overlay_width, settings().overlay_scale};
    if (report)
        if (auto sent = send_event(ctx_.writer, event::SetupGeometry{*report}); !sent)
            return reply_fatal(reply, sent);
    answer(reply, {});
    return true;
}

Overlay::Go Overlay::handle(command::ResetPosition&, ReplySlot& reply) {
    invalidate();
    auto l = link();
    auto placed = reset_window_position(placement_, l, settings(), drawn_design().has_value(), effective_dpi());
    // A reset reports the place it came to, which the sender cannot know. RestorePosition sends
    // none, as the sender gave the place itself.
    if (placed) placed = report_window_position(placement_, l);
    if (!placed) return reply_fatal(reply, placed);
    answer(reply, {});
    return true;
}

Overlay::Go Overlay::handle(command::RestorePosition& c, ReplySlot& reply) {
    invalidate();
    auto l = link();
    if (auto placed = restore_window_position(placement_, l, settings(), drawn_design().has_value(), effective_dpi(),
                                              c.position);
        !placed)
        return reply_fatal(reply, placed);
    answer(reply, {});
    return true;
}

Overlay::Go Overlay::handle(command::Shutdown&, ReplySlot&) {
    // false ends the loop in `run` as a success. The slot is left unanswered here.
    return false;
}

}  // namespace

OverlayRenderThread::OverlayRenderThread(Options options) : options_(std::move(options)) {
    // An empty function in the options stands for the program's usual font directory.
    if (!options_.font_dir) options_.font_dir = subtitle::font_resource_dir;
}

SubtitleResult OverlayRenderThread::run(RenderThreadContext context) {
    // The context is this method's own parameter, so it outlives the overlay that refers to it.
    Overlay overlay(context, options_);
    return overlay.run();
}

OverlayRenderThread::Options x11_overlay_options() {
    std::chrono::milliseconds delay{0};
    if (const char* d = std::getenv("TESSARIN_TEST_RENDER_DELAY_MS"); d && *d) {
        char* end = nullptr;
        const long ms = std::strtol(d, &end, 10);
        // Takes whole numbers from 1 to 1000: "250" gives 250 ms. "250x" stops at the x and "5000"
        // is too large, so both leave the delay at zero.
        if (*end == '\0' && ms > 0 && ms <= 1000) delay = std::chrono::milliseconds(ms);
    }
    return {.open_display = []() -> OverlayRenderThread::DisplayResult {
                // Opened when `start` calls it, on the render thread, and turned into a shared
                // pointer because the canvas maker holds on to the display too.
                auto opened = TSR_TRY(platform::open_overlay_display());
                return std::shared_ptr<platform::OverlayDisplay>(std::move(opened));
            },
            .make_canvas = {},
            .font_dir = {},
            .fonts_by_family = false,
            .command_delay = delay};
}

}  // namespace tsr
