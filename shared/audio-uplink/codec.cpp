/*
 * Samples collect in buffer_ until they make a frame, encoded frames collect in pending_ until
 * they make a packet, and pack_pending numbers and empties that batch. push_pcm drives this for
 * full frames, flush_pending sends a short batch early, and finish pads the rest with silence and
 * marks the last packet. total_ counts samples accepted and encoded_ counts samples encoded,
 * padding included, so encoded_ passes total_ only in finish.
 */
#include "common/result.hpp"
#include "shared/audio-uplink/codec.hpp"

#include <opus/opus.h>

#include <utility>

namespace tsr::audio_uplink {

namespace {

void put_le(Packet& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Packet pack_uplink_packet(const PacketHeader& header, std::span<const Frame> frames) {
    Packet out;
    out.reserve(kHeaderBytes + kFrameBytes * frames.size());
    put_le(out, header.segment_id, 8);
    put_le(out, header.sequence, 4);
    put_le(out, header.position, 4);
    put_le(out, header.pre_skip, 2);
    // The count takes one byte at offset 18, just before the flags, and tells a reader how many
    // frames follow the header.
    out.push_back(static_cast<std::uint8_t>(frames.size()));
    out.push_back(header.flags);
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

tsr::Result<UplinkEncoder, CodecError> UplinkEncoder::create(std::uint64_t segment_id) {
    if (segment_id < 1) return std::unexpected("invalid_segment");
    int err = OPUS_OK;
    OpusEncoder* enc = opus_encoder_create(static_cast<opus_int32>(kSampleRate), 1, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK || !enc) return std::unexpected("encoder_create");
    UplinkEncoder result(enc, segment_id);  // destroys the encoder on every failure below
    // At 32,000 bit/s a 20 ms frame is 640 bits, or 80 bytes. Constant bit rate with DTX off keeps
    // frames at that size, which encode_frame insists on.
    if (opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000)) != OPUS_OK ||
        opus_encoder_ctl(enc, OPUS_SET_VBR(0)) != OPUS_OK ||
        opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10)) != OPUS_OK ||
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0)) != OPUS_OK || opus_encoder_ctl(enc, OPUS_SET_DTX(0)) != OPUS_OK) {
        return std::unexpected("encoder_configuration");
    }
    opus_int32 lookahead = 0;
    // Packets announce the constant kPreSkip, so an encoder with another delay would make
    // receivers trim the wrong number of samples.
    if (opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK || lookahead != kPreSkip) {
        return std::unexpected("unsupported_lookahead");
    }
    return result;
}

UplinkEncoder::UplinkEncoder(OpusEncoder* encoder, std::uint64_t segment_id)
    : encoder_(encoder), segment_id_(segment_id) {
    buffer_.reserve(kFrameSamples);
    pending_.reserve(kFramesPerPacket);
}

// The source is left with a null encoder, so its destructor doesn't destroy the one now owned
// here.
UplinkEncoder::UplinkEncoder(UplinkEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)),
      segment_id_(other.segment_id_),
      buffer_(std::move(other.buffer_)),
      pending_(std::move(other.pending_)),
      total_(other.total_),
      encoded_(other.encoded_),
      sequence_(other.sequence_),
      ended_(other.ended_) {}

UplinkEncoder& UplinkEncoder::operator=(UplinkEncoder&& other) noexcept {
    if (this != &other) {
        if (encoder_) opus_encoder_destroy(encoder_);
        encoder_ = std::exchange(other.encoder_, nullptr);
        segment_id_ = other.segment_id_;
        buffer_ = std::move(other.buffer_);
        pending_ = std::move(other.pending_);
        total_ = other.total_;
        encoded_ = other.encoded_;
        sequence_ = other.sequence_;
        ended_ = other.ended_;
    }
    return *this;
}

UplinkEncoder::~UplinkEncoder() {
    if (encoder_) opus_encoder_destroy(encoder_);
}

