/*
 * Watches keys by comparing their state on one tick with the state on the tick before, and acts on
 * the changes. A spawn function starts a thread that builds its poller there and ticks it until
 * the handle's flag is set. The push-to-talk poller opens and closes numbered turns through the
 * tracker, the capture sink and the queue; the replay poller sends a player command; the history
 * poller may hold a press until the session is ready. The two decision functions at the end settle
 * which optional pollers may run, so that keys do not clash.
 */
#include "client/translator/key_pollers.hpp"

#include <system_error>

#include "client/translator/translation_events.hpp"
#include "common/error_code.hpp"
#include "common/result.hpp"
#include "platform/process.hpp"

namespace tsr {

namespace {

// The range check comes first, so a code of 256 or more reads as up without a poll.
bool key_down(platform::KeyboardState& keyboard, std::uint32_t vk) { return vk < 256 && keyboard.poll().test(vk); }

void log_line(const PollerLog& log, std::string_view tag, std::string_view message) {
    if (log) log(tag, message);
}

// Runs `make()` then `tick()` every interval on a named thread until stopped.
template <class Make>
tsr::Result<KeyPollerHandle> spawn_poller(std::string_view name, std::string failure,
                                                          std::chrono::milliseconds tick, Make make) {
    // Shared by the handle and the thread, so it lives as long as either needs it.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([stop, tick, make = std::move(make)]() mutable {
            // The Windows build also opts out of power throttling and asks for
            // 1 ms timers here; Linux sleeps have no such throttling to undo.
            auto poller = make();
            // The flag is read once per round, so stopping may wait for a running tick and one
            // sleep.
            while (!stop->load()) {
                poller.tick();
                std::this_thread::sleep_for(tick);
            }
        });
        // Named from here, so the name is in place once the spawn returns.
        platform::name_thread(thread, name);
        return KeyPollerHandle(stop, std::move(thread));
    } catch (const std::system_error& e) {
        return std::unexpected(failure + e.what());
    }
}

}  // namespace

std::vector<std::uint32_t> ptt_keys(const Settings& s) {
    std::vector<std::uint32_t> keys;
    if (s.ptt_vk_code) keys.push_back(s.ptt_vk_code);
    if (s.ptt_vk_code_2) keys.push_back(s.ptt_vk_code_2);
    return keys;
}

void queue_ptt_start(CaptureQueue& queue, std::uint64_t generation, const SessionClock& clock) {
    (void)queue.push_marker(chunk::PttStart{generation, clock.ms(std::chrono::steady_clock::now())});
}

PttPoller::PttPoller(PttPollerInputs in) : in_(std::move(in)) {
    // The result is dropped and was_down_ stays false, so a key still held opens a turn on the
    // first tick.
    if (!in_.capturing()) (void)any_down();
    std::string keys = "[";
    for (std::size_t i = 0; i < in_.keys.size(); ++i) keys += (i ? ", " : "") + std::to_string(in_.keys[i]);
    log_line(in_.log, "ptt_started", "keys=" + keys + "]");
}

// Both keys count as one: moving from one to the other keeps the turn open if no tick finds both
// up.
bool PttPoller::any_down() {
    for (std::uint32_t vk : in_.keys)
        if (key_down(*in_.keyboard, vk)) return true;
    return false;
}

void PttPoller::tick() {
    // Key capture reads as a release, so starting it during a hold closes the turn through the
    // branch below.
    const bool down = !in_.capturing() && any_down();
    if (down && !was_down_) {
        generation_ = in_.tracker->next_generation();
        emit_ptt_event(in_.target, "pressed");
        // Queued before begin_ptt, so nothing the sink adds from then on can precede the start
        // marker.
        queue_ptt_start(*in_.queue, generation_, in_.clock);
        if (in_.stats) {
            // Clears what was counted before the press, so the ptt_up line covers this turn.
            in_.stats->bytes.exchange(0);
            in_.stats->peak.exchange(0);
        }
        in_.sink->begin_ptt();
        log_line(in_.log, "ptt_down", "generation=" + std::to_string(generation_));
    } else if (!down && was_down_) {
        // Recorded before finish_ptt queues the end marker, so the release time is there when the
        // marker is taken.
        in_.tracker->record_release(generation_, std::chrono::steady_clock::now());
        const PttFinish finish = in_.sink->finish_ptt(*in_.queue, in_.evict_oldest, generation_);
        std::uint64_t bytes = finish.bytes;
        std::uint32_t peak = 0;
        if (in_.stats) {
            bytes += in_.stats->bytes.exchange(0);
            peak = in_.stats->peak.exchange(0);
        }
        log_line(in_.log, "ptt_up",
                 "generation=" + std::to_string(generation_) + " pcm_bytes=" + std::to_string(bytes) +
                     " peak_rms=" + std::to_string(peak) + " rms_gate_threshold=" + std::to_string(in_.rms_threshold) +
                     " release_enqueued=" + (finish.release_enqueued ? "true" : "false") +
                     " dropped_old_audio=" + std::to_string(finish.dropped_old_audio));
        // With no end marker on the queue, the turn is closed in the tracker here and the user is
        // told.
        if (!finish.release_enqueued) {
            in_.tracker->finish_turn(generation_);
            in_.tracker->raise_latest_finished(generation_);
            emit_error_event(in_.target, "me", "PTT_COMMIT_QUEUE_FAILED");
        }
    }
    was_down_ = down;
}

