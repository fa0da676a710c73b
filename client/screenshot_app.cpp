/*
 * Builds the one chat-translation flow on first use and connects it to the overlay, settings,
 * credentials and task runtime through callbacks. Key presses are posted to the shell, where the
 * flow is looked up and started or toggled. Each request then runs as a detached coroutine that
 * captures, translates and hands its result back to the flow.
 */
#include "client/screenshot_app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>

#include "client/overlay_controller.hpp"
#include "client/overlay_commands.hpp"
#include "client/screenshot_capture.hpp"
#include "common/task_runtime.hpp"

namespace tsr {

namespace asio = boost::asio;

namespace {

// The job and its steps live in the coroutine's frame.
asio::awaitable<void> run_screenshot_translation(std::shared_ptr<ScreenshotTranslation> flow, ScreenshotJob job,
                                                 TaskRuntime* runtime) {
    ScreenshotRequestDeps deps;
    deps.runtime = runtime;
    deps.capture = [] { return capture_chat_region(); };
    // The coroutine holds its own share of the flow, so finish still has a live object after this
    // wait.
    const ScreenshotResult result = co_await translate_screenshot(job, deps);
    flow->finish(job, result);
}

}  // namespace

std::shared_ptr<ScreenshotTranslation> app_screenshot_translation(App& app) {
    static std::mutex mu;
    static std::shared_ptr<ScreenshotTranslation> flow;
    std::lock_guard lock(mu);
    if (flow) return flow;
    auto history = app_history_window();
    // Nothing is stored on this path, so a later call tries again once the history window exists.
    if (!history) return nullptr;
    // The callbacks keep this reference and the raw runtime pointer, so the app must outlive every
    // use of the flow.
    const AppState& state = get_app_state(app);
    TaskRuntime* runtime = &app.client->runtime();
    ScreenshotTranslation::Deps d;
    d.state = &app_screenshot_state();
    d.history = history;
    d.show_overlay = []() -> WindowResult {
        auto c = overlay_controller();
        if (!c) return std::unexpected(std::string(kOverlayNotInitialised));
        return c->show_overlay(true);
    };
    d.load_tokens = [creds = state.credentials] { return load_tokens(*creds); };
    d.read_settings = [settings = state.settings] { return read_settings(*settings); };
    // The state is read when a job is made, so each job gets the API client and credentials of
    // that moment.
    d.new_job = [&state] {
        ScreenshotJob job;
        job.api = api_client_from_state(state);
        job.credentials = state.credentials;
        return job;
    };
    d.spawn_request = [runtime](ScreenshotJob job) {
        // The flow doesn't exist yet when this lambda is made, so it is read from the static at
        // call time.
        auto self = flow;
        if (!self) return;
        asio::co_spawn(runtime->executor(), run_screenshot_translation(std::move(self), std::move(job), runtime),
                       asio::detached);
    };
    flow = std::make_shared<ScreenshotTranslation>(std::move(d));
    return flow;
}

void post_screenshot_translation(App& app, const ScreenshotGate& gate, bool answer_if_connecting) {
    // The gate is copied, but the copy shares the readiness cell, so a change made before the
    // posted call runs is still seen.
    app.shell().post([&app, gate, answer_if_connecting] {
        if (auto flow = app_screenshot_translation(app)) flow->start(gate, answer_if_connecting);
    });
}

void post_screenshot_toggle(App& app, const ScreenshotGate& gate) {
    app.shell().post([&app, gate] {
        if (auto flow = app_screenshot_translation(app)) flow->toggle(gate);
    });
}

void clear_screenshot_state(App& app) {
    if (auto flow = app_screenshot_translation(app)) flow->clear();
}

}  // namespace tsr