tsr::Result<void, CodecError> UplinkEncoder::encode_frame() {
    // Changes nothing for a full buffer from push_pcm; in finish it fills a partial or empty one
    // with zeros.
    buffer_.resize(kFrameSamples, 0);
    Frame frame{};
    int n = opus_encode(encoder_, buffer_.data(), static_cast<int>(kFrameSamples), frame.data(),
                        static_cast<opus_int32>(kFrameBytes));
    // Also catches Opus errors, which are negative.
    if (n != static_cast<int>(kFrameBytes)) return std::unexpected("encode_failed");
    pending_.push_back(frame);
    buffer_.clear();
    encoded_ += kFrameSamples;
    return {};
}

Packet UplinkEncoder::pack_pending(bool final, std::uint32_t position) {
    // Sequence 0 marks the first packet, the only one to carry the pre-skip. A segment that fits
    // in one packet gets both flags, 1 | 2 = 3.
    std::uint8_t flags = (sequence_ == 0 ? kFlagFirst : 0) | (final ? kFlagFinal : 0);
    Packet p = pack_uplink_packet(
        {segment_id_, sequence_, position, static_cast<std::uint16_t>(sequence_ == 0 ? kPreSkip : 0), flags},
        pending_);
    pending_.clear();
    ++sequence_;
    return p;
}

tsr::Result<std::vector<Packet>, CodecError> UplinkEncoder::push_pcm(std::span<const std::uint8_t> bytes) {
    const std::uint64_t samples = bytes.size() / 2;
    // The subtraction can't wrap, because this same check keeps total_ at or below the maximum.
    if (bytes.empty() || bytes.size() % 2 != 0 || ended_ || samples > kMaxSegmentSamples - total_) {
        return std::unexpected("invalid_pcm");
    }
    total_ += samples;
    std::vector<Packet> packets;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // Low byte first; the cast restores the sign, so ff ff is 65535 and becomes -1.
        buffer_.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
        if (buffer_.size() == kFrameSamples) {
            TSR_TRY(encode_frame());
            if (pending_.size() == kFramesPerPacket) {
                packets.push_back(pack_pending(false, static_cast<std::uint32_t>(encoded_)));
            }
        }
    }
    return packets;
}

tsr::Result<std::vector<Packet>, CodecError> UplinkEncoder::finish() {
    if (ended_) return std::unexpected("already_ended");
    ended_ = true;
    std::vector<Packet> packets;
    if (total_ == 0) return packets;
    // Rounds input plus lookahead up to whole frames, so that the encoder's delay is flushed out:
    // 1600 samples give 2023 / 320 = 6 frames, or 1920.
    const std::uint64_t target = (total_ + kPreSkip + kFrameSamples - 1) / kFrameSamples * kFrameSamples;
    // Frames still to encode: the buffered partial frame counts as one.
    const std::uint64_t to_encode = (target - encoded_) / kFrameSamples;
    // At most 319 buffered samples plus 104 remain, so one or two frames are still to come. The
    // limit is therefore exceeded only with four pending and two to encode, and the batch sent
    // here is never empty.
    if (to_encode + pending_.size() > kFramesPerPacket) {
        packets.push_back(pack_pending(false, static_cast<std::uint32_t>(encoded_)));
    }
    while (encoded_ < target) {
        TSR_TRY(encode_frame());
    }
    // The final position is the true input length without padding, which tells the receiver where
    // to cut.
    packets.push_back(pack_pending(true, static_cast<std::uint32_t>(total_)));
    return packets;
}

std::optional<Packet> UplinkEncoder::flush_pending() {
    // Samples short of a full frame stay in buffer_: after 700 samples two frames go out and 60
    // samples wait.
    if (ended_ || pending_.empty()) return std::nullopt;
    return pack_pending(false, static_cast<std::uint32_t>(encoded_));
}

}  // namespace tsr::audio_uplink
