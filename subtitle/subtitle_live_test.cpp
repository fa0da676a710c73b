/*
 * Checks how the two caption lanes turn settings and queued events into the texts to draw, and how
 * the stacked live card is measured. Most lane tests follow one path: create_lane_state picks the
 * queue modes from the settings, enqueue_subtitle adds an event to a lane's queue, and an update
 * call then rebuilds the lane's texts, status and caption model from that queue. Times are passed
 * in as offsets from T0, so reveal steps and card motion are compared exactly, without waiting.
 * The live card tests measure one RendererState several times, and their order matters: rows,
 * motion and the overflow flag carry over from one measurement to the next.
 */
#include "subtitle/subtitle_live.hpp"

#include <gtest/gtest.h>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/lane_test_support.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using testing::sample_design;
using testing::sample_render_settings;

using lane_testing::T0;
const FitTest kAlwaysFits = [](std::string_view, std::string_view) -> FitAnswer { return true; };
// Refuses any pair with text in it, so two entries can stand side by side in a queue only when
// both are empty. The plain me lane tests use it to keep one caption at a time.
const FitTest kOnlyEmpty = [](std::string_view en, std::string_view zh) -> FitAnswer {
    return en.empty() && zh.empty();
};

using lane_testing::lane_event;

// Sets the five switches the lane rules depend on and leaves the rest of the sample settings
// alone. Dual on with the cable off is the combination that brings in the stacked live card.
RenderSettings settings_with(bool video, bool dual, bool cable, bool me = true, bool streamer = false) {
    RenderSettings s = sample_render_settings();
    s.video_subtitles = video;
    s.streamer_dual_subtitle_enabled = dual;
    s.cable_enabled = cable;
    s.me_enabled = me;
    s.streamer_mode = streamer;
    return s;
}

// The teammate queue joins lines when video is on, except in dual mode without the cable: video
// and dual give false without the cable and true with it. Otherwise it runs in continuity mode, so
// exactly one of its two modes is on. The me queue never joins lines here, and its continuity mode
// follows dual alone, whatever the cable setting.
TEST(LaneState, QueueModesFollowTheSettings) {
    struct Case {
        bool video, dual, cable;
        bool team_joined, me_continuity;
    } cases[] = {
        {false, false, false, false, false}, {true, false, false, true, false}, {true, true, false, false, true},
        {true, true, true, true, true},      {false, true, true, false, true},
    };
    for (const auto& c : cases) {
        auto lanes = create_lane_state(settings_with(c.video, c.dual, c.cable), T0);
        SCOPED_TRACE(::testing::PrintToString(std::tuple{c.video, c.dual, c.cable}));
        EXPECT_EQ(lanes.team_queue.joined_lines, c.team_joined);
        EXPECT_EQ(lanes.team_queue.continuity_mode, !c.team_joined);
        EXPECT_FALSE(lanes.me_queue.joined_lines);
        EXPECT_EQ(lanes.me_queue.continuity_mode, c.me_continuity);
    }
}

// Recreating a queue loses its captions, so a settings change must touch only the queue whose mode
// really differs. Both queues start with one entry to make a needless reset visible.
TEST(LaneState, SettingsChangesRecreateOnlyTheQueuesWhoseModeChanges) {
    auto lanes = create_lane_state(settings_with(false, false, true), T0);
    ASSERT_TRUE(*enqueue_subtitle(lanes.team_queue, lane_event("subtitle", "cable", "t", 1, "队友"), T0, kAlwaysFits));
    ASSERT_TRUE(*enqueue_subtitle(lanes.me_queue, lane_event("subtitle", "me", "m", 1, "我"), T0, kOnlyEmpty));
    lanes.remembered_events[1] = lane_event("subtitle", "me", "m", 1, "我");
    lanes.anchor_generation = 3;
    lanes.me_turn_width = MeTurnWidth{"m", 200};

    // Only the teammate queue changes mode here, so the me entry and the anchor generation
    // survive. The remembered turn width is dropped all the same, even though its queue stays.
    store_render_settings(lanes, settings_with(true, false, true));  // video subtitles on
    EXPECT_TRUE(lanes.team_queue.joined_lines);
    EXPECT_TRUE(lanes.team_queue.visible.empty());
    EXPECT_EQ(lanes.me_queue.visible.size(), 1u);
    EXPECT_EQ(lanes.anchor_generation, 3u);
    EXPECT_FALSE(lanes.me_turn_width);

    // Dual mode switches the me queue to continuity mode, which empties it. The remembered caption
    // pairs and the generation counter go with it, so the live card can't show a turn its queue no
    // longer holds.
    store_render_settings(lanes, settings_with(true, true, true));  // dual mode on
    EXPECT_TRUE(lanes.me_queue.visible.empty());
    EXPECT_TRUE(lanes.me_queue.continuity_mode);
    EXPECT_FALSE(lanes.remembered_events[1]);
    EXPECT_EQ(lanes.anchor_generation, 0u);
}

