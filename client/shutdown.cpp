#include "client/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client/overlay_controller.hpp"
#include "client/overlay_shutdown.hpp"

namespace tsr {

boost::asio::awaitable<void> shutdown_app(App& app, const AppState& state) {
    // A launch from now on waits for this copy to be gone instead of calling
    // its window forward.
    if (app.instance) app.instance->begin_ending();
    // No shortcut acts on an application that is ending.
    app.shortcut_watcher.request_stop();
    // The check's thread and the session's end are waited for on the pool,
    // with their slots held.
    TaskRuntime& runtime = app.client->runtime();
    {
        auto held = co_await state.audio_check->lock.scoped_lock();
        auto& check = state.audio_check->check;
        (void)co_await runtime.async_blocking([&check] { return stop_running_audio_check(check); });
    }
    {
        auto held = co_await state.translation->lock.scoped_lock();
        auto& session = state.translation->session;
        (void)co_await runtime.async_blocking([&session] { return stop_translation_session(session); });
    }
    platform::Shell& shell = app.shell();
    OverlayShutdownHost host;
    host.hide_main_window = [&shell] {
        shell.post([&shell] {
            if (shell.has_window(kMainWindowLabel))
                (void)shell.apply(kMainWindowLabel, platform::WindowOp{platform::WindowOpKind::Hide});
        });
    };
    host.exit = [&shell](int code) { shell.quit(code); };
    // The renderer gets up to 3 seconds to end: waited for off the workers.
    // A pointer into this frame: g++ 12 destroys an owning lambda made
    // inside a co_await twice.
    const OverlayShutdownHost* ending = &host;
    (void)co_await runtime.async_blocking([ending] { shutdown_overlay(*ending); });
}

void start_shutdown(App& app) {
    boost::asio::co_spawn(app.client->runtime().executor(), shutdown_app(app, get_app_state(app)),
                          boost::asio::detached);
}

}  // namespace tsr
