#pragma once
// The two device lists the pages and the rest of the client use (capture and
// render devices of the audio device layer joined with their endpoint
// identity), their JSON form, the device checks before audio flows, and the
// running audio check that shutdown stops.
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
#include "client/win_audio.hpp"
#include "common/json_fwd.hpp"

namespace tsr {

// Told to the main window whenever the sound server's devices or defaults
// change, so that its device lists never wait for a refresh button.
inline constexpr std::string_view kAudioDevicesChangedEvent = "audio-devices-changed";

class CommandDispatcher;

// Both enumerate afresh on every call; the overloads without a host use the
// system's.
Fallible<std::vector<AudioDevice>> list_input_devices(pa::Host& host);
Fallible<std::vector<AudioDevice>> list_output_devices(pa::Host& host);
Fallible<std::vector<AudioDevice>> list_input_devices();
Fallible<std::vector<AudioDevice>> list_output_devices();

// The identity of one device of the audio device layer, from the table.
EndpointIdentity read_device_id(const pa::Device& device, const Fallible<EndpointIdentityTable>& table);

// The ten keys in order; "isDefault" only in records of the output list.
ordered_json audio_device_to_json(const AudioDevice& device, bool output_list);
ordered_json audio_devices_to_json(std::span<const AudioDevice> devices, bool output_list);

// What the player reads of a failed audio-layer call: its HRESULT in words.
// The layer's own text goes to standard error under the stream's tag
// ("[audio:me] …").
std::string layer_failure(std::string_view stream, const pa::Error& error);

// ---- device checks before a session -----------------------------------------

Fallible<pa::Device> resolve_selected_device(pa::Host& host, std::string_view name);
// `endpoint_id` has the form of AudioDevice::endpoint_id.
Fallible<pa::Device> check_endpoint_identity(pa::Host& host, std::string_view endpoint_id);
Fallible<pa::Device> validate_headphone_device(pa::Host& host, std::string_view name);
Fallible<pa::Device> find_game_voice_send_endpoints(pa::Host& host);
// Sets the receive endpoint listening to the headphones as a side effect.
Fallible<void> validate_receive_endpoint(pa::Host& host, const AudioDevice& teammate, std::string_view headphones_name);
Fallible<std::string> find_receive_render_endpoint(pa::Host& host);

// list_audio_devices, list_output_audio_devices and the two default-device
// commands, on `host`.
void register_audio_device_commands(CommandDispatcher& dispatcher, pa::Host& host);

// The audio check that runs on its own thread until told to stop.
struct RunningAudioCheck {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
};

// The caller holds the audio-check slot's lock. Takes a running check out of
// the slot, asks it to stop and waits for its thread; true when one ran.
bool stop_running_audio_check(std::optional<RunningAudioCheck>& slot);

}  // namespace tsr
