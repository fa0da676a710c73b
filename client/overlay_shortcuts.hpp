#pragma once
// The overlay's global shortcuts while a translation runs: the overlay lock,
// the teammate pause and the two screenshot keys. One thread polls the
// keyboard every 35 ms; each tick is a plain function so tests can drive it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/screenshot_state.hpp"
#include "client/settings/record.hpp"
#include "platform/keyboard.hpp"

namespace tsr {

struct App;

// Whether the text shortcut's combination is down: each of "Ctrl", "Alt",
// "Shift" is a token exactly when that key is down, no Windows key is down,
// and the main key (the last token) is down.
bool shortcut_combination_held(std::string_view shortcut, const platform::KeySnapshot& keys);

// What a tick saw of the translation session: nullopt when its slot was busy.
struct SessionGlance {
    bool active = false;
    // Chat translation is enabled for the session when its gate's scene flag is set.
    ScreenshotGate gate;
};

struct ShortcutWatcherDeps {
    platform::KeyboardState& keys;
    std::function<Settings()> read_settings;
    std::function<std::optional<SessionGlance>()> try_session;
    std::function<void()> toggle_lock;           // ToggleLock to a visible overlay
    // Posted to the window thread with the session's gate of this tick.
    std::function<void(const ScreenshotGate&)> screenshot_translate;
    std::function<void(const ScreenshotGate&)> screenshot_toggle;
    std::function<void()> teammate_pause;        // lost when the slot is busy
};

class OverlayShortcutWatcher {
  public:
    // Takes the start state: the held keys now, every shortcut disarmed.
    explicit OverlayShortcutWatcher(ShortcutWatcherDeps deps);
    // One poll (the thread sleeps 35 ms before each).
    void tick();

  private:
    struct TextShortcut {
        std::string text;
        bool held = false;
        bool armed = false;
    };
    struct KeyShortcut {
        std::uint32_t vk = 0;
        std::uint32_t modifiers = 0;
        bool down = false;
        bool armed = false;
    };
    bool step_text(TextShortcut& s, const std::string& text, const platform::KeySnapshot& keys, bool active);
    bool step_key(KeyShortcut& s, std::uint32_t vk, std::uint32_t mods, const platform::KeySnapshot& keys,
                  bool enabled);

    ShortcutWatcherDeps deps_;
    TextShortcut lock_, pause_;
    KeyShortcut translate_, toggle_;
};

// Starts the watcher thread on the first call in the process.
void spawn_overlay_shortcut_watcher(App& app);

}  // namespace tsr
