#pragma once
// What the shell needs of the translation session: the session's handle in
// the application state's slot, its status as the pages see it, and the one
// stop routine that the stop command, logout, an overlay failure and
// shutdown share. Kept light: the session's cells are only declared here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json_fwd.hpp"

namespace tsr {

class CaptureSink;
struct PauseState;
struct RunningSince;
template <class T>
class WatchSender;
using ChannelMap = std::map<std::string, bool>;
using ChannelStates = WatchSender<ChannelMap>;

struct TranslationStatus {
    bool running = false;
    bool teammate_paused = false;
    std::string state = "idle";  // "idle", "connecting" or "running"
    std::string title = "准备就绪";
    std::string message = "点击开始前会先检查 setup、VB-Cable 与音频设备。";
    std::uint64_t elapsed_seconds = 0;
};

// {"running","teammatePaused","state","title","message","elapsedSeconds"}: the
// command replies, the bootstrap reply and the diagnostics report all use it.
ordered_json translation_status_to_json(const TranslationStatus& status);

// The session task as its owner sees it.
struct SessionTaskHandle {
    // Ready once the task has ended (or was cancelled and has unwound).
    std::shared_future<void> finished;
    // Cuts the task short: its current wait fails and it unwinds.
    std::function<void()> cancel;
};

inline constexpr std::chrono::seconds kSessionStopWait{2};

// What the translation-session slot holds while a session exists. Every
// shared member is shared with the session task.
struct SessionHandle {
    std::shared_ptr<CaptureSink> microphone_sink;  // dual-subtitle mode only
    std::shared_ptr<std::atomic<bool>> session_alive = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<ChannelStates> channel_states;
    std::shared_ptr<RunningSince> running_since;
    std::shared_ptr<CaptureSink> teammate_sink;
    std::shared_ptr<WatchSender<bool>> stop;
    SessionTaskHandle task;
    std::shared_ptr<std::atomic<int>> readiness = std::make_shared<std::atomic<int>>(0);
    bool is_valorant = false;
    bool cable_enabled = false;
    bool dual_subtitles = false;
    // What the teammate-pause shortcut flips.
    std::shared_ptr<PauseState> pause;
    // How long a stop waits for the task before cancelling it.
    std::chrono::milliseconds stop_wait = kSessionStopWait;
};

using TranslationSessionHandle = SessionHandle;

// Stores the value in the stop signal and wakes every waiter.
void request_session_stop(WatchSender<bool>& stop, bool value);

// The caller holds the slot's lock. Never fails; an empty slot, or a session
// whose task has ended, is "idle".
TranslationStatus build_translation_status(const std::optional<SessionHandle>& slot);

// The caller holds the slot's lock. Takes the session out, signals it, waits
// up to its stop wait for the task and cancels it otherwise; returns the
// status of the emptied slot. Waits: never on a task worker.
TranslationStatus stop_translation_session(std::optional<SessionHandle>& slot);

}  // namespace tsr
