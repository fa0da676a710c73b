/*
 * Drives capture_shortcut and capture_ptt_key with a scripted keyboard and a manual clock, so that
 * captures lasting seconds run without real waiting. The injected sleep advances the same clock
 * that times the scripted key events, and that is what carries a capture from poll to poll. The
 * first fixture calls capture_shortcut directly; the one derived from it goes through the page
 * command and the process-wide flags. The last two tests use a real X display and xdotool, and are
 * skipped where DISPLAY is unset.
 */
#include "client/settings/key_capture.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tsr {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Windows virtual-key codes. These are the codes without a side; where a test needs a sided key it
// writes the number, such as 162 for left Ctrl or 92 for the right Windows key.
constexpr std::uint32_t kEsc = 27, kCtrl = 17, kAlt = 18, kShift = 16, kWin = 91;

// Expected both when no key came and when keys were still held as the time ran out.
constexpr const char* kTimeout = "没有捕获到按键，请重新点击绑定后按下想使用的说话键。";

class CaptureTest : public ::testing::Test {
  protected:
    // Declared before keys and deps, because members are initialised in declaration order and both
    // are built from it.
    platform::ManualClock clock;
    platform::ScriptedKeyboard keys{clock};
    // Sleeping just moves the manual clock, so a capture's polls are what make time pass here.
    // `ended` keeps its default, the process-wide flag.
    KeyCaptureDeps deps{keys, clock, [this](milliseconds d) { clock.advance(d); }};

    // Time since the clock's epoch, which the tests read as the time a capture took. A second
    // capture on the same clock has to count from its own start.
    milliseconds elapsed() const {
        return std::chrono::duration_cast<milliseconds>(clock.steady_now().time_since_epoch());
    }
    auto single(std::int64_t timeout = 8000) { return capture_shortcut(deps, timeout, false, false); }
    auto combination(std::int64_t timeout = 8000) { return capture_shortcut(deps, timeout, true, false); }
    auto modifiers(std::int64_t timeout = 8000) { return capture_shortcut(deps, timeout, false, true); }
};

TEST_F(CaptureTest, SingleKeyReturnsAtOnceWithoutWaitingForRelease) {
    keys.press(100ms, 1).press(120ms, 2);  // left and right mouse buttons are never captured
    // The key stays down until 2000 ms, so an end before 300 ms shows that the press alone gives
    // the answer.
    keys.press(200ms, 5).release(2000ms, 5);
    auto r = single();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (CapturedShortcut{std::nullopt, 5, 0, "Mouse4"}));
    EXPECT_LT(elapsed(), 300ms);
    // A binding without shortcut text leaves the member out of the JSON instead of writing null.
    EXPECT_EQ(captured_shortcut_to_json(*r), R"({"vkCode":5,"modifiers":0,"label":"Mouse4"})");
}

// A press shorter than the 20 ms between two polls, down and up before the
// next one: the keyboard's record of taps keeps it.
TEST_F(CaptureTest, ATapBetweenTwoPollsIsCaught) {
    constexpr std::uint32_t kF8 = 0x77, kQ = 'Q';
    // Down at 105 ms and up at 110 ms, which lies between the polls at 100 and 120 ms.
    keys.tap(105ms, kF8, 5ms);
    auto r = single();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->vk_code, kF8);

    platform::ScriptedKeyboard combo_keys{clock};
    KeyCaptureDeps combo{combo_keys, clock, [this](milliseconds d) { clock.advance(d); }};
    // The first capture has already moved the shared clock, so the second script counts its times
    // from here.
    const auto at = elapsed();
    // Q is down from 65 to 70 ms after the start, again between two polls, while Ctrl and Alt are
    // held from 40 to 200 ms. The capture has to join a tap with modifiers that it sees as held.
    combo_keys.press(at + 40ms, kCtrl).press(at + 40ms, kAlt).tap(at + 65ms, kQ, 5ms);
    combo_keys.release(at + 200ms, kAlt).release(at + 200ms, kCtrl);
    auto c = capture_shortcut(combo, 8000, true, false);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->shortcut, "Ctrl+Alt+Q");
}

