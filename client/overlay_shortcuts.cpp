/*
 * Polls the keyboard about every 35 ms and turns new key presses into overlay actions while a
 * translation session is active. Each tick reads the settings, the keys and a glance at the
 * session slot, updates the state of four shortcuts, and then acts unless a key capture is in
 * progress. A screenshot press made before the session or the panel is ready is held and retried
 * on later ticks. The slot is read without blocking, and a busy slot is reported as unknown, which
 * is kept apart from no session.
 */
#include "client/overlay_shortcuts.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "client/app.hpp"
#include "client/overlay_controller.hpp"
#include "client/overlay_commands.hpp"
#include "client/screenshot_app.hpp"
#include "client/settings/key_capture.hpp"
#include "client/settings/shortcut.hpp"
#include "client/translator/key_pollers.hpp"
#include "client/translator/microphone_pause.hpp"
#include "common/panic.hpp"

namespace tsr {

namespace {

// "Ctrl+Shift+F8" gives Ctrl, Shift and F8. Empty text gives one empty token. The views point into
// the text, which has to outlive them.
std::vector<std::string_view> split_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return tokens;
}

// The main key is what follows the last plus sign, so modifiers must be written before it; a name
// that does not parse gives nullopt.
std::optional<std::uint32_t> main_key(std::string_view text) {
    const std::size_t plus = text.rfind('+');
    return parse_shortcut_key_name(plus == std::string_view::npos ? text : text.substr(plus + 1));
}

// The range check comes first, so a code from the settings that lies beyond the snapshot counts as
// not pressed.
bool down(const platform::KeySnapshot& keys, std::uint32_t vk) { return vk < keys.size() && keys.test(vk); }

bool windows_key_down(const platform::KeySnapshot& keys) { return down(keys, kVkLeftWin) || down(keys, kVkRightWin); }

// With no modifiers set, the key matches whatever else is held. Otherwise the match is exact: for
// Ctrl alone, holding Ctrl and Shift fails, and so does a Windows key. Code 0 means no key.
bool key_combination_satisfied(std::uint32_t vk, std::uint32_t mods, const platform::KeySnapshot& keys) {
    if (vk == 0 || !down(keys, vk)) return false;
    if (mods == 0) return true;
    std::uint32_t bits = 0;
    if (down(keys, kVkCtrl)) bits |= kModCtrl;
    if (down(keys, kVkAlt)) bits |= kModAlt;
    if (down(keys, kVkShift)) bits |= kModShift;
    return bits == mods && !windows_key_down(keys);
}

}  // namespace

// Modifiers have to match exactly even when the text names none: "F8" does not match while Shift
// is held, unlike a key shortcut with no modifiers.
bool shortcut_combination_held(std::string_view shortcut, const platform::KeySnapshot& keys) {
    auto key = main_key(shortcut);
    if (!key || !down(keys, *key)) return false;
    bool ctrl = false, alt = false, shift = false;
    for (auto token : split_tokens(shortcut)) {
        ctrl = ctrl || token == "Ctrl";
        alt = alt || token == "Alt";
        shift = shift || token == "Shift";
    }
    return ctrl == down(keys, kVkCtrl) && alt == down(keys, kVkAlt) && shift == down(keys, kVkShift) &&
           !windows_key_down(keys);
}

// Keys already down at the start are recorded as held, so they do not count as a press until they
// have been released and pressed again.
OverlayShortcutWatcher::OverlayShortcutWatcher(ShortcutWatcherDeps deps) : deps_(std::move(deps)) {
    const Settings s = deps_.read_settings();
    const platform::KeySnapshot keys = deps_.keys.poll_with_taps();
    lock_ = {s.overlay_lock_shortcut, shortcut_combination_held(s.overlay_lock_shortcut, keys), false};
    pause_ = {s.teammate_pause_shortcut, shortcut_combination_held(s.teammate_pause_shortcut, keys), false};
    translate_ = {s.screenshot_translate_vk_code, s.screenshot_translate_modifiers,
                  down(keys, s.screenshot_translate_vk_code), false};
    toggle_ = {s.screenshot_toggle_vk_code, s.screenshot_toggle_modifiers, down(keys, s.screenshot_toggle_vk_code),
               false};
}

