#pragma once
// The client's build-time configuration: storage id, service base URLs,
// client version and the audio thresholds of the translation session. It is
// fixed into the program scrambled and read once at start; nothing here fails.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.hpp"

namespace tsr {

struct ClientRuntimeConfig {
    bool test_build = false;
    std::string backend_base_url;
    std::string backend_ws_url;
    std::string storage_id;
    std::string client_version;
    float cable_idle_seconds = 60.0f;
    float cable_wake_prebuffer_seconds = 3.0f;
    float cable_wake_replay_seconds = 3.0f;
    std::uint32_t cable_wake_rms_threshold = 50;
    std::uint32_t me_local_rms_threshold = 250;
};

inline constexpr std::uint8_t kEditionNormal = 0;
inline constexpr std::uint8_t kEditionStreamer = 1;

inline constexpr std::string_view kDefaultBackendBaseUrl = "https://api.tessarin.app";
inline constexpr std::string_view kDefaultBackendWsUrl = "wss://api.tessarin.app";
inline constexpr std::string_view kDefaultStorageId = "tsr-translator-prod";
inline constexpr std::string_view kDefaultClientVersion = "1.6.6";

// "client" or "streamer".
std::string_view edition_word(std::uint8_t edition);

ClientRuntimeConfig load_runtime_config(std::uint8_t edition);
// The same from a given text, for the set-up paths and tests.
ClientRuntimeConfig load_runtime_config_from_text(std::string_view text, std::uint8_t edition);

// The unscrambled embedded configuration text.
std::string embedded_runtime_config_text();

std::map<std::string, std::string> parse_key_value_lines(const std::vector<std::string_view>& lines);
// Lines split at line feeds (a carriage return before one goes with it).
std::vector<std::string_view> split_config_lines(std::string_view text);
float read_config_f32(const std::map<std::string, std::string>& map, const std::string& key, float fallback);
std::uint32_t read_config_u32(const std::map<std::string, std::string>& map, const std::string& key,
                              std::uint32_t fallback);

// Compact JSON with the keys in their fixed order.
ordered_json runtime_config_to_json(const ClientRuntimeConfig& config);

}  // namespace tsr
