/*
 * Runs the subtitle render thread's command loop without drawing frames, keeping the state that
 * commands change and sending events to a writer. Startup loads fonts, makes a tiny canvas for
 * measuring text and publishes a first history before reporting success. After that, `run` waits
 * for a command or a lane deadline, and `apply` picks the `handle` overload for the command's
 * type. An error returned by a handler ends the loop, whereas one put only into the reply leaves
 * it running. The design is held both in the state and in the lanes, so handlers that change it
 * update both before publishing.
 */
#include "subtitle/headless_render.hpp"

#include <chrono>

#include "common/panic.hpp"
#include "subtitle/history_panel.hpp"
#include "subtitle/skin_metrics.hpp"
#include "subtitle/subtitle_fixed.hpp"

namespace tsr {

// The callback captures `this`, so the environment must not outlive this object.
subtitle::FontEnvironment HeadlessRenderThread::font_environment() {
    // Cached layouts name the old font.
    return subtitle::default_font_environment([this] { layout_cache_.clear(); });
}

// Tries the fixed layout on a scratch state, so the live lanes stay untouched. The font slots and
// cache are the caller's, however: the trial font is loaded into them, and both must be put right
// before returning.
SubtitleResult validate_fixed_layout(subtitle::FontSlots& fonts, const subtitle::FontEnvironment& env,
                                     TextLayoutCache& cache, CaptionTools tools, const RenderSettings& settings,
                                     const std::optional<SubtitleDesign>& design) {
    if (!settings.overlay_fixed_height) return {};
    const auto saved_font = fonts.design_font;
    RendererState scratch;
    scratch.lanes = create_lane_state(settings, std::chrono::steady_clock::now());
    scratch.lanes.design = design;
    const auto drawn = design_snapshot(scratch.lanes);
    SubtitleResult result =
        subtitle::load_font(fonts, drawn ? std::string_view(drawn->font_id) : "system", env);
    if (result) {
        // A design's width is widened by 64, so 640 is laid out at 704, while the overlay width
        // from the settings is taken as it is.
        const float width = design ? static_cast<float>(design->width) + 64 : static_cast<float>(settings.overlay_width);
        auto laid = layout_fixed_canvas(scratch, tools, drawn, width, static_cast<float>(*settings.overlay_fixed_height),
                                        std::chrono::steady_clock::now());
        if (!laid) result = std::unexpected(laid.error());
    }
    // Reached after success and failure alike, which is why the steps above store their error in
    // `result` instead of returning. The cache is cleared because its layouts may belong to the
    // trial font.
    fonts.design_font = saved_font;
    cache.clear();
    return result;
}

// Works on a copy, so the caller can validate the outcome before keeping it. A style edit takes
// over the listed fields and leaves the rest, such as width and scale, as they were.
SubtitleDesign live_edited(SubtitleDesign d, const LiveEditChange& change) {
    if (const auto* scale = std::get_if<LiveEditScale>(&change)) {
        d.scale = scale->scale;
        return d;
    }
    // Relies on the scale case having returned: std::get throws if the variant holds yet another
    // type.
    const auto& x = std::get<LiveEditStyle>(change).design;
    d.theme = x.theme;
    d.ink = x.ink;
    d.me_ink = x.me_ink;
    d.brand_style = x.brand_style;
    d.font_id = x.font_id;
    d.opacity = x.opacity;
    return d;
}

// Reads the design from the lanes, not from `state_`, so `set_design` has to come before this
// call.
SubtitleResult HeadlessRenderThread::publish_history(const WriterSender& writer) const {
    const LaneState& lanes = lanes_->lanes();
    return send_event(writer, event::History{build_history_overlay(lanes, design_snapshot(lanes))});
}

SubtitleResult HeadlessRenderThread::run(RenderThreadContext context) {
    state_ = HeadlessRenderState{};
    state_.settings = context.settings;
    constexpr std::string_view kStartupStage = "初始化字体和显卡";
    context.stage->set(kStartupStage);
    // The starter receives the bare error through the startup channel, while the thread's own
    // result also names the stage.
    auto fail_start = [&](const std::string& error) -> SubtitleResult {
        context.startup.try_send(SubtitleResult{std::unexpected(error)});
        context.startup.reset();
        return std::unexpected("字幕渲染失败（" + std::string(kStartupStage) + "）：" + error);
    };
    fonts_ = {};
    layout_cache_.clear();
    if (auto loaded = subtitle::load_startup_fonts(fonts_, font_environment()); !loaded) return fail_start(loaded.error());
    // One pixel is enough, as the canvas serves for text measurement. It must exist before the
    // text context below is built from it.
    auto canvas = platform::make_cairo_canvas(1, 1, 96);
    if (!canvas) return fail_start(canvas.error());
    canvas_ = std::move(*canvas);
    // Nothing is drawn here: text is measured in the system's faces of the
    // fonts' families, and the shipped files are never unpacked.
    const TextContext text{*canvas_, fonts_, layout_cache_, true};
    measurer_ = make_cached_text_measurer(text);
    skin_ = make_skin_metrics(text);
    // A supplied measurer factory takes precedence over the cached measurer.
    lanes_ = std::make_unique<LaneRouter>(context.settings, std::chrono::steady_clock::now(),
                                          make_measurer_ ? make_measurer_()
                                                         : make_cached_text_measurer(text));
    // Published before success is reported, so a writer that fails here still counts as a failed
    // start.
    if (auto published = publish_history(context.writer); !published) return fail_start(published.error());
    // Commands wake this loop through the channel itself.
    context.wakeup->publish([] { return SubtitleResult{}; });
    context.startup.try_send(SubtitleResult{});
    context.startup.reset();

    // Each pass stands for a drawn frame: the lanes' dwell times count from it.
    while (true) {
        std::optional<RenderRequest> request;
        if (auto due = lanes_->next_deadline(std::chrono::steady_clock::now())) {
            // The wait is rounded up to whole milliseconds: 0.4 ms becomes 1, where rounding down
            // would give 0 and wake the loop before the deadline.
            const auto wait = *due - std::chrono::steady_clock::now();
            // A due timer never starves the commands.
            request = wait > wait.zero()
                          ? context.commands.recv_for(std::chrono::ceil<std::chrono::milliseconds>(wait))
                          : context.commands.try_recv();
            // No request may simply mean that the time ran out; the thread ends only if the
            // channel is closed as well.
            if (!request && context.commands.closed()) return {};
        } else {
            request = context.commands.recv();
            if (!request) return {};  // every sender is gone
        }
        if (request) {
            context.stage->set(render_command_label(request->command));
            bool stop = false;
            auto applied = apply(*request, context, stop);
            if (!applied) return applied;
            if (stop) return {};
        }
        const auto now = std::chrono::steady_clock::now();
        // The deadline is asked for again with a fresh time, because the command just handled may
        // have moved it or taken long enough for it to pass.
        if (auto due = lanes_->next_deadline(now); due && *due <= now)
            TSR_TRY(lanes_->advance(now));
        lanes_->mark_drawn(now);
    }
}

SubtitleResult HeadlessRenderThread::apply(RenderRequest& request, RenderThreadContext& context, bool& stop) {
    return std::visit([&](auto& c) { return handle(c, request.reply, context, stop); }, request.command);
}

// Initialization is expected to be dealt with before this loop, so its arrival here is a
// programming error.
SubtitleResult HeadlessRenderThread::handle(command::Initialize&, ReplySlot&, RenderThreadContext&, bool&) {
    panic("Initialize reached the render thread");
}

// Checks the fixed layout and loads the font before storing anything, so a refused design leaves
// the old one in force. Failures, including that of publishing, go into the reply and the thread
// carries on.
SubtitleResult HeadlessRenderThread::handle(command::Design& c, ReplySlot& reply, RenderThreadContext& context, bool&) {
    auto& s = state_;
    if (c.design == s.design) {
        answer(reply, {});
        return {};
    }
    if (auto fits = validate_fixed_layout(s.settings, c.design); !fits) {
        answer(reply, fits);
        return {};
    }
    // A design whose font cannot be loaded changes nothing.
    context.stage->set("载入字幕字体");
    const std::string_view font = c.design ? std::string_view(c.design->font_id) : "system";
    if (auto loaded = subtitle::load_font(fonts_, font, font_environment()); !loaded) {
        answer(reply, SubtitleResult{std::unexpected(loaded.error())});
        return {};
    }
    s.design = std::move(c.design);
    lanes_->set_design(s.design);
    answer(reply, publish_history(context.writer));
    return {};
}

SubtitleResult HeadlessRenderThread::handle(command::ValidateFixed& c, ReplySlot& reply, RenderThreadContext&, bool&) {
    answer(reply, validate_fixed_layout(c.settings, c.design));
    return {};
}

SubtitleResult HeadlessRenderThread::handle(command::Show& c, ReplySlot& reply, RenderThreadContext& context, bool&) {
    auto& s = state_;
    s.reveal_setup = false;
    // Hiding ends the lock; showing leaves it as it was.
    if (!c.visible) s.lock = LockState::Inactive;
    s.visible = c.visible;
    // The event goes out only on a real change, and the shared flag follows once it was sent. A
    // failed send therefore leaves the flag at its old value and ends the thread.
    if (context.visibility->get() != c.visible) {
        if (auto sent = send_event(context.writer, event::State{c.visible}); !sent) {
            answer(reply, sent);
            return sent;
        }
        context.visibility->set(c.visible);
    }
    answer(reply, {});
    return {};
}

SubtitleResult HeadlessRenderThread::handle(command::BeginTranslation&, ReplySlot& reply, RenderThreadContext&, bool&) {
    auto& s = state_;
    // Without a shortcut the overlay starts locked, since ToggleLock does nothing when none is
    // set.
    s.lock = s.settings.overlay_lock_shortcut.empty() ? LockState::Locked : LockState::Unlocked;
    answer(reply, {});
    return {};
}

SubtitleResult HeadlessRenderThread::handle(command::ToggleLock&, ReplySlot&, RenderThreadContext&, bool&) {
    auto& s = state_;
    if (s.visible && !s.setup_mode && !s.settings.overlay_lock_shortcut.empty() &&
        s.lock != LockState::Inactive)
        s.lock = s.lock == LockState::Locked ? LockState::Unlocked : LockState::Locked;
    return {};
}

// Needs a visible, idle and unlocked overlay that has a design. The edited copy is validated
// before it replaces the current design, and the history is sent ahead of the saved event.
SubtitleResult HeadlessRenderThread::handle(command::LiveEdit& c, ReplySlot& reply, RenderThreadContext& context, bool&) {
    auto& s = state_;
    if (!s.visible || !idle_unlocked() || !s.design) {
        answer(reply, std::unexpected(std::string(kLiveEditRefusedMessage)));
        return {};
    }
    SubtitleDesign d = live_edited(*s.design, c.change);
    if (auto valid = validate_subtitle_design(d); !valid) {
        answer(reply, valid);
        return {};
    }
    // Copied, because `d` itself is moved into the event below.
    s.design = d;
    lanes_->set_design(s.design);
    if (auto published = publish_history(context.writer); !published) {
        answer(reply, published);
        return {};
    }
    answer(reply, send_event(context.writer, event::LiveSaved{std::move(d)}));
    return {};
}

SubtitleResult HeadlessRenderThread::handle(command::Hover& c, ReplySlot&, RenderThreadContext&, bool&) {
    auto& s = state_;
    // Hovering while not idle and unlocked is stored as false, not remembered for later.
    s.hover = c.hover && idle_unlocked();
    return {};
}

SubtitleResult HeadlessRenderThread::handle(command::Settings& c, ReplySlot& reply, RenderThreadContext& context, bool&) {
    auto& s = state_;
    if (c.settings == s.settings) {
        answer(reply, {});
        return {};
    }
    if (auto fits = validate_fixed_layout(c.settings, s.design); !fits) {
        answer(reply, fits);
        return {};
    }
    // Compared before the move below overwrites the old shortcut.
    const bool shortcut_changed = c.settings.overlay_lock_shortcut != s.settings.overlay_lock_shortcut;
    s.settings = std::move(c.settings);
    lanes_->store_settings(s.settings, std::chrono::steady_clock::now());
    // Removing the shortcut turns Unlocked into Locked, while changing it to another one keeps the
    // present lock. An inactive lock stays inactive.
    if (shortcut_changed && s.lock != LockState::Inactive)
        s.lock = (s.lock == LockState::Locked || s.settings.overlay_lock_shortcut.empty())
                     ? LockState::Locked
                     : LockState::Unlocked;
    // The reply covers the stored settings alone; a history that cannot be sent afterwards ends
    // the thread.
    answer(reply, {});
    return publish_history(context.writer);
}

SubtitleResult HeadlessRenderThread::handle(command::Translation& c, ReplySlot&, RenderThreadContext& context, bool&) {
    auto& s = state_;
    ++s.translations;
    auto applied = lanes_->apply_translation(c.event, std::chrono::steady_clock::now());
    // Moved only after the lanes have read the event, and before the check, so an event that
    // failed to apply is still kept as the last one.
    s.last_translation = std::move(c.event);
    TSR_CHECK(applied);
    return applied->history_changed ? publish_history(context.writer) : SubtitleResult{};
}

SubtitleResult HeadlessRenderThread::handle(command::Setup& c, ReplySlot& reply, RenderThreadContext&, bool&) {
    auto& s = state_;
    s.setup_mode = c.mode;
    s.reveal_setup = false;
    answer(reply, {});
    return {};
}

SubtitleResult HeadlessRenderThread::handle(command::RevealSetup&, ReplySlot& reply, RenderThreadContext&, bool&) {
    auto& s = state_;
    // The request counts only in setup mode while hidden; otherwise it is answered without effect.
    if (s.setup_mode && !s.visible) s.reveal_setup = true;
    answer(reply, {});
    return {};
}

SubtitleResult HeadlessRenderThread::handle(command::SetupGeometry& c, ReplySlot& reply, RenderThreadContext& context, bool&) {
    auto& s = state_;
    // With no design there is nothing to resize, and the command is simply acknowledged.
    if (s.design) {
        s.design->width = c.geometry.width;
        s.design->scale = c.geometry.scale;
        lanes_->set_design(s.design);
        if (auto published = publish_history(context.writer); !published) {
            answer(reply, published);
            return published;
        }
    }
    answer(reply, {});
    return {};
}

SubtitleResult HeadlessRenderThread::handle(command::ResetPosition&, ReplySlot& reply, RenderThreadContext&, bool&) {
    auto& s = state_;
    s.position.reset();
    answer(reply, {});
    return {};
}

SubtitleResult HeadlessRenderThread::handle(command::RestorePosition& c, ReplySlot& reply, RenderThreadContext&, bool&) {
    auto& s = state_;
    s.position = c.position;
    answer(reply, {});
    return {};
}

SubtitleResult HeadlessRenderThread::handle(command::Shutdown&, ReplySlot&, RenderThreadContext&, bool& stop) {
    // Ends `run` with success through the flag, as an error would report a failed thread.
    stop = true;
    return {};
}

}  // namespace tsr