TEST_F(CaptureTest, SingleKeyTakesModifiersAndLowestNewKey) {
    // The three keys go down at the same instant, so one poll meets them together and press order
    // cannot decide.
    keys.press(100ms, 162).press(100ms, kCtrl).press(100ms, 65);
    auto r = single();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->vk_code, kCtrl);  // ascending code order: Ctrl (17) before A (65) and left Ctrl (162)
    EXPECT_EQ(r->label, "Ctrl");
}

TEST_F(CaptureTest, KeyHeldAtStartCountsOnlyWhenPressedAgain) {
    // A is down before the first poll. If a held key counted, the answer would be 65 at once
    // instead of B at 300 ms.
    keys.hold(65).release(100ms, 65).press(500ms, 65);
    keys.press(300ms, 66);  // B is new and comes first
    auto r = single();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->vk_code, 66u);

    platform::ManualClock clock2;
    platform::ScriptedKeyboard held(clock2);
    held.hold(65);
    KeyCaptureDeps d2{held, clock2, [&](milliseconds d) { clock2.advance(d); }};
    // A is never let go here, so it never becomes a new press and the capture runs to its
    // time-out.
    auto never = capture_shortcut(d2, 1000, false, false);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), kTimeout);
}

TEST_F(CaptureTest, CombinationWaitsForEveryKeyToBeReleased) {
    keys.press(100ms, kCtrl).press(120ms, kAlt).press(200ms, 81);
    // Q is up at 300 ms, but Ctrl stays down until 700 ms. The bounds below place the answer after
    // that last release and within three polls of it.
    keys.release(300ms, 81).release(320ms, kAlt).release(700ms, kCtrl);
    auto r = combination();
    ASSERT_TRUE(r) << r.error();
    // In combination mode the modifiers are named in the shortcut text and the label, while the
    // numeric modifiers stay 0.
    EXPECT_EQ(*r, (CapturedShortcut{"Ctrl+Alt+Q", 81, 0, "Ctrl + Alt + Q"}));
    EXPECT_GE(elapsed(), 700ms);
    EXPECT_LT(elapsed(), 760ms);
}

TEST_F(CaptureTest, CombinationTexts) {
    struct Case {
        std::vector<std::uint32_t> held_then_key;  // last one is the new key
        std::optional<std::string> shortcut;       // none: refused
    };
    // In the third case Shift goes down before Alt, yet the text says Alt+Shift, so the order of
    // the names does not follow the order of the presses.
    const std::vector<Case> cases{
        {{65}, "A"},
        {{112}, "F1"},
        {{kShift, kAlt, 69}, "Alt+Shift+E"},
        {{kShift, 65}, std::nullopt},  // Shift alone is no modifier
        {{kCtrl, 32}, std::nullopt},   // Space is no key token
        {{kCtrl, 124}, std::nullopt},  // F13
        {{kCtrl, 96}, std::nullopt},   // "Num 0"
    };
    for (const auto& c : cases) {
        platform::ManualClock clk;
        platform::ScriptedKeyboard kb(clk);
        // Key i goes down at 100 + 20 * i ms for 200 ms. With three keys that is 100, 120 and 140
        // ms, and the first is held until 300 ms, so the last one arrives while the others are
        // still down.
        for (std::size_t i = 0; i < c.held_then_key.size(); ++i)
            kb.tap(milliseconds(100 + 20 * i), c.held_then_key[i], 200ms);
        KeyCaptureDeps d{kb, clk, [&](milliseconds ms) { clk.advance(ms); }};
        auto r = capture_shortcut(d, 8000, true, false);
        if (c.shortcut) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->shortcut, c.shortcut);
            EXPECT_EQ(r->modifiers, 0u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "请按字母、数字或 F1–F12 单键，或使用 Ctrl / Alt 组合键；Esc 可解绑。");
        }
    }
}

TEST_F(CaptureTest, CombinationRefusesWindowsKey) {
    // Neither key is released in the script, so the refusal cannot depend on a release.
    keys.press(100ms, kWin).press(150ms, 65);
    auto r = combination();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "不支持 Windows 键，请使用单键或 Ctrl / Alt 组合键。");
}