// The mode decides first: video shows teammates only, and dual without the cable shows the user
// only, even with video on. A design can hide a lane but can't bring back one the settings rule
// out, as "design while not speaking" shows. Blocking turns a teammates-only result into me-only,
// while a result with both lanes stays as it is.
TEST(LaneState, VisibleLanes) {
    struct Case {
        const char* what;
        RenderSettings settings;
        bool blocked;
        // Left empty, no design is set and the settings alone decide.
        std::optional<std::pair<bool, bool>> design;  // showTeam, showMe
        VisibleLanes expected;
    } cases[] = {
        {"video", settings_with(true, false, false), false, {}, {true, false}},
        {"video, dual without cable", settings_with(true, true, false), false, {}, {false, true}},
        {"dual with cable", settings_with(false, true, true), false, {}, {true, true}},
        {"dual without cable", settings_with(false, true, false), false, {}, {false, true}},
        {"both", settings_with(false, false, true), false, {}, {true, true}},
        {"speaking without cable", settings_with(false, false, false), false, {}, {false, true}},
        {"not speaking", settings_with(false, false, true, false), false, {}, {true, false}},
        {"streamer counts as speaking", settings_with(false, false, false, false, true), false, {}, {false, true}},
        {"design hides teammates", settings_with(false, false, true), false, std::pair{false, true}, {false, true}},
        {"design hides me", settings_with(false, false, true), false, std::pair{true, false}, {true, false}},
        {"design while not speaking", settings_with(false, false, true, false), false, std::pair{true, true},
         {true, false}},
        {"blocked, not speaking", settings_with(false, false, true, false), true, {}, {false, true}},
        {"blocked, design hides me", settings_with(false, false, true), true, std::pair{true, false}, {false, true}},
        {"blocked, design", settings_with(false, false, true), true, std::pair{true, true}, {true, true}},
        {"blocked, no design", settings_with(false, false, true), true, {}, {true, true}},
    };
    for (const auto& c : cases) {
        auto lanes = create_lane_state(c.settings, T0);
        lanes.blocked = c.blocked;
        // Both flags are overwritten, so the outcome doesn't depend on what the sample design
        // holds for them.
        if (c.design) {
            lanes.design = sample_design();
            lanes.design->show_team = c.design->first;
            lanes.design->show_me = c.design->second;
        }
        EXPECT_EQ(visible_lanes(lanes), c.expected) << c.what;
    }
}

TEST(LaneState, DefaultDesignAndTheDrawnSnapshot) {
    RenderSettings s = sample_render_settings();
    s.overlay_opacity = 0;
    auto lanes = create_lane_state(s, T0);
    const SubtitleDesign d = effective_design(lanes);
    EXPECT_EQ(d, (SubtitleDesign{"pixel", 600, 100, 100, "#9be7ff", "#FFD36E", true, true, true, true, "signature",
                                 "system", 0.65f}));
    // With no design sent the snapshot stays empty, although effective_design has just returned a
    // complete default. Callers can therefore tell a default from a design that was really set.
    EXPECT_EQ(design_snapshot(lanes), std::nullopt);

    struct Case {
        const char* what;
        RenderSettings settings;
        bool original, show_team, show_me, show_labels;
    } cases[] = {
        {"plain", settings_with(false, false, true), true, false, true, true},
        {"dual without cable", settings_with(false, true, false), true, false, true, false},
        {"dual with cable", settings_with(false, true, true), true, true, true, true},
        {"video", settings_with(true, false, false), false, true, false, false},
        {"video in dual mode without cable", settings_with(true, true, false), true, false, true, false},
    };
    // The sent design hides teammates and shows labels, so each difference in the snapshot comes
    // from the mode. Plain mode passes it through, dual with the cable forces both lanes on, and
    // video turns off the original line, the me lane and the labels. Video in dual mode without
    // the cable gives the same flags as dual without the cable: the live card wins over video.
    for (const auto& c : cases) {
        auto l = create_lane_state(c.settings, T0);
        SubtitleDesign sent = sample_design();
        sent.original = true;
        sent.show_team = false;
        sent.show_labels = true;
        l.design = sent;
        auto snap = design_snapshot(l);
        ASSERT_TRUE(snap) << c.what;
        EXPECT_EQ(std::tuple(snap->original, snap->show_team, snap->show_me, snap->show_labels),
                  std::tuple(c.original, c.show_team, c.show_me, c.show_labels))
            << c.what;
        EXPECT_EQ(snap->theme, sent.theme);
    }
}

