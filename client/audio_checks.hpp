#pragma once
// The audio checks of the set-up pages: a three-note chime played on the
// cable's render side or on the headphones, and the microphone heard back
// on the chosen output with its level. One check runs at a time on a thread
// of its own and reports "audio-check:event" payloads through `emit`.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/audio.hpp"
#include "client/services.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/audio_streams.hpp"

namespace tsr {

// 0 for silence (at most 0.00001 or not finite), else −55 dBFS … 0 dBFS
// mapped onto 0 … 1000.
std::uint32_t level_from_amplitude(float amplitude);
// Atomic maximum.
void raise_level(std::atomic<std::uint32_t>& cell, std::uint32_t level);

// The first error a check stream reported, taken by the check's poll.
struct StreamErrorSlot {
    std::mutex mu;
    std::optional<std::string> text;
};
std::optional<std::string> take_stream_error(StreamErrorSlot& slot);

struct CheckStreamErrors {
    std::string label;
    std::shared_ptr<StreamErrorSlot> slot;
    bool discontinuity_reported = false;
};
void report_check_stream_error(CheckStreamErrors& state, const platform::audio::StreamError& error);

// ---- the tone -----------------------------------------------------------------

inline constexpr float kToneSeconds = 3.6f;

struct TestTone {
    explicit TestTone(std::uint32_t rate);
    std::shared_ptr<std::atomic<std::uint64_t>> frames_played = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> level = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::uint64_t next_frame = 0;
    std::uint64_t total = 0;
    std::uint32_t rate = 1;
};
// The chime's sample at a frame index (before format conversion).
float test_tone_sample(std::uint64_t frame, std::uint32_t rate);
void write_test_tone(TestTone& tone, platform::audio::Block& block, std::uint32_t channels);

// ---- the microphone monitor -------------------------------------------------

// Mono samples at the microphone's rate, from the capture to the output
// callback; fixed room, so neither side allocates.
class MonitorQueue {
  public:
    explicit MonitorQueue(std::size_t room);
    std::mutex mu;
    std::size_t size() const { return count_; }
    // Drops the oldest when full.
    void push(float v);
    float pop();  // 0 when empty
    void drop_oldest(std::size_t n);

  private:
    std::vector<float> ring_;
    std::size_t head_ = 0, count_ = 0;
};

struct LevelMeter {
    std::shared_ptr<MonitorQueue> queue;
    std::shared_ptr<std::atomic<std::uint32_t>> level;
    std::uint32_t channels = 1;
    std::size_t limit = 0;
};
void measure_input_level(LevelMeter& meter, const platform::audio::Block& block);

struct MonitorOutput {
    MonitorOutput(std::shared_ptr<MonitorQueue> queue, std::uint32_t mic_rate, std::uint32_t output_rate);
    std::shared_ptr<MonitorQueue> queue;
    double step = 1.0;
    double phase = 0.0;
    std::size_t prefill = 0, cap = 0, cut_target = 0;
    bool primed = false;
    float held = 0.0f;
};
void write_monitor_output(MonitorOutput& out, platform::audio::Block& block, std::uint32_t channels);

// ---- checks -------------------------------------------------------------------

enum class CheckRoute { Cable, Headphones, Microphone };
std::string_view check_route_name(CheckRoute route);

// {"route","state","level","message","remainingMs"}; level clamped to 0 … 1.
ordered_json audio_check_event(CheckRoute route, std::string_view state, float level, std::string_view message,
                               std::optional<std::uint64_t> remaining_ms);

struct AudioCheckDeps {
    platform::audio::Host* host = nullptr;
    platform::audio::StreamHost* streams = nullptr;
    std::function<void(const ordered_json& event)> emit;
};

struct AudioCheckRequest {
    CheckRoute route = CheckRoute::Headphones;
    std::optional<std::string> cable_endpoint_id;  // cable: the own driver's receive render endpoint
    std::string microphone_name;
    std::string output_device_name;
};

// The check's body up to its end event; the error text on failure.
Fallible<void> run_audio_check(const AudioCheckDeps& deps, const AudioCheckRequest& request,
                               const std::atomic<bool>& stop);

// Stops the check in the slot and starts the next on a thread named
// "audio-check-<route>"; the caller holds the slot's lock.
std::optional<std::string> start_audio_check(std::optional<RunningAudioCheck>& slot, AudioCheckDeps deps,
                                             AudioCheckRequest request);

// ---- commands -----------------------------------------------------------------

struct AudioCheckCommandDeps {
    AudioCheckDeps check;
    std::function<bool()> translation_running;
    std::function<Settings()> settings;
    std::function<VbCableStatus(std::span<const AudioDevice>)> cable_status;
};
Fallible<void> play_vb_cable_test_sound(const AudioCheckCommandDeps& deps, std::optional<RunningAudioCheck>& slot);
Fallible<void> play_headphone_test_sound(const AudioCheckCommandDeps& deps, std::optional<RunningAudioCheck>& slot,
                                         std::string output_device_name);
Fallible<void> start_microphone_monitor(const AudioCheckCommandDeps& deps, std::optional<RunningAudioCheck>& slot,
                                        std::string microphone_name, std::string output_device_name);

// The system's sound panel through the shell's "open" verb, which starts it
// as the desktop user; the error text when it cannot be opened.
using ShellOpener = std::function<tsr::Result<void>(std::string_view target, std::string_view arguments)>;
Fallible<void> open_sound_panel(const ShellOpener& open);

}  // namespace tsr
