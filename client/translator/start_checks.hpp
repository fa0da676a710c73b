#pragma once
// The checks a translation start runs before anything is opened: channels,
// keys, the teammates' and the user's devices, the virtual cable and the
// set-up steps, the scene and the game glossary. Each gives the one text the
// pages show.
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/services.hpp"
#include "client/settings/record.hpp"
#include "common/result.hpp"

namespace tsr {

// "AUDIO_DEVICE_SETUP_REQUIRED:" kind ":" title ":" message
std::string device_setup_error(std::string_view kind, std::string_view title, std::string_view message);

std::vector<std::string> missing_setup_steps(const Settings& settings, bool listen_configured);

tsr::Result<AudioDevice> check_microphone_selection(std::span<const AudioDevice> devices,
                                                                   const Settings& settings);

// `find_send_endpoints` looks for the game microphone's send pair (the
// device checks of the audio layer); its text is the failure.
std::optional<std::string> check_start_preconditions(
    const Settings& settings, const VbCableStatus& cable, std::span<const AudioDevice> devices, bool source_chosen,
    const std::function<std::optional<std::string>()>& find_send_endpoints);

// The scene id the service URLs use ("valorant" becomes "valorant-ja" for
// Japanese), or "此场景尚未启用".
tsr::Result<std::string> validate_scene(std::string_view scene_id, std::string_view language);

std::optional<std::string> validate_video_glossary(std::string_view scene_id,
                                                   const std::optional<std::string>& glossary);

bool is_valorant_scene(std::string_view scene_id);
// The everyday scenes, where no summary or recognition words are used.
bool is_everyday_scene(std::string_view scene_id);

}  // namespace tsr
