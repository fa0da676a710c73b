#pragma once
// The one application state of the client process: everything shared between
// the window thread and the asynchronous tasks. A copy has its own copy of
// `config` and shares every other member.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/account_events.hpp"
#include "client/audio.hpp"
#include "client/auth/credentials.hpp"
#include "client/auth/refresh.hpp"
#include "client/auth/requests.hpp"
#include "client/http_client.hpp"
#include "client/runtime_config.hpp"
#include "client/settings/store.hpp"
#include "client/translator.hpp"
#include "common/async_mutex.hpp"

namespace tsr {

struct AccountEventsCell {
    AsyncMutex lock;
    AccountEventsState state;
};

struct AudioCheckSlot {
    AsyncMutex lock;
    std::optional<RunningAudioCheck> check;
};

struct TranslationSlot {
    AsyncMutex lock;
    std::optional<TranslationSessionHandle> session;
    // Starts under way: a start lists devices and checks the cable before it
    // takes the lock, and a key pressed meanwhile belongs to the session it
    // makes.
    std::atomic<int> starting{0};
};

struct AppState {
    ClientRuntimeConfig config;
    std::shared_ptr<HttpClient> http_client;
    std::shared_ptr<CredentialStore> credentials;
    std::shared_ptr<ExperienceConfigCache> experience_cache;
    std::shared_ptr<AccountEventsCell> account_events;
    std::shared_ptr<AudioCheckSlot> audio_check;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<TranslationSlot> translation;
    std::uint8_t edition = kEditionNormal;
};

// "normal" or "streamer", the edition's word in log lines and replies.
std::string_view edition_log_word(std::uint8_t edition);

// Loads the configuration, starts the log, logs "application_started",
// loads the settings, builds the HTTP client and the credential store and
// creates the empty slots.
AppState create_app_state(std::uint8_t edition);

using CredentialStoreFactory = std::function<std::shared_ptr<CredentialStore>(std::string_view storage_id)>;

// The same from a given configuration and credential back end (tests, other
// back ends); the log and the settings use the configuration's storage id.
AppState create_app_state_with(ClientRuntimeConfig config, std::uint8_t edition,
                               const CredentialStoreFactory& new_credentials);

// A copy of the configuration with the shared HTTP client, for service calls.
ApiClient api_client_from_state(const AppState& state);

// Waits on the calling thread until the lock is held. Never on a task
// worker (that is a programming error): coroutines co_await the lock.
AsyncMutex::Guard lock_blocking(AsyncMutex& mutex);

}  // namespace tsr
