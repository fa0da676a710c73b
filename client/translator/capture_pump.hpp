#pragma once
// Turns a channel's capture queue into uplink items, in one of three modes:
// teammate segments (a segmenter; audio then a commit per utterance),
// continuous microphone turns (a segmenter; each utterance framed as a spoken
// turn) and push-to-talk turns (a gate; turns opened and closed by the key
// poller's markers).
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "client/capture.hpp"
#include "client/translator/cable_segment.hpp"
#include "client/translator/me_gate.hpp"
#include "client/translator/session_clock.hpp"
#include "client/translator/speech_spans.hpp"
#include "client/translator/uplink_item.hpp"

namespace tsr {

class CapturePump {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    // Teammate or continuous-microphone mode.
    CapturePump(std::shared_ptr<CaptureQueue> queue, SessionClock clock, CableSegmenter segmenter,
                bool continuous_microphone, std::shared_ptr<SpeechSpanMap> spans = nullptr,
                const platform::Clock& now = platform::system_clock());
    // Push-to-talk mode; configure_me_gate installs the gate.
    CapturePump(std::shared_ptr<CaptureQueue> queue, SessionClock clock,
                const platform::Clock& now = platform::system_clock());

    void configure_me_gate(std::chrono::milliseconds pre_roll, std::uint64_t min_voiced_bytes,
                           std::uint32_t rms_threshold);

    // The next item, waiting up to `wait` for the queue's wake-up; absent
    // when nothing came. A call given up while waiting loses nothing.
    std::optional<UplinkItem> next(std::chrono::milliseconds wait);

    // A new connection: drops queued entries and pending items (the audio
    // among them counts as dropped), resets the segmenter, the gate and the
    // turn's state, and finishes in `tracker` the highest push-to-talk
    // generation among the dropped markers. Returns the entries dropped.
    std::uint64_t discard_queued_capture(PttCommitTracker* tracker = nullptr);

    bool uses_opus_segments = false;
    std::uint64_t max_queue_wait_ms = 0;
    std::uint64_t max_pending_wait_ms = 0;
    std::optional<Instant> last_captured_at() const { return last_captured_at_; }
    bool continuous_microphone() const { return continuous_; }
    std::uint64_t dropped_audio() const { return queue_->dropped_audio(); }
    const std::shared_ptr<CaptureQueue>& queue() const { return queue_; }

  private:
    std::optional<UplinkItem> handle(CaptureChunk entry);
    std::optional<UplinkItem> handle_audio(chunk::Audio& audio);
    void append(UplinkItem item, Instant queued_at);
    // A push-to-talk turn is open: its start is held or its audio flows.
    bool in_turn() const { return held_start_.has_value() || (gate_ && gate_->open()); }

    std::shared_ptr<CaptureQueue> queue_;
    SessionClock clock_;
    const platform::Clock& now_;
    std::optional<CableSegmenter> segmenter_;
    std::optional<MeAudioGate> gate_;
    std::shared_ptr<SpeechSpanMap> spans_;
    bool continuous_ = false;
    std::optional<uplink::SpeechStarted> held_start_;
    std::deque<std::pair<UplinkItem, Instant>> pending_;
    std::uint64_t turn_ = 0;
    std::optional<Instant> last_captured_at_;
    std::optional<Instant> speech_start_, speech_end_;
    bool speech_open_ = false;
};

}  // namespace tsr