TEST(LaneState, LaneTextsFromTheQueues) {
    auto lanes = create_lane_state(settings_with(false, false, true), T0);
    // A blank translation shows the dash.
    ASSERT_TRUE(*enqueue_subtitle(lanes.team_queue, lane_event("subtitle", "cable", "t", 1, "  ", "hi"), T0,
                                  kAlwaysFits));
    update_team_lane(lanes, T0);
    EXPECT_EQ(lanes.team_zh, "—");
    EXPECT_EQ(lanes.team_en, "hi");
    EXPECT_EQ(lanes.team_status, kTeamShowing);

    // Display text only for the user's own finals.
    auto own = lane_event("subtitle", "me", "m", 1, "你好", "hello");
    own.display_en = "hello (はろー)";
    auto teammate = lane_event("subtitle", "cable", "t2", 2, "你好", "hello");
    teammate.display_en = "hello (はろー)";
    ASSERT_TRUE(*enqueue_subtitle(lanes.me_queue, own, T0, kOnlyEmpty));
    update_me_lane(lanes, T0);
    EXPECT_EQ(lanes.me_en, "hello (はろー)");
    EXPECT_EQ(lanes.me_status, kMeShowing);
    // Removes the first teammate entry, so that team_en can only come from the event queued next.
    clear_subtitle_queue(lanes.team_queue);
    ASSERT_TRUE(*enqueue_subtitle(lanes.team_queue, teammate, T0, kAlwaysFits));
    update_team_lane(lanes, T0);
    EXPECT_EQ(lanes.team_en, "hello");

    // Plain mode shows exactly one me entry; two (both empty) leave it empty.
    auto empty_a = lane_event("subtitle", "me", "e1", 3, "");
    auto empty_b = lane_event("subtitle", "me", "e2", 4, "");
    clear_subtitle_queue(lanes.me_queue);
    // Both entries are empty, which is the one case kOnlyEmpty accepts, so the second joins the
    // first instead of waiting.
    ASSERT_TRUE(*enqueue_subtitle(lanes.me_queue, empty_a, T0, kOnlyEmpty));
    ASSERT_TRUE(*enqueue_subtitle(lanes.me_queue, empty_b, T0, kOnlyEmpty));
    ASSERT_EQ(lanes.me_queue.visible.size(), 2u);
    update_me_lane(lanes, T0);
    EXPECT_EQ(lanes.me_status, kMeNone);
    EXPECT_EQ(lanes.me_zh, "");

    reset_all_lanes(lanes);
    EXPECT_EQ(lanes.team_status, kTeamWaiting);
    EXPECT_TRUE(lanes.team_zh.empty());
}

// The generation counter rises when the lower pair of the live card passes from one turn to
// another. It must not rise for growing text of the same turn, because the card uses it to decide
// whether the row may shrink.
TEST(LaneState, DualModeCountsTurnChangesOfTheMeLane) {
    auto lanes = create_lane_state(settings_with(false, true, false), T0);
    auto put = [&](SubtitleEvent e) {
        ASSERT_TRUE(*enqueue_subtitle(lanes.me_queue, std::move(e), T0, kAlwaysFits));
        update_me_lane(lanes, T0);
    };
    put(lane_event("subtitle_partial", "me_anchor.left", "a", 1, "你"));
    EXPECT_EQ(lanes.anchor_generation, 0u);  // an empty slot is filled without counting
    EXPECT_TRUE(lanes.me_anchor);
    put(lane_event("subtitle_partial", "me_anchor.left", "a", 1, "你好"));
    EXPECT_EQ(lanes.anchor_generation, 0u);
    // Both updates happen at T0, so the first step hasn't ended and stays beside the second. The
    // second starts after one UTF-16 unit and covers one, the added 好.
    ASSERT_EQ(lanes.me_caption.zh.steps.size(), 2u);
    EXPECT_EQ(lanes.me_caption.zh.steps[1], (RevealStep{T0, 1, 1}));
    // Clearing the queue leaves the remembered pair of turn "a" in place. That is why the next
    // event counts as a change of turn and raises the generation to 1, instead of filling an empty
    // slot.
    clear_subtitle_queue(lanes.me_queue);
    put(lane_event("subtitle_partial", "me", "b", 2, "下一句"));
    EXPECT_EQ(lanes.anchor_generation, 1u);
    EXPECT_FALSE(lanes.me_anchor);

    // The pair remembered last came from a partial, so dropping the partial must empty its slot
    // too. Otherwise the live card would keep showing an unfinished sentence.
    drop_partial_subtitle(lanes);
    EXPECT_FALSE(lanes.remembered_events[1]);
}

