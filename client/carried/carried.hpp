#pragma once
// The audio runtime and the voice-activity model the client carries. Only
// the client and the programs that run the real model link these.
#include <cstdint>
#include <span>

#include "client/translator/light_vad.hpp"

namespace tsr {

std::span<const std::uint8_t> carried_audio_runtime();
std::span<const std::uint8_t> carried_vad_model();

// Builds the model on the process's audio runtime: the runtime's failure
// gives "语音组件初始化失败", the model's "语音检测初始化失败".
LightVadFactory carried_vad_factory();

}  // namespace tsr
