/*
 * Tests the slots that hold a running translation session or audio check, and the status derived
 * from a session handle. Stopping a session empties its slot, signals the stop, waits a limited
 * time for the task to end and cancels it if it has not. The status is worked out from the
 * handle's shared state: the alive flag, channel map, pause state and start time. No real session
 * runs here; threads and promises play its part.
 */
#include "client/translator.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "client/audio.hpp"
#include "client/translator/microphone_pause.hpp"
#include "client/translator/status_watcher.hpp"
#include "client/translator/translation_events.hpp"
#include "common/watch.hpp"

namespace tsr {
namespace {

// Fills in the members these tests need beyond a default handle; the alive flag, the readiness and
// the stop wait keep their defaults unless a test changes them.
SessionHandle live_session(ChannelMap channels) {
    SessionHandle h;
    h.channel_states = new_channel_states(std::move(channels));
    h.running_since = std::make_shared<RunningSince>();
    h.stop = std::make_shared<WatchSender<bool>>(false);
    return h;
}

// Runs the stop twice: once with a task that ends on the signal, where cancelling would be wrong,
// and once with a task that never ends, where it is required.
TEST(SessionSlot, StopTakesTheSessionOutAndCancelsOnlyWhenItOverstays) {
    for (bool ends_when_told : {true, false}) {
        std::promise<void> ended;
        SessionHandle h = live_session({{"cable", true}});
        h.task.finished = ended.get_future().share();
        // The generous 5 seconds keep a slow machine from causing a false cancel; the 10 ms keep
        // the overstaying run short, as that wait runs out in full.
        h.stop_wait = std::chrono::milliseconds(ends_when_told ? 5000 : 10);
        std::atomic<bool> cancelled = false;
        h.task.cancel = [&] { cancelled = true; };
        auto stop = h.stop->subscribe();
        // These shared pointers are kept aside because the slot is empty after the stop, and the
        // flags are checked after that.
        auto alive = h.session_alive;
        auto readiness = h.readiness;
        std::optional<SessionHandle> slot = h;
        // Drops the test's own copy, so that the slot holds the remaining handle as it would in
        // use.
        h = SessionHandle{};
        // Plays the task: it spins until the stop signal changes and then fulfils the promise. In
        // the other run it returns at once and leaves the promise unfulfilled, so the wait has to
        // time out.
        std::thread session([&] {
            if (!ends_when_told) return;
            while (!stop.has_changed()) std::this_thread::yield();
            ended.set_value();
        });
        auto status = stop_translation_session(slot);
        // Joined before the checks because the thread reads the same stop receiver that is updated
        // below.
        session.join();
        EXPECT_FALSE(slot);
        EXPECT_TRUE(stop.borrow_and_update());
        EXPECT_FALSE(alive->load());
        EXPECT_EQ(readiness->load(), 2);
        EXPECT_EQ(cancelled, !ends_when_told);
        EXPECT_EQ(translation_status_to_json(status).dump(),
                  R"({"running":false,"teammatePaused":false,"state":"idle","title":"准备就绪","message":"点击开始前会先检查 setup、VB-Cable 与音频设备。","elapsedSeconds":0})");
    }
    std::optional<SessionHandle> empty;
    // Stopping with nothing in the slot is allowed and gives the idle status.
    EXPECT_EQ(stop_translation_session(empty).state, "idle");
}

// The alive flag comes first: an ended task is idle even with a connected channel. Next, no
// connected channel means connecting, even when paused. Then dual mode without the cable has its
// own messages for paused and listening, while dual mode with the cable falls back to the ordinary
// channel titles.
TEST(SessionSlot, StatusFollowsTheChannelsTheDualModeAndThePause) {
    struct Case {
        const char* what;
        ChannelMap channels;
        bool dual, cable, paused, alive;
        const char* state;
        const char* title;
        const char* message;
    };
    const Case cases[] = {
        {"nothing connected", {{"cable", false}, {"me", false}}, false, true, false, true, "connecting", "正在连接",
         "正在连接翻译服务…"},
        {"both connected", {{"cable", true}, {"me", true}}, false, true, false, true, "running", "翻译进行中",
         "翻译运行中…"},
        {"the teammates only", {{"cable", true}, {"me", false}}, false, true, false, true, "running", "翻译进行中",
         "队友翻译中，我的语音连接中…"},
        {"dual, paused", {{"me", true}}, true, false, true, true, "running", "翻译进行中", "字幕监听已暂停"},
        {"dual, microphone only", {{"me", true}}, true, false, false, true, "running", "翻译进行中", "正在监听麦克风"},
        {"dual with the cable", {{"cable", true}, {"me", true}}, true, true, false, true, "running", "翻译进行中",
         "翻译运行中…"},
        {"dual, not yet connected", {{"me", false}}, true, false, true, true, "connecting", "正在连接",
         "正在连接翻译服务…"},
        {"the task has ended", {{"cable", true}}, false, true, false, false, "idle", "准备就绪",
         "点击开始前会先检查 setup、VB-Cable 与音频设备。"},
    };
    for (const auto& c : cases) {
        SessionHandle h = live_session(c.channels);
        h.dual_subtitles = c.dual;
        h.cable_enabled = c.cable;
        h.pause = std::make_shared<PauseState>();
        h.pause->paused = c.paused;
        h.session_alive->store(c.alive);
        const TranslationStatus s = build_translation_status(h);
        EXPECT_EQ(s.state, c.state) << c.what;
        EXPECT_EQ(s.title, c.title) << c.what;
        EXPECT_EQ(s.message, c.message) << c.what;
        // Running follows the task and not the connection, so it is already true while the state
        // is still "connecting".
        EXPECT_EQ(s.running, c.alive) << c.what;
        EXPECT_EQ(s.teammate_paused, c.alive && c.paused) << c.what;
    }
}

// Until the first connection is stamped the count stays 0. A start 3500 ms ago is cut to 3 whole
// seconds, and the odd half second leaves room for a slow run before the count would reach 4.
TEST(SessionSlot, ElapsedSecondsCountFromTheFirstConnection) {
    SessionHandle h = live_session({{"cable", true}});
    EXPECT_EQ(build_translation_status(h).elapsed_seconds, 0u);
    h.running_since->at = std::chrono::steady_clock::now() - std::chrono::milliseconds(3500);
    EXPECT_EQ(build_translation_status(h).elapsed_seconds, 3u);
}

TEST(AudioCheckSlot, StopWaitsForTheCheckThread) {
    std::optional<RunningAudioCheck> slot;
    EXPECT_FALSE(stop_running_audio_check(slot));
    RunningAudioCheck check;
    std::atomic<bool> finished{false};
    // The thread takes its own copy of the stop pointer, so it stays valid when the check is moved
    // into the slot below.
    check.thread = std::thread([stop = check.stop, &finished] {
        while (!stop->load()) std::this_thread::yield();
        finished = true;
    });
    slot = std::move(check);
    EXPECT_TRUE(stop_running_audio_check(slot));
    // Set as the thread's last act, so seeing it true right after the call shows that the stop
    // waited for the thread and did not merely signal it.
    EXPECT_TRUE(finished);
    EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace tsr
