/*
 * Plays the render loop by hand against a LaneRouter: events go in, frames are marked drawn,
 * queues advanced or unseen lanes settled, and the lane texts are read back. Times are T0 plus
 * fixed offsets and the measurer has fixed widths, so neither a clock nor a font affects the
 * result. The order of calls matters throughout, since a caption's turn depends on whether a frame
 * showed it.
 */
#include "subtitle/lane_router.hpp"

#include <gtest/gtest.h>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/lane_test_support.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using testing::sample_render_settings;

using lane_testing::T0;
using lane_testing::lane_event;

LaneRouter router_for(RenderSettings s) { return LaneRouter(s, T0, platform::make_fixed_text_measurer()); }

// The name is trimmed, case is ignored and what follows the dot is cut off; the rest must match
// whole, so "cablex" and "mex" have no lane.
TEST(LaneRouter, SourcesNameTheirLane) {
    const std::pair<const char*, std::optional<Lane>> cases[] = {
        {"cable", Lane::Team},       {" Cable.2 ", Lane::Team}, {"cablex", std::nullopt},
        {"me", Lane::Me},            {"ME", Lane::Me},          {"  me_ANCHOR.left ", Lane::Me},
        {"me.x", Lane::Me},          {"mex", std::nullopt},     {"", std::nullopt},
        {"system", std::nullopt},
    };
    for (const auto& [source, lane] : cases) EXPECT_EQ(lane_of_source(source), lane) << source;
}

TEST(LaneRouter, UnseenLanesShowTheirNewestLinesWhenSeenAgain) {
    auto router = router_for(sample_render_settings());
    const auto& lanes = router.lanes();
    SubtitleEvent running = lane_event("status", "system", "", 0, "");
    running.running = true;
    ASSERT_TRUE(router.apply_translation(running, T0));
    // 600 rounds go well past the 256 captions the own queue holds after the burst test below.
    // Settling each round as hidden leaves just the newest, so it becomes current without a drawn
    // frame.
    for (std::uint64_t i = 1; i <= 600; ++i) {
        ASSERT_TRUE(router.apply_translation(lane_event("subtitle", "cable", "t" + std::to_string(i), i,
                                                        "队友" + std::to_string(i)),
                                             T0));
        ASSERT_TRUE(router.apply_translation(lane_event("subtitle", "me", "m" + std::to_string(i), i,
                                                        "我" + std::to_string(i)),
                                             T0));
        ASSERT_TRUE(router.settle_unseen(T0, false));
    }
    EXPECT_EQ(lanes.team_zh, "队友600");
    EXPECT_EQ(lanes.me_zh, "我600");
}

