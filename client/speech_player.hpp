#pragma once
// The translated speech player: one push-to-talk turn at a time in chunk
// order, stale material dropped, the last finished utterance kept for the
// replay key; drained by the output device's callback (24 kHz sample and
// hold to the device rate).
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/audio.hpp"
#include "platform/audio_streams.hpp"
#include "platform/pi_mutex.hpp"

namespace tsr {

inline constexpr std::size_t kSpeechQueueLimit = 720'000;  // 30 s at 24 kHz

struct PlayerState {
    std::deque<std::int16_t> playback;
    std::deque<std::int16_t> recording;
    std::deque<std::int16_t> replay;
    std::optional<std::string> turn_id;
    std::uint64_t turn_number = 0;
    std::uint64_t latest_turn = 0;
    std::uint64_t next_chunk = 0;
    bool done = false;
    bool recording_on = false;
    bool replay_allowed = true;
    std::uint32_t channels = 1;
    std::uint32_t rate = 1;
    double phase = 0.0;
};

struct OutputPlayer {
    OutputPlayer(std::uint32_t channels, std::uint32_t rate);
    // The device's real-time thread takes it once per buffer: whoever else
    // holds it runs at that thread's priority until it lets go.
    platform::PiMutex mu;
    PlayerState state;
};

namespace player {
struct NewSeq {
    std::uint64_t turn = 0;
};
struct TurnStart {
    std::string id;
    std::uint64_t turn = 0;
};
struct AudioChunk {
    std::vector<std::int16_t> samples;
    std::uint64_t turn = 0;
    std::uint64_t index = 0;
};
struct AudioDone {
    std::string id;
    std::uint64_t turn = 0;
};
struct Replay {};
}  // namespace player
using PlayerCommand =
    std::variant<player::NewSeq, player::TurnStart, player::AudioChunk, player::AudioDone, player::Replay>;

void apply_player_command(PlayerState& state, PlayerCommand command);
void send_player_command(OutputPlayer& player, PlayerCommand command);

// The device callback: fills one interleaved buffer of the player's format.
void write_speech_output(OutputPlayer& player, platform::audio::Block& block);

// What the speech output's errors reach: the page's error event and the
// session's end queue. Both only queue work.
class ErrorEventSink {
  public:
    virtual ~ErrorEventSink() = default;
    virtual void emit_error_event(std::string_view source, std::string_view message,
                                  std::optional<std::uint64_t> client_turn_seq) = 0;
};
class SessionEnd {
  public:
    virtual ~SessionEnd() = default;
    virtual void end_session_queue() = 0;
};

struct SpeechErrorState {
    std::shared_ptr<ErrorEventSink> events;
    std::shared_ptr<SessionEnd> end;
    bool tts_output_to_game = false;
};
// A passing under-run or over-run is written to standard error (each one:
// the stream lengthens its queue after it) and playback goes on; any other
// error is the lost device it looks like.
void report_speech_output_error(SpeechErrorState& state, const platform::audio::StreamError& error);

struct SpeechOutput {
    platform::audio::StreamPtr stream;
    std::shared_ptr<OutputPlayer> player;
};
struct SpeechOutputSettings {
    bool tts_output_to_game = false;
    std::string headphone_device_name;
};
Fallible<SpeechOutput> open_speech_output(platform::audio::Host& host, platform::audio::StreamHost& streams,
                                          const SpeechOutputSettings& settings,
                                          std::shared_ptr<ErrorEventSink> events, std::shared_ptr<SessionEnd> end);

}  // namespace tsr
