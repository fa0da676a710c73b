/*
 * Builds the application state in order: log, settings, HTTP client, credential store, then the
 * empty slots. The configuration moves into the state last because the earlier steps still read
 * it. Service calls get their client from the finished state, and lock_blocking lets a thread that
 * is no task worker wait for an AsyncMutex.
 */
#include "client/app_state.hpp"

#include <future>

#include "client/diagnostics.hpp"
#include "client/subtitle_filter/subtitle_filter.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "common/task_runtime.hpp"

namespace tsr {

// Any value but the streamer edition reads as "normal".
std::string_view edition_log_word(std::uint8_t edition) {
    return edition == kEditionStreamer ? "streamer" : "normal";
}

AppState create_app_state_with(ClientRuntimeConfig config, std::uint8_t edition,
                               const CredentialStoreFactory& new_credentials) {
    init_diagnostics(config.storage_id);
    append_log_line(config.storage_id, "application_started",
                    "edition=" + std::string(edition_log_word(edition)) + " version=" + config.client_version);
    auto settings = load_settings(config.storage_id, edition == kEditionStreamer);
    // A save proves that the user's words load, as a session would build them.
    settings->set_blocked_words_trial([](const std::vector<std::string>& words) -> tsr::Result<void> {
        // Only success counts: the built filter is dropped, and a failure goes back to the save.
        TSR_TRY(build_subtitle_filter(std::nullopt, words));
        return {};
    });
    auto http = make_http_client(http_client_options_for(config));
    if (!http) panic("the HTTP client cannot be built");

    AppState s;
    s.http_client = std::move(http);
    s.credentials = new_credentials(config.storage_id);
    s.experience_cache = std::make_shared<ExperienceConfigCache>();
    s.account_events = std::make_shared<AccountEventsCell>();
    s.account_events->state = initial_talent_subscription();
    s.audio_check = std::make_shared<AudioCheckSlot>();
    s.settings = std::move(settings);
    s.translation = std::make_shared<TranslationSlot>();
    s.edition = edition;
    s.config = std::move(config);
    return s;
}

AppState create_app_state(std::uint8_t edition) {
    return create_app_state_with(load_runtime_config(edition), edition,
                                 [](std::string_view id) { return new_credential_store(id); });
}

ApiClient api_client_from_state(const AppState& state) { return ApiClient{state.config, state.http_client}; }

AsyncMutex::Guard lock_blocking(AsyncMutex& mutex) {
    // The holder may be a coroutine waiting for a worker: parking one here
    // can leave it none.
    if (TaskRuntime::on_any_worker_thread()) panic("lock_blocking on a task worker: co_await the lock instead");
    std::promise<void> held;
    auto ready = held.get_future();
    // The handler refers to the promise on this stack; the wait below keeps it alive until the
    // lock is granted. If that happens at once, the wait returns immediately.
    mutex.async_lock([&held] { held.set_value(); });
    ready.wait();
    // The lock is already held, so the guard takes it over and releases it at its end.
    return AsyncMutex::Guard(&mutex);
}

}  // namespace tsr
