/*
 * Drives the pollers tick by tick against a scripted keyboard on a manual clock, so key timing is
 * exact and no test of the tick logic has to sleep. Keys holds the clock, keyboard, capture flag
 * and log that the pollers share; Ptt adds the queue, sink, tracker and event log of push-to-talk.
 * A test scripts key times, builds a poller, then alternates ticks with 20 ms steps and checks
 * queue markers, log lines, events or toggles. The last test starts a real thread to check its
 * name and its stop.
 */
#include "client/translator/key_pollers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "client/translator/testing_events.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
constexpr std::uint32_t kF8 = 0x77, kF9 = 0x78, kH = 0x48, kR = 0x52;

struct Keys {
    platform::ManualClock clock;
    // Built from clock, so clock has to be declared before it.
    std::shared_ptr<platform::ScriptedKeyboard> keyboard = std::make_shared<platform::ScriptedKeyboard>(clock);
    std::atomic<bool> capturing{false};
    std::vector<std::string> log;

    // The inputs keep pointers into this fixture, which must therefore stay in place and outlive
    // the poller.
    void base(KeyPollerBase& b) {
        b.keyboard = keyboard;
        b.key_capture = &capturing;
        b.log = [this](std::string_view tag, std::string_view message) {
            log.push_back(std::string(tag) + " " + std::string(message));
        };
    }
};

struct Ptt : Keys {
    std::shared_ptr<CaptureQueue> queue;
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>(false);
    std::shared_ptr<PttCommitTracker> tracker = std::make_shared<PttCommitTracker>();
    std::shared_ptr<testing::EventLog> events = std::make_shared<testing::EventLog>();

    explicit Ptt(std::size_t capacity = 16) : queue(std::make_shared<CaptureQueue>(capacity)) {}
    // The threshold stays 0 and evict_oldest false, which the log and full-queue checks below rely
    // on.
    PttPoller make(std::vector<std::uint32_t> keys) {
        PttPollerInputs in;
        base(in);
        in.keys = std::move(keys);
        in.sink = sink;
        in.queue = queue;
        in.tracker = tracker;
        in.stats = std::make_shared<CaptureStats>();
        in.target = testing::recording_target(events);
        return PttPoller(std::move(in));
    }
    // The markers on the queue as "start N" / "end N".
    std::vector<std::string> markers() {
        std::vector<std::string> out;
        // This empties the queue, audio included, so a second call shows just the markers queued
        // since the first.
        while (auto c = queue->try_pop()) {
            if (auto* s = std::get_if<chunk::PttStart>(&*c)) out.push_back("start " + std::to_string(s->generation));
            if (auto* e = std::get_if<chunk::PttEnd>(&*c)) out.push_back("end " + std::to_string(e->generation));
        }
        return out;
    }
    // Ticks every 20 ms on the manual clock for `length`.
    void run(PttPoller& p, std::chrono::milliseconds length) {
        // The tick comes before the clock step: 600 ms gives 30 ticks, at 0 to 580 ms. A later
        // call goes on from where the clock stopped.
        for (auto t = 0ms; t < length; t += 20ms) {
            p.tick();
            clock.advance(20ms);
        }
    }
};

TEST(PttPoller, EitherKeyHoldsOneTurnAndSwitchingKeepsIt) {
    Ptt t;
    // F9 goes down at 200 ms, before F8 comes up at 210 ms, so no tick finds both up and the first
    // turn lasts from 100 to 300 ms.
    t.keyboard->press(100ms, kF8).press(200ms, kF9).release(210ms, kF8).release(300ms, kF9);
    // The gap from 300 to 400 ms is seen as a release, so the same key now opens turn 2.
    t.keyboard->press(400ms, kF9).release(500ms, kF9);
    PttPoller p = t.make({kF8, kF9});
    t.run(p, 600ms);
    EXPECT_EQ(t.markers(), (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}));
    EXPECT_EQ(t.log.front(), "ptt_started keys=[119, 120]");
    EXPECT_EQ(t.log[1], "ptt_down generation=1");
    EXPECT_TRUE(t.log[2].starts_with("ptt_up generation=1 pcm_bytes=0 peak_rms=0 rms_gate_threshold=0 "
                                     "release_enqueued=true dropped_old_audio=0"))
        << t.log[2];
    EXPECT_EQ(t.events->brief(), (std::vector<std::string>{"ptt:me:pressed", "ptt:me:pressed"}));
    EXPECT_FALSE(t.sink->active());
}

