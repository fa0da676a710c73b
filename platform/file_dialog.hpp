#pragma once
// The system's file chooser for one audio file. Runs on the window thread
// (GTK's), modal; callers off that thread post it there and wait.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace tsr::platform {

// The chosen file, nullopt when the user cancelled. One filter, "音频文件":
// .wav, .mp3 and .m4a in any letter case.
tsr::Result<std::optional<std::filesystem::path>> open_audio_file_dialog();

}  // namespace tsr::platform
