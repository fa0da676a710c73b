#pragma once
// The overlay's global shortcuts while a translation runs: the overlay lock,
// the teammate pause and the two screenshot keys. One thread polls the
// keyboard every 35 ms; each tick is a plain function so tests can drive it.
// A screenshot key pressed while its session still starts or connects is
// held until the session and its panel are ready, never dropped unseen.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/screenshot_state.hpp"
#include "platform/clock.hpp"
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

struct TranslationSlot;
// The slot as the watcher sees it: busy while its lock is held or a start is
// under way, whose key presses wait for the session it makes.
std::optional<SessionGlance> glance_translation_slot(TranslationSlot& slot);

struct ShortcutWatcherDeps {
    platform::KeyboardState& keys;
    const platform::Clock& clock = platform::system_clock();
    std::function<Settings()> read_settings;
    std::function<std::optional<SessionGlance>()> try_session;
    std::function<void()> toggle_lock;           // ToggleLock to a visible overlay
    // Posted to the window thread with the session's gate. A press that
    // waited in vain for a connecting session asks to be answered all the same.
    std::function<void(const ScreenshotGate&, bool answer_if_connecting)> screenshot_translate;
    std::function<void(const ScreenshotGate&)> screenshot_toggle;
    std::function<void()> teammate_pause;        // lost when the slot is busy
    // Whether the panel above the caption can be shown: the overlay is up
    // and has told where the caption is. None: always.
    std::function<bool()> panel_ready;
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
        // Pressed while the session's slot was busy (a start under way).
        bool pressed_while_busy = false;
    };
    // A screenshot key pressed before its session was ready for it.
    struct HeldPress {
        ScreenshotGate gate;
        std::chrono::steady_clock::time_point since;
    };
    bool step_text(TextShortcut& s, const std::string& text, const platform::KeySnapshot& keys, bool active);
    // `enabled` is nullopt on a tick whose session slot was busy.
    bool step_key(KeyShortcut& s, std::uint32_t vk, std::uint32_t mods, const platform::KeySnapshot& keys,
                  std::optional<bool> enabled);
    bool ready_for(const ScreenshotGate& gate);
    void press_screenshot_key(std::optional<HeldPress>& held, const ScreenshotGate& gate, bool translate);
    void act_on_held(std::optional<HeldPress>& held, bool translate);
    void act(const ScreenshotGate& gate, bool translate, bool answer_if_connecting);

    ShortcutWatcherDeps deps_;
    TextShortcut lock_, pause_;
    KeyShortcut translate_, toggle_;
    std::optional<HeldPress> held_translate_, held_toggle_;
};

// Starts the watcher thread on the first call in the process.
void spawn_overlay_shortcut_watcher(App& app);

}  // namespace tsr
