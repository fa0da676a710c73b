#include "platform/keyboard.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace tsr::platform {
namespace {

using namespace std::chrono_literals;

TEST(ScriptedKeyboard, FollowsItsClock) {
    ManualClock clock;
    ScriptedKeyboard kb(clock);
    kb.hold(16).press(40ms, 65).release(100ms, 16).tap(200ms, 5, 20ms);
    EXPECT_TRUE(kb.poll()[16]);
    EXPECT_FALSE(kb.poll()[65]);
    clock.advance(40ms);
    EXPECT_TRUE(kb.poll()[65]);
    clock.advance(60ms);
    EXPECT_FALSE(kb.poll()[16]);
    clock.advance(100ms);
    EXPECT_TRUE(kb.poll()[5]);
    clock.advance(20ms);
    EXPECT_FALSE(kb.poll()[5]);
    EXPECT_EQ(kb.poll_count(), 6u);
}

// Real key state of the test display, changed through XTEST by xdotool.
class KeyboardOnX11Display : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        auto kb = open_x11_keyboard_state();
        ASSERT_TRUE(kb) << kb.error();
        kb_ = std::move(*kb);
    }
    void TearDown() override {
        if (kb_) xdotool("keyup a Control_L F5 Shift_R");
    }
    static void xdotool(const std::string& args) {
        ASSERT_EQ(std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()), 0) << args;
    }
    // The server applies fake input asynchronously to our connection.
    bool eventually(const std::function<bool(const KeySnapshot&)>& pred) {
        return tsr::testing::wait_until([&] { return pred(kb_->poll()); });
    }
    std::unique_ptr<KeyboardState> kb_;
};

TEST_F(KeyboardOnX11Display, SeesKeysPressedThroughXtest) {
    xdotool("keyup a Control_L F5 Shift_R");
    ASSERT_TRUE(eventually([](const KeySnapshot& s) { return !s[0x41] && !s[17] && !s[116]; }));

    xdotool("keydown a");
    EXPECT_TRUE(eventually([](const KeySnapshot& s) { return s[0x41]; }));

    xdotool("keydown Control_L");
    EXPECT_TRUE(eventually([](const KeySnapshot& s) { return s[17] && s[162] && !s[163] && s[0x41]; }));

    // (xdotool also holds the left Shift for Shift_R, so only the right side is checked here.)
    xdotool("keydown F5 Shift_R");
    EXPECT_TRUE(eventually([](const KeySnapshot& s) { return s[116] && s[16] && s[161]; }));

    xdotool("keyup a Control_L F5 Shift_R");
    EXPECT_TRUE(eventually([](const KeySnapshot& s) { return !s[0x41] && !s[17] && !s[162] && !s[116] && !s[16]; }));
}

// A key down and up between two polls shows once in the next poll of a
// keyboard that watches taps, and not again after it.
TEST_F(KeyboardOnX11Display, ATapBetweenTwoPollsShowsOnceToAKeyboardThatWatchesTaps) {
    auto taps = open_x11_keyboard_state(nullptr, true);
    ASSERT_TRUE(taps) << taps.error();
    EXPECT_FALSE((*taps)->poll_with_taps()[0x76]);
    xdotool("key --delay 0 F7");
    // Taken by the first poll that has the server's word on it.
    bool seen = false;
    ASSERT_TRUE(tsr::testing::wait_until([&] {
        seen = (*taps)->poll_with_taps()[0x76];
        return seen;
    }));
    EXPECT_FALSE((*taps)->poll_with_taps()[0x76]);
    EXPECT_FALSE(kb_->poll_with_taps()[0x76]) << "a keyboard that does not watch taps";
}

}  // namespace
}  // namespace tsr::platform
