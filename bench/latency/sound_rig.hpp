#pragma once
// The latency bench's own ears and mouths on the sound server: tone players
// that start a tone marker when asked, and probes that give the capture
// instant of a marker's first sample. Instants are CLOCK_MONOTONIC in ns,
// the clock the client and the stand-in read too.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "common/result.hpp"

namespace tsr::bench {

std::int64_t monotonic_ns();

// A sample this loud (16-bit scale) is a marker's; the players' tones are 16000 high.
inline constexpr int kLoud = 4096;

class SoundRig;

// Plays silence, and a sine tone marker of the asked length when told to.
class TonePlayer {
  public:
    // Starts the tone at the next buffer the server asks for; gives the
    // instant of the ask.
    std::int64_t play(std::chrono::milliseconds length);

  private:
    friend class SoundRig;
    static void on_write(pa_stream* s, std::size_t nbytes, void* self);
    pa_stream* stream_ = nullptr;
    std::uint32_t rate_ = 48000;
    std::atomic<std::int64_t> pending_{0};
    std::int64_t left_ = 0;
    std::uint64_t phase_ = 0;
};

// Finds the first loud sample after a quiet stretch, on a source, and dates
// it by the samples heard since the stream began.
class OnsetProbe {
  public:
    // Forgets an earlier onset and waits for the next one.
    void arm();
    // The capture instant of the armed onset, once seen.
    std::optional<std::int64_t> wait(std::chrono::milliseconds limit);
    // How long the source has been quiet, counted in the samples read since
    // the newest loud one: capture instants drift while a busy machine holds
    // the reads back, the samples do not.
    std::chrono::microseconds quiet_for() const {
        return std::chrono::microseconds(quiet_samples_.load() * 1'000'000 / rate_);
    }

  private:
    friend class SoundRig;
    static void on_read(pa_stream* s, std::size_t nbytes, void* self);
    pa_stream* stream_ = nullptr;
    std::uint32_t rate_ = 48000;
    std::mutex mu_;
    std::condition_variable seen_;
    bool armed_ = false;
    std::optional<std::int64_t> onset_;
    std::int64_t heard_ = 0;              // samples read, holes included
    std::optional<std::int64_t> start_;  // the instant of the stream's first sample
    // Quiet samples since the newest loud one; a probe that has heard nothing
    // yet counts as long quiet.
    std::atomic<std::int64_t> quiet_samples_{std::int64_t(1) << 40};
};

class SoundRig {
  public:
    static tsr::Result<std::unique_ptr<SoundRig>> open();
    ~SoundRig();

    // A mono 48 kHz player on `sink` with a play-out queue of `queue` (the
    // server's default split of it with ADJUST_LATENCY).
    tsr::Result<TonePlayer*> player(const std::string& sink, std::chrono::microseconds queue);
    // A mono 48 kHz probe on `source`, read in `fragment` blocks.
    tsr::Result<OnsetProbe*> probe(const std::string& source, std::chrono::microseconds fragment);

  private:
    SoundRig() = default;
    tsr::Result<pa_stream*> connect(const std::string& device, bool playback,
                                                   const pa_buffer_attr& attr, void* owner);
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::vector<std::unique_ptr<TonePlayer>> players_;
    std::vector<std::unique_ptr<OnsetProbe>> probes_;
};

}  // namespace tsr::bench