TEST_F(CaptureTest, ModifierAloneAndWithAKey) {
    // One modifier pressed and released by itself is a valid binding in this mode: it becomes the
    // key, with modifiers 0.
    keys.press(100ms, kAlt).release(200ms, kAlt);
    auto r = modifiers();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (CapturedShortcut{std::nullopt, kAlt, 0, "Alt"}));

    platform::ManualClock clk;
    platform::ScriptedKeyboard kb(clk);
    // Left Ctrl is reported under its general code and its sided code together. The sided code
    // must not be taken for the ordinary key, which is S (83).
    kb.press(100ms, kCtrl).press(100ms, 162).press(120ms, kShift).press(140ms, 83);
    kb.release(200ms, 83).release(220ms, kShift).release(240ms, kCtrl).release(240ms, 162);
    KeyCaptureDeps d{kb, clk, [&](milliseconds ms) { clk.advance(ms); }};
    // The modifier switch wins over the combination switch.
    auto combo = capture_shortcut(d, 8000, true, true);
    ASSERT_TRUE(combo) << combo.error();
    // Ctrl and Shift together give modifiers 5. The absent shortcut text shows that the modifier
    // mode answered, since the combination mode would have filled it in.
    EXPECT_EQ(*combo, (CapturedShortcut{std::nullopt, 83, 5, "Ctrl + Shift + S"}));
    EXPECT_GE(clk.steady_now().time_since_epoch(), 240ms);
}

TEST_F(CaptureTest, ModifierCaptureRefusals) {
    // Two modifiers without an ordinary key are refused, although one alone is accepted.
    keys.press(100ms, kCtrl).press(120ms, kShift).release(200ms, kCtrl).release(220ms, kShift);
    auto r = modifiers();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "组合键还需要一个普通按键，请重新设置。");

    platform::ManualClock clk;
    platform::ScriptedKeyboard kb(clk);
    // The right Windows key is refused as well, with a text of this mode's own that also names
    // Shift.
    kb.press(100ms, 92);
    KeyCaptureDeps d{kb, clk, [&](milliseconds ms) { clk.advance(ms); }};
    auto win = capture_shortcut(d, 8000, false, true);
    ASSERT_FALSE(win);
    EXPECT_EQ(win.error(), "不支持 Windows 键，请使用 Ctrl / Alt / Shift 组合键。");
}

// Unbinding gives key code 0 in both modes, but the combination mode answers with an empty
// shortcut text and the single-key mode with none.
TEST_F(CaptureTest, EscUnbinds) {
    keys.tap(100ms, kEsc);
    auto r = combination();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (CapturedShortcut{std::string(), 0, 0, "未绑定"}));

    platform::ManualClock clk;
    platform::ScriptedKeyboard kb(clk);
    kb.tap(100ms, kEsc);
    KeyCaptureDeps d{kb, clk, [&](milliseconds ms) { clk.advance(ms); }};
    auto s = capture_shortcut(d, 8000, false, false);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (CapturedShortcut{std::nullopt, 0, 0, "未绑定"}));
}

TEST_F(CaptureTest, EscHeldAtStartDoesNotUnbindButANewPressWhileWaitingDoes) {
    keys.hold(kEsc).release(60ms, kEsc);
    // The second Esc comes while the capture is waiting for Ctrl and K to be released, and it
    // replaces the combination already pressed. The lower bound of 300 ms below rules out the Esc
    // held at the start as the cause.
    keys.press(100ms, kCtrl).press(120ms, 75).press(300ms, kEsc);  // Ctrl+K held, then Esc
    auto r = combination();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->shortcut, "");
    EXPECT_EQ(r->label, "未绑定");
    EXPECT_GE(elapsed(), 300ms);
}

TEST_F(CaptureTest, TimeOutIsClamped) {
    struct Case {
        std::int64_t requested;
        milliseconds waited;
    };
    // 0 and -5 are raised to 1000 ms, 2500 stays as it is, and 60000 is cut to 30000. A new clock
    // for each case makes its reading equal to the wait.
    for (const auto& c : std::vector<Case>{{0, 1000ms}, {-5, 1000ms}, {2500, 2500ms}, {60000, 30000ms}}) {
        platform::ManualClock clk;
        platform::ScriptedKeyboard kb(clk);
        KeyCaptureDeps d{kb, clk, [&](milliseconds ms) { clk.advance(ms); }};
        auto r = capture_shortcut(d, c.requested, false, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kTimeout);
        auto waited = clk.steady_now().time_since_epoch();
        EXPECT_GE(waited, c.waited) << c.requested;
        // Two polls of slack: the time-out is noticed at a poll, not at the exact millisecond.
        EXPECT_LT(waited, c.waited + 40ms) << c.requested;
    }
}

