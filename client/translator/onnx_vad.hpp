#pragma once
// The voice-activity model run on the carried inference runtime, through our
// own declarations of its C function table (no runtime header, no linking).
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "client/translator/light_vad.hpp"
#include "common/result.hpp"
#include "platform/shared_library.hpp"

namespace tsr {

inline constexpr std::string_view kVadCreateFailed = "语音检测初始化失败";

// One model instance over `model` (kept by the caller for the process's
// life): CPU, one intra-op and one inter-op thread, 16 kHz. Errors carry the
// runtime's own message; the session shows kVadCreateFailed.
tsr::Result<std::unique_ptr<LightVad>> create_onnx_vad(const platform::LoadedLibrary& runtime,
                                                                      std::span<const std::uint8_t> model);

// The runtime's version text ("1.30.0"), or empty when it has none.
std::string onnx_runtime_version(const platform::LoadedLibrary& runtime);

}  // namespace tsr