TEST(PttPoller, AKeyHeldBeforeTheSessionOrDuringKeyCaptureOpensNoTurn) {
    Ptt t;
    // The key is down before the poller exists. Its constructor discards that read, so the first
    // tick takes the key as newly pressed and the release at 100 ms ends the turn.
    t.keyboard->hold(kF8).release(100ms, kF8);
    PttPoller held = t.make({kF8});
    t.run(held, 200ms);
    EXPECT_EQ(t.markers(), (std::vector<std::string>{"start 1", "end 1"}))
        << "a key held at the start opens its turn on the first tick";

    // The key capture starting while the key is held ends the turn at once.
    Ptt c;
    // Never released in the script, so the end of turn 1 can come from the capture flag alone.
    c.keyboard->press(40ms, kF8);
    PttPoller p = c.make({kF8});
    c.run(p, 100ms);
    c.capturing = true;
    c.run(p, 60ms);
    EXPECT_EQ(c.markers(), (std::vector<std::string>{"start 1", "end 1"}));
    // The key is still down when capture ends, which looks like a fresh press and opens turn 2.
    c.capturing = false;
    c.run(p, 40ms);
    EXPECT_EQ(c.markers(), (std::vector<std::string>{"start 2"}));
}

TEST(PttPoller, AFullQueueAtTheReleaseStillTakesTheEndOfTheTurn) {
    // Room for two entries: the start marker and one piece of audio fill the queue.
    Ptt t(2);
    t.keyboard->press(40ms, kF8).release(100ms, kF8);
    PttPoller p = t.make({kF8});
    // Ticks at 0, 20 and 40 ms; the last one sees the press and queues the start marker.
    t.run(p, 60ms);
    // The capture fills the queue behind the start of the turn.
    ASSERT_TRUE(t.queue->push_audio(std::vector<std::uint8_t>(640), std::chrono::steady_clock::now(), false).second);
    // Ticks at 60, 80 and 100 ms; the last one sees the release while the queue is full.
    t.run(p, 60ms);
    // The end makes room by dropping the oldest entry: the turn is still
    // committed, and the drop is in the log line.
    EXPECT_EQ(t.markers(), (std::vector<std::string>{"end 1"}));
    EXPECT_TRUE(t.log.back().find("release_enqueued=true dropped_old_audio=1") != std::string::npos) << t.log.back();
    EXPECT_EQ(t.events->brief(), (std::vector<std::string>{"ptt:me:pressed"}));
    // Still 0, because the poller raises it just when the end marker could not be queued.
    EXPECT_EQ(t.tracker->latest_finished_generation(), 0u);
    // A value here shows that the release time was recorded for generation 1.
    EXPECT_TRUE(t.tracker->commit_queue_ms(1, std::chrono::steady_clock::now()).has_value());
    EXPECT_FALSE(t.sink->active());
}

TEST(ReplayPoller, FiresOncePerPressHoweverLongItIsHeld) {
    Keys k;
    auto player = std::make_shared<OutputPlayer>(1, 24000);
    player->state.replay = {1, 2, 3};
    ReplayPollerInputs in;
    k.base(in);
    in.key = kR;
    in.player = player;
    // The first press spans many ticks and the second about one; both must count once. The 30
    // ticks run from 0 to 580 ms and cover both.
    k.keyboard->press(20ms, kR).release(400ms, kR).press(500ms, kR).release(520ms, kR);
    ReplayPoller p(std::move(in));
    for (int i = 0; i < 30; ++i, k.clock.advance(20ms)) p.tick();
    EXPECT_EQ(std::count(k.log.begin(), k.log.end(), "tts_replay requested"), 2);
}

