#pragma once
// Keeps silent push-to-talk turns from being sent: audio is held until the
// turn holds enough voiced audio, with a short pre-roll kept while nothing is
// voiced, then everything held is released and the gate stays open.
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace tsr {

struct GateChunk {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point captured_at;
};

class MeAudioGate {
  public:
    MeAudioGate(std::chrono::milliseconds pre_roll, std::uint64_t min_voiced_bytes, std::uint32_t rms_threshold);

    // The chunks released now, oldest first (possibly none).
    std::vector<GateChunk> push(GateChunk chunk);
    void reset();
    bool open() const { return open_; }

  private:
    std::deque<GateChunk> ring_;
    std::uint64_t pre_roll_bytes_;
    std::uint64_t min_voiced_bytes_;
    std::uint32_t rms_threshold_;
    std::uint64_t voiced_ = 0, buffered_ = 0;
    bool open_ = false;
};

// RMS of a block of 16-bit little-endian samples on the 16-bit scale; 0 for
// a block under one sample.
std::uint32_t block_rms(const std::uint8_t* bytes, std::size_t count);

}  // namespace tsr
