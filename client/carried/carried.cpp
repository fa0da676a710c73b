#include "client/carried/carried.hpp"

#include "client/audio_runtime.hpp"
#include "client/translator/onnx_vad.hpp"
#include "common/result.hpp"

extern "C" {
extern const std::uint8_t tsr_audio_runtime_begin[], tsr_audio_runtime_end[];
extern const std::uint8_t tsr_vad_model_begin[], tsr_vad_model_end[];
}

namespace tsr {

std::span<const std::uint8_t> carried_audio_runtime() {
    return {tsr_audio_runtime_begin, static_cast<std::size_t>(tsr_audio_runtime_end - tsr_audio_runtime_begin)};
}

std::span<const std::uint8_t> carried_vad_model() {
    return {tsr_vad_model_begin, static_cast<std::size_t>(tsr_vad_model_end - tsr_vad_model_begin)};
}

LightVadFactory carried_vad_factory() {
    return []() -> tsr::Result<std::unique_ptr<LightVad>> {
        // The process's one module, shared: read from where it is kept.
        const auto& runtime = audio_runtime_module(carried_audio_runtime());
        TSR_CHECK(runtime);
        auto vad = create_onnx_vad(*runtime, carried_vad_model());
        if (!vad) return std::unexpected(std::string(kVadCreateFailed));
        return vad;
    };
}

}  // namespace tsr
