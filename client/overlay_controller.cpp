/*
 * Holds the caption overlay's render settings, subtitle design and streamer approval, and passes
 * them as commands to a renderer reached through a RendererLink. Public calls validate their
 * input, take `mu_` where settings or start-up are involved, and then send a request and wait for
 * its reply; session events are queued without waiting. State used together with the link sits in
 * `shared_`, under its own small mutexes, which are taken after `mu_` when both are needed. The
 * end of the file keeps one controller for the process and wraps its blocking calls as coroutines.
 */
#include "client/overlay_controller.hpp"

#include <algorithm>

#include "client/app_state.hpp"
#include "client/auth/credentials.hpp"
#include "client/settings/position.hpp"
#include "client/settings/store.hpp"
#include "common/result.hpp"

namespace tsr {

// ---- render settings ----------------------------------------------------------

RenderSettings render_settings_from(const Settings& settings, bool video_mode) {
    // Values below come from `e`, the settings as they apply in this mode, not from `settings`;
    // reading the raw ones would ignore what the mode changes.
    const Settings e = effective_settings_for_mode(settings, video_mode ? "video" : "");
    RenderSettings r;
    r.video_subtitles = video_mode;
    r.me_enabled = e.me_enabled;
    r.cable_enabled = e.cable_enabled;
    // Works out to streamer_mode, or foreign_streamer together with me_enabled. With
    // foreign_streamer on but me_enabled and streamer_mode off, the result is false.
    r.streamer_mode = (e.foreign_streamer || e.streamer_mode) && (e.me_enabled || e.streamer_mode);
    r.streamer_dual_subtitle_enabled = e.streamer_dual_subtitle_enabled;
    r.communication_language = e.communication_language;
    r.overlay_lock_shortcut = e.overlay_lock_shortcut;
    r.teammate_pause_shortcut = e.teammate_pause_shortcut;
    r.overlay_width = e.overlay_width;
    r.overlay_height = e.overlay_height;
    r.overlay_scale = e.overlay_scale;
    r.overlay_opacity = e.overlay_opacity;
    // Left unset otherwise; check_streamer_locked takes an unset fixed height to mean that no
    // streamer approval is needed.
    if (e.overlay_fixed_height) r.overlay_fixed_height = kFixedCaptionHeight;
    r.overlay_cable_color = e.overlay_cable_color;
    r.overlay_me_color = e.overlay_me_color;
    return r;
}

// Turns a session event into what the renderer is sent. A kind outside `kShown` gives nullopt,
// which forward_translation_event drops, so a new event kind stays off the overlay until it is
// listed here.
std::optional<SubtitleEvent> overlay_subtitle_event(const TranslationEvent& e) {
    static constexpr std::string_view kShown[] = {"ptt",           "error",           "status",
                                                  "subtitle",      "subtitle_clear",  "teammate_pause",
                                                  "subtitle_partial", "microphone_pause", "connection_restored"};
    if (std::ranges::find(kShown, std::string_view(e.kind)) == std::end(kShown)) return std::nullopt;
    SubtitleEvent s;
    s.kind = e.kind;
    s.state = e.state;
    s.source = e.source;
    s.en = e.en;
    s.display_en = e.display_en;
    s.zh = e.zh;
    s.message = e.message;
    s.running = e.running;
    s.turn_id = e.turn_id;
    s.client_turn_seq = e.client_turn_seq;
    s.speech = e.speech;
    return s;
}

// ---- the controller -------------------------------------------------------------

OverlayController::OverlayController(OverlayHost host, const Settings& loaded)
    : shared_(std::make_shared<RendererLink::Shared>()), settings_(render_settings_from(loaded, false)) {
    shared_->host = std::move(host);
    shared_->owner = this;
    initial_check_ = validate_render_settings(settings_);
}

// `shared_` is also handed to RendererLink::launch and can outlive the controller, so the back
// pointer is cleared under `owner_mu` before the object goes away.
OverlayController::~OverlayController() {
    std::lock_guard lock(shared_->owner_mu);
    shared_->owner = nullptr;
}

const OverlayHost& OverlayController::host() const { return shared_->host; }

// Returns a copy of the pointer, so the caller's link stays alive even if a restart replaces
// `link_` meanwhile. It takes only `link_mu_` and can therefore be called with or without `mu_`
// held.
std::shared_ptr<RendererLink> OverlayController::current_link() const {
    std::lock_guard lock(link_mu_);
    return link_;
}

// Approval counts only for the login it was given to. If it was recorded at generation 4 and the
// credentials are now at 5, the answer is kStreamerReverify. Without a fixed height nothing is
// checked.
OverlayResult OverlayController::check_streamer_locked() const {
    if (!settings_.overlay_fixed_height) return {};
    bool verified;
    std::uint64_t generation;
    {
        std::lock_guard lock(shared_->streamer_mu);
        verified = shared_->streamer_verified;
        generation = shared_->streamer_generation;
    }
    const std::uint64_t now = shared_->host.credentials ? current_generation(*shared_->host.credentials) : 0;
    if (!verified || generation != now) return fail_text(kStreamerReverify);
    return {};
}

// The caller must hold `mu_`, which keeps two calls from launching two renderers. It returns the
// live link if there is one, and otherwise launches, initialises and publishes a new one.
tsr::Result<std::shared_ptr<RendererLink>> OverlayController::start_subtitle_renderer_locked() {
    TSR_TRY(check_streamer_locked());
    {
        std::lock_guard lock(link_mu_);
        // A reused link is returned as it is, without sending it `settings_`; callers that changed
        // them must send them. A failed link may be replaced only once its stop has been handled.
        if (link_ && !link_->failed()) return link_;
        if (link_ && !link_->stop_handled()) return fail_text(kRendererStopping);
    }
    const RenderSettings settings = settings_;
    TSR_TRY(validate_render_settings(settings));

    std::shared_ptr<RendererLink> link = TSR_TRY(RendererLink::launch(shared_));

    // Initialize has to be answered before `link_` is set, so that other methods cannot send
    // commands to a renderer that is not initialised. On an error the link is marked failed and
    // never published.
    auto init = link->send_request(
        command::Initialize{kSubtitleProtocolNumber, std::string(kSubtitleProtocolVersion), settings},
        shared_->host.initialize_wait);
    if (!init) link->fail(init.error());
    TSR_CHECK(init);
    {
        std::lock_guard lock(link_mu_);
        link_ = link;
    }
    // A new renderer knows nothing of earlier calls, so it is given the current design, even when
    // that is empty, and then the stored position if there is one.
    TSR_TRY(link->send_request(command::Design{current_subtitle_design()}, shared_->host.reply_wait));
    if (shared_->host.settings) {
        if (auto position = load_subtitle_position(*shared_->host.settings))
            TSR_TRY(link->send_request(command::RestorePosition{*position}, shared_->host.reply_wait));
    }
    return link;
}

RenderSettings OverlayController::render_settings() const {
    std::lock_guard lock(mu_);
    return settings_;
}

// Derives with the current video mode, so the mode itself never counts as a difference.
bool OverlayController::render_settings_unchanged(const Settings& settings) const {
    std::lock_guard lock(mu_);
    return render_settings_from(settings, settings_.video_subtitles) == settings_;
}

// The new settings are stored only after they validate and a live renderer has accepted them; on
// an error the old ones stay. With no live link they are just stored, and the next launch sends
// them in Initialize.
OverlayResult OverlayController::apply_render_settings(const Settings& settings) {
    std::lock_guard lock(mu_);
    RenderSettings next = render_settings_from(settings, settings_.video_subtitles);
    if (auto ok = validate_render_settings(next); !ok) return ok;
    if (auto link = current_link(); link && !link->failed()) {
        if (auto r = link->send_request(command::Settings{next}, shared_->host.reply_wait); !r) return r;
    }
    settings_ = std::move(next);
    return {};
}

OverlayResult OverlayController::start_overlay_for_session(const Settings& settings, std::string_view scene) {
    RenderSettings next = render_settings_from(settings, scene == "video");
    if (auto ok = validate_render_settings(next); !ok) return ok;
    std::lock_guard lock(mu_);
    // Stored before the start because the start reads `settings_` for both the streamer check and
    // Initialize. They stay stored even if the start fails.
    settings_ = std::move(next);
    auto link = TSR_TRY(start_subtitle_renderer_locked());
    // Sent even after a fresh launch, since the start may have returned a running link that still
    // has the previous settings.
    return link->send_request(command::Settings{settings_}, shared_->host.reply_wait);
}

// Each step runs only if the one before it succeeded. Starting applies the stored settings before
// showing, so a newly launched renderer begins with them, and collapses the main window last.
// Stopping ends setup, hides the captions and the history window, then restores the main window.
// Host callbacks that are not set are skipped.
OverlayResult OverlayController::present_overlay(bool start) {
    const OverlayHost& host = shared_->host;
    if (start) {
        if (!host.settings) return fail_text(kOverlayNotInitialised);
        if (auto r = apply_render_settings(read_settings(*host.settings)); !r) return r;
        if (auto r = show_overlay(true); !r) return r;
        return host.collapse_main_window ? host.collapse_main_window(true) : OverlayResult{};
    }
    if (host.finish_setup) {
        if (auto r = host.finish_setup(false); !r) return r;
    }
    // A renderer that has failed shows nothing any more: there is nothing to
    // hide, and its failure was told when it happened.
    if (auto link = current_link(); link && !link->failed())
        if (auto r = send_to_running_renderer(command::Show{false}); !r) return r;
    if (host.hide_history_window) host.hide_history_window();
    return host.collapse_main_window ? host.collapse_main_window(false) : OverlayResult{};
}

std::optional<SubtitleDesign> OverlayController::current_subtitle_design() const {
    std::lock_guard lock(shared_->design_mu);
    return shared_->design;
}

// Empty means no design. `mu_` is held from the request to the store, so no renderer can be
// launched in between with the old design; a refused design is not stored.
OverlayResult OverlayController::apply_subtitle_design(const std::optional<SubtitleDesign>& design) {
    if (design) {
        if (auto ok = validate_subtitle_design(*design); !ok) return ok;
    }
    std::lock_guard lock(mu_);
    if (auto link = current_link(); link && !link->failed()) {
        if (auto r = link->send_request(command::Design{design}, shared_->host.reply_wait); !r) return r;
    }
    // Taken only after the reply, so readers of the design do not wait for the renderer.
    std::lock_guard design_lock(shared_->design_mu);
    shared_->design = design;
    return {};
}

// Replaces only width and scale in the stored design. Without a design, or with geometry out of
// range, nothing changes, and nothing is sent to the renderer.
void OverlayController::keep_design_geometry(const SetupGeometry& geometry) {
    std::lock_guard lock(shared_->design_mu);
    if (!shared_->design || !setup_geometry_in_range(geometry)) return;
    shared_->design->width = geometry.width;
    shared_->design->scale = geometry.scale;
}

// The design is sent but not stored, so a renderer launched later gets the last applied design
// instead. With no link this succeeds without showing anything.
OverlayResult OverlayController::preview_subtitle_design(const SubtitleDesign& design) {
    if (auto ok = validate_subtitle_design(design); !ok) return ok;
    return send_to_running_renderer(command::Design{design});
}

bool OverlayController::is_overlay_visible() const {
    auto link = current_link();
    return link && link->overlay_visible();
}

// Showing launches a renderer if needed; hiding never does, and succeeds when there is none. `mu_`
// is released before the Show request waits for its reply.
OverlayResult OverlayController::show_overlay(bool visible) {
    if (visible) {
        std::lock_guard lock(mu_);
        TSR_TRY(start_subtitle_renderer_locked());
    }
    return send_to_running_renderer(command::Show{visible});
}

// Sends to the very link the start returned, after releasing `mu_`, so other calls are not held up
// while the renderer answers. An empty mode starts a renderer too.
OverlayResult OverlayController::send_setup_mode(std::optional<SetupMode> mode) {
    std::shared_ptr<RendererLink> link;
    {
        std::lock_guard lock(mu_);
        link = TSR_TRY(start_subtitle_renderer_locked());
    }
    return link->send_request(command::Setup{mode}, shared_->host.reply_wait);
}

// With a link the reset is the renderer's task. Without one the stored position is emptied
// directly, and with no settings store either there is nothing to reset, which counts as success.
OverlayResult OverlayController::reset_subtitle_position() {
    std::lock_guard lock(mu_);
    if (auto link = current_link())
        return link->send_request(command::ResetPosition{}, shared_->host.reply_wait);
    if (!shared_->host.settings) return {};
    if (auto saved = save_subtitle_position(*shared_->host.settings, std::nullopt); !saved) {
        if (shared_->host.log) shared_->host.log("subtitle_position_save_failed", saved.error().text);
        return fail_text("无法保存字幕位置：" + saved.error().shown());
    }
    return {};
}

// No link counts as success. This does not take `mu_`, so it may be called with or without it.
OverlayResult OverlayController::send_to_running_renderer(Command command) {
    auto link = current_link();
    if (!link) return {};
    return link->send_request(std::move(command), shared_->host.reply_wait);
}

// Asks the renderer to check candidate settings with the current design, launching one if needed.
// The candidate is not kept: `settings_` stays as it was.
OverlayResult OverlayController::validate_fixed(const Settings& settings) {
    std::lock_guard lock(mu_);
    RenderSettings derived = render_settings_from(settings, settings_.video_subtitles);
    auto link = TSR_TRY(start_subtitle_renderer_locked());
    return link->send_request(command::ValidateFixed{std::move(derived), current_subtitle_design()},
                                 shared_->host.reply_wait);
}

std::optional<OverlayBounds> OverlayController::overlay_bounds_snapshot() const {
    auto link = current_link();
    return link ? link->last_bounds() : std::nullopt;
}

std::optional<HistoryOverlay> OverlayController::history_overlay_snapshot() const {
    auto link = current_link();
    return link ? link->last_history() : std::nullopt;
}

// Queues the event and ignores the outcome, so a session is not held up by a reply. It also avoids
// `mu_`, which other methods hold while they wait for the renderer.
void OverlayController::forward_translation_event(const TranslationEvent& event) {
    auto shown = overlay_subtitle_event(event);
    if (!shown) return;
    auto link = current_link();
    if (!link) return;
    (void)link->queue_command(Request{0, command::Translation{std::move(*shown)}});
}

// Builds its event directly because "screenshot_space" is not in `kShown` and would be dropped by
// overlay_subtitle_event. The flag travels in the message text.
void OverlayController::forward_screenshot_space(bool blocked) {
    auto link = current_link();
    if (!link) return;
    SubtitleEvent space;
    space.kind = "screenshot_space";
    space.message = blocked ? "blocked" : "";
    (void)link->queue_command(Request{0, command::Translation{std::move(space)}});
}

// Records the approval that check_streamer_locked later demands. The controller must outlive the
// wait, because `host` refers into it; read_overlay_state keeps a shared pointer for that.
boost::asio::awaitable<OverlayResult> OverlayController::verify_streamer_for_overlay(bool fixed_height) {
    if (!fixed_height) co_return OverlayResult{};
    const OverlayHost& host = shared_->host;
    if (!host.credentials) co_return fail_text(kLoginFirst);
    LoadedTokens loaded = load_tokens(*host.credentials);
    if (!loaded.tokens) co_return fail_text(kLoginFirst);
    if (!host.ensure_streamer_allowed) co_return fail_text(kOverlayNotInitialised);
    if (auto ok = co_await host.ensure_streamer_allowed(); !ok) co_return ok;
    // The login can change while the service is asked. If the tokens were loaded at generation 7
    // and it is now 8, the answer belongs to the old login and is not recorded.
    if (current_generation(*host.credentials) != loaded.generation) co_return fail_text(kLoginChanged);
    // Locked only after the last co_await, so the mutex is never held across a suspension.
    std::lock_guard lock(shared_->streamer_mu);
    shared_->streamer_verified = true;
    shared_->streamer_generation = loaded.generation;
    co_return OverlayResult{};
}

// ---- the process's controller ----------------------------------------------------

namespace {
// Guards the pointer only; callers of overlay_controller() use their own copy after it is
// released.
std::mutex g_controller_mu;
std::shared_ptr<OverlayController> g_controller;
}  // namespace

// Only the first call creates the controller. Later calls ignore both arguments and return the
// first validation result again. The controller is kept even if that validation failed.
OverlayResult init_overlay_controller(OverlayHost host, const Settings& loaded) {
    std::lock_guard lock(g_controller_mu);
    if (!g_controller) g_controller = std::make_shared<OverlayController>(std::move(host), loaded);
    return g_controller->initial_check();
}

std::shared_ptr<OverlayController> overlay_controller() {
    std::lock_guard lock(g_controller_mu);
    return g_controller;
}

// Goes through blocking_ because `mu_` may be held by a call waiting for the renderer. The lambda
// captures locals by reference, which is sound because the coroutine awaits it before returning.
boost::asio::awaitable<tsr::Result<bool>> ControllerOverlayControl::render_settings_unchanged(
    const Settings& settings) {
    auto controller = overlay_controller();
    if (!controller) co_return fail_text(kOverlayNotInitialised);
    bool unchanged = false;
    auto ran = co_await blocking_([&] { unchanged = controller->render_settings_unchanged(settings); });
    TSR_CO_CHECK(ran);
    co_return unchanged;
}

boost::asio::awaitable<OverlayResult> ControllerOverlayControl::read_overlay_state(bool required) {
    auto controller = overlay_controller();
    if (!controller) co_return fail_text(kOverlayNotInitialised);
    co_return co_await controller->verify_streamer_for_overlay(required);
}

// There are two outcomes to check: `ran` tells whether the blocking work could run, `result` what
// the controller answered.
boost::asio::awaitable<OverlayResult> ControllerOverlayControl::validate_fixed(const Settings& settings) {
    auto controller = overlay_controller();
    if (!controller) co_return fail_text(kOverlayNotInitialised);
    OverlayResult result;
    auto ran = co_await blocking_([&] { result = controller->validate_fixed(settings); });
    TSR_CO_CHECK(ran);
    co_return result;
}

// Waits off the coroutine in the same way, since applying settings can block for up to a renderer
// reply.
boost::asio::awaitable<OverlayResult> ControllerOverlayControl::apply_render_settings(const Settings& saved) {
    auto controller = overlay_controller();
    if (!controller) co_return fail_text(kOverlayNotInitialised);
    OverlayResult result;
    auto ran = co_await blocking_([&] { result = controller->apply_render_settings(saved); });
    TSR_CO_CHECK(ran);
    co_return result;
}

}  // namespace tsr
