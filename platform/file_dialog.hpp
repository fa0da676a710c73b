#pragma once
// The system's file chooser for one audio file. Runs on the window thread
// (GTK's), modal; callers off that thread post it there and wait.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tsr::platform {

// The chosen file, nullopt when the user cancelled. One filter, "音频文件":
// .wav, .mp3 and .m4a in any letter case.
std::expected<std::optional<std::filesystem::path>, std::string> open_audio_file_dialog();

}  // namespace tsr::platform
