#pragma once
// What the shell needs of the audio device subsystem: the two device lists,
// their JSON form, and the running audio check that shutdown stops.
//
// Device enumeration is not part of this build yet: both listings fail with
// `kAudioDevicesUnavailable`, which callers treat like any listing failure.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/services.hpp"
#include "common/json.hpp"

namespace tsr {

inline constexpr std::string_view kAudioDevicesUnavailable = "audio device listing is not available in this build";

std::expected<std::vector<AudioDevice>, std::string> list_input_devices();
std::expected<std::vector<AudioDevice>, std::string> list_output_devices();

// {"name","isVbCable","audioRole","identityError"}, and "isDefault" for
// records of the output list.
ordered_json audio_device_to_json(const AudioDevice& device, bool output_list);
ordered_json audio_devices_to_json(std::span<const AudioDevice> devices, bool output_list);

// The audio check that runs on its own thread until told to stop.
struct RunningAudioCheck {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
};

// The caller holds the audio-check slot's lock. Takes a running check out of
// the slot, asks it to stop and waits for its thread; true when one ran.
bool stop_running_audio_check(std::optional<RunningAudioCheck>& slot);

}  // namespace tsr
