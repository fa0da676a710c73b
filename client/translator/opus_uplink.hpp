#pragma once
// The Opus uplink of one connection: each utterance's audio becomes one
// numbered audio segment of Opus packets, and the control messages name the
// segment they belong to. On the raw protocol every item is encoded alone.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "client/translator/uplink_item.hpp"
#include "common/result.hpp"
#include "shared/audio-uplink/codec.hpp"

namespace tsr {

class OpusUplink {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    using Messages = std::vector<UplinkMessage>;

    explicit OpusUplink(bool uses_opus_segments) : uses_opus_segments_(uses_opus_segments) {}

    tsr::Result<Messages> handle(const UplinkItem& item, const PttCommitTracker* tracker,
                                                Instant last_captured, Instant now);
    Messages flush_pending_frames();
    Messages abort_segment();
    // The uplink drops the rest of the latest turn's audio (a held channel).
    void discard_turn_audio() { discard_ = true; }

    std::optional<Instant> flush_deadline() const { return pending_frames() ? deadline_ : std::nullopt; }
    bool segment_open() const { return open_; }
    bool uses_opus_segments() const { return uses_opus_segments_; }
    std::uint64_t segment_id() const { return segment_id_; }

  private:
    tsr::Result<Messages> commit_segment(const UplinkItem& commit, const PttCommitTracker* tracker,
                                                        Instant now);
    tsr::Result<UplinkMessage> tag(const UplinkItem& item, const PttCommitTracker* tracker,
                                                  Instant now) const;
    tsr::Result<void> open_segment();
    void close_segment();
    bool pending_frames() const { return encoder_ && encoder_->pending_frames() > 0; }

    bool uses_opus_segments_;
    bool open_ = false;
    std::uint64_t segment_id_ = 0;
    std::optional<std::uint64_t> generation_;
    std::optional<audio_uplink::UplinkEncoder> encoder_;
    std::optional<Instant> deadline_;
    std::int64_t next_id_ = 1;
    std::uint64_t latest_started_ = 0;
    std::uint64_t latest_committed_ = 0;
    bool sent_anything_ = false;
    bool discard_ = false;
};

}  // namespace tsr
