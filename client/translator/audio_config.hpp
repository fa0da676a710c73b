#pragma once
// The two records the translation service hands the client for a session:
// the uplink policy (which wire format the speech travels in) and the voice
// detection configuration, with their strict readers and range checks.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.hpp"
#include "common/result.hpp"

namespace tsr {

enum class AudioUplinkProtocol { V2, V3 };

std::string_view audio_uplink_protocol_text(AudioUplinkProtocol p);

struct Policy {
    std::uint64_t revision = 0;
    AudioUplinkProtocol protocol = AudioUplinkProtocol::V2;
    bool operator==(const Policy&) const = default;
};

struct ClientAudioConfig {
    std::int64_t revision = 0;
    float start_threshold = 0;
    float continuation_threshold = 0;
    std::uint32_t prefix_padding_ms = 0;
    std::uint32_t silence_duration_ms = 0;
    std::uint32_t cable_min_voiced_ms = 0;
    float cable_voiced_threshold = 0;
    std::uint32_t me_min_voiced_ms = 0;
    bool operator==(const ClientAudioConfig&) const = default;
};

inline constexpr std::string_view kPolicyInvalidMessage = "音频传输配置无效，请稍后重试";
inline constexpr std::string_view kAudioConfigUnreadableMessage = "语音检测配置格式无效";

// Each record is an object with exactly its field names, or an array of its
// field values in order. The error says what was wrong.
tsr::Result<Policy> read_policy(const json& value);
tsr::Result<ClientAudioConfig> read_client_audio_config(const json& value);

// The reply's "audio_uplink" member as a Policy, or kPolicyInvalidMessage.
tsr::Result<Policy> parse_audio_uplink_policy(const json& reply);

// The translation-policy reply's text with `read_members` read strictly: a
// key given twice in one of them, at any depth, or the member itself given
// twice, refuses the reply (the reader's description). Members the client does not read may repeat
// keys (the later value stays): what the service adds there is no concern
// of the client's.
tsr::Result<json> read_translation_policy_reply(std::string_view reply,
                                                             std::vector<std::string> read_members);

// The policy from a reply's text read as above with "audio_uplink" alone
// (kPolicyInvalidMessage), and the voice-detection configuration from its
// reply's text, the whole of which is the record and read strictly
// (kAudioConfigUnreadableMessage).
tsr::Result<Policy> parse_audio_uplink_policy_text(std::string_view reply);
tsr::Result<ClientAudioConfig> read_client_audio_config_text(std::string_view reply);

// The message of the first failing range check, if any.
std::optional<std::string> validate_client_audio_config(const ClientAudioConfig& config);

}  // namespace tsr
