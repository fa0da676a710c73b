#pragma once
// The keys a running session watches by polling the keyboard state, so they
// work while the game has the focus: push-to-talk (one or two keys), the
// speech replay key and the history key. Each poller is a named thread that
// wakes every tick; each tick is a plain member so tests can drive it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/capture.hpp"
#include "client/capture_input.hpp"
#include "client/settings/record.hpp"
#include "client/speech_player.hpp"
#include "client/translator/error_event.hpp"
#include "client/translator/session_clock.hpp"
#include "client/translator/uplink_item.hpp"
#include "common/result.hpp"
#include "platform/keyboard.hpp"

namespace tsr {

inline constexpr std::chrono::milliseconds kKeyPollTick{20};
// How long a key pressed while the session still connects, or before its
// overlay shows, waits to be acted on; past it the press gets the answer it
// would have had (the session's own readiness limit is as long).
inline constexpr std::chrono::seconds kEarlyPressHold{10};

// A poller's stop flag and thread; stopping or dropping it sets the flag
// and waits for the thread.
class KeyPollerHandle {
  public:
    KeyPollerHandle() = default;
    KeyPollerHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
        : stop_(std::move(stop)), thread_(std::move(thread)) {}
    KeyPollerHandle(KeyPollerHandle&&) noexcept = default;
    KeyPollerHandle& operator=(KeyPollerHandle&& other) noexcept {
        if (this != &other) {
            stop();
            stop_ = std::move(other.stop_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~KeyPollerHandle() { stop(); }
    void stop() {
        if (stop_) stop_->store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool running() const { return thread_.joinable(); }

  private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

using PollerLog = std::function<void(std::string_view tag, std::string_view message)>;

struct KeyPollerBase {
    std::shared_ptr<platform::KeyboardState> keyboard;
    PollerLog log;
    std::chrono::milliseconds tick = kKeyPollTick;
    // Set while the settings' key capture runs: every key counts as released.
    const std::atomic<bool>* key_capture = nullptr;
    bool capturing() const { return key_capture && key_capture->load(); }
};

struct PttPollerInputs : KeyPollerBase {
    std::vector<std::uint32_t> keys;  // pttVkCode, pttVkCode2, zeros left out
    std::shared_ptr<CaptureSink> sink;
    std::shared_ptr<CaptureQueue> queue;
    bool evict_oldest = false;
    std::shared_ptr<PttCommitTracker> tracker;
    std::shared_ptr<CaptureStats> stats;
    TranslationEventTarget target;
    SessionClock clock;
    std::uint32_t rms_threshold = 0;  // for the log only
};

// Pushes PttStart with the generation and now on the session clock.
void queue_ptt_start(CaptureQueue& queue, std::uint64_t generation, const SessionClock& clock);

class PttPoller {
  public:
    // Reads the keys once (a press from before the session is not a turn)
    // and logs "ptt_started".
    explicit PttPoller(PttPollerInputs in);
    void tick();
    std::uint64_t generation() const { return generation_; }

  private:
    bool any_down();
    PttPollerInputs in_;
    std::uint64_t generation_ = 0;
    bool was_down_ = false;
};

struct ReplayPollerInputs : KeyPollerBase {
    std::uint32_t key = 0;
    std::shared_ptr<OutputPlayer> player;
};

class ReplayPoller {
  public:
    explicit ReplayPoller(ReplayPollerInputs in);
    void tick();

  private:
    bool down();
    ReplayPollerInputs in_;
    bool was_down_ = false;
};

struct HistoryPollerInputs : KeyPollerBase {
    std::uint32_t key = 0;
    std::shared_ptr<std::atomic<int>> readiness;
    // toggle_history_window with the session's settings copy; a message on failure.
    std::function<std::optional<std::string>()> toggle;
    // Whether the panel can be placed above a shown caption; none: always.
    std::function<bool()> panel_ready;
    TranslationEventTarget target;
};

// A press before the session's channel is connected, or before its caption
// shows, is held until both are there (at most kEarlyPressHold).
class HistoryPoller {
  public:
    explicit HistoryPoller(HistoryPollerInputs in);
    void tick();

  private:
    bool down();
    void toggle();
    HistoryPollerInputs in_;
    bool was_down_ = false;
    bool was_running_ = false;
    std::optional<std::chrono::milliseconds> held_for_;
};

tsr::Result<KeyPollerHandle> spawn_ptt_poller(PttPollerInputs in);
tsr::Result<KeyPollerHandle> spawn_tts_replay_poller(ReplayPollerInputs in);
tsr::Result<KeyPollerHandle> spawn_history_key_poller(HistoryPollerInputs in);

struct KeyDecision {
    bool start = false;
    std::uint32_t key = 0;
    bool operator==(const KeyDecision&) const = default;
};
KeyDecision history_key_enabled(const Settings& settings, bool ptt_poller_running);
KeyDecision tts_replay_key_enabled(const Settings& settings, bool ptt_poller_running);

// The non-zero push-to-talk keys in order.
std::vector<std::uint32_t> ptt_keys(const Settings& settings);

}  // namespace tsr
