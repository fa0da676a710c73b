#pragma once
// Polling which keys and mouse buttons are held, keyed by Windows virtual-key
// codes: the answer GetAsyncKeyState's high bit gives for every code at once.
// The X11 implementation reads the server's key and button state; tests use
// ScriptedKeyboard.
#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/clock.hpp"

namespace tsr::platform {

using KeySnapshot = std::bitset<256>;

class KeyboardState {
  public:
    virtual ~KeyboardState() = default;
    // Safe to call from several threads.
    virtual KeySnapshot poll() = 0;
    // The keys down now and those pressed since the previous call of this
    // (or since the keyboard was made), though up again: a tap shorter than
    // the time between two polls, which a state read alone never sees. A
    // keyboard that cannot see taps answers as poll() does.
    virtual KeySnapshot poll_with_taps() { return poll(); }
};

// The keyboard and pointer of an X display (null: $DISPLAY). Generic Shift,
// Ctrl and Alt (16, 17, 18) are down when either side is. With `watch_taps`
// the keyboard follows every key and button press on the display, for one
// caller of poll_with_taps().
tsr::Result<std::unique_ptr<KeyboardState>> open_x11_keyboard_state(const char* display_name = nullptr,
                                                                    bool watch_taps = false);

// Key state that follows a script on a clock: each press or release takes
// effect at its time after the keyboard was made.
class ScriptedKeyboard final : public KeyboardState {
  public:
    explicit ScriptedKeyboard(const Clock& clock);

    ScriptedKeyboard& hold(std::uint32_t vk);  // down from the start
    ScriptedKeyboard& press(std::chrono::milliseconds at, std::uint32_t vk);
    ScriptedKeyboard& release(std::chrono::milliseconds at, std::uint32_t vk);
    // Down from `at` for `length`.
    ScriptedKeyboard& tap(std::chrono::milliseconds at, std::uint32_t vk,
                          std::chrono::milliseconds length = std::chrono::milliseconds(60));

    KeySnapshot poll() override;
    KeySnapshot poll_with_taps() override;
    std::size_t poll_count() const;

  private:
    struct Step {
        std::chrono::milliseconds at;
        std::uint32_t vk;
        bool down;
    };
    ScriptedKeyboard& add_step(Step step);

    const Clock& clock_;
    const std::chrono::steady_clock::time_point start_;
    mutable std::mutex mu_;
    KeySnapshot initial_;
    std::vector<Step> steps_;
    std::size_t polls_ = 0;
    std::chrono::steady_clock::duration taps_seen_until_{};
};

}  // namespace tsr::platform
