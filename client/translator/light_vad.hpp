#pragma once
// The voice-activity model as the segmenter sees it: one speech probability
// per 32 ms frame of 16 kHz audio, with state carried between frames.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace tsr {

inline constexpr std::size_t kVadFrameSamples = 512;

class LightVad {
  public:
    virtual ~LightVad() = default;
    // The probability (0..1) that the frame of kVadFrameSamples samples is
    // speech; absent when the model failed.
    virtual std::optional<float> probability(std::span<const std::int16_t> frame) = 0;
    // Zeroes the recurrent state and the context samples.
    virtual void reset() = 0;
};

// Builds one model instance, or the message the session shows.
using LightVadFactory = std::function<tsr::Result<std::unique_ptr<LightVad>>()>;

}  // namespace tsr
