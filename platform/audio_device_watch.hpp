#pragma once
// Notice of changes to the audio endpoints: a device added, removed or
// changed, or another default. On Windows that is an endpoint notification
// client; on PulseAudio the server's subscription to sinks, sources and the
// server record. The pages use it to keep their device lists current.
#include <chrono>
#include <functional>
#include <memory>

namespace tsr::platform::audio {

class DeviceWatch {
  public:
    virtual ~DeviceWatch() = default;
    // Subscribed to a sound server now.
    virtual bool connected() const = 0;
};

struct DeviceWatchOptions {
    // Changes closer together than this are told once, after the last.
    std::chrono::milliseconds settle{200};
    // How often a lost or absent sound server is tried again; a server
    // reached again counts as a change.
    std::chrono::milliseconds reconnect{2000};
};

// Calls `changed` on a thread of its own, never while the destructor of the
// returned watch has returned. Starting never fails: without a sound server
// the watch keeps trying to reach one.
std::unique_ptr<DeviceWatch> watch_audio_devices(std::function<void()> changed, DeviceWatchOptions options = {});

}  // namespace tsr::platform::audio