TEST(LaneRouter, OnlySeenLanesCountAsShownAndHiddenOnesStayBounded) {
    struct Case {
        const char* what;
        const char* source;  // of the hidden lane
        bool show_team, show_me, panel;
    };
    const Case cases[] = {
        {"teammates hidden by the design", "cable", false, true, false},
        {"own lane hidden by the design", "me", true, false, false},
        {"own lane under the screenshot panel", "me", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto router = router_for(sample_render_settings());
        SubtitleDesign d = testing::sample_design();
        d.show_team = c.show_team;
        d.show_me = c.show_me;
        router.set_design(d);
        const bool team = std::string_view(c.source) == "cable";
        const SubtitleQueue& q = team ? router.lanes().team_queue : router.lanes().me_queue;
        auto line = [&](std::uint64_t i) {
            return lane_event("subtitle", c.source, "t" + std::to_string(i), i, "句" + std::to_string(i));
        };
        // A drawn frame does not count a hidden lane's line as shown. (An own
        // final lifts the panel's flag; here the panel stays over it.)
        ASSERT_TRUE(router.apply_translation(line(1), T0));
        if (c.panel) router.state().lanes.blocked = true;
        router.mark_drawn(T0);
        EXPECT_EQ(count_unshown_finals(q), 1u);
        // A thousand more stay bounded to the newest, which shows once seen.
        for (std::uint64_t i = 2; i <= 1000; ++i) {
            ASSERT_TRUE(router.apply_translation(line(i), T0));
            if (c.panel) router.state().lanes.blocked = true;
            // The overlay itself is visible here; it is the design or the panel that hides the
            // lane.
            ASSERT_TRUE(router.settle_unseen(T0, true));
        }
        EXPECT_EQ(q.visible.size() + q.pending.size(), 1u);
        EXPECT_EQ(team ? router.lanes().team_zh : router.lanes().me_zh, "句1000");
    }
}

TEST(LaneRouter, RoutesEventsToTheirLanes) {
    auto router = router_for(sample_render_settings());
    const auto& lanes = router.lanes();
    ASSERT_TRUE(router.apply_translation(lane_event("subtitle", "cable", "t1", 1, "转 B"), T0));
    ASSERT_TRUE(router.apply_translation(lane_event("subtitle", "cable", "t1", 1, "转 B"), T0));
    ASSERT_TRUE(router.apply_translation(lane_event("subtitle", "me", "m1", 1, "收到"), T0));
    // An unknown source is no error: the call succeeds and neither lane's text changes.
    ASSERT_TRUE(router.apply_translation(lane_event("subtitle", "cablex", "x", 1, "谁"), T0));
    EXPECT_EQ(lanes.team_zh, "转 B");
    EXPECT_EQ(lanes.me_zh, "收到");
    EXPECT_EQ(lanes.history.size(), 1u);  // the repeated final is no new history

    // A continuing piece joins the caption once the final was drawn.
    ASSERT_TRUE(router.apply_translation(lane_event("subtitle_partial", "cable", "t2", 2, "小心"), T0));
    // The partial has arrived but must wait, as the final before it has not been on a drawn frame.
    EXPECT_EQ(lanes.team_zh, "转 B");
    router.mark_drawn(T0);
    // Drawing the final lets the waiting piece join after a space. Comparing with true also fails
    // on an error result.
    EXPECT_EQ(router.advance(T0), true);
    EXPECT_EQ(lanes.team_zh, "转 B 小心");
    EXPECT_EQ(router.advance(T0), false) << "nothing more to take";
    ASSERT_TRUE(router.apply_translation(lane_event("subtitle_clear", "cable", "t2", 2, ""), T0));
    // Clearing t2 takes back the joined partial alone; the final of t1 stays.
    EXPECT_EQ(lanes.team_zh, "转 B");

    SubtitleEvent running = lane_event("status", "system", "", 0, "");
    running.running = true;
    ASSERT_TRUE(router.apply_translation(running, T0));
    EXPECT_EQ(lanes.team_status, kTeamShowing);
    SubtitleEvent stopped = running;
    stopped.running.reset();  // absent counts as stopped
    ASSERT_TRUE(router.apply_translation(stopped, T0));
    // Stopping resets more than the status: the history and the teammate queue are emptied too.
    EXPECT_EQ(lanes.team_status, kTeamWaiting);
    EXPECT_EQ(lanes.me_status, kMeNone);
    EXPECT_TRUE(lanes.history.empty());
    EXPECT_TRUE(lanes.team_queue.visible.empty());
}

TEST(LaneRouter, FitTestsMeasureThePlainCard) {
    auto plain = router_for(sample_render_settings());
    // 600 wide at 100 %: 530 DIP of text, 10 per letter at 20 DIP bold.
    EXPECT_EQ(plain.lane_texts_fit("", std::string(53, 'x'), Lane::Team), true);
    // 54 letters need 540, ten more than there is; 53 fill the 530 exactly and still fit.
    EXPECT_EQ(plain.lane_texts_fit("", std::string(54, 'x'), Lane::Team), false);
    // The empty translation passes unmeasured, so this no comes from the original row.
    EXPECT_EQ(plain.lane_texts_fit(std::string(70, 'x'), "", Lane::Team), false);
    EXPECT_EQ(plain.lane_texts_fit("", "", Lane::Me), true);
    // Outside dual mode even one short character is refused, without measuring; in dual mode the
    // same text fits, as checked below.
    EXPECT_EQ(plain.lane_texts_fit("", "好", Lane::Me), false);
    // The measurer fails on this text. That must come back as an error with its message, not as a
    // text that does not fit.
    auto failed = plain.lane_texts_fit("", "!fail排版失败", Lane::Team);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "排版失败");

    RenderSettings dual = sample_render_settings();
    dual.streamer_dual_subtitle_enabled = true;
    auto live = router_for(dual);
    EXPECT_EQ(live.lane_texts_fit("", "好", Lane::Me), true);
}

TEST(LaneRouter, OwnFinalsDwellFromTheFrameThatShowedThem) {
    auto router = router_for(sample_render_settings());
    const auto& lanes = router.lanes();
    ASSERT_TRUE(router.apply_translation(lane_event("subtitle", "me", "a", 1, "第一句"), T0));
    ASSERT_TRUE(router.apply_translation(lane_event("subtitle", "me", "b", 2, "第二句"), T0));
    EXPECT_EQ(router.next_deadline(T0), std::nullopt);  // nothing drawn yet
    router.mark_drawn(T0 + 500ms);
    // mark_drawn fills this in; the assertion also guards the dereference that follows.
    ASSERT_TRUE(lanes.remembered_me);
    EXPECT_EQ(lanes.remembered_me->translated, "第一句");
    // The dwell of 1000 ms starts at the drawn frame: 500 + 1000 = 1500. Counted from arrival it
    // would end at T0 + 1000 ms.
    EXPECT_EQ(router.next_deadline(T0 + 500ms), T0 + 1500ms);
    EXPECT_EQ(router.advance(T0 + 1500ms - 1ms), false) << "the first still has its time";
    EXPECT_EQ(lanes.me_zh, "第一句");
    EXPECT_EQ(router.advance(T0 + 1500ms), true);
    EXPECT_EQ(lanes.me_zh, "第二句");
}

TEST(LaneRouter, ABurstOfOwnFinalsKeepsTheNewestWaiting) {
    auto router = router_for(sample_render_settings());
    // No frame is marked drawn, so the first line holds the screen and the rest pile up.
    for (std::uint64_t i = 1; i <= 300; ++i)
        ASSERT_TRUE(router.apply_translation(lane_event("subtitle", "me", "m" + std::to_string(i), i, "句" + std::to_string(i)), T0));
    const auto& q = router.lanes().me_queue;
    // Of 300 finals 44 are dropped to stay at 256, but neither the first, which is on screen, nor
    // the last.
    EXPECT_EQ(q.visible.size() + q.pending.size(), 256u);
    EXPECT_EQ(router.lanes().me_zh, "句1");  // still on screen, being read
    EXPECT_EQ(q.pending.back().event.zh, "句300");
}

}  // namespace
}  // namespace tsr
