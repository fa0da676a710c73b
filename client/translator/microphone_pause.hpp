#pragma once
// The teammate-pause shortcut: pauses or resumes the listened channels of a
// running translation.
#include <atomic>
#include <memory>

#include "client/translator/translation_events.hpp"

namespace tsr {

class CaptureSink;

// What the teammate-pause shortcut works on: the running session's sinks,
// its liveness and connected channels, its mode flags and the paused flag.
struct PauseState {
    std::shared_ptr<CaptureSink> teammate_sink;
    std::shared_ptr<CaptureSink> microphone_sink;  // dual-subtitle mode only
    std::shared_ptr<std::atomic<bool>> session_alive;
    std::shared_ptr<ChannelStates> channel_states;
    bool cable_enabled = false;
    bool dual_subtitles = false;
    std::atomic<bool> paused{false};
};

// Pauses or resumes the listened channels (their sinks stop or start
// accepting audio) and tells the pages and the overlay; does nothing
// without a session (null), while it is not alive, or while the listened
// channel is not connected.
void toggle_microphone_pause(PauseState* state, const TranslationEventTarget& target);

}  // namespace tsr
