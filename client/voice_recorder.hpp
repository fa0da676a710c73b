#pragma once
// A short sample of the user's voice for the voice library: the chosen (or
// first physical) microphone recorded for 3 to 20 seconds from its first
// sample, or until a stop is asked for, as mono 16-bit PCM at 48000 Hz in a
// WAV file.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/services.hpp"
#include "client/win_audio.hpp"
#include "platform/audio_streams.hpp"

namespace tsr {

inline constexpr std::uint32_t kClipRate = 48000;

std::vector<std::uint8_t> encode_wav_pcm16(const std::vector<std::int16_t>& samples);

struct ClipBuffer {
    std::mutex mu;
    std::vector<std::int16_t> samples;
};

// The microphone callback's state: downmix, 48 kHz by holding the latest
// input sample, append up to the maximum.
struct ClipRecording {
    std::shared_ptr<ClipBuffer> clip;
    std::uint32_t channels = 1;
    std::uint32_t rate = kClipRate;
    std::size_t max_samples = 0;
    // The position in input samples, counted in 1/48000 steps so the hold
    // never drifts: 441 frames at 44.1 kHz are exactly 480 outputs.
    std::uint64_t position = 0;
    std::vector<std::int16_t> mono, resampled;  // scratch, reused
};
void push_recording_block(ClipRecording& state, const platform::audio::Block& block);

struct Clip {
    std::vector<std::uint8_t> wav;
    float seconds = 0.0f;
};
// How much longer than its length a recording may wait for the microphone
// to deliver before it ends with what it has.
inline constexpr std::chrono::milliseconds kRecordingSlack{10000};

// Blocks until the recording holds its length counted from the first
// captured sample, a stop is asked for, or the length and `slack` have
// passed; one recording at a time per process.
Fallible<Clip> record_microphone_clip(platform::audio::Host& host, platform::audio::StreamHost& streams,
                                      std::string mic_device_name, float seconds,
                                      std::chrono::milliseconds slack = kRecordingSlack);
// Ends a running recording early; false when none runs.
bool stop_voice_recording();

}  // namespace tsr
