/*
 * Sends hand-built events through apply_subtitle_event and checks the lane state that results.
 * Each test keeps one state in a Lanes object, so its events build on each other and their order
 * matters. Time stands still at T0 and every text fits, which leaves sequence, turn id, message
 * and settings to decide the outcome.
 */
#include "subtitle/subtitle_events.hpp"

#include <gtest/gtest.h>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/lane_captions.hpp"
#include "subtitle/lane_test_support.hpp"

namespace tsr {
namespace {

using lane_testing::T0;
using lane_testing::lane_event;
using testing::sample_render_settings;

// Every text fits on one line.
const LaneFitTests kFits{[](std::string_view, std::string_view) -> FitAnswer { return true; },
                         [](std::string_view, std::string_view) -> FitAnswer { return true; }};

// Holds one lane state and feeds it events, either ready-made or built from their parts.
struct Lanes {
    LaneState s;
    explicit Lanes(RenderSettings settings = sample_render_settings()) : s(create_lane_state(settings, T0)) {}
    EventEffects apply(const SubtitleEvent& e) {
        auto fx = apply_subtitle_event(s, e, T0, kFits);
        // error() may be read only on a failed result, hence the condition.
        EXPECT_TRUE(fx) << (fx ? "" : fx.error());
        // EXPECT_TRUE does not end the test, so a failure goes on with all effects false.
        return fx.value_or(EventEffects{});
    }
    EventEffects apply(std::string kind, std::string source, std::optional<std::string> turn,
                       std::optional<std::uint64_t> seq, std::string zh = "", std::string message = "") {
        SubtitleEvent e = lane_event(std::move(kind), std::move(source), std::move(turn), seq, std::move(zh));
        e.message = std::move(message);
        return apply(e);
    }
    // nullopt sends a status whose running field is absent, a different input from false.
    void running(std::optional<bool> on) {
        SubtitleEvent e = lane_event("status", "system", std::nullopt, std::nullopt, "");
        e.running = on;
        apply(e);
    }
};

TEST(SubtitleEvents, PartialsFollowTheOpenTurn) {
    Lanes l;
    // Opens turn "a" at sequence 5, which also raises min_seq to 5.
    l.apply("subtitle_partial", "cable", "a", 5, "转");
    EXPECT_EQ(l.s.team_zh, "转");
    l.apply("subtitle_partial", "cable", "b", 5, "别的");  // same sequence, other turn
    EXPECT_EQ(l.s.team_zh, "转");
    l.apply("subtitle_partial", "cable", "a", 5, "转 B");
    EXPECT_EQ(l.s.team_zh, "转 B");
    l.apply("subtitle_clear", "cable", "b", 5);  // not the open turn
    EXPECT_EQ(l.s.team_zh, "转 B");
    // This and the next partial are both refused, so a single check after them covers the two.
    l.apply("subtitle_partial", "cable", "", 6, "无");  // no turn id
    l.apply("subtitle_partial", "cable", "c", 4, "旧");  // below the open one
    EXPECT_EQ(l.s.team_zh, "转 B");
    // Closing the turn commits sequence 5. The late partial below then fails because 5 is not
    // above 5.
    l.apply("subtitle_clear", "cable", "a", 5);
    EXPECT_EQ(l.s.team_status, kTeamWaiting);
    l.apply("subtitle_partial", "cable", "a", 5, "迟到");  // its turn has ended
    EXPECT_EQ(l.s.team_status, kTeamWaiting);
}

TEST(SubtitleEvents, ARepeatedFinalIsDroppedWithItsHistory) {
    Lanes l;
    l.apply("subtitle_partial", "cable", "a", 1, "转");
    l.apply("subtitle_clear", "cable", "a", 1);  // seq 1 finished
    // The clear recorded sequence 1 as finished, so this final stops in check_sequence and never
    // reaches the history.
    EXPECT_TRUE(l.apply("subtitle", "cable", "a", 1, "转 B").history_changed == false);
    EXPECT_TRUE(l.s.history.empty());
    // Sequence 2 is new and passes. A history of exactly one entry afterwards confirms that the
    // repeat left nothing behind.
    const auto fx = l.apply("subtitle", "cable", "b", 2, "小心");
    EXPECT_TRUE(fx.history_changed);
    EXPECT_TRUE(fx.redraw);
    EXPECT_EQ(l.s.history.size(), 1u);
    EXPECT_TRUE(l.s.session_running);
}

TEST(SubtitleEvents, TalkKeyDownRefusesLatePartialsOfTheClosedTurn) {
    Lanes l;
    l.apply("subtitle_partial", "me", "m", 3, "我说");
    // Raises me_highest_seq to 4. Outside dual mode screen_event then stops the partial with 3,
    // while the later key events with 4 are not below the mark and pass.
    l.apply("ptt", "me", std::nullopt, 4, "", "down");
    EXPECT_TRUE(l.s.pressed);
    EXPECT_EQ(l.s.me_status, kMeListening);
    l.apply("subtitle_partial", "me", "m", 3, "我说的");
    EXPECT_EQ(l.s.me_status, kMeListening);
    // "up" has no branch of its own; it counts as a release because the key is held.
    l.apply("ptt", "me", std::nullopt, 4, "", "up");
    EXPECT_EQ(l.s.me_status, kMeReleased);
    EXPECT_FALSE(l.s.pressed);
    // Resets the lane only because the status is already released.
    l.apply("ptt", "me", std::nullopt, 4, "", "no_text");
    EXPECT_EQ(l.s.me_status, kMeNone);
}

TEST(SubtitleEvents, ErrorsShowTheirCards) {
    Lanes l;
    // The words after the code are not shown; an idle timeout uses the fixed title instead.
    l.apply("error", "cable", std::nullopt, std::nullopt, "", "IDLE_TIMEOUT: nobody spoke");
    EXPECT_EQ(l.s.team_status, kTeamIdle);
    EXPECT_EQ(build_lane_captions(l.s).team.primary, "队友翻译已闲置");
    // Two spaces trim to nothing, so the fixed error text appears.
    l.apply("error", "me", std::nullopt, std::nullopt, "", "  ");
    EXPECT_EQ(l.s.me_status, kMeError);
    EXPECT_EQ(l.s.me_zh, "翻译异常");
    // The me lane shows an error and no key is held, so its card goes.
    l.apply("connection_restored", "me", std::nullopt, std::nullopt);
    EXPECT_EQ(l.s.me_status, kMeNone);

    // Video subtitles: an idle teammate lane only loses its partials.
    RenderSettings video = sample_render_settings();
    video.video_subtitles = true;
    Lanes v(video);
    v.apply("subtitle_partial", "cable", "a", 1, "转");
    // error_event returns early for this setting, which is why the status is waiting and not idle.
    v.apply("error", "cable", std::nullopt, std::nullopt, "", "IDLE_TIMEOUT: nobody spoke");
    EXPECT_EQ(v.s.team_status, kTeamWaiting);
    EXPECT_TRUE(v.s.team_queue.visible.empty());
}

TEST(SubtitleEvents, PauseAndSessionChanges) {
    Lanes l;
    l.apply("teammate_pause", "cable", std::nullopt, std::nullopt, "", "paused");
    EXPECT_EQ(l.s.team_status, kTeamWaiting);  // no session yet
    l.running(true);
    l.apply("teammate_pause", "cable", std::nullopt, std::nullopt, "", "paused");
    EXPECT_EQ(l.s.team_status, kTeamPaused);
    l.apply("subtitle", "cable", "a", 1, "听不到");  // a paused lane ignores captions
    EXPECT_EQ(l.s.team_status, kTeamPaused);
    EXPECT_TRUE(l.s.history.empty());

    l.apply("screenshot_space", "", std::nullopt, std::nullopt, "", "blocked");
    EXPECT_TRUE(l.s.blocked);
    l.apply("microphone_pause", "me", std::nullopt, std::nullopt, "", "paused");
    EXPECT_FALSE(l.s.mic_paused);  // only in dual mode

    // The paused status is not an error, so stopping the session resets it along with the
    // screenshot block.
    l.running(std::nullopt);  // absent counts as stopped
    EXPECT_FALSE(l.s.session_running);
    EXPECT_FALSE(l.s.blocked);
    EXPECT_EQ(l.s.team_status, kTeamWaiting);
}

}  // namespace
}  // namespace tsr
