#pragma once
// The user's voice library on the service: list, activate, delete, and enrol
// a new voice from an audio file, a recording the page hands back, or a
// recording made now. The service's replies go to the page unchanged.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/app_state.hpp"
#include "client/commands.hpp"
#include "client/voice_recorder.hpp"
#include "common/result.hpp"

namespace tsr {

inline constexpr std::uint64_t kVoiceFileMin = 4096;
inline constexpr std::uint64_t kVoiceFileMax = 10485760;

// Trimmed, "myvoice" when empty, only [A-Za-z0-9_-], cut to 64 characters.
tsr::Result<std::string> check_voice_name(std::string_view name);
// "audio/wav", "audio/mpeg" or "audio/mp4" by the final component's extension.
tsr::Result<std::string> check_voice_file_type(const std::filesystem::path& path);
// The type, then the file's metadata (links followed): a regular file of
// 4 KB to 10 MB. Never reads the content.
tsr::Result<std::string> check_voice_file(const std::filesystem::path& path);
// The size rule alone, for metadata and for bytes read.
tsr::Result<void> check_voice_file_size(std::uint64_t size);
// The chosen file's bytes, read with the user's rights, or the command's
// text: the large-file text for a file past the limit, else the read
// failure's text.
tsr::Result<std::string> read_voice_file(const std::filesystem::path& path);
// A recording handed back by the page: trimmed strict base64 of a WAV.
tsr::Result<std::string> decode_voice_sample(std::string_view wav_base64);
// Absent, null or not finite: 20; then clamped to 3..20.
float recording_seconds(std::optional<double> seconds);
// The final component as text, or `fallback` when it is not valid UTF-8.
std::string voice_file_name(const std::filesystem::path& path, std::string_view fallback);

// The file dialog of the voice library: the chosen path, nullopt when the
// user cancelled, or the failure of the dialog itself.
using AudioFileDialog = std::function<tsr::Result<std::optional<std::filesystem::path>>()>;
// A recording of the microphone named in the settings (empty: the first
// physical one).
using ClipRecorder = std::function<Fallible<Clip>(std::string mic_device_name, float seconds)>;

boost::asio::awaitable<CommandResult> list_voices(AppState state);
boost::asio::awaitable<CommandResult> activate_voice(AppState state, std::string voice_id);
boost::asio::awaitable<CommandResult> activate_default_voice(AppState state);
boost::asio::awaitable<CommandResult> delete_voice(AppState state, std::string voice_id);
boost::asio::awaitable<CommandResult> enroll_voice_file(AppState state, TaskRuntime& runtime, std::string path,
                                                        std::string name);
boost::asio::awaitable<CommandResult> enroll_voice_sample(AppState state, std::string wav_base64, std::string name);
boost::asio::awaitable<CommandResult> pick_voice_file(TaskRuntime& runtime, AudioFileDialog dialog);
boost::asio::awaitable<CommandResult> record_voice_sample(AppState state, TaskRuntime& runtime, ClipRecorder recorder,
                                                          std::optional<double> seconds);
boost::asio::awaitable<CommandResult> record_and_enroll_voice(AppState state, TaskRuntime& runtime,
                                                              ClipRecorder recorder, std::string name,
                                                              std::optional<double> seconds);

// The system's dialog and the microphone recorder on the audio layer.
void register_voice_library_commands(CommandDispatcher& dispatcher, std::function<AppState()> state,
                                     AudioFileDialog dialog, ClipRecorder recorder);

}  // namespace tsr
