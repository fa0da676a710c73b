#pragma once
// The inference runtime the voice-activity model runs on, carried inside the
// program: placed once under LocalAppData/Tessarin/runtime/<sha256>/, checked
// against the carried bytes and loaded from the checked file. The outcome is
// kept for the rest of the process.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/shared_library.hpp"

namespace tsr {

inline constexpr std::string_view kAudioRuntimeFileName = "Tessarin.Audio.so";
inline constexpr std::string_view kAudioRuntimeFailed = "语音组件初始化失败";

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// <local data>/Tessarin/runtime/<sha256 of the bytes>; absent without a
// local data folder.
std::optional<std::filesystem::path> audio_runtime_folder(std::span<const std::uint8_t> carried);

// The detailed error ("Missing local data directory", the file system's, the
// integrity check's, the loader's).
tsr::Result<platform::LoadedLibrary> load_audio_runtime(std::span<const std::uint8_t> carried);

// Initialised at most once, by the first caller, from any thread; a failure
// keeps kAudioRuntimeFailed and is never retried.
class AudioRuntimeCell {
  public:
    using Loader = std::function<tsr::Result<platform::LoadedLibrary>()>;
    const tsr::Result<platform::LoadedLibrary>& get(const Loader& load);

  private:
    std::once_flag once_;
    tsr::Result<platform::LoadedLibrary> value_ = std::unexpected(std::string());
};

// The process's cell, loading `carried` on first use.
const tsr::Result<platform::LoadedLibrary>& audio_runtime_module(std::span<const std::uint8_t> carried);

}  // namespace tsr