TEST(LaneState, PlainMeLaneRevealsPartialsAndShowsAFinalOfItsTurn) {
    auto lanes = create_lane_state(settings_with(false, false, true), T0);
    auto put = [&](SubtitleEvent e, Instant now) {
        ASSERT_TRUE(*enqueue_subtitle(lanes.me_queue, std::move(e), now, kOnlyEmpty));
        update_me_lane(lanes, now);
    };
    put(lane_event("subtitle_partial", "me", "a", 1, "你"), T0);
    // Only 10 ms have passed, so the step for the first character is still running and is kept
    // next to the new one.
    put(lane_event("subtitle_partial", "me", "a", 1, "你好"), T0 + 10ms);
    EXPECT_EQ(lanes.me_caption.zh.steps.size(), 2u);
    // This final belongs to the turn already being revealed, so it goes into the same model and
    // marks it finalized.
    put(lane_event("subtitle", "me", "a", 1, "你好吗"), T0 + 20ms);
    EXPECT_TRUE(lanes.me_caption.finalized);
    EXPECT_EQ(lanes.me_caption.zh.text, "你好吗");
    // A final of another turn shows at once, without reveal.
    clear_subtitle_queue(lanes.me_queue);
    put(lane_event("subtitle", "me", "b", 2, "再见"), T0 + 30ms);
    EXPECT_TRUE(lanes.me_caption.zh.steps.empty());
    EXPECT_FALSE(lanes.me_caption.identity);
    EXPECT_EQ(lanes.me_zh, "再见");
}

// With an empty queue, refresh_me_lane restores the remembered texts and anchor flag and returns
// true. It returns false when there is nothing to restore.
TEST(LaneState, RefreshFallsBackToTheRememberedMeText) {
    auto lanes = create_lane_state(settings_with(false, false, true), T0);
    EXPECT_FALSE(refresh_me_lane(lanes, T0));
    lanes.remembered_me = RememberedMe{"hello", "你好", true};
    EXPECT_TRUE(refresh_me_lane(lanes, T0));
    EXPECT_EQ(std::tuple(lanes.me_en, lanes.me_zh, lanes.me_anchor, lanes.me_status),
              std::tuple(std::string("hello"), std::string("你好"), true, kMeShowing));
    reset_me_lane(lanes);
    EXPECT_EQ(lanes.me_status, kMeNone);
    // Dual mode doesn't use this fallback: the remembered text is set, yet the refresh still
    // reports false.
    auto dual = create_lane_state(settings_with(false, true, true), T0);
    dual.remembered_me = lanes.remembered_me = RememberedMe{"x", "y", false};
    EXPECT_FALSE(refresh_me_lane(dual, T0));
}

// Committing moves the pending sequence into the settled ones and empties the pending slot. With
// nothing pending it changes nothing, so it can be called at any time. The committed sequence is a
// maximum: after 7, committing 3 leaves it at 7.
TEST(LaneState, CommittingAPendingTurn) {
    TurnTracker t;
    commit_pending_turn(t);
    EXPECT_FALSE(t.committed);
    t.pending = TurnTracker::PendingTurn{7, "a"};
    commit_pending_turn(t);
    EXPECT_TRUE(t.committed);
    EXPECT_EQ(t.committed_seq, 7u);
    EXPECT_TRUE(t.cleared_seqs.contains(7));
    EXPECT_FALSE(t.pending);
    t.pending = TurnTracker::PendingTurn{3, "b"};
    commit_pending_turn(t);
    EXPECT_EQ(t.committed_seq, 7u);  // never lowered
}

