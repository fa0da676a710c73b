/*
 * Measures incoming 16-bit audio for loudness and holds it back until a turn has enough of it.
 * While closed, push() adds the loud blocks of a chunk to voiced_, queues the chunk in ring_,
 * trims the queue and then tests the threshold, in that order. Once open, chunks pass straight
 * through until reset() empties the queue and closes the gate for the next turn.
 */
#include "client/translator/me_gate.hpp"

#include <algorithm>
#include <cmath>

namespace tsr {

namespace {
constexpr std::size_t kBlockBytes = 640;          // 20 ms
constexpr std::uint64_t kVoicedLimit = 640'000;   // 20 s

std::uint64_t saturating_add_unsigned(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
}  // namespace

std::uint32_t block_rms(const std::uint8_t* bytes, std::size_t count) {
    const std::size_t n = count / 2;
    if (n == 0) return 0;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto s = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        sum = saturating_add_unsigned(sum, std::uint64_t(std::int64_t(s) * s));
    }
    double rms = std::sqrt(double(sum) / double(n));
    return static_cast<std::uint32_t>(std::clamp(rms, 0.0, 4294967295.0));
}

// The pre-roll becomes bytes at 32 per millisecond, so 300 ms gives 9600.
MeAudioGate::MeAudioGate(std::chrono::milliseconds pre_roll, std::uint64_t min_voiced_bytes,
                         std::uint32_t rms_threshold)
    : pre_roll_bytes_(std::uint64_t(pre_roll.count()) * 32),
      min_voiced_bytes_(min_voiced_bytes),
      rms_threshold_(rms_threshold) {}

void MeAudioGate::reset() {
    ring_.clear();
    voiced_ = buffered_ = 0;
    open_ = false;
}

std::vector<GateChunk> MeAudioGate::push(GateChunk chunk) {
    std::vector<GateChunk> released;
    if (open_) {
        released.push_back(std::move(chunk));
        return released;
    }
    // Loudness is judged per block, not per chunk: 1500 bytes are measured as 640, 640 and 220.
    for (std::size_t at = 0; at < chunk.bytes.size(); at += kBlockBytes) {
        std::size_t len = std::min(kBlockBytes, chunk.bytes.size() - at);
        if (block_rms(chunk.bytes.data() + at, len) >= rms_threshold_) voiced_ = saturating_add_unsigned(voiced_, len);
    }
    buffered_ += chunk.bytes.size();
    ring_.push_back(std::move(chunk));
    const std::uint64_t limit = voiced_ > 0 ? kVoicedLimit : pre_roll_bytes_;
    // Whole chunks go, oldest first: with a limit of 9600 and three chunks of 4000, one is dropped
    // and 8000 bytes stay.
    while (buffered_ > limit && !ring_.empty()) {
        buffered_ -= ring_.front().bytes.size();
        ring_.pop_front();
    }
    if (voiced_ >= min_voiced_bytes_) {
        open_ = true;
        buffered_ = 0;
        released.assign(std::make_move_iterator(ring_.begin()), std::make_move_iterator(ring_.end()));
        ring_.clear();
    }
    return released;
}

}  // namespace tsr
