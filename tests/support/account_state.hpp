#pragma once
// An application state for account tests: the stand-in's addresses, the
// given credential vault and empty slots, without settings or a log.
#include <memory>
#include <string>

#include "client/account_events.hpp"
#include "client/app_state.hpp"
#include "tests/support/standin.hpp"

namespace tsr::testing {

inline AppState account_test_state(const StandinService& service, const ApiClient& api,
                                   std::shared_ptr<platform::CredentialVault> vault, const std::string& storage_id) {
    AppState s;
    s.config = api.config;
    s.config.backend_base_url = service.base_url();
    std::string ws = service.base_url();
    ws.replace(0, ws.find("://"), "wss");
    s.config.backend_ws_url = ws + "/";
    s.config.storage_id = storage_id;
    s.http_client = api.http;
    s.credentials = new_credential_store(storage_id, std::move(vault), {});
    s.experience_cache = std::make_shared<ExperienceConfigCache>();
    s.account_events = std::make_shared<AccountEventsCell>();
    s.account_events->state = initial_talent_subscription();
    s.audio_check = std::make_shared<AudioCheckSlot>();
    s.translation = std::make_shared<TranslationSlot>();
    return s;
}

}  // namespace tsr::testing
