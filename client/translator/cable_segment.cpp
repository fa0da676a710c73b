/*
 * Gathers 16-bit samples into 512-sample frames, scores each with the detector and turns runs of
 * speech into Audio, End and Abort events. While no segment is open, quiet frames go to pre_roll_;
 * the first voiced frame moves them into segment_, which buffers until enough voiced samples
 * confirm the segment. From then on samples pass through pending_ and leave in pieces. Chunks must
 * arrive in capture order, since leftover samples and the expected time of the next chunk carry
 * over between calls.
 */
#include "client/translator/cable_segment.hpp"

#include <cmath>
#include <cstdlib>

#include "common/panic.hpp"
#include "common/result.hpp"

namespace tsr {

namespace {

using namespace std::chrono_literals;

// One sample at 16 kHz is 62,500 ns exactly.
std::chrono::nanoseconds samples_time(std::uint64_t samples) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(samples) * 62'500);
}

constexpr auto kFrameTime = 32ms;
constexpr auto kGapLimit = 500ms;

}  // namespace

tsr::Result<CableSegmenter> create_cable_segmenter(const ClientAudioConfig& config,
                                                                  const LightVadFactory& vad) {
    if (auto bad = validate_client_audio_config(config)) return std::unexpected(*bad);
    auto model = TSR_TRY(vad());
    return CableSegmenter(config, std::move(model));
}

CableSegmenter::CableSegmenter(const ClientAudioConfig& config, std::unique_ptr<LightVad> vad)
    : vad_(std::move(vad)), config_(config) {
    window_.reserve(kVadFrameSamples + kSegmentPieceBytes);
    pending_.reserve(kSegmentPieceBytes);
}

void CableSegmenter::segment_reset() {
    pre_roll_.clear();
    segment_.clear();
    pending_.clear();
    origin_.reset();
    voiced_start_.reset();
    voiced_end_.reset();
    length_ = silence_ = voiced_ = 0;
    confirmed_ = false;
}

void CableSegmenter::full_reset() {
    // CapturePump stores this number with each speech span, which ties the span to the run it was
    // timed in. A plain segment_reset leaves it unchanged, along with the detector and the
    // leftover samples.
    ++reset_generation_;
    vad_->reset();
    window_.clear();
    expected_chunk_.reset();
    next_frame_.reset();
    segment_reset();
}

bool CableSegmenter::reset() {
    bool was_confirmed = confirmed_;
    full_reset();
    return was_confirmed;
}

// Needs voiced_start_ to be set, as each piece carries it. Samples go out low byte first; a piece
// fills at 1,600 samples, and a shorter rest waits in pending_ for the next call or the segment's
// end.
void CableSegmenter::stream(std::span<const std::int16_t> samples, std::vector<SegmentEvent>& out) {
    for (std::int16_t s : samples) {
        pending_.push_back(static_cast<std::uint8_t>(s & 0xff));
        pending_.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
        if (pending_.size() == kSegmentPieceBytes) {
            out.push_back(segment::Audio{std::move(pending_), *voiced_start_});
            pending_ = {};
            pending_.reserve(kSegmentPieceBytes);
        }
    }
}

std::optional<std::vector<SegmentEvent>> CableSegmenter::process(std::span<const std::uint8_t> chunk,
                                                                 Instant captured_at) {
    std::vector<SegmentEvent> events;
    if (expected_chunk_ && captured_at - *expected_chunk_ > kGapLimit) {
        if (reset()) events.push_back(segment::Abort{});
    }
    const std::size_t samples = chunk.size() / 2;
    expected_chunk_ = captured_at + samples_time(samples);
    // Leftover samples come before this chunk, so the first frame starts earlier: a 1,600-sample
    // chunk fills three frames (1,536), and the 64 left over put the next frame 4 ms before
    // captured_at.
    next_frame_ = captured_at - samples_time(window_.size());
    for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
        window_.push_back(static_cast<std::int16_t>(chunk[i] | (chunk[i + 1] << 8)));
    }

    const std::uint64_t pre_roll_limit = std::uint64_t(config_.prefix_padding_ms) * 16;
    std::size_t at = 0;
    for (; window_.size() - at >= kVadFrameSamples; at += kVadFrameSamples) {
        std::span<const std::int16_t> frame(window_.data() + at, kVadFrameSamples);
        auto p = vad_->probability(frame);
        if (!p) {
            full_reset();
            return std::nullopt;
        }
        const float prob = *p;
        // A segment is opened by one threshold and kept open by another; with 0.5 and 0.3, a frame
        // at 0.4 cannot open one but does restart the silence count.
        const float threshold = length_ == 0 ? config_.start_threshold : config_.continuation_threshold;
        const bool voiced = prob >= threshold;  // false for NaN
        if (!next_frame_) panic("the segmenter has no frame instant");  // set above for every chunk
        const Instant t = *next_frame_;

        if (voiced) {
            if (!voiced_start_) voiced_start_ = t;
            voiced_end_ = t + kFrameTime;
            if (length_ == 0) {
                origin_ = t - samples_time(pre_roll_.size());
                length_ = pre_roll_.size();
                segment_.assign(pre_roll_.begin(), pre_roll_.end());
                pre_roll_.clear();
            }
            silence_ = 0;
        } else if (length_ == 0) {
            pre_roll_.insert(pre_roll_.end(), frame.begin(), frame.end());
            while (pre_roll_.size() > pre_roll_limit) pre_roll_.pop_front();
            next_frame_ = t + kFrameTime;
            continue;
        }

        length_ += kVadFrameSamples;
        if (prob >= config_.cable_voiced_threshold) voiced_ += kVadFrameSamples;
        if (confirmed_) {
            stream(frame, events);
        } else {
            segment_.insert(segment_.end(), frame.begin(), frame.end());
            // 200 ms is 3,200 samples, reached by the seventh counted frame (3,584). The whole
            // buffer, pre-roll included, is then streamed.
            if (voiced_ >= std::uint64_t(config_.cable_min_voiced_ms) * 16) {
                confirmed_ = true;
                stream(segment_, events);
                segment_.clear();
            }
        }
        if (!voiced) silence_ += kVadFrameSamples;

        // Silence rounds up to whole frames: 500 ms is 8,000 samples, met by the 16th quiet frame.
        // The length cut lies 511 samples below 960,000, so one further frame cannot pass 60 s.
        if (silence_ >= std::uint64_t(config_.silence_duration_ms) * 16 || length_ >= kSegmentLengthCut) {
            if (confirmed_) {
                if (!pending_.empty()) {
                    events.push_back(segment::Audio{std::move(pending_), *voiced_start_});
                    pending_ = {};
                    pending_.reserve(kSegmentPieceBytes);
                }
                events.push_back(segment::End{length_, *origin_, t + kFrameTime, *voiced_start_, *voiced_end_});
            }
            segment_reset();
        }
        next_frame_ = t + kFrameTime;
    }
    // Erased only after the loop, because the frames are views into window_; fewer than 512
    // samples remain.
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(at));
    return events;
}

}  // namespace tsr
