#pragma once
// Binding keys by pressing them: the capture polls the keyboard every 20 ms
// until a key or combination is pressed (and, for combinations, released),
// Esc unbinds, and a time-out ends it. A tap shorter than a poll still
// counts (KeyboardState::poll_with_taps).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "client/blocking.hpp"
#include "client/settings/shortcut.hpp"
#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "platform/clock.hpp"
#include "platform/keyboard.hpp"

namespace tsr {

// True while a capture runs: the session's key pollers and the overlay
// shortcut watcher treat every key as released meanwhile.
extern std::atomic<bool> KEY_CAPTURE_ACTIVE;
// Set when a capture starts; the overlay shortcut watcher clears it once none
// of its keys is held.
extern std::atomic<bool> KEY_CAPTURE_SEEN;

// Set once the application ends: a capture under way stops at its next
// poll, and none starts, so the end does not wait for a key.
extern std::atomic<bool> KEY_CAPTURE_ENDED;
inline constexpr std::string_view kCaptureEndedText = "程序正在退出，按键录制已取消。";

inline constexpr std::int64_t kDefaultCaptureTimeoutMs = 8000;

struct KeyCaptureDeps {
    platform::KeyboardState& keys;
    const platform::Clock& clock = platform::system_clock();
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
    const std::atomic<bool>* ended = &KEY_CAPTURE_ENDED;
};

// Blocks until a binding is captured. `capture_modifiers` wins over
// `combination`; the time-out is clamped to 1,000..30,000 ms.
tsr::Result<CapturedShortcut> capture_shortcut(const KeyCaptureDeps& deps, std::int64_t timeout_ms,
                                                              bool combination, bool capture_modifiers);

struct CapturePttKeyArgs {
    std::optional<std::int64_t> timeout_ms;
    bool combination = false;
    bool capture_modifiers = false;
};

// timeoutMs, combination and captureModifiers, each optional; the error is
// the shell's argument text.
tsr::Result<CapturePttKeyArgs> read_capture_ptt_key_args(const json& args);

// The page command: one capture at a time in the process, run on the blocking
// runner; replies the captured binding as compact JSON text.
tsr::Result<std::string> capture_ptt_key(const KeyCaptureDeps& deps, const BlockingRunner& blocking,
                                                        const CapturePttKeyArgs& args);

}  // namespace tsr
