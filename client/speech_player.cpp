/*
 * Queues 16-bit mono speech samples and plays them on an output device, converting rate, channel
 * count and sample format as it goes. Commands change the `PlayerState` and the stream's data
 * callback drains it, both under the player's mutex. Turn numbers and chunk indexes decide which
 * audio is accepted, and a finished turn is kept for replay. `open_speech_output` picks and checks
 * the device, then ties the player and the error reporting to the stream.
 */
#include "client/speech_player.hpp"

#include <algorithm>
#include <cstdio>

#include "common/overloaded.hpp"

namespace tsr {

namespace pa = platform::audio;

// Zero is raised to one for both: `fill` advances by the channel count, so zero would loop
// forever, and it divides by the rate.
OutputPlayer::OutputPlayer(std::uint32_t channels, std::uint32_t rate) {
    state.channels = std::max<std::uint32_t>(channels, 1);
    state.rate = std::max<std::uint32_t>(rate, 1);
}

namespace {

// Leaves `replay` and the turn fields alone; the callers decide about those. Replay stays barred
// until `play` has accepted audio again.
void reset(PlayerState& s) {
    s.replay_allowed = false;
    s.playback.clear();
    s.recording.clear();
    s.recording_on = false;
}

// Drops the oldest samples to make room: with 10 places left and k = 30, 20 go from the front. The
// bound holds only if k itself is within the limit, which `play` sees to by keeping the newest
// part of an oversized chunk.
void append_bounded(std::deque<std::int16_t>& ring, const std::int16_t* first, std::size_t k) {
    std::size_t overflow = ring.size() + k > kSpeechQueueLimit ? ring.size() + k - kSpeechQueueLimit : 0;
    ring.erase(ring.begin(), ring.begin() + std::ptrdiff_t(std::min(overflow, ring.size())));
    ring.insert(ring.end(), first, first + k);
}

void play(PlayerState& s, const std::vector<std::int16_t>& samples) {
    s.replay_allowed = true;
    std::size_t k = std::min(samples.size(), kSpeechQueueLimit);
    const std::int16_t* first = samples.data() + (samples.size() - k);
    if (s.recording_on) append_bounded(s.recording, first, k);
    append_bounded(s.playback, first, k);
}

// Signed 16-bit is the source form. For unsigned output, flipping the top bit moves zero to the
// middle: -32768 becomes 0, 0 becomes 32768 and 32767 becomes 65535. For float, 32767 becomes
// exactly 1.0.
template <class T>
T convert(std::int16_t v) {
    if constexpr (std::is_same_v<T, float>) return float(v) / 32767.0f;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return std::uint16_t(std::uint16_t(v) ^ 0x8000u);
    else return v;
}

template <class T>
void fill(PlayerState& s, T* out, std::size_t samples) {
    // Queued samples used up per output frame. At 48000 the step is 0.5, so each sample is held
    // for two frames; at 12000 it is 2.0, so every second sample is skipped. Nothing is
    // interpolated, and the fraction carries over between blocks in `phase`.
    const double step = 24000.0 / s.rate;
    for (std::size_t at = 0; at < samples; at += s.channels) {
        std::int16_t v = 0;
        if (s.playback.empty()) {
            // Silence holds no sample, so it moves no phase: the first sample
            // after a starved stretch is still held its full time.
            s.phase = 0;
        } else {
            v = s.playback.front();
            s.phase += step;
            while (s.phase >= 1.0) {
                // With a step above one the queue can run dry in the middle of a frame; the
                // leftover phase is dropped so it cannot shorten the next sample.
                if (s.playback.empty()) {
                    s.phase = 0;
                    break;
                }
                s.playback.pop_front();
                s.phase -= 1.0;
            }
        }
        T c = convert<T>(v);
        // The same value goes to each channel; the bound guards a last frame that the block cuts
        // short.
        for (std::size_t ch = at; ch < std::min<std::size_t>(samples, at + s.channels); ++ch) out[ch] = c;
    }
}

}  // namespace

void apply_player_command(PlayerState& s, PlayerCommand command) {
    std::visit(Overloaded{
                   [&](player::NewSeq& c) {
                       // Turn numbers only go up, so a late or repeated announcement cannot
                       // silence the current turn.
                       if (c.turn <= s.latest_turn) return;
                       s.latest_turn = c.turn;
                       s.turn_id.reset();
                       s.replay.clear();
                       reset(s);
                   },
                   [&](player::TurnStart& c) {
                       if (c.turn != s.latest_turn) return;
                       // A repeated start of the running turn is ignored; otherwise it would clear
                       // the audio already queued.
                       if (s.turn_id && *s.turn_id == c.id && s.turn_number == c.turn) return;
                       reset(s);
                       s.turn_id = std::move(c.id);
                       s.turn_number = c.turn;
                       s.next_chunk = 0;
                       s.done = false;
                       s.recording.clear();
                       s.recording_on = true;
                   },
                   [&](player::AudioChunk& c) {
                       // Chunks must arrive in unbroken order. After 0 and 1, chunk 3 is dropped,
                       // and so are the later ones, because `next_chunk` stays at 2 until chunk 2
                       // comes or a turn starts.
                       if (!s.turn_id || c.turn != s.turn_number || c.turn != s.latest_turn || s.done ||
                           c.index != s.next_chunk)
                           return;
                       s.next_chunk = c.index + 1;
                       play(s, c.samples);
                   },
                   [&](player::AudioDone& c) {
                       if (!s.turn_id || *s.turn_id != c.id || c.turn != s.turn_number || s.done) return;
                       s.done = true;
                       s.recording_on = false;
                       // A turn that brought no audio leaves the earlier replay in place.
                       if (!s.recording.empty()) {
                           std::swap(s.replay, s.recording);
                           s.recording.clear();
                       }
                   },
                   [&](player::Replay&) {
                       if (!s.replay_allowed || s.replay.empty()) return;
                       // Replaces whatever is still queued instead of adding to it, and copies, so
                       // the same turn can be replayed again.
                       s.playback.assign(s.replay.begin(), s.replay.end());
                   },
               },
               command);
}

void send_player_command(OutputPlayer& player, PlayerCommand command) {
    std::lock_guard lock(player.mu);
    apply_player_command(player.state, std::move(command));
}

// The lock is held for the whole block, so a command takes effect between blocks and never inside
// one. The sender must therefore keep its own hold short.
void write_speech_output(OutputPlayer& player, pa::Block& block) {
    std::lock_guard lock(player.mu);
    switch (block.format) {
        case pa::SampleFormat::I16: fill(player.state, static_cast<std::int16_t*>(block.data), block.samples); break;
        case pa::SampleFormat::U16: fill(player.state, static_cast<std::uint16_t*>(block.data), block.samples); break;
        case pa::SampleFormat::F32: fill(player.state, static_cast<float*>(block.data), block.samples); break;
        // Leaves the block untouched; `open_speech_output` refuses devices with other formats
        // before a stream exists.
        default: break;
    }
}

// A discontinuity is only logged. Other errors also raise an error event, and end the session when
// the speech was going to the game; either sink may be null.
void report_speech_output_error(SpeechErrorState& state, const pa::StreamError& error) {
    if (error.kind == pa::StreamErrorKind::Discontinuity) {
        std::fprintf(stderr, "[audio:me-tts] %s\n", error.text.c_str());
        return;
    }
    std::fprintf(stderr, "[audio:me-tts] %s\n", error.text.c_str());
    if (state.events)
        state.events->emit_error_event("me", "TTS_OUTPUT_FAILED: 语音播放端点已断开，请重新检测设备。", std::nullopt);
    if (state.tts_output_to_game && state.end) state.end->end_session_queue();
}

Fallible<SpeechOutput> open_speech_output(pa::Host& host, pa::StreamHost& streams,
                                          const SpeechOutputSettings& settings,
                                          std::shared_ptr<ErrorEventSink> events, std::shared_ptr<SessionEnd> end) {
    auto device = settings.tts_output_to_game ? find_game_voice_send_endpoints(host)
                                              : validate_headphone_device(host, settings.headphone_device_name);
    TSR_CHECK(device);
    if (device->flow != pa::Flow::Render)
        return std::unexpected(std::string("读取播放设备配置失败：该设备不能播放"));
    if (!device->default_format)
        return std::unexpected("读取播放设备配置失败：" + layer_failure("me-tts", device->default_format.error()));
    pa::DeviceFormat format = *device->default_format;
    auto player = std::make_shared<OutputPlayer>(format.channels, format.rate);
    if (format.sample != pa::SampleFormat::I16 && format.sample != pa::SampleFormat::U16 &&
        format.sample != pa::SampleFormat::F32)
        return std::unexpected("暂不支持该输出采样格式：" + std::string(pa::sample_format_name(format.sample)));
    auto error_state = std::make_shared<SpeechErrorState>(SpeechErrorState{events, end, settings.tts_output_to_game});
    pa::StreamCallbacks callbacks;
    // The callback shares ownership of the player with the returned `SpeechOutput`, so commands
    // sent there reach the state this stream reads.
    callbacks.data = [player](pa::Block& b, const pa::StreamTiming&) { write_speech_output(*player, b); };
    callbacks.error = [error_state](const pa::StreamError& e) { report_speech_output_error(*error_state, e); };
    callbacks.lengthened = [](std::chrono::milliseconds queue, std::chrono::milliseconds gap) {
        std::fprintf(stderr, "[audio:me-tts] refill %lld ms late; play-out queue now %lld ms\n",
                     static_cast<long long>(gap.count()), static_cast<long long>(queue.count()));
    };
    callbacks.shortened = [](std::chrono::milliseconds queue) {
        std::fprintf(stderr, "[audio:me-tts] steady; play-out queue now %lld ms\n", static_cast<long long>(queue.count()));
    };
    auto stream = streams.open_stream(device->handle, format, std::move(callbacks));
    if (!stream) return std::unexpected("打开播放设备失败：" + layer_failure("me-tts", stream.error()));
    if (auto started = (*stream)->start(); !started)
        return std::unexpected("启动播放设备失败：" + layer_failure("me-tts", started.error()));
    return SpeechOutput{std::move(*stream), std::move(player)};
}

}  // namespace tsr
