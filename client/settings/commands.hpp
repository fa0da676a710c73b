#pragma once
// What the rest of the client does with the settings beyond storing them: the
// page commands get_settings and save_settings, the two settings steps of the
// bootstrap command, and the query pairs of the voice service calls. The
// command routing registers these; each takes what it needs explicitly.
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/blocking.hpp"
#include "client/runtime_config.hpp"
#include "client/services.hpp"
#include "client/settings/record.hpp"
#include "client/settings/store.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tsr {

struct SettingsCommandContext {
    SettingsStore& store;
    TranslationSessionSlot& session;
    StreamerRight& streamer;
    OverlayControl& overlay;
    AsyncBlockingRunner blocking = run_inline;
};

// The reply of get_settings: the current record as compact JSON text.
std::string get_settings(const SettingsStore& store);

// The "settings" member of save_settings' arguments, read by the strict rules
// (no second names, no repair); the error is the shell's argument text.
tsr::Result<Settings> read_settings_arg(const json& args);

// save_settings: checks the new record against the running session, the
// streamer right and the renderer, saves it on a blocking worker, applies it
// to the overlay, and replies with the saved record as compact JSON text.
// A coroutine: waiting for the session slot or the save holds no worker.
boost::asio::awaitable<tsr::Result<std::string>> save_settings(SettingsCommandContext& ctx,
                                                                              Settings new_settings);

// Sets or clears the cable-listen tutorial flags from a fresh cable status;
// saves only when something changed. A cable check done on the own receive
// endpoint (looked up in `inputs`) stands without the cable's listen route.
tsr::Result<Settings> sync_settings_with_cable_status(SettingsStore& store, const VbCableStatus& status,
                                                                     std::span<const AudioDevice> inputs);

// Replaces device names that no longer fit the device lists; saves only when
// something changed.
tsr::Result<Settings> repair_device_selection(SettingsStore& store, Settings settings,
                                                             std::span<const AudioDevice> inputs,
                                                             std::span<const AudioDevice> outputs);

// ("client_version", ...), ("communication_language", ...).
std::vector<std::pair<std::string, std::string>> voice_query(const ClientRuntimeConfig& config,
                                                             const SettingsStore& store);

}  // namespace tsr