TEST_F(CaptureTest, KeysStillHeldWhenTheTimeOutPassesFail) {
    // Ctrl+A is complete at 120 ms, but a combination is answered on release, so the time-out
    // still ends it as a failure.
    keys.press(100ms, kCtrl).press(120ms, 65);  // never released
    auto r = combination(1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kTimeout);
}

TEST_F(CaptureTest, TheApplicationsEndStopsACaptureWaitingForKeys) {
    // A flag of the test's own, so that the process-wide one stays clear for the other tests.
    std::atomic<bool> ended{false};
    deps.ended = &ended;
    // A combination pressed and still held when the application ends is
    // given up without waiting for its release.
    keys.press(500ms, kCtrl).press(520ms, 65);
    deps.sleep = [&](milliseconds d) {
        clock.advance(d);
        // The window is as wide as one poll, so with 20 ms sleeps the flag is set at a single
        // wake-up, well after both presses.
        if (elapsed() >= 1000ms && elapsed() < 1020ms) ended = true;
    };
    auto r = combination(30000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCaptureEndedText);
    EXPECT_LT(elapsed(), 1100ms);
    // A capture asked for afterwards ends at once.
    auto next = single(30000);
    // The flag is still set, so even a request for 30 seconds comes back without a key.
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), kCaptureEndedText);
}

// The flags are process-wide: each test starts and ends with them clear.
class CapturePttKey : public CaptureTest {
  protected:
    // A flag left set by another test would make capture_ptt_key refuse to start.
    void SetUp() override {
        KEY_CAPTURE_ACTIVE = false;
        KEY_CAPTURE_SEEN = false;
    }
    void TearDown() override {
        KEY_CAPTURE_ACTIVE = false;
        KEY_CAPTURE_SEEN = false;
    }
};

TEST_F(CapturePttKey, RunsOnTheRunnerAndSetsTheFlags) {
    bool active_during = false;
    keys.press(100ms, 70);
    // Passes the job on to the real runner and sets a mark once it has returned, which shows that
    // the command did its work through the runner it was given.
    BlockingRunner runner = [&](std::function<void()> job) -> tsr::Result<void> {
        return run_on_own_thread([&] {
            job();
            active_during = true;
        });
    };
    auto r = capture_ptt_key(deps, runner, CapturePttKeyArgs{});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, R"({"vkCode":70,"modifiers":0,"label":"F"})");
    EXPECT_TRUE(active_during);
    EXPECT_FALSE(KEY_CAPTURE_ACTIVE);
    // This flag outlives the capture; the command does not clear it when it ends.
    EXPECT_TRUE(KEY_CAPTURE_SEEN);
}

