#include "client/overlay_shortcuts.hpp"

#include <gtest/gtest.h>

#include "client/app_state.hpp"
#include "client/settings/key_capture.hpp"
#include "client/settings/shortcut.hpp"

namespace tsr {
namespace overlay_shortcuts_test {

using namespace std::chrono_literals;
constexpr std::uint32_t kL = 'L', kE = 'E', kF8 = 119;

// The watcher on a scripted keyboard, ticked by hand every 35 ms.
struct Harness {
    platform::ManualClock clock;
    platform::ScriptedKeyboard keys{clock};
    Settings settings = default_settings(false);
    // The session's readiness: 1 once a channel is connected.
    std::shared_ptr<std::atomic<int>> readiness = std::make_shared<std::atomic<int>>(1);
    std::optional<SessionGlance> session = SessionGlance{true, ScreenshotGate{readiness, true}};
    bool panel_ready = true;
    int locks = 0, pauses = 0, translates = 0, toggles = 0;
    std::vector<bool> answered;  // each translate: asked to answer a press that waited in vain
    std::optional<OverlayShortcutWatcher> watcher;

    Harness() {
        settings.overlay_lock_shortcut = "Ctrl+L";
        settings.teammate_pause_shortcut = "Ctrl+Alt+E";
        settings.screenshot_translate_vk_code = kF8;
        settings.screenshot_translate_modifiers = 0;
        settings.screenshot_toggle_vk_code = 'T';
        settings.screenshot_toggle_modifiers = kModCtrl;
    }
    void start() {
        ShortcutWatcherDeps deps{keys, clock};
        deps.read_settings = [this] { return settings; };
        deps.try_session = [this] { return session; };
        deps.toggle_lock = [this] { ++locks; };
        deps.teammate_pause = [this] { ++pauses; };
        deps.screenshot_translate = [this](const ScreenshotGate&, bool answer) {
            ++translates;
            answered.push_back(answer);
        };
        deps.panel_ready = [this] { return panel_ready; };
        deps.screenshot_toggle = [this](const ScreenshotGate&) { ++toggles; };
        watcher.emplace(std::move(deps));
    }
    void run_until(std::chrono::milliseconds end) {
        if (!watcher) start();
        while (clock.steady_now().time_since_epoch() + 35ms <= end) {
            clock.advance(35ms);
            watcher->tick();
        }
    }
};

TEST(OverlayShortcuts, AHeldKeyFiresOncePerPress) {
    Harness h;
    h.keys.hold(kVkCtrl).press(100ms, kL).release(700ms, kL).press(900ms, kL);
    h.run_until(1200ms);
    EXPECT_EQ(h.locks, 2);
    EXPECT_EQ(h.pauses, 0);
}

// A game that keeps the watcher from its polls longer than a press lasts:
// the tap between two polls still fires, once.
TEST(OverlayShortcuts, ATapBetweenTwoPollsFiresOnce) {
    Harness h;
    h.keys.tap(110ms, kF8, 10ms);
    h.run_until(400ms);
    EXPECT_EQ(h.translates, 1);
}

TEST(OverlayShortcuts, OnlyTheExactCombinationFires) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> held;  // down from the start
        std::vector<std::pair<std::chrono::milliseconds, std::uint32_t>> presses;
        int locks;
    };
    const Case cases[] = {
        {"ctrl and L", {kVkCtrl}, {{100ms, kL}}, 1},
        {"shift as well", {kVkCtrl, kVkShift}, {{100ms, kL}}, 0},
        {"a Windows key as well", {kVkCtrl, kVkLeftWin}, {{100ms, kL}}, 0},
        {"L without ctrl", {}, {{100ms, kL}}, 0},
        {"L first, ctrl afterwards", {}, {{100ms, kL}, {200ms, kVkCtrl}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (auto vk : c.held) h.keys.hold(vk);
        for (auto [at, vk] : c.presses) h.keys.press(at, vk);
        h.run_until(500ms);
        EXPECT_EQ(h.locks, c.locks);
    }
}

TEST(OverlayShortcuts, NothingFiresWithoutATranslationNorWhenOneStartsUnderAHeldKey) {
    Harness h;
    h.session = SessionGlance{false, {}};
    h.keys.hold(kVkCtrl).press(100ms, kL).press(100ms, kF8);
    h.run_until(300ms);
    EXPECT_EQ(h.locks + h.translates, 0);
    h.session = SessionGlance{true, ScreenshotGate{h.readiness, true}};
    h.run_until(600ms);
    EXPECT_EQ(h.locks + h.translates, 0);
    // A busy session slot counts as no translation: the pause press is lost.
    h.keys.press(700ms, kVkAlt).press(700ms, kE);
    h.session = std::nullopt;
    h.run_until(900ms);
    EXPECT_EQ(h.pauses, 0);
}

TEST(OverlayShortcuts, ScreenshotKeysFollowTheirBitsAndTheSessionFlag) {
    Harness h;
    // Bits 0: whatever modifiers are down.
    h.keys.press(50ms, kVkShift).press(100ms, kF8).release(200ms, kF8);
    // Ctrl exactly: Shift spoils it, Ctrl alone works.
    h.keys.press(300ms, 'T').release(400ms, 'T').release(450ms, kVkShift);
    h.keys.press(500ms, kVkCtrl).press(550ms, 'T').release(650ms, 'T').release(700ms, kVkCtrl);
    h.run_until(800ms);
    EXPECT_EQ(h.translates, 1);
    EXPECT_EQ(h.toggles, 1);

    Harness off;
    off.session = SessionGlance{true, {}};
    off.keys.press(100ms, kF8);
    off.run_until(300ms);
    EXPECT_EQ(off.translates, 0);
}

TEST(OverlayShortcuts, AScreenshotPressBeforeTheSessionIsReadyWaitsForIt) {
    struct Step {
        std::chrono::milliseconds at;
        std::optional<bool> slot_free;  // false: busy; nullopt: unchanged
        std::optional<int> readiness;
        std::optional<bool> panel;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // the key goes down at 100 ms, up at 160 ms
        std::chrono::milliseconds until;
        std::vector<bool> answered;  // the translate calls made
        std::chrono::milliseconds not_before{0};
    };
    const Case cases[] = {
        {"pressed while the start holds the slot, connected later",
         {{0ms, false, 0, true}, {400ms, true, std::nullopt, std::nullopt}, {900ms, std::nullopt, 1, std::nullopt}},
         1500ms, {false}, 900ms},
        {"connected, but the caption shows later",
         {{0ms, true, 0, false}, {300ms, std::nullopt, 1, std::nullopt}, {1200ms, std::nullopt, std::nullopt, true}},
         1500ms, {false}, 1200ms},
        {"the translation stops before it connects", {{0ms, true, 0, true}, {500ms, std::nullopt, 2, std::nullopt}},
         12000ms, {}},
        {"still connecting when the hold runs out: answered", {{0ms, true, 0, true}}, 10500ms, {true}, 10000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.keys.press(100ms, kF8).release(160ms, kF8);
        std::optional<std::chrono::milliseconds> first_call;
        std::size_t next = 0;
        h.start();
        while (h.clock.steady_now().time_since_epoch() < c.until) {
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(h.clock.steady_now().time_since_epoch());
            for (; next < c.steps.size() && c.steps[next].at <= now; ++next) {
                const Step& st = c.steps[next];
                if (st.slot_free)
                    h.session = *st.slot_free ? std::optional(SessionGlance{true, ScreenshotGate{h.readiness, true}})
                                              : std::nullopt;
                if (st.readiness) h.readiness->store(*st.readiness);
                if (st.panel) h.panel_ready = *st.panel;
            }
            h.clock.advance(35ms);
            h.watcher->tick();
            if (!first_call && h.translates > 0)
                first_call = std::chrono::duration_cast<std::chrono::milliseconds>(h.clock.steady_now().time_since_epoch());
        }
        EXPECT_EQ(h.answered, c.answered);
        if (first_call) EXPECT_GE(*first_call, c.not_before);
    }
}

// The session came into its slot between two ticks and the key went down
// in the same gap: the press belongs to the session.
TEST(OverlayShortcuts, AScreenshotPressOnTheTickThatFirstSeesTheSessionFires) {
    Harness h;
    h.session = SessionGlance{false, {}};
    h.keys.tap(80ms, kF8, 10ms);
    h.run_until(70ms);
    h.session = SessionGlance{true, ScreenshotGate{h.readiness, true}};
    h.run_until(300ms);
    EXPECT_EQ(h.translates, 1);
}

// A start lists devices and checks the cable before it takes the slot's
// lock: the watcher sees a busy slot then, not "no translation".
TEST(OverlayShortcuts, TheSlotIsBusyWhileAStartIsUnderWayOrItsLockIsHeld) {
    TranslationSlot slot;
    auto idle = glance_translation_slot(slot);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->active);
    ++slot.starting;
    EXPECT_FALSE(glance_translation_slot(slot));
    --slot.starting;
    ASSERT_TRUE(slot.lock.try_lock());
    EXPECT_FALSE(glance_translation_slot(slot));
    slot.lock.unlock();
    EXPECT_TRUE(glance_translation_slot(slot));
}

TEST(OverlayShortcuts, KeysOfACaptureDoNotFireUntilAllAreReleased) {
    Harness h;
    // The capture just bound Ctrl+L and both keys are still down.
    h.keys.hold(kVkCtrl).hold(kL).release(300ms, kL).press(500ms, kL);
    h.start();
    KEY_CAPTURE_SEEN.store(true);
    h.run_until(200ms);
    EXPECT_TRUE(KEY_CAPTURE_SEEN.load());
    h.run_until(400ms);
    EXPECT_EQ(h.locks, 0);
    EXPECT_FALSE(KEY_CAPTURE_SEEN.load());
    h.run_until(700ms);
    EXPECT_EQ(h.locks, 1);

    // While a capture runs nothing acts at all.
    Harness busy;
    busy.keys.hold(kVkCtrl).press(100ms, kL);
    busy.start();
    KEY_CAPTURE_ACTIVE.store(true);
    busy.run_until(300ms);
    KEY_CAPTURE_ACTIVE.store(false);
    EXPECT_EQ(busy.locks, 0);
}

TEST(OverlayShortcuts, AChangedShortcutIsDisarmedForOneTick) {
    Harness h;
    h.keys.hold(kVkCtrl).press(100ms, 'K');
    h.run_until(70ms);
    h.settings.overlay_lock_shortcut = "Ctrl+K";
    h.run_until(300ms);
    EXPECT_EQ(h.locks, 0);  // K was already down when the change was seen
    h.keys.release(350ms, 'K').press(400ms, 'K');
    h.run_until(500ms);
    EXPECT_EQ(h.locks, 1);
}

}  // namespace
}  // namespace tsr
