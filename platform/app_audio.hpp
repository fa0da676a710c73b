#pragma once
// What application audio needs of the system: the processes of this user's
// session with their creation times, the top-level windows that a user would
// pick a game by (owner, title, icon), and a loopback source that captures
// either one process tree's playback or the whole default playback device.
//
// The Linux backend (app_audio_linux.cpp) reads /proc, walks the X11 windows
// and monitors PulseAudio sink-inputs; FakeAppAudio (app_audio_fake.hpp) is a
// scripted table for tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_endpoints.hpp"

namespace tsr::platform::app_audio {

using audio::Error;
using audio::Result;
using audio::SampleFormat;

// Creation time of a process: 100 ns units since 1601 (a Windows FILETIME).
using FileTime = std::uint64_t;

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    FileTime created = 0;
    std::string exe_name;  // file name only
    std::string exe_path;  // empty when it cannot be read
    std::string session;   // processes of one desktop session share it
    bool running = true;   // false once it has ended but is not yet reaped
};

struct WindowEntry {
    std::uint32_t pid = 0;
    std::string title;              // UTF-8 as the window gives it (may be invalid)
    std::vector<std::uint8_t> png;  // its icon, nearest 32 px; empty when none
};

// Buffer flags, as a capture client reports them.
inline constexpr std::uint32_t kPacketDiscontinuity = 1;
inline constexpr std::uint32_t kPacketSilent = 2;

struct PacketFormat {
    SampleFormat format = SampleFormat::F32;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

// One captured packet; `data` holds frames × channels values of the source's
// format and stays valid until the next call on the source.
struct Packet {
    const void* data = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t age_ns = 0;  // how long ago its first frame was captured
};

class LoopbackSource {
  public:
    // Stops every stream; no waker call follows.
    virtual ~LoopbackSource() = default;
    virtual PacketFormat format() const = 0;
    // The next packet when one is ready; an error ends the capture.
    virtual Result<std::optional<Packet>> next() = 0;
};

class System {
  public:
    virtual ~System() = default;
    virtual std::uint32_t windows_build() = 0;
    virtual std::uint32_t own_pid() = 0;
    // Every process, this one included.
    virtual Result<std::vector<ProcessEntry>> processes() = 0;
    // Creation time of a running process; nullopt once it is gone or ended.
    virtual std::optional<FileTime> running_since(std::uint32_t pid) = 0;
    // Qualifying top-level windows in walk order; an error when no display.
    virtual Result<std::vector<WindowEntry>> windows() = 0;
    // Whether application capture can be set up at all (the sound server).
    virtual Result<void> probe_loopback() = 0;
    // pid 0: the default playback device. `waker` may be called from any
    // thread when a packet may be ready.
    virtual Result<std::unique_ptr<LoopbackSource>> open_loopback(std::uint32_t pid,
                                                                  std::function<void()> waker) = 0;
};

// The system's own; tests may put a fake in its place.
System& system_app_audio();
void set_app_audio_for_tests(System* system);

// The icon nearest 32 px among _NET_WM_ICON-style items (width, height, then
// width × height ARGB values, each in a long); an item larger than what is
// left ends the scan. PNG bytes, empty when none or when encoding fails.
std::vector<std::uint8_t> icon_png_from_items(const unsigned long* items, std::size_t count);

}  // namespace tsr::platform::app_audio
