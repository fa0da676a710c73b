#pragma once
// The capture pipeline of a translation channel: whatever the capture source
// delivers (any rate, any channel count, I16/U16/F32) becomes 16 kHz mono i16
// cut into 100 ms chunks of 3200 bytes, each stamped with the capture instant
// of its first sample, on a bounded queue that never blocks its producers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/capture_resampler.hpp"
#include "platform/audio_streams.hpp"
#include "platform/clock.hpp"

namespace tsr {

using Instant = std::chrono::steady_clock::time_point;

namespace chunk {
struct Audio {
    std::vector<std::uint8_t> bytes;
    Instant captured_at;
    Instant queued_at;
};
struct CaptureFailed {};
struct Discontinuity {
    Instant queued_at;
};
struct PttStart {
    std::uint64_t generation = 0;
    std::int64_t started_at_ms = 0;
};
struct PttEnd {
    std::uint64_t generation = 0;
};
}  // namespace chunk
using CaptureChunk =
    std::variant<chunk::Audio, chunk::CaptureFailed, chunk::Discontinuity, chunk::PttStart, chunk::PttEnd>;

struct MarkerPush {
    std::uint64_t evicted = 0;
    bool pushed = false;
};

class CaptureQueue {
  public:
    explicit CaptureQueue(std::size_t capacity, const platform::Clock& clock = platform::system_clock());

    // The consumer's side.
    std::optional<CaptureChunk> try_pop();
    // Waits for the wake-up permit (or up to `limit`), then pops.
    std::optional<CaptureChunk> pop_wait(std::chrono::milliseconds limit);
    bool take_evicted() { return evicted_.exchange(false); }
    bool take_overflowed() { return overflowed_.exchange(false); }
    // Drops every entry, counting the audio among them; clears both flags.
    std::uint64_t discard_all();
    // Every entry, oldest first, leaving the queue empty; clears both flags.
    std::deque<CaptureChunk> take_all();
    void count_dropped_audio(std::uint64_t n) { dropped_ += n; }
    std::uint64_t dropped_audio() const { return dropped_.load(); }
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    // Called after every wake-up, from the producer's thread, so that a
    // coroutine can wait without holding a thread; none removes it.
    void set_wake_listener(std::function<void()> listener);

    // The producers' side.
    // (queue was full, pushed)
    std::pair<bool, bool> push_audio(std::vector<std::uint8_t> bytes, Instant captured_at, bool evict_oldest);
    MarkerPush push_discontinuity();
    MarkerPush push_marker(CaptureChunk marker);

  private:
    void evict_front_locked();
    void signal();

    const platform::Clock& clock_;
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::deque<CaptureChunk> entries_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> evicted_{false}, overflowed_{false};
    std::mutex wake_mu_;
    std::condition_variable wake_;
    bool permit_ = false;
    std::shared_ptr<const std::function<void()>> listener_;
};

// One interleaved block handed to the sink.
struct SampleBlock {
    platform::audio::SampleFormat format = platform::audio::SampleFormat::F32;
    const void* data = nullptr;
    std::size_t samples = 0;
};

struct PushResult {
    std::uint64_t bytes = 0;
    std::uint32_t rms = 0;
};

struct PttFinish {
    std::uint64_t dropped_old_audio = 0;
    bool release_enqueued = false;
    std::uint64_t bytes = 0;
};

class CaptureSink {
  public:
    explicit CaptureSink(bool active) : active_(active) {}

    // Rate 0 → "输入音频采样率无效". Restarts all timing and buffered audio.
    std::optional<std::string> configure(std::uint32_t rate, std::uint16_t channels, bool select_loudest_channel);
    void attach(std::shared_ptr<CaptureQueue> queue, bool evict_oldest);

    PushResult push_samples(const SampleBlock& block, Instant captured_at, CaptureQueue& queue, bool evict_oldest);
    void mark_discontinuity();
    void set_active(bool active);
    void begin_ptt();
    PttFinish finish_ptt(CaptureQueue& queue, bool evict_oldest, std::uint64_t generation);

    bool active() const;
    bool configured() const;

  private:
    struct Config {
        std::uint64_t channels = 1;
        std::uint32_t rate = 0;
        bool select_loudest = false;
        std::vector<std::int64_t> energy;
        CaptureResampler resampler;
        std::vector<std::uint8_t> pending;
        std::optional<Instant> expected;
        std::optional<Instant> origin;
        std::uint64_t frames_since_origin = 0;
        std::uint64_t stamped_since_origin = 0;
        std::vector<std::int16_t> mono;  // scratch, reused
    };
    void reset_locked();
    std::pair<bool, bool> push_chunk_locked(std::vector<std::uint8_t> bytes, CaptureQueue& queue, bool evict_oldest);

    mutable std::mutex mu_;
    std::optional<Config> config_;
    std::shared_ptr<CaptureQueue> queue_;
    bool evict_oldest_ = false;
    bool active_;
};

// The capture instant of a block: now minus the stream's reported delay
// (callback instant − capture instant), zero when that is not positive.
Instant capture_instant(Instant now, const platform::audio::StreamTiming& timing);

// Application audio fed into a sink: reconfigures on a format change.
struct LoopbackFeed {
    std::shared_ptr<CaptureQueue> queue;
    bool evict_oldest = true;
    std::shared_ptr<CaptureSink> sink;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> format;
};
PushResult push_loopback_packet(LoopbackFeed& feed, const float* samples, std::size_t count, std::uint32_t rate,
                                std::uint16_t channels, bool discontinuity, Instant captured_at);
void report_loopback_failure(LoopbackFeed& feed);

}  // namespace tsr