// A press needs the main key to go down on an active tick that follows another active one, since
// armed is set by the earlier tick. Changed text resets the state. Once the main key is down,
// adding the right modifiers later does nothing until it is released.
bool OverlayShortcutWatcher::step_text(TextShortcut& s, const std::string& text, const platform::KeySnapshot& keys,
                                       bool active) {
    if (text != s.text) {
        s = {text, shortcut_combination_held(text, keys), false};
    }
    auto key = main_key(s.text);
    const bool main_down = key && down(keys, *key);
    bool pressed = false;
    if (main_down && !s.held && s.armed && active) {
        pressed = shortcut_combination_held(s.text, keys);
        s.armed = true;
    } else {
        s.armed = active;
    }
    s.held = main_down;
    return pressed;
}

// Reports the tick on which the key goes from up to down with its modifiers matching. A new
// binding takes the key's current state as its start, so the press that chose it does not fire,
// and a press remembered for the old binding is dropped.
bool OverlayShortcutWatcher::step_key(KeyShortcut& s, std::uint32_t vk, std::uint32_t mods,
                                      const platform::KeySnapshot& keys, std::optional<bool> enabled) {
    if (vk != s.vk || mods != s.modifiers) s = {vk, mods, down(keys, vk), false};
    const bool now = vk != 0 && down(keys, vk);
    const bool edge = !s.down && now && key_combination_satisfied(vk, mods, keys);
    s.down = now;
    // The slot is busy while a translation starts: a press then is judged at
    // the next tick that sees the session.
    if (!enabled) {
        s.pressed_while_busy = s.pressed_while_busy || edge;
        return false;
    }
    // An edge on the first tick that sees the session counts: the key went
    // down after the last tick, and the session may well have come first.
    const bool pressed = *enabled && (edge || s.pressed_while_busy);
    // Cleared whether or not the press was used, so one made while the slot was busy is dropped if
    // no suitable session turns up.
    s.pressed_while_busy = false;
    return pressed;
}

bool OverlayShortcutWatcher::ready_for(const ScreenshotGate& gate) {
    return gate.open() && (!deps_.panel_ready || deps_.panel_ready());
}

void OverlayShortcutWatcher::act(const ScreenshotGate& gate, bool translate, bool answer_if_connecting) {
    if (translate) {
        if (deps_.screenshot_translate) deps_.screenshot_translate(gate, answer_if_connecting);
    } else if (deps_.screenshot_toggle) {
        deps_.screenshot_toggle(gate);
    }
}

// Acts at once when everything is ready, dropping an older held press so that it cannot fire too.
// Otherwise the press is kept with its gate and time; a repeated press restarts the wait.
void OverlayShortcutWatcher::press_screenshot_key(std::optional<HeldPress>& held, const ScreenshotGate& gate,
                                                  bool translate) {
    if (ready_for(gate)) {
        held.reset();
        act(gate, translate, false);
        return;
    }
    held = HeldPress{gate, deps_.clock.steady_now()};
}

// A held press ends in one of three ways: dropped when its translation stops, carried out once
// ready, or carried out after kEarlyPressHold with answer_if_connecting set, so that a translate
// press still gets a response.
void OverlayShortcutWatcher::act_on_held(std::optional<HeldPress>& held, bool translate) {
    if (!held) return;
    if (held->gate.stopped()) {  // the translation ended: nothing to show the press in
        held.reset();
        return;
    }
    const bool ready = ready_for(held->gate);
    if (!ready && deps_.clock.steady_now() - held->since < kEarlyPressHold) return;
    // Copied before the reset, which destroys the held press and its gate.
    const ScreenshotGate gate = held->gate;
    held.reset();
    act(gate, translate, !ready);
}