// A step holds its start time, offset and length. Offsets count UTF-16 units and not UTF-8 bytes:
// 你 is three bytes but one unit, so 好 starts at 1, and the emoji takes two units. Text that
// doesn't extend the old text is replaced without a step.
TEST(CaptionModel, AppendedTextGetsOneStepInUtf16Units) {
    struct Case {
        const char* what;
        std::string before, after;
        std::vector<RevealStep> steps;
    };
    const Instant now = T0 + 1s;
    const Case cases[] = {
        {"two letters and a third", "ab", "abc", {{now, 2, 1}}},
        {"the same text", "ab", "ab", {}},
        {"first letter differs", "ab", "xbc", {}},
        {"a Chinese character", "你", "你好", {{now, 1, 1}}},
        {"outside the basic plane", "a", "a😀", {{now, 1, 2}}},
    };
    for (const auto& c : cases) {
        RevealText line{c.before, {}};
        update_caption_text(line, c.after, now);
        EXPECT_EQ(line.steps, c.steps) << c.what;
        EXPECT_EQ(line.text, c.after) << c.what;
    }
    // Ended steps go when the next one is appended.
    RevealText line{"a", {{T0, 0, 1}}};
    // At 80 ms the step begun at T0 counts as ended, so only the new one remains. Without this
    // pruning the list would grow with every partial of a long turn.
    update_caption_text(line, "ab", T0 + 80ms);
    EXPECT_EQ(line.steps, (std::vector<RevealStep>{{T0 + 80ms, 1, 1}}));
}

TEST(CaptionModel, ANewUtteranceRestartsTheModel) {
    CaptionModel model;
    SubtitleEntry first{lane_event("subtitle_partial", "cable", "a", 1, "你好"), "", T0, T0, {}, {}, true};
    update_text_style_state(model, first, "", "你好", true, T0);
    EXPECT_EQ(model.zh.steps, (std::vector<RevealStep>{{T0, 0, 2}}));
    // Same turn id, another sequence: reset first, so the whole text fades in.
    first.event.client_turn_seq = 2;
    // The new text extends the old one, so without the reset only 呀 would fade in, as offset 2,
    // length 1. The changed sequence makes it a new utterance, and the step covers all three
    // units.
    update_text_style_state(model, first, "", "你好呀", true, T0 + 10ms);
    EXPECT_EQ(model.zh.steps, (std::vector<RevealStep>{{T0 + 10ms, 0, 3}}));
    // All final: set at once.
    update_text_style_state(model, first, "", "你好呀。", false, T0 + 20ms);
    // One character was appended here as well, but with the partial flag false no step is made and
    // the earlier one is removed.
    EXPECT_TRUE(model.zh.steps.empty());
    EXPECT_EQ(model.zh.text, "你好呀。");
}

// ---- The stacked live card ----

struct LiveCard : ::testing::Test {
    // The skin is built from the measurer and the tools refer to both, so these members must stay
    // in this order.
    std::unique_ptr<platform::TextMeasurer> text = platform::make_fixed_text_measurer();
    std::unique_ptr<CaptionSkin> skin = make_fixed_caption_skin(*text);
    CaptionTools tools{*text, *skin};
    RendererState state;
    // Dual mode without the cable, the mode in which the stacked live card is used.
    LiveCard() { state.lanes = create_lane_state(settings_with(false, true, false), T0); }
};

