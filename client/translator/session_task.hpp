#pragma once
// The life of one translation session: the task that the start command
// spawns runs passes, one per uplink policy. A pass fetches the
// voice-detection configuration, builds the filter, opens the captures and
// the speech output, starts one channel task per channel and the key
// pollers, waits for the first connection, presents the overlay and hands
// over to the status watcher. Everything a pass starts it owns, so leaving
// the pass by any road (return, failure, cancellation) stops the tasks,
// joins the pollers and closes the streams.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/auth/credentials.hpp"
#include "client/capture_input.hpp"
#include "client/runtime_config.hpp"
#include "client/services.hpp"
#include "client/settings/record.hpp"
#include "client/speech_player.hpp"
#include "client/translator.hpp"
#include "client/translator/audio_config.hpp"
#include "client/translator/cable_segment.hpp"
#include "client/translator/capture_pump.hpp"
#include "client/translator/channel_connection.hpp"
#include "client/translator/key_pollers.hpp"
#include "client/translator/pump_source.hpp"
#include "client/translator/status_watcher.hpp"
#include "client/translator/translation_events.hpp"
#include "common/result.hpp"
#include "common/watch.hpp"
#include "platform/audio_streams.hpp"

namespace vuzudori {
class FuriganaAnalyzer;
}

namespace tsr {

// The waits of the session itself; tests shrink them.
struct SessionTaskDurations {
    std::chrono::milliseconds first_connection_limit{20000};
    std::chrono::milliseconds stop_wait = kSessionStopWait;
    std::chrono::milliseconds key_poll_tick = kKeyPollTick;
    SessionDurations channels = SessionDurations::standard();
};

// The cells start_translation creates and shares with the task.
struct SessionShared {
    WatchReceiver<bool> stop;
    std::shared_ptr<ChannelStates> channel_states;
    std::shared_ptr<RunningSince> running_since;
    std::shared_ptr<std::atomic<bool>> session_alive;
    std::shared_ptr<std::atomic<int>> readiness;
    bool is_valorant = false;
    std::shared_ptr<CaptureSink> teammate_sink;
    std::shared_ptr<CaptureSink> microphone_sink;  // none: the pass makes an inactive one
    Policy initial_policy;
};

// What a session is started with besides its cells.
struct SessionInputs {
    Settings settings;  // the derived copy; never saved
    std::string scene_id = "valorant";
    std::optional<std::string> video_glossary;
    std::optional<json> game_audio_source;
    std::vector<AudioDevice> input_devices;
    Tokens tokens;
};

// The channel map a pass starts from: "cable" when the teammates' channel
// runs, "me" when the microphone's does, all unconnected.
ChannelMap initial_channel_map(const Settings& settings);

// "me_anchor" in streamer or foreign-streamer mode, else "me".
std::string microphone_source(const Settings& settings);

// A random version-4 UUID as 32 lower-case hex digits.
std::string new_run_id();

// The wall clock read with a steady instant taken just before it.
SessionClock take_session_clock();

using Blocking = std::function<boost::asio::awaitable<tsr::Result<void>>(std::function<void()>)>;

// Everything outside the session's own logic, as hooks so tests run the
// whole task on fakes. Hooks named as blocking run on `blocking`.
struct SessionWorld {
    TranslationEventTarget target;
    LogSink log;
    TraceSink trace;
    SessionTaskDurations durations;
    ClientRuntimeConfig config;
    Blocking blocking;

    // The service.
    // The replies' texts: both records are read strictly from them.
    std::function<boost::asio::awaitable<tsr::Result<std::string>>(std::string access)>
        fetch_audio_config;
    std::function<boost::asio::awaitable<tsr::Result<std::string>>(std::string access)> fetch_policy;
    std::function<boost::asio::awaitable<tsr::Result<void>>(std::string access, bool requested)>
        ensure_streamer;
    // A fresh pass's token renewal: serialised within the pass.
    std::function<RenewTokens()> new_renewal;

    // Devices and streams (blocking).
    std::function<tsr::Result<void>(const AudioDevice& teammate, std::string_view headphones)>
        validate_receive_endpoint;
    std::function<tsr::Result<platform::audio::StreamPtr>(CaptureInputOptions)> open_capture;
    std::function<tsr::Result<platform::audio::StreamPtr>(const json& source, LoopbackFeed feed)>
        open_game_audio;
    std::function<tsr::Result<SpeechOutput>(const SpeechOutputSettings&, std::shared_ptr<ErrorEventSink>,
                                                           std::shared_ptr<SessionEnd>)>
        open_speech_output;
    std::function<tsr::Result<CableSegmenter>(const ClientAudioConfig&)> create_segmenter;
    std::function<tsr::Result<std::shared_ptr<vuzudori::FuriganaAnalyzer>>(std::string_view language,
                                                                                           std::string_view source)>
        create_readings;

    // The overlay (blocking); hiding never fails for the session.
    std::function<void()> hide_overlay;
    std::function<void()> hide_history_window;
    std::function<tsr::Result<void>()> begin_translation;
    std::function<tsr::Result<void>(const Settings&)> present_overlay;
    std::function<std::optional<std::string>(const Settings&, std::shared_ptr<std::atomic<int>> readiness)>
        toggle_history_window;
    // Whether the history panel can be placed above the shown caption (blocking).
    std::function<bool()> history_panel_ready;
    // Brings the main window forward (restored, shown, focused) without waiting.
    std::function<void()> show_main_window;

    // The channel task and what feeds its uplink.
    std::function<boost::asio::awaitable<void>(ChannelInputs)> run_channel;
    // The pump as the uplink's item source (with the push-to-talk record on
    // the push-to-talk microphone).
    std::function<std::shared_ptr<PumpItemSource>(std::shared_ptr<CapturePump>, std::shared_ptr<PttCommitTracker>)>
        item_source;
    std::function<boost::asio::awaitable<std::optional<UplinkPolicy>>(StatusWatchInputs)> watch_status;

    std::shared_ptr<platform::KeyboardState> keyboard;
    const std::atomic<bool>* key_capture = nullptr;
};

enum class PassEnd { Ended, Restart, Failed };
struct SessionOutcome {
    PassEnd end = PassEnd::Ended;
    Policy policy;        // Restart
    std::string message;  // Failed
    std::string source;   // Failed
};

boost::asio::awaitable<SessionOutcome> run_session_pass(std::shared_ptr<SessionWorld> world, SessionShared shared,
                                                        SessionInputs inputs, Policy policy);

boost::asio::awaitable<void> run_translation_session(std::shared_ptr<SessionWorld> world, SessionShared shared,
                                                     SessionInputs inputs);

}  // namespace tsr