void OverlayShortcutWatcher::tick() {
    const Settings s = deps_.read_settings();
    // A tap between two polls counts: the game may keep this thread from
    // its 35 ms for longer than a quick press lasts.
    const platform::KeySnapshot keys = deps_.keys.poll_with_taps();
    const std::optional<SessionGlance> seen = deps_.try_session();
    const SessionGlance glance = seen.value_or(SessionGlance{});
    const bool active = glance.active;
    const bool shots = active && glance.gate.is_valorant;
    const std::optional<bool> shots_seen = seen ? std::optional(shots) : std::nullopt;

    // All four shortcuts are stepped before the returns below, so their key states stay current
    // during a capture and a key held through it is not taken for a new press afterwards.
    const bool lock_pressed = step_text(lock_, s.overlay_lock_shortcut, keys, active);
    const bool pause_pressed = step_text(pause_, s.teammate_pause_shortcut, keys, active);
    const bool translate_pressed =
        step_key(translate_, s.screenshot_translate_vk_code, s.screenshot_translate_modifiers, keys, shots_seen);
    const bool toggle_pressed =
        step_key(toggle_, s.screenshot_toggle_vk_code, s.screenshot_toggle_modifiers, keys, shots_seen);

    if (KEY_CAPTURE_ACTIVE.load()) return;
    // After a capture, presses stay ignored until no watched combination is held, so the keys just
    // recorded do not trigger their own action.
    if (KEY_CAPTURE_SEEN.load()) {
        const bool any_held =
            shortcut_combination_held(lock_.text, keys) || shortcut_combination_held(pause_.text, keys) ||
            (shots && (key_combination_satisfied(translate_.vk, translate_.modifiers, keys) ||
                       key_combination_satisfied(toggle_.vk, toggle_.modifiers, keys)));
        if (!any_held) KEY_CAPTURE_SEEN.store(false);
        return;
    }
    // Done before the active check: a held press carries its own gate, so it can still be handled
    // on a tick where the slot is busy.
    act_on_held(held_translate_, true);
    act_on_held(held_toggle_, false);
    if (!active) return;
    if (lock_pressed && deps_.toggle_lock) deps_.toggle_lock();
    if (translate_pressed) press_screenshot_key(held_translate_, glance.gate, true);
    if (toggle_pressed) press_screenshot_key(held_toggle_, glance.gate, false);
    if (pause_pressed && deps_.teammate_pause) deps_.teammate_pause();
}

// Returns nullopt when a start is pending or the lock is taken, so the polling thread does not
// wait for it. The guard takes over the lock won by try_lock and releases it on return.
std::optional<SessionGlance> glance_translation_slot(TranslationSlot& slot) {
    if (slot.starting.load() > 0) return std::nullopt;
    if (!slot.lock.try_lock()) return std::nullopt;
    AsyncMutex::Guard held(&slot.lock);
    SessionGlance glance{build_translation_status(slot.session).running, {}};
    if (slot.session) glance.gate = ScreenshotGate{slot.session->readiness, slot.session->is_valorant};
    return glance;
}

void spawn_overlay_shortcut_watcher(App& app) {
    // A watcher that was already started is kept, so a repeated call does not make a second
    // thread.
    if (app.shortcut_watcher.joinable()) return;
    auto keyboard = platform::open_x11_keyboard_state(nullptr, true);
    if (!keyboard) return;  // no display: no global keys to watch
    // The thread's lambda shares ownership of the keyboard state, because the watcher's deps hold
    // just a reference to it.
    std::shared_ptr<platform::KeyboardState> keys(std::move(*keyboard));
    const AppState& state = get_app_state(app);
    platform::Shell& shell = app.shell();
    app.shortcut_watcher = std::jthread([keys, &state, &shell, &app](std::stop_token stop) {
        ShortcutWatcherDeps deps{*keys};
        deps.read_settings = [&state] { return read_settings(*state.settings); };
        deps.try_session = [&state] { return glance_translation_slot(*state.translation); };
        deps.screenshot_translate = [&app](const ScreenshotGate& gate, bool answer_if_connecting) {
            post_screenshot_translation(app, gate, answer_if_connecting);
        };
        deps.screenshot_toggle = [&app](const ScreenshotGate& gate) { post_screenshot_toggle(app, gate); };
        deps.panel_ready = [&shell] { return history_panel_ready(shell); };
        deps.toggle_lock = [] {
            auto controller = overlay_controller();
            if (!controller) return;
            auto link = controller->current_link();
            if (link && link->overlay_visible()) (void)link->queue_command(Request{0, command::ToggleLock{}});
        };
        deps.teammate_pause = [&state, target = translation_event_target(shell)] {
            // If the slot is in use, this press is skipped, not waited for, so polling continues.
            if (!state.translation->lock.try_lock()) return;
            AsyncMutex::Guard held(&state.translation->lock);
            auto& session = state.translation->session;
            toggle_microphone_pause(session ? session->pause.get() : nullptr, target);
        };
        OverlayShortcutWatcher watcher(std::move(deps));
        // Protects no data; the condition variable needs a lock to wait on, and the constant false
        // predicate makes each wait last the full interval unless a stop is requested.
        std::mutex pacing;
        std::condition_variable_any tick;
        std::unique_lock held(pacing);
        // Sleeps 35 ms between polls, waking at once when the application ends.
        while (true) {
            (void)tick.wait_for(held, stop, std::chrono::milliseconds(35), [] { return false; });
            if (stop.stop_requested()) break;
            watcher.tick();
        }
    });
}

}  // namespace tsr