ReplayPoller::ReplayPoller(ReplayPollerInputs in) : in_(std::move(in)) {
    if (!in_.capturing()) (void)down();
}

bool ReplayPoller::down() { return key_down(*in_.keyboard, in_.key); }

void ReplayPoller::tick() {
    const bool now_down = !in_.capturing() && down();
    if (now_down && !was_down_) {
        send_player_command(*in_.player, player::Replay{});
        log_line(in_.log, "tts_replay", "requested");
    }
    was_down_ = now_down;
}

HistoryPoller::HistoryPoller(HistoryPollerInputs in) : in_(std::move(in)) {
    // A key already held counts as seen, so it must be released and pressed again to toggle.
    was_down_ = !in_.capturing() && down();
}

bool HistoryPoller::down() { return key_down(*in_.keyboard, in_.key); }

void HistoryPoller::toggle() {
    // The press is used up before the call, so a failed toggle is reported once and not retried on
    // the next tick.
    held_for_.reset();
    if (!in_.toggle) return;
    if (auto failed = in_.toggle()) emit_error_event(in_.target, "system", with_code(ErrorCode::HistoryToggleFailed, *failed));
}

void HistoryPoller::tick() {
    const bool now_down = !in_.capturing() && down();
    const int readiness = in_.readiness ? in_.readiness->load() : 0;
    const bool running = readiness == 1;
    // A new press restarts the hold from zero. Releasing the key does not cancel it.
    if (now_down && !was_down_) held_for_ = std::chrono::milliseconds(0);
    if (held_for_) {
        // Readiness must be 1 on two ticks in a row: if it turns 1 at tick 5, a held press toggles
        // at tick 6. Past the hold limit the toggle runs regardless. The hold counts ticks, not
        // clock time: 500 ticks of 20 ms make the 10 seconds.
        const bool ready = running && was_running_ && (!in_.panel_ready || in_.panel_ready());
        if (readiness == 2) held_for_.reset();  // stopped: no panel to show
        else if (ready || *held_for_ >= kEarlyPressHold) toggle();
        else *held_for_ += in_.tick;
    }
    was_down_ = now_down;
    was_running_ = running;
}

tsr::Result<KeyPollerHandle> spawn_ptt_poller(PttPollerInputs in) {
    if (in.keys.empty()) return std::unexpected(std::string("还没绑定按住说话键：请先绑定一个键再开始，或者关闭“翻译我的语音”。"));
    // Copied first, because in is moved into the lambda within the same call that takes tick.
    const auto tick = in.tick;
    return spawn_poller("ptt-poll", "说话按键监听启动失败：", tick,
                        [in = std::move(in)]() mutable { return PttPoller(std::move(in)); });
}

tsr::Result<KeyPollerHandle> spawn_tts_replay_poller(ReplayPollerInputs in) {
    const auto tick = in.tick;
    return spawn_poller("tts-replay-poller", "语音重播按键监听启动失败：", tick,
                        [in = std::move(in)]() mutable { return ReplayPoller(std::move(in)); });
}

tsr::Result<KeyPollerHandle> spawn_history_key_poller(HistoryPollerInputs in) {
    const auto tick = in.tick;
    return spawn_poller("history-poller", "历史记录键监听启动失败：", tick,
                        [in = std::move(in)]() mutable { return HistoryPoller(std::move(in)); });
}

KeyDecision history_key_enabled(const Settings& s, bool ptt_running) {
    if (s.streamer_dual_subtitle_enabled && !s.cable_enabled) return {false, 0};
    const std::uint32_t key = s.history_toggle_vk_code;
    if (key == 0) return {false, key};
    // A shared key is refused just while push-to-talk is polled; otherwise it stays free for
    // history.
    if (ptt_running && (key == s.ptt_vk_code || key == s.ptt_vk_code_2)) return {false, key};
    return {true, key};
}

KeyDecision tts_replay_key_enabled(const Settings& s, bool ptt_running) {
    const std::uint32_t key = s.tts_replay_vk_code;
    // The history key wins a clash by the settings alone, whether or not its poller runs.
    if (key == 0 || key == s.history_toggle_vk_code) return {false, key};
    if (ptt_running && (key == s.ptt_vk_code || key == s.ptt_vk_code_2)) return {false, key};
    return {true, key};
}

}  // namespace tsr
