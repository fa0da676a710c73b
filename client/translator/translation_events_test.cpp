/*
 * Checks, through recorded events, what subtitle turns, channel states and pause presses send to
 * the page and the overlay. The subtitle tests feed events to a tracker that remembers a partial
 * still on screen and emits its retraction on destruction, so they read the log after the
 * tracker's scope has closed. The channel tests work on a watched map from channel name to
 * connected flag; the titles, the published status and the pause rule are all derived from that
 * map.
 */
#include "client/translator/translation_events.hpp"

#include <gtest/gtest.h>

#include "client/capture.hpp"
#include "client/subtitle_filter/subtitle_filter.hpp"
#include "client/translator/microphone_pause.hpp"
#include "client/translator/testing_events.hpp"

namespace tsr {
namespace {

// Turn number and id are separate optionals because the tracker compares them separately: the
// number orders turns, while the id decides whether a clear matches.
TranslationEvent partial(std::optional<std::uint64_t> seq, std::optional<std::string> id, std::string en = "hi") {
    TranslationEvent e;
    e.kind = "subtitle_partial";
    e.source = "me";
    e.en = std::move(en);
    e.zh = "嗨";
    e.running = true;
    e.turn_id = std::move(id);
    e.client_turn_seq = seq;
    return e;
}
// Works on a copy and changes the kind alone, so a final or a clear built from a partial keeps its
// turn id and number unless the case passes others.
TranslationEvent with_kind(TranslationEvent e, std::string kind) {
    e.kind = std::move(kind);
    return e;
}

// The log is shared between the fixture and the contexts it hands out, so events emitted by a
// tracker's destructor can still be read afterwards.
class PartialTracker : public ::testing::Test {
  protected:
    std::shared_ptr<testing::EventLog> log_ = std::make_shared<testing::EventLog>();
    // Everything but the target stays empty: no filter and no speech spans, so a test that needs
    // them sets them on the returned context.
    ChannelEventContext context() { return ChannelEventContext{testing::recording_target(log_), {}, {}, {}, {}}; }
};

// The remembered partial is replaced by a higher turn number and kept against a lower or equal
// one; a number also beats no number. A final forgets it when its number is at least as high,
// whatever its id: after partial 5, final 6 forgets and final 4 keeps. A clear goes by the id, so
// a clear for "z" with the same number 5 leaves "a" to be retracted.
TEST_F(PartialTracker, RetractionFollowsTheNewestTurnAndIsEmittedWhenTheConnectionEnds) {
    struct Case {
        const char* name;
        std::vector<TranslationEvent> events;
        // The retraction emitted at the end, as "turnId/seq", or empty.
        std::string left;
    } cases[] = {
        {"newer turn replaces", {partial(5, "a"), partial(6, "b")}, "b/6"},
        {"late older turn keeps the newer", {partial(6, "b"), partial(5, "a")}, "b/6"},
        {"final of the turn forgets", {partial(5, "a"), with_kind(partial(5, "a"), "subtitle")}, ""},
        {"final of a later turn forgets", {partial(5, "a"), with_kind(partial(6, "x"), "subtitle")}, ""},
        {"final of an earlier turn keeps", {partial(5, "a"), with_kind(partial(4, "x"), "subtitle")}, "a/5"},
        {"clear of another id keeps", {partial(5, "a"), with_kind(partial(5, "z"), "subtitle_clear")}, "a/5"},
        {"matching clear forgets", {partial(5, "a"), with_kind(partial(5, "a"), "subtitle_clear")}, ""},
        {"same turn other id keeps", {partial(5, "a"), partial(5, "b")}, "a/5"},
        {"numbered after unnumbered replaces", {partial(std::nullopt, "a"), partial(1, "b")}, "b/1"},
        {"unnumbered after numbered keeps", {partial(3, "a"), partial(std::nullopt, "b")}, "a/3"},
    };
    // The cases share one log, so the page is emptied first; otherwise the counts below would
    // include events of earlier rows.
    for (const auto& c : cases) {
        log_->page.clear();
        {
            // The inner scope stands for the connection: leaving it destroys the tracker, and that
            // is the moment the retraction is emitted.
            SubtitlePartialTracker tracker(context());
            for (const auto& e : c.events) tracker.track(e);
        }
        const auto page = log_->page_events();
        // Tracked events are passed on to the page as well, with at most one retraction after
        // them. Two partials that leave "b/6" give 2 + 1 = 3 events, while a partial and its final
        // give 2. The assertion also guards the back() call below against an empty page.
        ASSERT_EQ(page.size(), c.events.size() + (c.left.empty() ? 0 : 1)) << c.name;
        if (c.left.empty()) continue;
        const auto& last = page.back();
        EXPECT_EQ(last["kind"], "subtitle_clear") << c.name;
        EXPECT_EQ(last["en"], "") << c.name;
        EXPECT_EQ(last["source"], "me") << c.name;
        // Reading the number as an int is sound here because every row that expects a retraction
        // expects a numbered one.
        EXPECT_EQ(last["turnId"].get<std::string>() + "/" + std::to_string(last["clientTurnSeq"].get<int>()), c.left)
            << c.name;
    }
}

// The same text is treated differently by kind: a partial with a blocked word is dropped whole,
// while the final goes out with the word masked. With the partial dropped and the final sent, no
// retraction may follow either.
TEST_F(PartialTracker, FilterDropsPartialsMasksFinalsAndSpeechSpansAreTakenByTheFinal) {
    auto filter = build_subtitle_filter(std::nullopt, {"noob"});
    // Stops the test on a build error, since the filter is dereferenced and moved from a few lines
    // below.
    ASSERT_TRUE(filter) << filter.error();
    ChannelEventContext ctx = context();
    ctx.filter = std::make_shared<const SubtitleFilter>(std::move(*filter));
    ctx.speech_spans = std::make_shared<SpeechSpanMap>();
    // Spans are keyed by turn number, so 5 has to equal the number of the events tracked below for
    // the final to find it.
    ctx.speech_spans->spans[5] = SpeechSpan{100, 900, 2};
    {
        SubtitlePartialTracker tracker(ctx);
        // The partial comes first to show that it does not use up the span: the final after it
        // must still carry the span to the overlay.
        tracker.track(partial(5, "a", "you noob"));
        tracker.track(with_kind(partial(5, "a", "you noob"), "subtitle"));
    }
    const auto page = log_->page_events();
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["kind"], "subtitle");
    EXPECT_EQ(page[0]["en"], "you *");
    // The span goes to the overlay event alone, and taking it removes the map entry, so finished
    // turns do not pile up there.
    EXPECT_FALSE(page[0].contains("speech"));
    ASSERT_EQ(log_->overlay.size(), 1u);
    EXPECT_EQ(log_->overlay[0].speech, (SpeechSpan{100, 900, 2}));
    EXPECT_TRUE(ctx.speech_spans->spans.empty());
}

// An empty map reads as still connecting. A channel missing from the map is not waited for: "me"
// alone and connected gives the plain running title, whereas "me" connected beside an unconnected
// "cable" names the one still pending.
TEST(ChannelStatesCell, TitlesAndWakeUps) {
    struct Case {
        ChannelMap map;
        ChannelTitle title;
    } cases[] = {
        {{}, {false, "正在连接翻译服务…"}},
        {{{"cable", false}, {"me", false}}, {false, "正在连接翻译服务…"}},
        {{{"me", true}}, {true, "翻译运行中…"}},
        {{{"cable", true}, {"me", false}}, {true, "队友翻译中，我的语音连接中…"}},
        {{{"cable", false}, {"me", true}}, {true, "我的语音翻译中，队友声音连接中…"}},
    };
    for (const auto& c : cases) EXPECT_EQ(channel_status_title(c.map), c.title);

    auto cell = new_channel_states({{"cable", false}, {"me", false}});
    auto rx = cell->subscribe();
    set_channel_connected(*cell, "cable", true);
    EXPECT_TRUE(rx.has_changed());
    // Marks the first change as seen; without this the check below would still report it and could
    // not tell whether the next two calls woke anyone.
    rx.borrow_and_update();
    set_channel_connected(*cell, "cable", true);
    set_channel_connected(*cell, "nowhere", true);
    EXPECT_FALSE(rx.has_changed()) << "an unchanged value or an absent key wakes nobody";
    remove_microphone_channel(*cell);
    EXPECT_EQ(rx.borrow_and_update(), (ChannelMap{{"cable", true}}));
}

// The text passed in is shown while no channel is connected; once "me" is connected the channel
// title takes its place and the state turns to running. Three calls leave two events, as the last
// one, with the flag set, adds none.
TEST(ChannelStatesCell, PublishedStatusFollowsTheConnectedChannels) {
    auto log = std::make_shared<testing::EventLog>();
    auto target = testing::recording_target(log);
    auto cell = new_channel_states({{"cable", false}, {"me", false}});
    publish_channel_status(target, false, *cell, "登录状态续期中…");
    set_channel_connected(*cell, "me", true);
    publish_channel_status(target, false, *cell, "登录状态续期中…");
    publish_channel_status(target, true, *cell, "ignored");
    const auto page = log->page_events();
    ASSERT_EQ(page.size(), 2u);
    // Comparing the whole dump also fixes the order of the members, which is not alphabetical, and
    // the presence of the empty "en" and "zh".
    EXPECT_EQ(page[0].dump(), R"({"kind":"status","state":"connecting","source":"system","en":"","zh":"",)"
                              R"("message":"登录状态续期中…","running":true})");
    EXPECT_EQ(page[1]["state"], "running");
    EXPECT_EQ(page[1]["message"], "我的语音翻译中，队友声音连接中…");
}

// Without dual subtitles a press needs the cable channel enabled and connected; a connected "me"
// does not help. With dual subtitles one connected channel of either name is enough, and the
// microphone event comes before the teammate event, which is sent when the cable is enabled too. A
// session that is no longer alive ignores the press.
TEST(MicrophonePause, TogglesTheListenedChannelsOnlyWhileTheyAreConnected) {
    struct Case {
        const char* name;
        bool cable_enabled, dual, alive;
        ChannelMap channels;
        // Events of two presses, "kind:source:message".
        std::vector<std::string> events;
    } cases[] = {
        {"teammate channel", true, false, true, {{"cable", true}, {"me", false}},
         {"teammate_pause:cable:paused", "teammate_pause:cable:resumed"}},
        {"teammate channel not connected", true, false, true, {{"cable", false}, {"me", true}}, {}},
        {"session no longer alive", true, false, false, {{"cable", true}}, {}},
        {"neither flag", false, false, true, {{"cable", true}}, {}},
        {"dual subtitles, any channel connected", false, true, true, {{"me", true}},
         {"microphone_pause:me_anchor:paused", "microphone_pause:me_anchor:resumed"}},
        {"dual subtitles with the cable", true, true, true, {{"cable", false}, {"me", true}},
         {"microphone_pause:me_anchor:paused", "teammate_pause:cable:paused", "microphone_pause:me_anchor:resumed",
          "teammate_pause:cable:resumed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<testing::EventLog>();
        PauseState state;
        state.teammate_sink = std::make_shared<CaptureSink>(true);
        // The microphone sink exists in dual mode alone, so the toggle has to cope with a null one
        // in the other rows.
        if (c.dual) state.microphone_sink = std::make_shared<CaptureSink>(true);
        state.session_alive = std::make_shared<std::atomic<bool>>(c.alive);
        state.channel_states = new_channel_states(c.channels);
        state.cable_enabled = c.cable_enabled;
        state.dual_subtitles = c.dual;

        toggle_microphone_pause(&state, testing::recording_target(log));
        // A row without events is one where the press must be refused, so the flag and the sinks
        // have to stay as they were.
        const bool toggled = !c.events.empty();
        EXPECT_EQ(state.paused, toggled);
        // This also holds for dual subtitles without the cable: the teammate sink goes inactive
        // although no teammate event is sent.
        EXPECT_EQ(state.teammate_sink->active(), !toggled);
        if (state.microphone_sink) {
            EXPECT_EQ(state.microphone_sink->active(), !toggled);
        }
        // The second press undoes the first. In the refused rows it is refused again, so the same
        // end state is expected throughout.
        toggle_microphone_pause(&state, testing::recording_target(log));
        EXPECT_FALSE(state.paused);
        EXPECT_TRUE(state.teammate_sink->active());
        EXPECT_EQ(log->brief(), c.events);
        for (const auto& e : log->page_events())
            EXPECT_EQ(e.contains("running"), e["kind"] == "teammate_pause") << e.dump();
    }
    toggle_microphone_pause(nullptr, TranslationEventTarget{});  // no session: nothing
}

}  // namespace
}  // namespace tsr