TEST_F(LiveCard, RowsMoveKeepTheLowerPairWithinATurnAndFlagOverflow) {
    // Plain card at 100 %: content box 14 / 10, width 572, and 49 below the
    // rows for the brand label (42 + 7), which the drawing takes off again.
    auto first = measure_caption_pair(state, tools, 600, T0);
    ASSERT_TRUE(first) << first.error();
    // Empty texts are measured as one line of "字": 20.75 + 25 + 4.
    EXPECT_EQ(first->row_heights, (std::vector<float>{0, 49.75f}));
    EXPECT_EQ(first->content_height, 109u);  // ceil(10 + 49.75 + 49)
    // The first measurement has no earlier height to move from, so the card appears at its full
    // size at once.
    EXPECT_FALSE(is_layout_animating(state.live_card.motion, T0));

    // A two-line pair below: the card moves over 240 ms, eased out.
    state.lanes.remembered_events[1] = lane_event("subtitle", "me", "a", 1, std::string(80, 'x'));
    auto grown = measure_caption_pair(state, tools, 600, T0 + 1s);
    ASSERT_TRUE(grown);
    // The empty original line still counts 20.75, the 80 letters wrap into two lines of 25, and
    // the gap adds 4, which makes 74.75. The card becomes ceil(10 + 74.75 + 49) = 134 high.
    EXPECT_EQ(grown->row_heights[1], 20.75f + 50 + 4);
    EXPECT_TRUE(is_layout_animating(state.live_card.motion, T0 + 1s + 120ms));
    EXPECT_FALSE(is_layout_animating(state.live_card.motion, T0 + 1s + 240ms));
    const float from = static_cast<float>(first->content_height), to = static_cast<float>(grown->content_height);
    // Halfway through the move the cubic ease-out has covered 1 - 0.5³ = 0.875 of the way: from
    // 109 towards 134 that is 130.875.
    EXPECT_NEAR(transition_height(state.live_card.motion, T0 + 1s + 120ms), from + 0.875f * (to - from), 0.01f);

    // Shorter text of the same turn: row 2 keeps its height.
    state.lanes.remembered_events[1]->zh = "短";
    // Measured afresh the row would be 49.75. Holding the greater height keeps the card from
    // jumping while a turn's text is being corrected.
    EXPECT_EQ(measure_caption_pair(state, tools, 600, T0 + 2s)->row_heights[1], 74.75f);
    // A new turn starts from the new heights.
    state.lanes.anchor_generation = 1;
    EXPECT_EQ(measure_caption_pair(state, tools, 600, T0 + 3s)->row_heights[1], 49.75f);

    // A fixed height too small for insets and rows sets the overflow flag and
    // limits each row.
    RenderSettings fixed = state.lanes.settings;
    // The insets alone take 59 of these 60 DIP, which leaves 1 for the row however long its text
    // is. The card height is then the fixed value and no longer follows the content.
    fixed.overlay_fixed_height = 60;
    store_render_settings(state.lanes, fixed);
    state.lanes.remembered_events[1] = lane_event("subtitle", "me", "b", 2, std::string(200, 'x'));
    auto limited = measure_caption_pair(state, tools, 600, T0 + 4s);
    ASSERT_TRUE(limited);
    EXPECT_TRUE(state.content_overflow);
    EXPECT_EQ(limited->row_heights[1], 1) << "60 less 10 and 49, at least 1";
    EXPECT_EQ(limited->content_height, 60u);
}

TEST_F(LiveCard, TypecardOverflowIsMeasuredOnlyOnceTheCanvasOverflows) {
    const SubtitleDesign typecard = [] {
        SubtitleDesign d = sample_design();
        d.theme = "typecard";
        d.scale = 100;
        return d;
    }();
    // One line of 25 plus, with an original, 20.75 and the 7 DIP gap.
    const TypecardPair pair{"hi", "你好"};
    // The pair needs 20.75 + 25 + 7 = 52.75 and wouldn't fit into 40. The answer is still false,
    // because the overflow flag of the canvas is not set and the texts aren't compared with the
    // height.
    EXPECT_EQ(measure_typecard_pair(tools, state, typecard, pair, 300, 40, 1.0f), false);
    state.content_overflow = true;
    // An exact fit is not an overflow; the next check, 0.05 lower, is.
    EXPECT_EQ(measure_typecard_pair(tools, state, typecard, pair, 300, 52.75f, 1.0f), false);
    EXPECT_EQ(measure_typecard_pair(tools, state, typecard, pair, 300, 52.7f, 1.0f), true);
    // Without an original, both its line and the gap drop out, so 25 is enough.
    EXPECT_EQ(measure_typecard_pair(tools, state, typecard, {"", "你好"}, 300, 25, 1.0f), false);
    // Video subtitles always count as overflowing.
    state.content_overflow = false;
    store_render_settings(state.lanes, settings_with(true, false, true));
    // Far more room than the pair needs, so the result comes from the video mode and not from the
    // measured height.
    EXPECT_EQ(measure_typecard_pair(tools, state, typecard, pair, 300, 1000, 1.0f), true);
}

TEST_F(LiveCard, MeasuringErrorsArePassedOn) {
    // The fixed measurer fails on a text that begins with "!fail" and returns the rest as its
    // error. The text sits in the upper pair, so the failure must come through unchanged from
    // there, without a layout being returned.
    state.lanes.remembered_events[0] = lane_event("subtitle", "me", "a", 1, "!fail排版失败");
    auto r = measure_caption_pair(state, tools, 600, T0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "排版失败");
}

}  // namespace
}  // namespace tsr
