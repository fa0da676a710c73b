/*
 * Connects the page's commands to the overlay controller and to the windows around the caption:
 * history, screenshots, setup, live tools and click ring. make_overlay_host builds the callbacks
 * the controller uses and, through make_surroundings, those windows; register_overlay_commands
 * installs the handlers that reach both. Controller operations and the setup's steps go to the
 * blocking pool, and steps on the main window go to the window thread. The surroundings are one
 * process-wide record, empty until the host is made, so handlers check its pointers on each call.
 * The controller is looked up on each use too, and its absence is a normal case.
 */
#include "client/overlay_commands.hpp"

#include "client/auth/refresh.hpp"
#include "client/auth/requests.hpp"
#include "client/translator/error_event.hpp"
#include "client/diagnostics.hpp"
#include "client/history_window.hpp"
#include "client/settings/position.hpp"
#include "client/subtitle_click_ring.hpp"
#include "client/subtitle_hover.hpp"
#include "client/subtitle_setup.hpp"
#include "common/result.hpp"

namespace tsr {

namespace {

constexpr std::string_view kMainWindowMissing = "主窗口未初始化。";

// Runs `fn` on the window thread and waits for it: the controller's and the
// setup's steps run on the blocking pool or threads of their own.
OverlayResult on_window_thread(platform::Shell& shell, std::function<OverlayResult()> fn) {
    // There are two layers of result: TSR_TRY returns the error of a failed wait, and what remains
    // is the result of `fn` itself.
    return TSR_TRY(wait_for_window_thread(shell, std::move(fn)));
}

// Applies the operations in the order given and stops at the first failure; those already applied
// are not undone. Callers rely on the order: a window is unminimised and shown before it is given
// the focus.
OverlayResult apply_all(platform::Shell& shell, std::initializer_list<platform::WindowOpKind> ops) {
    for (auto kind : ops) {
        if (auto r = shell.apply(kMainWindowLabel, platform::WindowOp{kind}); !r) return r;
    }
    return {};
}

// The overlay controller as the session events' forwarder.
class ControllerForwarder final : public TranslationEventForwarder {
  public:
    // The controller is looked up for each event, so a forwarder may be made before there is a
    // controller. Events that arrive without one are dropped.
    void forward_translation_event(const TranslationEvent& event) override {
        if (auto controller = overlay_controller()) controller->forward_translation_event(event);
    }
};


// Runs a controller operation on the blocking pool.
boost::asio::awaitable<CommandResult> run_controller(CommandCall& call,
                                                     std::function<OverlayResult(OverlayController&)> op) {
    // Looked up before the job is queued, so a missing controller is answered at once and takes no
    // pool thread.
    auto controller = overlay_controller();
    if (!controller) co_return std::unexpected(std::string(kOverlayNotInitialised));
    OverlayResult result;
    // The job writes to `result` and reads `op` by reference; both live in this coroutine's frame,
    // which stays in place while it is suspended here. `ran` tells whether the job itself
    // completed, `result` what the operation returned, and the two errors are reported separately.
    auto ran = co_await call.runtime->async_blocking([&] { result = op(*controller); });
    if (!ran) co_return std::unexpected(TaskRuntime::join_failure_text("字幕组件", ran.error()));
    TSR_CO_CHECK(result);
    co_return nullptr;
}

// Runs a blocking operation of the windows around the caption on the pool.
boost::asio::awaitable<CommandResult> run_blocking_op(CommandCall& call, std::function<WindowResult()> op) {
    WindowResult result;
    // Same two layers as in run_controller: first whether the job completed, then the operation's
    // own result. `op` must own what it needs, since nothing here keeps a window object alive for
    // it.
    auto ran = co_await call.runtime->async_blocking([&] { result = op(); });
    if (!ran) co_return std::unexpected(TaskRuntime::join_failure_text("字幕组件", ran.error()));
    TSR_CO_CHECK(result);
    co_return nullptr;
}

// Turns a window operation's result into a command's answer: the error text is passed on, and
// success becomes null.
CommandResult plain(WindowResult r) {
    TSR_CHECK(r);
    return nullptr;
}

// The process's windows around the caption, made with the overlay host.
struct Surroundings {
    // Declared first because fields are destroyed in reverse order: the history window, the setup
    // and the live tools are given raw pointers to this object, and the history window one to
    // `screenshot` as well.
    std::shared_ptr<OverlayWindows> windows;
    ScreenshotState screenshot;
    std::shared_ptr<HistoryWindow> history;
    std::shared_ptr<SubtitleSetup> setup;
    std::shared_ptr<LiveTools> live;
    std::shared_ptr<const ClickRingHost> ring;
};

// The record exists from the first call, before its pointers are filled, so a reference taken
// early stays valid and later sees the filled fields.
Surroundings& surroundings() {
    static Surroundings s;
    return s;
}

void make_surroundings(App& app) {
    static std::once_flag once;
    // Runs once per process: a later call keeps the windows already made, bound to the first App.
    // Should the body throw, std::call_once lets the next call try again. The callbacks below hold
    // references to this App's state and shell, so both must outlive them.
    std::call_once(once, [&app] {
        const AppState& state = get_app_state(app);
        platform::Shell& shell = app.shell();
        Surroundings& s = surroundings();
        // Opened on first use and again after a failed open: a display that
        // was missing once does not disable the windows for the whole run.
        s.windows = make_shell_overlay_windows(
            shell,
            []() -> std::shared_ptr<platform::DesktopScreen> {
                auto opened = platform::open_x11_desktop_screen();
                if (!opened) return nullptr;
                return std::move(*opened);
            },
            []() -> std::shared_ptr<platform::KeyboardState> {
                auto opened = platform::open_x11_keyboard_state();
                if (!opened) return nullptr;
                return std::move(*opened);
            });

        HistoryWindow::Deps h;
        h.windows = s.windows.get();
        // The controller is asked for on each call and not captured, because it may be missing at
        // this point. Without one the bounds are empty, the panel is empty and the overlay counts
        // as not visible.
        h.bounds = [] {
            auto c = overlay_controller();
            return c ? c->overlay_bounds_snapshot() : std::nullopt;
        };
        h.panel = [] {
            auto c = overlay_controller();
            return c ? c->history_overlay_snapshot() : std::nullopt;
        };
        h.overlay_visible = [] {
            auto c = overlay_controller();
            return c && c->is_overlay_visible();
        };
        h.forward_screenshot_space = [](bool blocked) {
            if (auto c = overlay_controller()) c->forward_screenshot_space(blocked);
        };
        h.screenshot = &s.screenshot;
        h.read_settings = [&state] { return read_settings(*state.settings); };
        // Captures its own copy of the credentials handle, so unlike the settings reader above it
        // does not go through `state` later.
        h.current_generation = [creds = state.credentials] { return current_generation(*creds); };
        // Passed as a copy, not moved: `h.bounds` and `h.overlay_visible` are used again for the
        // live tools below.
        s.history = std::make_shared<HistoryWindow>(h);

        SubtitleSetup::Deps d;
        d.windows = s.windows.get();
        // The lookup function itself is handed over, not its present result, so the setup finds a
        // controller that is made later.
        d.controller = overlay_controller;
        d.load_position = [&state] { return load_subtitle_position(*state.settings); };
        // May be called from the setup's own threads, so the work is moved to the window thread
        // and waited for. Whether the window exists is tested there too, in the same job as the
        // operations on it.
        d.restore_main_window = [&shell]() -> WindowResult {
            return on_window_thread(shell, [&shell]() -> OverlayResult {
                if (!shell.has_window(kMainWindowLabel)) return std::unexpected(std::string(kMainWindowMissing));
                return apply_all(shell, {platform::WindowOpKind::Unminimize, platform::WindowOpKind::Show,
                                         platform::WindowOpKind::Focus});
            });
        };
        // The Esc watcher and the closing wait are threads of their own.
        s.setup = std::make_shared<SubtitleSetup>(std::move(d));

        LiveTools::Deps l;
        l.windows = s.windows.get();
        l.bounds = h.bounds;
        l.overlay_visible = h.overlay_visible;
        // Hover and live edits must reach a running renderer, so a missing controller is an error
        // here, unlike the snapshots above, where it is an empty answer.
        l.send_hover = [](bool hover) -> OverlayResult {
            auto c = overlay_controller();
            return c ? c->send_to_running_renderer(command::Hover{hover}) : std::unexpected(std::string(kOverlayNotInitialised));
        };
        l.send_live_edit = [](const LiveEditChange& change) -> OverlayResult {
            auto c = overlay_controller();
            return c ? c->send_to_running_renderer(command::LiveEdit{change})
                     : std::unexpected(std::string(kOverlayNotInitialised));
        };
        l.ui_language = [&state] { return read_settings(*state.settings).ui_language; };
        // The storage id is copied into the callback, so logging does not depend on the state
        // object.
        l.log = [storage = state.config.storage_id](std::string_view tag, std::string_view message) {
            append_log_line(storage, tag, message);
        };
        // The callback captures the plain pointer by value, because a reference to this local
        // would dangle once the function has returned. The label is moved into the posted job for
        // the same reason: the job may run after the caller's string is gone.
        OverlayWindows* windows = s.windows.get();
        l.stop_click_ring = [windows](std::string label) {
            windows->post([label = std::move(label)] { stop_click_ring_for(label); });
        };
        s.live = std::make_shared<LiveTools>(std::move(l));

        // Filled in through a non-const pointer and then stored as a pointer to const, so the host
        // does not change once it is shared. It must be made after the live tools, since
        // current_label keeps its own reference to them.
        auto ring = std::make_shared<ClickRingHost>();
        ring->current_label = [live = s.live] { return live->current_label(); };
        ring->post = [windows](std::function<void()> job) { windows->post(std::move(job)); };
        ring->open_popup = [](platform::PixelRect rect) { return platform::open_x11_pixel_popup(rect); };
        ring->start_timer = platform::start_window_timer;
        s.ring = std::move(ring);
    });
}

// The begin of a subtitle setup. The handlers only read their arguments and
// hand them here: g++ 12 destroys a temporary that owns memory twice when
// it is made inside a co_await of a coroutine, so nothing of that kind is
// built in one, and the blocking job holds only pointers into this frame.
boost::asio::awaitable<CommandResult> begin_subtitle_setup(CommandCall& call, const AppState& state,
                                                           std::shared_ptr<SubtitleSetup> setup, std::string language) {
    // From a successful reserve on, a refused right and a blocking job that does not complete must
    // both give the slot back before the error is returned; otherwise later begins would find it
    // taken and answer null.
    auto controller = overlay_controller();
    if (!controller || !setup) co_return std::unexpected(std::string(kOverlayNotInitialised));
    // The slot is taken first, so an overlapping begin answers null.
    if (!setup->reserve()) co_return nullptr;
    // The lock is held for this one read and released at the end of the block, so the check that
    // follows does not hold up the session. `running` is therefore the state at this moment.
    bool running = false;
    {
        auto held = co_await state.translation->lock.scoped_lock();
        running = build_translation_status(state.translation->session).running;
    }
    // One copy of the settings serves both the check and the begin, so a change made in between
    // cannot give the two different values.
    const Settings settings = read_settings(*state.settings);
    OverlayResult allowed = co_await controller->verify_streamer_for_overlay(settings.overlay_fixed_height.has_value());
    // Released before TSR_CO_CHECK, which leaves the function when the check failed.
    if (!allowed) setup->release_reservation();
    TSR_CO_CHECK(allowed);
    // These pointers refer to the parameters and locals of this frame, which stays alive until the
    // co_await below has finished.
    SubtitleSetup* s = setup.get();
    const std::string* lang = &language;
    const Settings* given = &settings;
    auto begun = co_await call.co_blocking("字幕组件", [s, lang, running, given] {
        return s->begin_reserved(*lang, running, *given);
    });
    // This covers a job that did not complete. An error that begin_reserved returns is the inner
    // result, passed on by the second check below.
    if (!begun) setup->release_reservation();
    TSR_CO_CHECK(begun);
    TSR_CO_CHECK(*begun);
    co_return nullptr;
}

}  // namespace

// Without a current access token the error is returned here and ensure_streamer_allowed is not
// reached.
boost::asio::awaitable<OverlayResult> check_streamer_right(const AppState& state) {
    auto token = TSR_CO_TRY(current_access_token(*state.credentials));
    co_return co_await ensure_streamer_allowed(api_client_from_state(state), std::move(token), true);
}

// The target's page callback refers to the shell, so the shell must outlive the target. The
// overlay part holds no controller, which lets the target be built before one exists.
TranslationEventTarget translation_event_target(platform::Shell& shell) {
    TranslationEventTarget target;
    target.page = [&shell](std::string_view window, std::string_view event,
                           const ordered_json& payload) -> tsr::Result<void> {
        return shell.emit_ordered_to(std::string(window), std::string(event), payload);
    };
    target.overlay = std::make_shared<ControllerForwarder>();
    return target;
}

// Null until make_overlay_host has run, so callers must test it.
std::shared_ptr<HistoryWindow> app_history_window() { return surroundings().history; }

ScreenshotState& app_screenshot_state() { return surroundings().screenshot; }

// Asks on the window thread and waits for the answer. No history window, a failed wait and a
// window that is not ready all give false. The job holds its own reference to the history window.
bool history_panel_ready(platform::Shell& shell) {
    auto history = app_history_window();
    if (!history) return false;
    auto ready = wait_for_window_thread(shell, [history] { return history->ready_to_place(); });
    return ready && *ready;
}

// False when the live tools have not been made yet.
bool live_tools_showing_in(std::string_view window) {
    Surroundings& s = surroundings();
    return s.live && s.live->showing_in(window);
}

// Builds the set of callbacks through which the controller reaches the rest of the client. Several
// refer to the App's state, shell and runtime, so the App must outlive the host.
OverlayHost make_overlay_host(App& app) {
    const AppState& state = get_app_state(app);
    platform::Shell& shell = app.shell();
    TaskRuntime& runtime = app.client->runtime();
    OverlayHost host;
    // A plain pointer into the App's state: the host does not own the settings store.
    host.settings = state.settings.get();
    host.credentials = state.credentials;
    host.translation = state.translation;
    host.emit = [&shell](std::string window, std::string event, ordered_json payload) {
        (void)shell.emit_ordered_to(std::move(window), std::move(event), std::move(payload));
    };
    host.post_window = [&shell](std::function<void()> job) { shell.post(std::move(job)); };
    host.spawn_blocking = [&runtime](std::function<void()> job) { (void)runtime.spawn_blocking(std::move(job)); };
    host.log = [storage = state.config.storage_id](std::string_view tag, std::string_view message) {
        append_log_line(storage, tag, message);
    };
    host.ensure_streamer_allowed = [&state] { return check_streamer_right(state); };
    // The target is built once here and kept inside the callback, so each error does not assemble
    // a new one.
    host.emit_error_event = [target = translation_event_target(shell)](std::string_view source,
                                                                      std::string_view message) {
        emit_error_event(target, source, message);
    };
    // Posted without waiting, so the caller is not held up and learns of no failure; a missing
    // window is ignored. collapse_main_window below waits and returns the result instead.
    host.show_main_window = [&shell] {
        shell.post([&shell] {
            if (shell.has_window(kMainWindowLabel))
                (void)apply_all(shell, {platform::WindowOpKind::Unminimize, platform::WindowOpKind::Show,
                                        platform::WindowOpKind::Focus});
        });
    };
    // Must come before the hooks below are used: they follow the record's pointers without testing
    // them, and this call fills those pointers.
    make_surroundings(app);
    Surroundings& around = surroundings();
    host.hide_history_window = [&around] { (void)around.history->hide(); };
    host.refresh_history_window = [&around] { (void)around.history->refresh(); };
    host.note_setup_geometry = [&around](const SetupGeometry& g) { around.setup->note_geometry(g); };
    host.refresh_setup_state = [&around] { around.setup->refresh_state(); };
    host.abandon_setup = [&around] { around.setup->abandon(); };
    // The one setup hook here that returns a result, so the controller learns whether finishing
    // worked.
    host.finish_setup = [&around](bool save) { return around.setup->finish(save); };
    host.set_live_tools = [&around](const std::optional<SubtitleDesign>& design) { around.live->set(design); };
    host.replace_live_tools_design = [&around](const SubtitleDesign& design) { around.live->replace_design(design); };
    host.move_live_tools = [&around](const std::array<std::int32_t, 4>& box) { around.live->move(box); };
    host.wake_live_tools = [&around] { around.live->wake(); };
    // The ring is read from the record at each press and passed on as a shared pointer.
    host.caption_pressed = [&around](std::int32_t x, std::int32_t y, double scale) {
        show_caption_click_ring(around.ring, x, y, scale);
    };
    host.collapse_main_window = [&shell](bool collapse) -> OverlayResult {
        return on_window_thread(shell, [&shell, collapse]() -> OverlayResult {
            if (!shell.has_window(kMainWindowLabel)) return std::unexpected(std::string(kMainWindowMissing));
            // Collapsing is left to the page: the event is sent and success returned without
            // waiting for the page to act. Restoring is done here, on the window itself.
            if (collapse) {
                shell.emit_to(std::string(kMainWindowLabel), "main-window:collapse", nullptr);
                return {};
            }
            return apply_all(shell, {platform::WindowOpKind::Unminimize, platform::WindowOpKind::Show,
                                     platform::WindowOpKind::Focus});
        });
    };
    return host;
}

// Handlers registered with set_handler answer directly, while those with set_async_handler return
// an awaitable, used where work goes to the pool or waits for a check. Arguments are read first in
// each handler that takes them, so a malformed call is refused before anything changes.
void register_overlay_commands(App& app, CommandDispatcher& d) {
    d.set_async_handler("set_overlay_visible", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto visible = TSR_CO_TRY(call.args.get<bool>("visible"));
        auto controller = overlay_controller();
        if (!controller) co_return std::unexpected(std::string(kOverlayNotInitialised));
        // The right is checked for showing and not for hiding, so a user who has lost it can still
        // hide the overlay.
        if (visible) {
            const Settings settings = read_settings(*get_app_state(app).settings);
            auto ok = co_await controller->verify_streamer_for_overlay(settings.overlay_fixed_height.has_value());
            TSR_CO_CHECK(ok);
        }
        co_return co_await run_controller(call, [start = visible](OverlayController& c) {
            return c.present_overlay(start);
        });
    });