TEST_F(CapturePttKey, DefaultTimeOutIsEightSeconds) {
    // Nothing is scripted on the keyboard and no time-out is given, so the default of 8000 ms is
    // what ends the capture.
    auto r = capture_ptt_key(deps, run_on_own_thread, CapturePttKeyArgs{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kTimeout);
    EXPECT_GE(elapsed(), 8000ms);
    EXPECT_LT(elapsed(), 8040ms);
}

TEST_F(CapturePttKey, SecondCaptureIsRefusedAndFlagStays) {
    // Setting the flag by hand stands for a capture that is already under way.
    KEY_CAPTURE_ACTIVE = true;
    auto r = capture_ptt_key(deps, run_on_own_thread, CapturePttKeyArgs{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "正在录制按键，请先完成当前录制。");
    EXPECT_TRUE(KEY_CAPTURE_ACTIVE);  // the running capture still owns it
    // The refusal comes before the first poll, so the keyboard is left to the running capture.
    EXPECT_EQ(keys.poll_count(), 0u);
}

TEST_F(CapturePttKey, JoinFailuresAreReportedAndClearTheFlag) {
    // This runner reports a failure without ever running the job, so clearing the flag cannot be
    // left to the job itself.
    auto refused = capture_ptt_key(
        deps, [](std::function<void()>) -> tsr::Result<void> { return std::unexpected("cancelled"); },
        CapturePttKeyArgs{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "说话按键监听线程失败：cancelled");

    // Throws from inside the job; the exception's text has to come back as an error result.
    class Broken final : public platform::KeyboardState {
      public:
        platform::KeySnapshot poll() override { throw std::runtime_error("display gone"); }
    } broken;
    KeyCaptureDeps d{broken, clock, [](milliseconds) {}};
    // Reaching the display error also shows that the refused run above cleared the flag: otherwise
    // this call would be turned away as a second capture.
    auto r = capture_ptt_key(d, run_on_own_thread, CapturePttKeyArgs{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "说话按键监听线程失败：display gone");
    EXPECT_FALSE(KEY_CAPTURE_ACTIVE);
}

TEST(CapturePttKeyArgs, Reading) {
    auto a = read_capture_ptt_key_args(json{{"timeoutMs", 5000}, {"combination", true}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->timeout_ms, 5000);
    EXPECT_TRUE(a->combination);
    EXPECT_FALSE(a->capture_modifiers);
    auto none = read_capture_ptt_key_args(json::object());
    ASSERT_TRUE(none);
    // An absent time-out stays absent here; the default is put in later by capture_ptt_key.
    EXPECT_EQ(none->timeout_ms, std::nullopt);

    // Values are not converted: the text "5000", the fraction 1.5 and the number 1 in place of a
    // boolean are refused.
    auto bad = read_capture_ptt_key_args(json{{"timeoutMs", "5000"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid args `timeoutMs` for command `capture_ptt_key`: ")) << bad.error();
    EXPECT_FALSE(read_capture_ptt_key_args(json{{"timeoutMs", 1.5}}));
    EXPECT_FALSE(read_capture_ptt_key_args(json{{"captureModifiers", 1}}));
}

}  // namespace
}  // namespace tsr

namespace tsr {
namespace {

using namespace std::chrono_literals;

// The whole capture against the test display's real key state and clock.
TEST(KeyCaptureOnX11Display, CombinationPressedThroughXtest) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    auto kb = platform::open_x11_keyboard_state();
    ASSERT_TRUE(kb) << kb.error();
    // deps holds a reference to the keyboard, so kb must outlive it. The clock and the sleep are
    // the real ones by default.
    KeyCaptureDeps deps{**kb};
    // Pressed again until the capture has its answer: on a loaded machine
    // its first look at the keys may come after any fixed delay.
    std::atomic<bool> captured{false};
    std::thread presser([&] {
        while (!captured) {
            (void)std::system("xdotool keydown ctrl+alt+q >/dev/null 2>&1");
            // The keys stay down for about five polls. If the capture's first look finds them
            // already held, they count at the next round's press.
            std::this_thread::sleep_for(100ms);
            (void)std::system("xdotool keyup q alt ctrl >/dev/null 2>&1");
            std::this_thread::sleep_for(100ms);
        }
    });
    auto r = capture_shortcut(deps, 5000, true, false);
    // Must come before join, since the presser loops until it sees this. The assertions wait until
    // after join, because a failed ASSERT returns from the test and destroying a joinable thread
    // ends the process.
    captured = true;
    presser.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->shortcut, "Ctrl+Alt+Q");
    EXPECT_EQ(r->label, "Ctrl + Alt + Q");
}

// A key typed as fast as the server allows (down and up in one request
// burst, no time held) is caught by the keyboard a capture opens.
TEST(KeyCaptureOnX11Display, AKeyTappedWithoutHoldingIsCaught) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    auto kb = platform::open_x11_keyboard_state(nullptr, true);
    ASSERT_TRUE(kb) << kb.error();
    KeyCaptureDeps deps{**kb};
    // A few taps, so that one comes after the capture's first look at the
    // keys; a capture that reads key states alone would miss them all.
    std::atomic<bool> captured{false};
    std::thread presser([&] {
        // Ten taps 300 ms apart take a little over three seconds, which fits in the 5000 ms
        // time-out, and the loop ends by itself if nothing is caught.
        for (int i = 0; i < 10 && !captured; ++i) {
            (void)std::system("xdotool key --delay 0 F7 >/dev/null 2>&1");
            std::this_thread::sleep_for(300ms);
        }
    });
    auto r = capture_shortcut(deps, 5000, false, false);
    captured = true;
    presser.join();
    ASSERT_TRUE(r) << r.error();
    // 0x76 is the virtual-key code of F7.
    EXPECT_EQ(r->vk_code, 0x76u);
}

}  // namespace
}  // namespace tsr
