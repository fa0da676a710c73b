#include "client/audio.hpp"

namespace tsr {

std::expected<std::vector<AudioDevice>, std::string> list_input_devices() {
    return std::unexpected(std::string(kAudioDevicesUnavailable));
}

std::expected<std::vector<AudioDevice>, std::string> list_output_devices() {
    return std::unexpected(std::string(kAudioDevicesUnavailable));
}

ordered_json audio_device_to_json(const AudioDevice& d, bool output_list) {
    ordered_json j = ordered_json::object();
    j["name"] = d.name;
    j["isVbCable"] = d.is_vb_cable;
    j["audioRole"] = d.audio_role ? ordered_json(*d.audio_role) : ordered_json(nullptr);
    j["identityError"] = d.identity_error ? ordered_json(*d.identity_error) : ordered_json(nullptr);
    if (output_list) j["isDefault"] = d.is_default;
    return j;
}

ordered_json audio_devices_to_json(std::span<const AudioDevice> devices, bool output_list) {
    ordered_json list = ordered_json::array();
    for (const auto& d : devices) list.push_back(audio_device_to_json(d, output_list));
    return list;
}

bool stop_running_audio_check(std::optional<RunningAudioCheck>& slot) {
    if (!slot) return false;
    RunningAudioCheck check = std::move(*slot);
    slot.reset();
    check.stop->store(true);
    if (check.thread.joinable()) check.thread.join();
    return true;
}

}  // namespace tsr
