#pragma once
// The start and stop commands of a translation session: every check that
// must pass before anything is opened, the session's cells, the spawn of the
// session task and the handle kept in the application state's slot.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/translator/session_task.hpp"
#include "common/async_mutex.hpp"
#include "common/result.hpp"

namespace tsr {

class SettingsStore;
class CommandArgs;

struct StartTranslationArgs {
    bool foreign_streamer = false;
    std::optional<json> game_audio_source;
    std::string scene_id = "valorant";
    std::optional<std::string> video_glossary;
};
// Each key may be missing or null; the error is the shell's argument text.
tsr::Result<StartTranslationArgs> read_start_translation_args(const CommandArgs& args);

// What start_translation reaches of the rest of the client; hooks named as
// blocking run on `blocking`.
struct StartTranslationDeps {
    Blocking blocking;
    std::function<void()> stop_audio_check;  // blocking
    std::function<tsr::Result<std::vector<AudioDevice>>()> list_inputs;  // blocking
    std::function<std::optional<Tokens>()> load_tokens;
    std::shared_ptr<SettingsStore> settings;
    std::function<VbCableStatus(std::span<const AudioDevice>)> cable_status;  // blocking
    // The translation-policy reply's text.
    std::function<boost::asio::awaitable<tsr::Result<std::string>>(std::string access)> fetch_policy;
    std::function<tsr::Result<void>(const json& source)> check_game_audio_source;  // blocking
    std::function<std::optional<std::string>()> find_send_endpoints;                            // blocking
    std::function<boost::asio::awaitable<tsr::Result<void>>()> ensure_fixed_overlay_allowed;
    std::function<tsr::Result<void>(const Settings&, std::string_view scene)>
        start_overlay_for_session;  // blocking
    // Starts the session task with its cells and inputs.
    std::function<SessionTaskHandle(SessionShared, SessionInputs)> spawn_session;
    std::chrono::milliseconds stop_wait = kSessionStopWait;
};

boost::asio::awaitable<tsr::Result<TranslationStatus>> start_translation(
    StartTranslationDeps deps, AsyncMutex& slot_lock, std::optional<SessionHandle>& slot, StartTranslationArgs args);

// The stop command from `window`. A live-tools window stops the session only
// while `live_tools_showing` says its tools are the current ones, asked with
// the slot held. `present` hides the overlay and restores the main window
// (blocking).
boost::asio::awaitable<tsr::Result<TranslationStatus>> stop_translation(
    const Blocking& blocking, AsyncMutex& slot_lock, std::optional<SessionHandle>& slot, std::string window,
    std::function<bool(std::string_view window)> live_tools_showing,
    std::function<tsr::Result<void>()> present);

}  // namespace tsr
