// The shortcut watcher on the test display's real key state, keys typed
// through XTEST by xdotool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "client/overlay_shortcuts.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;

// A failed command ends only this helper, since a fatal assertion returns from the function it
// stands in; the calling test goes on, marked as failed.
void xdotool(const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()), 0) << args;
}

class OverlayShortcutsOnX11Display : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        auto kb = platform::open_x11_keyboard_state();
        ASSERT_TRUE(kb) << kb.error();
        keys_ = std::move(*kb);
        // Lets go of keys an earlier run may have left down, as the watcher takes the keys held at
        // its construction as its start state.
        xdotool("keyup Control_L l");
    }
    // Runs after a skipped or failed SetUp too, when keys_ may still be null.
    void TearDown() override {
        if (keys_) xdotool("keyup Control_L l");
    }
    // Ticks as the watcher thread does until `done` or `limit` ticks passed.
    template <class F>
    static bool tick_until(OverlayShortcutWatcher& w, F done, int limit = 60) {
        // The default limit waits at least 60 * 35 ms, about 2.1 s, for the typed key to show.
        for (int i = 0; i < limit; ++i) {
            std::this_thread::sleep_for(35ms);
            w.tick();
            if (done()) return true;
        }
        return false;
    }
    static void tick(OverlayShortcutWatcher& w, int n) {
        tick_until(w, [] { return false; }, n);
    }
    std::unique_ptr<platform::KeyboardState> keys_;
};

TEST_F(OverlayShortcutsOnX11Display, ATypedLockShortcutTogglesOncePerPress) {
    int locks = 0;
    Settings settings = default_settings(false);
    settings.overlay_lock_shortcut = "Ctrl+L";
    ShortcutWatcherDeps deps{*keys_};
    deps.read_settings = [&] { return settings; };
    deps.try_session = [] { return std::optional<SessionGlance>(SessionGlance{true, {}}); };
    deps.toggle_lock = [&] { ++locks; };
    OverlayShortcutWatcher watcher(std::move(deps));
    // The shortcut starts disarmed, so it gets ticks with the keys up before the first press.
    tick(watcher, 3);

    xdotool("keydown Control_L l");
    EXPECT_TRUE(tick_until(watcher, [&] { return locks == 1; }));
    // Held: no repeat.
    tick(watcher, 10);
    EXPECT_EQ(locks, 1);

    // Ctrl stays down, so pressing L alone completes the combination again.
    xdotool("keyup l");
    tick(watcher, 10);
    xdotool("keydown l");
    EXPECT_TRUE(tick_until(watcher, [&] { return locks == 2; }));
    xdotool("keyup Control_L l");
}

}  // namespace
}  // namespace tsr
