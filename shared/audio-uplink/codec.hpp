#pragma once
// The Opus encoder of one uplink audio segment and the binary packet that
// carries its frames: 16 kHz mono, 20 ms frames of exactly 80 bytes (32 kbit/s
// constant bit rate), up to five frames per packet.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

struct OpusEncoder;

namespace tsr::audio_uplink {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kFrameSamples = 320;
inline constexpr std::size_t kFrameBytes = 80;
inline constexpr std::size_t kFramesPerPacket = 5;
inline constexpr std::size_t kHeaderBytes = 20;
inline constexpr std::uint16_t kPreSkip = 104;
inline constexpr std::uint64_t kMaxSegmentSamples = 960'000;

inline constexpr std::uint8_t kFlagFirst = 1;
inline constexpr std::uint8_t kFlagFinal = 2;

using Frame = std::array<std::uint8_t, kFrameBytes>;
using Packet = std::vector<std::uint8_t>;

// The error codes are short ASCII texts the uplink logs as they are.
using CodecError = std::string;

struct PacketHeader {
    std::uint64_t segment_id = 0;
    std::uint32_t sequence = 0;
    std::uint32_t position = 0;
    std::uint16_t pre_skip = 0;
    std::uint8_t flags = 0;
};

// 20 + 80 × frames bytes, integers little-endian. 1 to 5 frames.
Packet pack_uplink_packet(const PacketHeader& header, std::span<const Frame> frames);

class UplinkEncoder {
  public:
    static tsr::Result<UplinkEncoder, CodecError> create(std::uint64_t segment_id);
    UplinkEncoder(UplinkEncoder&& other) noexcept;
    UplinkEncoder& operator=(UplinkEncoder&& other) noexcept;
    UplinkEncoder(const UplinkEncoder&) = delete;
    UplinkEncoder& operator=(const UplinkEncoder&) = delete;
    ~UplinkEncoder();

    // 16-bit little-endian samples; returns the full packets built.
    tsr::Result<std::vector<Packet>, CodecError> push_pcm(std::span<const std::uint8_t> bytes);
    // Encodes the lookahead out and returns the last one or two packets.
    tsr::Result<std::vector<Packet>, CodecError> finish();
    // Packs the 1-4 pending frames as a non-final packet; nothing when none
    // are pending or the segment has ended.
    std::optional<Packet> flush_pending();

    std::uint64_t segment_id() const { return segment_id_; }
    std::size_t pending_frames() const { return pending_.size(); }
    std::size_t buffered_samples() const { return buffer_.size(); }
    std::uint64_t total_samples() const { return total_; }
    std::uint64_t encoded_samples() const { return encoded_; }
    bool ended() const { return ended_; }

  private:
    UplinkEncoder(OpusEncoder* encoder, std::uint64_t segment_id);
    tsr::Result<void, CodecError> encode_frame();
    Packet pack_pending(bool final, std::uint32_t position);

    OpusEncoder* encoder_ = nullptr;
    std::uint64_t segment_id_ = 0;
    std::vector<std::int16_t> buffer_;
    std::vector<Frame> pending_;
    std::uint64_t total_ = 0;
    std::uint64_t encoded_ = 0;
    std::uint32_t sequence_ = 0;
    bool ended_ = false;
};

}  // namespace tsr::audio_uplink
