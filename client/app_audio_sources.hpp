#pragma once
// Game audio taken straight from the game instead of the virtual cable: the
// whole system output, or the playback of one chosen application. The list
// the pages choose from, the check before a session, and the capture that
// feeds a channel's capture pipeline, over the native loopback module.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/capture.hpp"
#include "common/result.hpp"
#include "platform/audio_streams.hpp"
#include "common/json_fwd.hpp"

struct LoopbackSession;

namespace tsr {

class CommandDispatcher;

namespace game_audio {
struct System {};
struct Process {
    std::uint32_t pid = 0;
    std::string started_at;
};
}  // namespace game_audio
using GameAudioSource = std::variant<game_audio::System, game_audio::Process>;

// {"kind":"system"} or {"kind":"process","pid":N,"startedAt":"…"}.
tsr::Result<GameAudioSource> game_audio_source_from_json(const json& value);

struct AudioSourceProcess {
    std::uint32_t pid = 0;
    std::string name;
    std::string window_title;
    std::string started_at;
    std::optional<std::string> icon;  // a data: URL of the PNG
};

struct ApplicationAudioCapability {
    std::uint32_t windows_build = 0;
    bool process_supported = false;
    std::vector<AudioSourceProcess> processes;
};
ordered_json to_json(const AudioSourceProcess& p);
ordered_json to_json(const ApplicationAudioCapability& c);

// UTF-16 to UTF-8, each unpaired surrogate becoming U+FFFD.
std::string utf16_lossy(std::u16string_view text);

tsr::Result<ApplicationAudioCapability> get_application_audio_capability();
tsr::Result<std::vector<AudioSourceProcess>> list_audio_source_processes(bool windows_only);
tsr::Result<void> check_game_audio_source(const GameAudioSource& source);

// An optional "+", then decimal digits, without overflow.
std::optional<std::uint64_t> parse_started_at(std::string_view text);

// (samples, count, rate, channels, discontinuity, capture instant)
using LoopbackData =
    std::function<void(const float*, std::size_t, std::uint32_t, std::uint16_t, bool, Instant)>;
// (null samples, 0, 0, 0, HRESULT): the capture ended.
using LoopbackFailure = std::function<void(const float*, std::uint32_t, std::uint32_t, std::uint16_t, std::int32_t)>;

class GameAudioCapture {
  public:
    struct Context {
        LoopbackData data;
        LoopbackFailure failure;
    };
    GameAudioCapture(LoopbackSession* session, std::unique_ptr<Context> context)
        : session_(session), context_(std::move(context)) {}
    GameAudioCapture(const GameAudioCapture&) = delete;
    GameAudioCapture& operator=(const GameAudioCapture&) = delete;
    ~GameAudioCapture();

  private:
    LoopbackSession* session_;
    std::unique_ptr<Context> context_;
};
using GameAudioCaptureHandle = std::unique_ptr<GameAudioCapture>;

tsr::Result<GameAudioCaptureHandle> open_game_audio_capture(const GameAudioSource& source,
                                                                            LoopbackData data,
                                                                            LoopbackFailure failure);
// Stops the capture (no callback runs after it), then frees the callbacks.
void close_game_audio_capture(GameAudioCaptureHandle handle);

tsr::Result<GameAudioCaptureHandle> open_teammate_application_capture(
    const GameAudioSource& source, std::shared_ptr<CaptureQueue> queue, bool evict_oldest,
    std::shared_ptr<CaptureSink> sink);

// The session's teammate input from a chosen source, given as JSON: a
// stream whose release stops the capture. Failures are the open's texts.
tsr::Result<platform::audio::StreamPtr> open_game_audio_stream(const json& source, LoopbackFeed feed);
// The pre-session check of a source given as JSON.
tsr::Result<void> check_game_audio_source_json(const json& source);

void register_game_audio_commands(CommandDispatcher& dispatcher);

}  // namespace tsr
