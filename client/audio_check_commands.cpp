// The audio-check commands. Each runs on the blocking pool: the slot's lock
// is held while a previous check's thread is joined.
#include "client/app_commands.hpp"
#include "client/audio_checks.hpp"
#include "client/commands.hpp"
#include "client/settings/store.hpp"
#include "client/vb_cable/recovery.hpp"
#include "platform/desktop_shell.hpp"

namespace tsr {

namespace {

// The emit closure travels into the check's thread and holds a raw pointer to the shell, so the
// shell has to outlive a running check. The other three closures are called by the command itself,
// before that thread starts.
AudioCheckCommandDeps check_deps(App& app) {
    platform::Shell* shell = &app.shell();
    AudioCheckCommandDeps deps;
    deps.check.host = &platform::audio::system_host();
    deps.check.streams = &platform::audio::system_stream_host();
    deps.check.emit = [shell](const ordered_json& event) {
        // A check runs on whether or not its page still hears it.
        (void)shell->emit_ordered_to(std::string(kMainWindowLabel), "audio-check:event", event);
    };
    const AppState& state = get_app_state(app);
    // Called while the command already holds the audio-check slot's lock, so the order is
    // audio-check lock first, translation lock second. Code that takes them the other way round
    // could deadlock with these commands.
    deps.translation_running = [slot = state.translation] {
        auto held = lock_blocking(slot->lock);
        return build_translation_status(slot->session).running;
    };
    deps.settings = [store = state.settings] { return read_settings(*store); };
    deps.cable_status = [](std::span<const AudioDevice> inputs) { return advance_vb_cable_recovery(inputs); };
    return deps;
}

// A command without a result of its own answers JSON null; TSR_CHECK passes a failure on as the
// command's error.
CommandResult null_or_error(const Fallible<void>& r) {
    TSR_CHECK(r);
    return nullptr;
}

}  // namespace

// Arguments are read before work goes to the pool, so a bad one is answered at once by fail_now
// and a running check stays untouched. The handlers keep a reference to app, which must outlive
// them.
void register_audio_check_commands(App& app, CommandDispatcher& d) {
    d.set_async_handler("play_vb_cable_test_sound", [&app](CommandCall& call) {
        return on_blocking_pool(call, [&app]() -> CommandResult {
            // Declared ahead of the lock, so that the lock is released before this handle goes
            // away.
            auto slot = get_app_state(app).audio_check;
            auto held = lock_blocking(slot->lock);
            return null_or_error(play_vb_cable_test_sound(check_deps(app), slot->check));
        });
    });
    d.set_async_handler("play_headphone_test_sound", [&app](CommandCall& call) {
        auto name = call.args.get<std::string>("outputDeviceName");
        if (!name) return fail_now(name.error());
        return on_blocking_pool(call, [&app, name = std::move(*name)]() -> CommandResult {
            auto slot = get_app_state(app).audio_check;
            auto held = lock_blocking(slot->lock);
            return null_or_error(play_headphone_test_sound(check_deps(app), slot->check, name));
        });
    });
    d.set_async_handler("start_microphone_monitor", [&app](CommandCall& call) {
        auto mic = call.args.get<std::string>("microphoneName");
        if (!mic) return fail_now(mic.error());
        auto out = call.args.get<std::string>("outputDeviceName");
        if (!out) return fail_now(out.error());
        return on_blocking_pool(call, [&app, mic = std::move(*mic), out = std::move(*out)]() -> CommandResult {
            auto slot = get_app_state(app).audio_check;
            auto held = lock_blocking(slot->lock);
            return null_or_error(start_microphone_monitor(check_deps(app), slot->check, mic, out));
        });
    });
    d.set_async_handler("stop_audio_check", [&app](CommandCall& call) {
        return on_blocking_pool(call, [&app]() -> CommandResult {
            auto slot = get_app_state(app).audio_check;
            auto held = lock_blocking(slot->lock);
            // Answers whether there was a check to stop. Because the thread is joined, its last
            // event has been emitted by the time the command answers.
            return stop_running_audio_check(slot->check);
        });
    });
    // Takes no slot lock, since it touches no check; it can be used while one runs.
    d.set_async_handler("open_windows_sound_panel", [](CommandCall& call) {
        return on_blocking_pool(call, []() -> CommandResult { return null_or_error(open_sound_panel(platform::shell_open)); });
    });
}

}  // namespace tsr
