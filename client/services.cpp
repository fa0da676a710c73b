/*
 * Finds an audio device in a list by a loosely written name, and uses that lookup to tell whether
 * the named device is a confirmed receive endpoint.
 */
#include "client/services.hpp"

#include "common/text.hpp"
#include "common/text_case.hpp"

namespace tsr {

std::optional<std::size_t> find_audio_device_by_name(std::span<const AudioDevice> devices, std::string_view name) {
    std::string wanted = unicode_lower(trim_unicode_white_space(name));
    // An empty text is contained in every name, so without this a blank setting would pick the
    // first device.
    if (wanted.empty()) return std::nullopt;
    if (wanted == "vb-audio") wanted = "cable output";
    std::vector<std::string> lowered;
    lowered.reserve(devices.size());
    for (const auto& d : devices) lowered.push_back(unicode_lower(d.name));
    // Exact names get a whole pass first, so "microphone" is not caught by an earlier "Headset
    // Microphone (USB)".
    for (std::size_t i = 0; i < lowered.size(); ++i)
        if (lowered[i] == wanted) return i;
    for (std::size_t i = 0; i < lowered.size(); ++i)
        if (lowered[i].find(wanted) != std::string::npos) return i;
    return std::nullopt;
}

bool is_own_receive_endpoint(std::span<const AudioDevice> devices, std::string_view name) {
    auto at = find_audio_device_by_name(devices, name);
    return at && !devices[*at].identity_error && devices[*at].audio_role == std::optional<std::string>("receive");
}

}  // namespace tsr
