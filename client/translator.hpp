#pragma once
// What the shell needs of the translation session: the session's handle in
// the application state's slot, its status as the pages see it, and the
// stop that shutdown and logout use. The session itself is not part of this
// build yet, so the slot stays empty.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace tsr {

struct PauseState;

struct TranslationStatus {
    bool running = false;
    bool teammate_paused = false;
    std::string state = "idle";  // "idle", "connecting" or "running"
    std::string title;
    std::string message;
    std::uint64_t elapsed_seconds = 0;
};

// {"running","teammatePaused","state","title","message","elapsedSeconds"}
ordered_json translation_status_to_json(const TranslationStatus& status);

struct TranslationSessionHandle {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Ready once the session task has ended.
    std::shared_future<void> finished;
    // Cuts the task short when it does not end in time.
    std::function<void()> abort;
    // The session's own view of itself.
    std::function<TranslationStatus()> snapshot;
    // What the teammate-pause shortcut toggles.
    std::shared_ptr<PauseState> pause;
};

inline constexpr std::chrono::seconds kSessionStopWait{2};

// The caller holds the slot's lock. Never fails; an empty slot is "idle".
TranslationStatus build_translation_status(const std::optional<TranslationSessionHandle>& slot);

// The caller holds the slot's lock. Takes the session out, signals it, waits
// up to `wait` for it and aborts it otherwise; returns the status after.
TranslationStatus stop_translation_session(std::optional<TranslationSessionHandle>& slot,
                                           std::chrono::milliseconds wait = kSessionStopWait);

}  // namespace tsr