    d.set_handler("get_overlay_visible", [](CommandCall&) -> CommandResult {
        auto controller = overlay_controller();
        // Without a controller the answer is false, not an error.
        return controller && controller->is_overlay_visible();
    });

    d.set_async_handler("reset_overlay_position", [](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        co_return co_await run_controller(call, [](OverlayController& c) { return c.reset_subtitle_position(); });
    });

    d.set_async_handler("set_subtitle_design", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        std::optional<SubtitleDesign> design;
        // The design may be left out: `design` then stays empty and is passed on so. One that is
        // given but does not parse is refused with a message naming the argument.
        auto given = TSR_CO_TRY(call.args.get_optional<json>("design"));
        if (given) {
            auto parsed = parse_subtitle_design(*given);
            if (!parsed) co_return std::unexpected(call.args.invalid("design", parsed.error()));
            design = std::move(*parsed);
        }
        const AppState& state = get_app_state(app);
        // The session slot stays locked for the whole change, so no
        // translation starts in between.
        auto held = co_await state.translation->lock.scoped_lock();
        if (build_translation_status(state.translation->session).running)
            co_return std::unexpected(std::string(kStopBeforeDesign));
        // The operation refers to `design` in this handler's frame, which outlives the job because
        // the handler awaits it.
        co_return co_await run_controller(call, [&design](OverlayController& c) {
            return c.apply_subtitle_design(design);
        });
    });

    // Null stands for both cases, no controller and no open panel, so the page need not treat them
    // differently.
    d.set_handler("get_history_overlay", [](CommandCall&) -> CommandResult {
        auto controller = overlay_controller();
        if (!controller) return nullptr;
        auto panel = controller->history_overlay_snapshot();
        if (!panel) return nullptr;
        return serialize_history_overlay(*panel);
    });

    // The windows around the caption exist once the application is set up.
    Surroundings& around = surroundings();
    d.set_handler("sync_history_overlay_height", [&around](CommandCall& call) -> CommandResult {
        auto height = TSR_TRY(call.args.get<double>("height"));
        // Tested on each call, since the handler may be registered before the history window is
        // made. The reference to the record stays good either way.
        if (!around.history) return std::unexpected(std::string(kOverlayNotInitialised));
        return plain(around.history->set_height(height));
    });
    d.set_handler("sync_screenshot_overlay", [&around](CommandCall& call) -> CommandResult {
        auto height = TSR_TRY(call.args.get<double>("height"));
        auto width = TSR_TRY(call.args.get<double>("width"));
        auto scale = TSR_TRY(call.args.get<double>("scale"));
        auto request = TSR_TRY(call.args.get<std::string>("requestId"));
        auto pending = TSR_TRY(call.args.get<bool>("pending"));
        // Comes after all five arguments are read, so a malformed call gets the argument error
        // even when there is no history window.
        if (!around.history) return std::unexpected(std::string(kOverlayNotInitialised));
        return TSR_TRY(around.history->layout_screenshot_overlay(height, width, scale, request, pending));
    });
    d.set_handler("get_screenshot_overlay", [&around](CommandCall&) -> CommandResult {
        if (!around.history) return std::unexpected(std::string(kOverlayNotInitialised));
        return serialize_screenshot_view(around.history->build_screenshot_view());
    });

    d.set_handler("get_live_subtitle_tools", [&around](CommandCall& call) -> CommandResult {
        // The answer depends on the calling window's label; null means there are no tools to show
        // for it.
        auto view = around.live ? around.live->get(call.window) : std::nullopt;
        if (!view) return nullptr;
        return *view;
    });
    d.set_handler("layout_live_subtitle_tools", [&around](CommandCall& call) -> CommandResult {
        auto layout = TSR_TRY(call.args.read("layout", parse_tools_layout));
        // Missing tools are answered with null here because there is nothing to lay out, whereas
        // an edit below reports an error.
        if (!around.live) return nullptr;
        return plain(around.live->layout(call.window, layout));
    });
    // A plain function that returns an awaitable, not a coroutine. The job takes copies of the
    // tools' pointer, the window label and the change, so it does not reach back into the call
    // from the pool thread.
    d.set_async_handler("edit_live_subtitle", [&around](CommandCall& call) {
        auto change = call.args.read("edit", parse_live_edit_change);
        if (!change) return fail_now(change.error());
        if (!around.live) return fail_now(std::string(kLiveToolsUnavailable));
        return run_blocking_op(call, [live = around.live, window = call.window, c = std::move(*change)] {
            return live->edit(window, c);
        });
    });

    d.set_async_handler("begin_subtitle_setup", [&app, &around](CommandCall& call) {
        auto language = call.args.get<std::string>("language");
        if (!language) return fail_now(language.error());
        // The setup pointer and the language are passed by value and so live in the coroutine's
        // frame. A setup that is still null is handled there.
        return begin_subtitle_setup(call, get_app_state(app), around.setup, std::move(*language));
    });
    d.set_handler("get_subtitle_setup_state", [&around](CommandCall&) -> CommandResult {
        // No setup object and no setup in progress both answer null.
        if (!around.setup) return nullptr;
        auto st = around.setup->state();
        if (!st) return nullptr;
        return *st;
    });
    d.set_handler("subtitle_setup_mask_ready", [&around](CommandCall& call) -> CommandResult {
        // A mask that reports before the setup object exists is answered with null, not with an
        // error.
        if (!around.setup) return nullptr;
        return plain(around.setup->mask_ready(call.window));
    });
    // The setup's own commands: a blocking step each, with the setup's record.
    using SetupStep = std::function<WindowResult(SubtitleSetup&)>;
    // Copied into each handler below; it keeps a reference to the process-wide record and looks at
    // `setup` when the command arrives. The job holds the setup through its own shared pointer, so
    // the object cannot go away during the step.
    auto on_setup = [&around](CommandCall& call, SetupStep step) {
        if (!around.setup) return fail_now(std::string(kOverlayNotInitialised));
        return run_blocking_op(call, [setup = around.setup, step = std::move(step)] { return step(*setup); });
    };
    d.set_async_handler("preview_subtitle_setup_design", [on_setup](CommandCall& call) {
        auto design = call.args.read("design", parse_subtitle_design);
        if (!design) return fail_now(design.error());
        // The parsed design is moved into the step, so the step owns it when it runs on the pool.
        return on_setup(call, [d = std::move(*design)](SubtitleSetup& s) { return s.preview_design(d); });
    });
    d.set_async_handler("set_subtitle_setup_scale", [on_setup](CommandCall& call) {
        auto scale = call.args.get<std::uint32_t>("scale");
        if (!scale) return fail_now(scale.error());
        return on_setup(call, [v = *scale](SubtitleSetup& s) { return s.set_scale(v); });
    });
    d.set_async_handler("raise_subtitle_setup_caption", [on_setup](CommandCall& call) {
        return on_setup(call, [](SubtitleSetup& s) { return s.raise_caption(); });
    });
    d.set_async_handler("reset_subtitle_setup_position", [on_setup](CommandCall& call) {
        return on_setup(call, [](SubtitleSetup& s) { return s.reset_position(); });
    });
    d.set_async_handler("end_subtitle_setup", [on_setup](CommandCall& call) {
        auto save = call.args.get<bool>("save");
        if (!save) return fail_now(save.error());
        // Calls the same finish as the host's finish_setup hook, so ending from the page and
        // ending from the controller take one path. `save` is passed through unchanged.
        return on_setup(call, [v = *save](SubtitleSetup& s) { return s.finish(v); });
    });
}

}  // namespace tsr
