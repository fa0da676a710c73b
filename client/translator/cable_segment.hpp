#pragma once
// Cuts the teammates' continuous audio into utterances: 32 ms frames scored by
// the voice-activity model, a short pre-roll kept ahead of speech, an
// utterance confirmed once it holds enough voiced audio and then streamed in
// 3200-byte pieces, closed after a configured silence or at 60 s.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "client/translator/audio_config.hpp"
#include "client/translator/light_vad.hpp"
#include "common/result.hpp"

namespace tsr {

namespace segment {
using Instant = std::chrono::steady_clock::time_point;
struct Audio {
    std::vector<std::uint8_t> bytes;
    Instant voiced_start;
};
struct End {
    std::uint64_t length = 0;  // samples
    Instant origin, end, voiced_start, voiced_end;
};
struct Abort {};
}  // namespace segment
using SegmentEvent = std::variant<segment::Audio, segment::End, segment::Abort>;

inline constexpr std::size_t kSegmentPieceBytes = 3200;
inline constexpr std::uint64_t kSegmentLengthCut = 959'489;

class CableSegmenter {
  public:
    using Instant = segment::Instant;

    // Absent: the model failed; the segmenter has been fully reset.
    std::optional<std::vector<SegmentEvent>> process(std::span<const std::uint8_t> chunk, Instant captured_at);
    // Whether a confirmed segment was open.
    bool reset();
    std::uint64_t reset_generation() const { return reset_generation_; }

  private:
    friend tsr::Result<CableSegmenter> create_cable_segmenter(const ClientAudioConfig&,
                                                                             const LightVadFactory&);
    CableSegmenter(const ClientAudioConfig& config, std::unique_ptr<LightVad> vad);
    void full_reset();
    void segment_reset();
    void stream(std::span<const std::int16_t> samples, std::vector<SegmentEvent>& out);

    std::unique_ptr<LightVad> vad_;
    ClientAudioConfig config_;
    std::vector<std::int16_t> window_;
    std::optional<Instant> expected_chunk_;
    std::optional<Instant> next_frame_;
    std::deque<std::int16_t> pre_roll_;
    std::vector<std::int16_t> segment_;
    std::vector<std::uint8_t> pending_;
    std::optional<Instant> origin_, voiced_start_, voiced_end_;
    std::uint64_t length_ = 0, silence_ = 0, voiced_ = 0;
    bool confirmed_ = false;
    std::uint64_t reset_generation_ = 0;
};

// Checks the configuration (its first failing check's message), then builds
// the model through `vad` (its message).
tsr::Result<CableSegmenter> create_cable_segmenter(const ClientAudioConfig& config,
                                                                  const LightVadFactory& vad);

}  // namespace tsr
