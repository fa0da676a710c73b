#include "client/overlay_commands.hpp"

#include "client/auth/refresh.hpp"
#include "client/auth/requests.hpp"
#include "client/translator/error_event.hpp"
#include "client/diagnostics.hpp"

namespace tsr {

namespace {

constexpr std::string_view kMainWindowMissing = "主窗口未初始化。";

// Runs `fn` on the window thread and waits for it; for threads that may wait.
OverlayResult on_window_thread(platform::Shell& shell, std::function<OverlayResult()> fn) {
    if (shell.on_window_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<OverlayResult()>>(std::move(fn));
    auto done = task->get_future();
    shell.post([task] { (*task)(); });
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (shell.stopping()) return std::unexpected(std::string("the window thread has stopped"));
    }
    return done.get();
}

OverlayResult apply_all(platform::Shell& shell, std::initializer_list<platform::WindowOpKind> ops) {
    for (auto kind : ops) {
        if (auto r = shell.apply(kMainWindowLabel, platform::WindowOp{kind}); !r) return r;
    }
    return {};
}

// The overlay controller as the session events' forwarder.
class ControllerForwarder final : public TranslationEventForwarder {
  public:
    void forward_translation_event(const TranslationEvent& event) override {
        if (auto controller = overlay_controller()) controller->forward_translation_event(event);
    }
};


// Runs a controller operation on the blocking pool.
boost::asio::awaitable<CommandResult> run_controller(CommandCall& call,
                                                     std::function<OverlayResult(OverlayController&)> op) {
    auto controller = overlay_controller();
    if (!controller) co_return std::unexpected(std::string(kOverlayNotInitialised));
    OverlayResult result;
    auto ran = co_await call.runtime->async_blocking([&] { result = op(*controller); });
    if (!ran) co_return std::unexpected(TaskRuntime::join_failure_text("字幕组件", ran.error()));
    if (!result) co_return std::unexpected(result.error());
    co_return nullptr;
}

}  // namespace

TranslationEventTarget translation_event_target(platform::Shell& shell) {
    TranslationEventTarget target;
    target.page = [&shell](std::string_view window, std::string_view event,
                           const ordered_json& payload) -> std::expected<void, std::string> {
        shell.emit_to(std::string(window), std::string(event), json::parse(payload.dump()));
        return {};
    };
    target.overlay = std::make_shared<ControllerForwarder>();
    return target;
}

OverlayHost make_overlay_host(App& app) {
    const AppState& state = get_app_state(app);
    platform::Shell& shell = app.shell();
    TaskRuntime& runtime = app.client->runtime();
    OverlayHost host;
    host.settings = state.settings.get();
    host.credentials = state.credentials;
    host.translation = state.translation;
    host.emit = [&shell](std::string window, std::string event, json payload) {
        shell.emit_to(std::move(window), std::move(event), std::move(payload));
    };
    host.post_window = [&shell](std::function<void()> job) { shell.post(std::move(job)); };
    host.spawn_blocking = [&runtime](std::function<void()> job) { (void)runtime.spawn_blocking(std::move(job)); };
    host.log = [storage = state.config.storage_id](std::string_view tag, std::string_view message) {
        append_log_line(storage, tag, message);
    };
    host.ensure_streamer_allowed = [&state]() -> boost::asio::awaitable<OverlayResult> {
        auto token = current_access_token(*state.credentials);
        if (!token) co_return std::unexpected(token.error());
        co_return co_await ensure_streamer_allowed(api_client_from_state(state), std::move(*token), true);
    };
    host.emit_error_event = [target = translation_event_target(shell)](std::string_view source,
                                                                      std::string_view message) {
        emit_error_event(target, source, message);
    };
    host.show_main_window = [&shell] {
        shell.post([&shell] {
            if (shell.has_window(kMainWindowLabel))
                (void)apply_all(shell, {platform::WindowOpKind::Unminimize, platform::WindowOpKind::Show,
                                        platform::WindowOpKind::Focus});
        });
    };
    host.collapse_main_window = [&shell](bool collapse) -> OverlayResult {
        return on_window_thread(shell, [&shell, collapse]() -> OverlayResult {
            if (!shell.has_window(kMainWindowLabel)) return std::unexpected(std::string(kMainWindowMissing));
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

void register_overlay_commands(App& app, CommandDispatcher& d) {
    d.set_async_handler("set_overlay_visible", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto visible = call.args.get<bool>("visible");
        if (!visible) co_return std::unexpected(visible.error());
        auto controller = overlay_controller();
        if (!controller) co_return std::unexpected(std::string(kOverlayNotInitialised));
        if (*visible) {
            const Settings settings = read_settings(*get_app_state(app).settings);
            if (auto ok = co_await controller->verify_streamer_for_overlay(settings.overlay_fixed_height.has_value());
                !ok)
                co_return std::unexpected(ok.error());
        }
        co_return co_await run_controller(call, [start = *visible](OverlayController& c) {
            return c.present_overlay(start);
        });
    });

    d.set_handler("get_overlay_visible", [](CommandCall&) -> CommandResult {
        auto controller = overlay_controller();
        return controller && controller->is_overlay_visible();
    });

    d.set_async_handler("reset_overlay_position", [](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        co_return co_await run_controller(call, [](OverlayController& c) { return c.reset_subtitle_position(); });
    });

    d.set_async_handler("set_subtitle_design", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        std::optional<SubtitleDesign> design;
        if (auto given = call.args.get_optional<json>("design"); !given) {
            co_return std::unexpected(given.error());
        } else if (*given) {
            auto parsed = parse_subtitle_design(**given);
            if (!parsed) co_return std::unexpected(call.args.invalid("design", parsed.error()));
            design = std::move(*parsed);
        }
        const AppState& state = get_app_state(app);
        // The session slot stays locked for the whole change, so no
        // translation starts in between.
        auto held = co_await state.translation->lock.scoped_lock();
        if (build_translation_status(state.translation->session).running)
            co_return std::unexpected(std::string(kStopBeforeDesign));
        co_return co_await run_controller(call, [&design](OverlayController& c) {
            return c.apply_subtitle_design(design);
        });
    });

    d.set_handler("get_history_overlay", [](CommandCall&) -> CommandResult {
        auto controller = overlay_controller();
        if (!controller) return nullptr;
        auto panel = controller->history_overlay_snapshot();
        if (!panel) return nullptr;
        return serialize_history_overlay(*panel);
    });
}

}  // namespace tsr