TEST(HistoryPoller, APressWaitsUntilAChannelIsConnectedAndTheCaptionShows) {
    struct Case {
        const char* name;
        int connected_at_tick;  // readiness 1 from this tick (-1: never)
        int panel_at_tick;      // the caption shows from this tick
        int stopped_at_tick;    // readiness 2 from this tick (-1: never)
        int ticks;
        std::vector<int> toggled_at;  // the ticks whose toggle ran
    };
    // The key goes down at tick 1 and up at tick 3.
    const Case cases[] = {
        {"already connected and shown", 0, 0, -1, 10, {1}},
        {"connected at tick 5: two connected ticks first", 5, 0, -1, 12, {6}},
        {"the caption shows at tick 20", 0, 20, -1, 30, {20}},
        {"stopped before connecting", -1, 0, 4, 600, {}},
        {"never connected: the toggle runs once the hold is over", -1, 0, -1, 600, {501}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Keys k;
        auto readiness = std::make_shared<std::atomic<int>>(0);
        // Captured by reference, so the toggle callback records the tick during which it ran.
        int tick = 0;
        bool panel = false;
        std::vector<int> toggled;
        HistoryPollerInputs in;
        k.base(in);
        in.key = kH;
        in.readiness = readiness;
        in.toggle = [&]() -> std::optional<std::string> {
            toggled.push_back(tick);
            return std::nullopt;
        };
        in.panel_ready = [&] { return panel; };
        k.keyboard->press(20ms, kH).release(60ms, kH);
        HistoryPoller p(std::move(in));
        for (; tick < c.ticks; ++tick) {
            // The state changes before p.tick(), so the tick named in a case already sees it.
            if (tick == c.connected_at_tick) readiness->store(1);
            if (tick == c.stopped_at_tick) readiness->store(2);
            panel = tick >= c.panel_at_tick;
            p.tick();
            k.clock.advance(20ms);
        }
        EXPECT_EQ(toggled, c.toggled_at);
    }
}

TEST(HistoryPoller, AFailedToggleIsReportedAndTheNextPressWorks) {
    Keys k;
    // Connected from the start and with no panel check, so each press toggles on the tick that
    // sees it.
    auto readiness = std::make_shared<std::atomic<int>>(1);
    int toggles = 0;
    HistoryPollerInputs in;
    k.base(in);
    in.key = kH;
    in.readiness = readiness;
    in.toggle = [&]() -> std::optional<std::string> {
        ++toggles;
        return toggles == 1 ? std::optional<std::string>("历史窗口尚未初始化。") : std::nullopt;
    };
    auto events = std::make_shared<testing::EventLog>();
    in.target = testing::recording_target(events);
    k.keyboard->press(40ms, kH).release(80ms, kH).press(120ms, kH);
    HistoryPoller p(std::move(in));
    for (int i = 0; i < 10; ++i, k.clock.advance(20ms)) p.tick();
    // Two presses, two calls: the failed first toggle is not tried again on the ticks in between.
    EXPECT_EQ(toggles, 2);
    EXPECT_EQ(events->brief(), (std::vector<std::string>{"error:system:HISTORY_TOGGLE_FAILED: 历史窗口尚未初始化。"}));
}

TEST(KeyPollers, WhichRunAndWithWhichKey) {
    Settings s;
    s.ptt_vk_code = kF8;
    // Push-to-talk and history share F8, which matters just while the push-to-talk poller runs.
    s.history_toggle_vk_code = kF8;
    EXPECT_EQ(history_key_enabled(s, true), (KeyDecision{false, kF8}));
    EXPECT_EQ(history_key_enabled(s, false), (KeyDecision{true, kF8}));
    s.history_toggle_vk_code = kH;
    s.streamer_dual_subtitle_enabled = true;
    // Dual subtitles without the cable channel rule out the history key; turning cable on brings
    // it back.
    s.cable_enabled = false;
    EXPECT_FALSE(history_key_enabled(s, false).start);
    s.cable_enabled = true;
    EXPECT_TRUE(history_key_enabled(s, false).start);

    // Same key as history, so replay is refused even though push-to-talk is not running.
    s.tts_replay_vk_code = kH;
    EXPECT_FALSE(tts_replay_key_enabled(s, false).start);
    s.tts_replay_vk_code = kF8;
    EXPECT_FALSE(tts_replay_key_enabled(s, true).start);
    EXPECT_TRUE(tts_replay_key_enabled(s, false).start);
    s.tts_replay_vk_code = 0;
    EXPECT_FALSE(tts_replay_key_enabled(s, false).start);
}

TEST(KeyPollers, SpawnedThreadsAreNamedAndStopWithTheirHandle) {
    Ptt t;
    // Default inputs hold no keys, so the call returns its error before a thread starts or a null
    // pointer is used.
    EXPECT_EQ(spawn_ptt_poller(PttPollerInputs{}).error(),
              "还没绑定按住说话键：请先绑定一个键再开始，或者关闭“翻译我的语音”。");
    PttPollerInputs in;
    t.base(in);
    // No stats are given here; the poller works without them.
    in.keys = {kF8};
    in.sink = t.sink;
    in.queue = t.queue;
    in.tracker = t.tracker;
    in.target = testing::recording_target(t.events);
    in.tick = 1ms;
    // Declared after t and so destroyed first: on an early exit the thread is joined before the
    // fixture it points into goes away.
    auto handle = spawn_ptt_poller(std::move(in));
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->running());
    // The poller's thread carries its name.
    EXPECT_TRUE(testing::wait_until([] {
        // Linux lists the process's threads here, and each one's comm file holds its name.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "ptt-poll") return true;
        }
        return false;
    }));
    // stop() joins the thread, so running() is false as soon as it returns.
    handle->stop();
    EXPECT_FALSE(handle->running());
}

}  // namespace
}  // namespace tsr
