/*
 * Drives the caption queue with invented events and hand-picked instants, so no result depends on
 * a real clock or on text layout. Small builders make finals and partials, and stub fit tests
 * decide whether joined texts fit. Most tests enqueue, call mark_shown_subtitles to stand for a
 * drawn frame, then compare the visible and waiting texts. That call matters: reading times and
 * joining windows run from the first drawing, not from arrival, so leaving it out changes which
 * entries may move.
 */
#include "subtitle/subtitle_queue.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "subtitle/lane_test_support.hpp"

namespace tsr {
namespace subtitle_queue_test {

using namespace std::chrono_literals;

using lane_testing::lane_event;
using lane_testing::T0;

Instant at(std::chrono::milliseconds ms) { return T0 + ms; }

// The sequence is a plain number here, so an event without one has to be built with lane_event
// directly, as the ordering test does.
SubtitleEvent final_of(std::string turn, std::uint64_t seq, std::string zh, std::string source = "cable") {
    return lane_event("subtitle", std::move(source), std::move(turn), seq, std::move(zh));
}
SubtitleEvent partial_of(std::string turn, std::uint64_t seq, std::string zh) {
    return lane_event("subtitle_partial", "cable", std::move(turn), seq, std::move(zh));
}

const FitTest kAlwaysFits = [](std::string_view, std::string_view) -> FitAnswer { return true; };
// Refusing every join leaves later finals waiting, which is how the tests fill the backlog. An
// empty lane still takes its first entry under this stub.
const FitTest kNeverFits = [](std::string_view, std::string_view) -> FitAnswer { return false; };
// Fits while the joined translated text has at most `n` characters.
FitTest fits_up_to(std::size_t n) {
    // Counts characters rather than bytes, and the separator between joined texts counts too:
    // "aaaa\nbbbb" is 9 and passes a limit of 9.
    return [n](std::string_view, std::string_view zh) -> FitAnswer { return char_count(zh) <= n; };
}

// The auto parameter lets one helper read both the visible vector and the pending deque.
std::vector<std::string> zh_of(const auto& entries) {
    std::vector<std::string> out;
    for (const auto& x : entries) out.push_back(x.event.zh);
    return out;
}
using Texts = std::vector<std::string>;

// Returns the changed flag. An error also returns false, but the expectation has then already
// failed the test, so a caller may read false as "nothing changed".
bool enqueue_ok(SubtitleQueue& q, SubtitleEvent e, Instant now, const FitTest& fits = kAlwaysFits) {
    auto r = enqueue_subtitle(q, std::move(e), now, fits);
    EXPECT_TRUE(r) << r.error();
    return r && *r;
}

// A lane nobody sees keeps only its newest caption however fast lines come,
// in every mode, and a visible partial still holds it until its final.
TEST(SubtitleQueue, AnUnseenLaneKeepsOnlyItsNewestCaption) {
    const struct {
        const char* mode;
        bool joined, continuity;
    } modes[] = {{"plain", false, false}, {"joined lines", true, false}, {"continuity", false, true}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        auto q = make_subtitle_queue(m.joined, m.continuity);
        std::vector<ShownFinal> shown;
        // Each round queues one final and then skips. The final count of 1000 includes the last
        // one, so a final that a skip brings on screen is counted by that same skip and not by the
        // next.
        for (std::uint64_t i = 1; i <= 1000; ++i) {
            // All at one instant: no reading time passes.
            ASSERT_TRUE(enqueue_subtitle(q, final_of("t" + std::to_string(i), i, "句" + std::to_string(i)), T0,
                                         kNeverFits));
            ASSERT_TRUE(skip_unseen_subtitles(q, T0, kNeverFits, shown));
        }
        EXPECT_EQ(zh_of(q.visible), Texts{"句1000"});
        EXPECT_TRUE(q.pending.empty());
        EXPECT_EQ(shown.size(), 1000u) << "every final counted as drawn once";

        // A partial takes the lane and stays until its final replaces it.
        ASSERT_TRUE(enqueue_subtitle(q, partial_of("p", 1001, "半"), T0, kNeverFits));
        ASSERT_TRUE(skip_unseen_subtitles(q, T0, kNeverFits, shown));
        EXPECT_EQ(zh_of(q.visible), Texts{"半"});
        // Turn and sequence match the visible partial, so the final takes over its entry and does
        // not queue behind it.
        ASSERT_TRUE(enqueue_subtitle(q, final_of("p", 1001, "半句"), T0, kNeverFits));
        ASSERT_TRUE(skip_unseen_subtitles(q, T0, kNeverFits, shown));
        EXPECT_EQ(zh_of(q.visible), Texts{"半句"});
        EXPECT_TRUE(q.pending.empty());
    }
}

TEST(SubtitleQueue, FinalsReplaceTheirPartialsAndLateEventsAreDropped) {
    auto q = make_subtitle_queue(false, false);
    EXPECT_TRUE(enqueue_ok(q, partial_of("a", 1, "转"), T0));
    // The final of the same turn replaces the visible partial in place.
    EXPECT_TRUE(enqueue_ok(q, final_of("a", 1, "转 B"), at(10ms)));
    ASSERT_EQ(q.visible.size(), 1u);
    EXPECT_EQ(q.visible[0].event.zh, "转 B");
    // The flag still says how the entry began, although its event is now a final;
    // is_final_subtitle on the event is the test for the present state.
    EXPECT_TRUE(q.visible[0].partial);
    // Only the latest arrival moves. The first arrival stays at T0, so the reported latency
    // includes the time spent as a partial.
    EXPECT_EQ(q.visible[0].received_at, at(10ms));
    EXPECT_EQ(q.visible[0].first_received_at, T0);

    // A partial after its final, and a repeated final: dropped, unchanged.
    EXPECT_FALSE(enqueue_ok(q, partial_of("a", 1, "转 A"), at(20ms)));
    EXPECT_FALSE(enqueue_ok(q, final_of("a", 1, "again"), at(30ms)));
    EXPECT_EQ(zh_of(q.visible), Texts{"转 B"});
    EXPECT_TRUE(q.pending.empty());
    // Sequence 9 differs from the final's 1 and the answer is still yes: finals are remembered by
    // turn id alone.
    EXPECT_TRUE(final_turn_already_seen(q, partial_of("a", 9, "")));
}

TEST(SubtitleQueue, ANewPartialRemovesEveryOtherPartial) {
    auto q = make_subtitle_queue(false, false);
    enqueue_ok(q, final_of("f", 1, "final"), T0);
    enqueue_ok(q, partial_of("p", 2, "p2"), T0);
    // The turn differs from "p", yet "p2" goes: a lane holds one partial at most. The final beside
    // it is untouched.
    enqueue_ok(q, partial_of("x", 3, "p3"), T0);
    EXPECT_EQ(zh_of(q.visible), (Texts{"final", "p3"}));
    EXPECT_TRUE(q.pending.empty());
}

TEST(SubtitleQueue, AnEarlierFinalGoesBeforeAVisibleLaterPartial) {
    auto q = make_subtitle_queue(false, false);
    enqueue_ok(q, partial_of("seven", 7, "p7"), T0);
    // Sequence 5 sorts before 7 even though the partial is already on screen, so the late final is
    // inserted in front of it and does not wait.
    EXPECT_TRUE(enqueue_ok(q, final_of("five", 5, "f5"), at(5ms)));
    EXPECT_EQ(zh_of(q.visible), (Texts{"f5", "p7"}));
    EXPECT_TRUE(q.pending.empty());

    // Waiting entries are ordered by sequence, those without one passed over.
    auto held = make_subtitle_queue(false, false);
    enqueue_ok(held, final_of("one", 1, "1"), T0, kNeverFits);
    enqueue_ok(held, final_of("nine", 9, "9"), T0, kNeverFits);
    enqueue_ok(held, lane_event("subtitle", "cable", "none", std::nullopt, "-"), T0, kNeverFits);
    // The queue holds 9 and "-" at this point. The entry without a sequence neither stops 4 from
    // going ahead of 9 nor moves itself.
    enqueue_ok(held, final_of("four", 4, "4"), T0, kNeverFits);
    EXPECT_EQ(zh_of(held.pending), (Texts{"4", "9", "-"}));
}

TEST(SubtitleQueue, PastTheBacklogTheOldestLinesGo) {
    struct Case {
        const char* what;
        bool continuity;
        std::size_t finals;  // before the last event; shown at once in continuity mode
        std::size_t total;   // entries afterwards
        const char* first_waiting;  // none: "last" joined the caption
    };
    // In the first row t0 is on screen and t1 to t254 plus "last" wait, 256 in all. One more final
    // makes 257, so t1 goes and t2 leads the waiting entries. In the third row 400 drawn finals
    // and "last" stay together, 401 entries.
    const Case cases[] = {
        {"256 entries all stay", false, 255, 256, "t1"},
        // The one on screen is being read; the oldest waiting one goes.
        {"the 257th lets the oldest waiting line go", false, 256, 256, "t2"},
        {"shown finals do not take slots in continuity mode", true, 400, 401, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto q = make_subtitle_queue(false, c.continuity);
        for (std::size_t i = 0; i < c.finals; ++i) {
            enqueue_ok(q, final_of("t" + std::to_string(i), i, "t" + std::to_string(i)), T0, kNeverFits);
            // Drawing each final at once lets the next one join the caption inside the continuity
            // window, even though the fit test says no. Plain mode skips this, so t0 is never
            // drawn and keeps the lane.
            if (c.continuity) mark_shown_subtitles(q, T0);
        }
        // The large sequence sorts it behind all earlier finals, and 1 ms is too short for any
        // reading time to end.
        EXPECT_TRUE(enqueue_subtitle(q, final_of("last", 100000, "last"), at(1ms), kNeverFits));
        EXPECT_EQ(q.visible.size() + q.pending.size(), c.total);
        EXPECT_EQ(q.visible.front().event.zh, "t0");
        if (!c.first_waiting) {
            EXPECT_EQ(q.visible.back().event.zh, "last");
            continue;
        }
        ASSERT_FALSE(q.pending.empty());
        EXPECT_EQ(q.pending.front().event.zh, c.first_waiting);
        EXPECT_EQ(q.pending.back().event.zh, "last");
    }
    // A line that went is still a final seen: its repeat is not taken again.
    auto q = make_subtitle_queue(false, false);
    // With t0 on screen, t1 to t256 would be 256 waiting entries; the limit removes t1 and leaves
    // 255. The repeated t1 below must not bring that number back up.
    for (std::size_t i = 0; i < 257; ++i) enqueue_ok(q, final_of("t" + std::to_string(i), i, "x"), T0, kNeverFits);
    EXPECT_FALSE(enqueue_ok(q, final_of("t1", 1, "x"), T0, kNeverFits));
    EXPECT_EQ(q.pending.size(), 255u);
}

TEST(SubtitleQueue, PastFourMebibytesOfTextTheOldestOnScreenGoes) {
    // kind "subtitle" (8) + source "cable" (5) + one-byte turn id = 14 bytes.
    for (auto [size, dropped] : {std::pair{kMaxQueueTextBytes - 14, false}, {kMaxQueueTextBytes - 13, true}}) {
        auto q = make_subtitle_queue(false, true);
        enqueue_ok(q, final_of("a", 1, std::string(1000, 'a')), T0);
        // Once drawn, this final takes no slot in continuity mode, but its text still counts
        // towards the byte limit.
        mark_shown_subtitles(q, T0);
        auto r = enqueue_subtitle(q, final_of("b", 2, std::string(size - 1000 - 14, 'b')), at(1ms), kAlwaysFits);
        ASSERT_TRUE(r) << size;
        EXPECT_TRUE(*r);
        // The new text joins the caption, or takes it when the old had to go.
        EXPECT_EQ(zh_of(q.visible).size(), dropped ? 1u : 2u) << size;
        EXPECT_EQ(q.visible.back().event.turn_id, "b");
    }
}

TEST(SubtitleQueue, Forgets1025thOldestFinalId) {
    auto q = make_subtitle_queue(false, false);
    // One final a time: each replaces the previous once that was shown for 1 s.
    for (std::uint64_t i = 0; i <= 1024; ++i) {
        const Instant now = at(std::chrono::milliseconds(2000 * i));
        enqueue_ok(q, final_of("t" + std::to_string(i), i, "x"), now, kNeverFits);
        mark_shown_subtitles(q, now);
    }
    EXPECT_EQ(q.recent_final_order.size(), 1024u);
    EXPECT_FALSE(q.recent_final_ids.contains("t0"));
    EXPECT_EQ(q.recent_final_order.front(), "t1");
    // The running byte total must shrink when an id is forgotten, so it is checked against a fresh
    // sum.
    std::uint64_t bytes = 0;
    for (const auto& id : q.recent_final_order) bytes += id.size();
    EXPECT_EQ(q.recent_final_bytes, bytes);

    // The last final was drawn at 2048 s, so its reading time is long over and a partial accepted
    // now reaches the screen directly.
    const Instant later = at(3000s);
    auto forgotten = enqueue_subtitle(q, partial_of("t0", 0, "late"), later, kNeverFits);
    ASSERT_TRUE(forgotten);
    EXPECT_EQ(zh_of(q.visible), Texts{"late"});
    EXPECT_FALSE(*enqueue_subtitle(q, partial_of("t1", 1, "late"), later, kNeverFits));
}

TEST(SubtitleQueue, PlainModeJoinsWhatFitsAndStartsAFreshCaptionAfterFiveSeconds) {
    auto q = make_subtitle_queue(false, false);
    enqueue_ok(q, final_of("a", 1, "one"), T0);
    mark_shown_subtitles(q, T0);
    enqueue_ok(q, final_of("b", 2, "two"), at(100ms));
    EXPECT_EQ(join_lane_texts(q).zh, "one two");
    mark_shown_subtitles(q, at(200ms));
    // The clock follows the first drawing of the newest entry, so "two" moves it from T0 to 200
    // ms.
    EXPECT_EQ(q.dwell_clock, at(200ms));

    // 5 s after the newest was first drawn the next entry clears the lane.
    enqueue_ok(q, final_of("c", 3, "three"), at(5199ms));
    EXPECT_EQ(zh_of(q.visible), (Texts{"one", "two", "three"}));
    mark_shown_subtitles(q, at(5199ms));
    enqueue_ok(q, final_of("d", 4, "four"), at(10199ms));
    EXPECT_EQ(zh_of(q.visible), Texts{"four"});
}

TEST(SubtitleQueue, PlainModeReplacesOnlyAfterTheFinalWasShownForASecond) {
    auto q = make_subtitle_queue(false, false);
    enqueue_ok(q, final_of("a", 1, "one"), T0, kNeverFits);
    enqueue_ok(q, final_of("b", 2, "two"), at(10ms), kNeverFits);
    EXPECT_EQ(next_queue_deadline(q), std::nullopt);  // not drawn yet
    mark_shown_subtitles(q, at(20ms));
    // Drawn at 20 ms plus the 1000 ms minimum; the instant itself counts as due, as the two calls
    // below show.
    EXPECT_EQ(next_queue_deadline(q), at(1020ms));
    EXPECT_FALSE(*advance_subtitle_queue(q, at(1019ms), kNeverFits));
    EXPECT_TRUE(*advance_subtitle_queue(q, at(1020ms), kNeverFits));
    EXPECT_EQ(zh_of(q.visible), Texts{"two"});

    // A visible partial holds the lane until its final replaces it.
    auto held = make_subtitle_queue(false, false);
    // Entries are built by hand to get a drawn final, an undrawn partial and a waiting final at
    // once. While the partial is visible no passing of time can free the lane, so there is no
    // deadline; without it the final drawn at T0 gives 1000 ms.
    held.visible.push_back({final_of("f", 1, "f"), "", T0, T0, T0, std::nullopt, false});
    held.visible.push_back({partial_of("p", 2, "p"), "", T0, T0, std::nullopt, std::nullopt, true});
    held.pending.push_back({final_of("g", 3, "g"), "", T0, T0, std::nullopt, std::nullopt, false});
    EXPECT_EQ(next_queue_deadline(held), std::nullopt);
    held.visible.pop_back();
    EXPECT_EQ(next_queue_deadline(held), at(1000ms));
}

TEST(SubtitleQueue, ContinuityModeJoinsWithinItsWindow) {
    struct Case {
        const char* what;
        bool fits;
        std::string drawn;
        std::chrono::milliseconds gap;
        std::string next_source;
        bool joined;
    };
    const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
    // A caption that fits may grow for 5 s. When it does not fit, 20 characters give 2.5 s, or 125
    // ms each; two characters would give 0.25 s at that rate, so the 2 s rows pin the lower bound.
    // Each limit is inclusive.
    const Case cases[] = {
        {"fits, 5 s", true, "你好", 5000ms, "cable", true},
        {"fits, 5.001 s", true, "你好", 5001ms, "cable", false},
        {"too long, 20 characters: 2.5 s", false, twenty, 2500ms, "cable", true},
        {"too long, 20 characters: 2.501 s", false, twenty, 2501ms, "cable", false},
        {"too long, few characters: 2 s", false, "你好", 2000ms, "cable", true},
        {"too long, few characters: 2.001 s", false, "你好", 2001ms, "cable", false},
        {"another speaker", true, "你好", 10ms, "cable.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto q = make_subtitle_queue(false, true);
        const FitTest fits = [&](std::string_view, std::string_view) -> FitAnswer { return c.fits; };
        enqueue_ok(q, final_of("a", 1, c.drawn), T0, fits);
        mark_shown_subtitles(q, T0);
        EXPECT_EQ(q.visible[0].text_changed_at, T0);
        EXPECT_EQ(next_queue_deadline(q), std::nullopt);  // nothing waits
        enqueue_ok(q, final_of("b", 2, "next", c.next_source), at(c.gap), fits);
        // A caption that may not be joined is replaced at once, even after 10 ms for another
        // speaker: the 1 s reading time does not hold it here.
        EXPECT_EQ(q.visible.size(), c.joined ? 2u : 1u);
        EXPECT_EQ(q.visible.back().event.zh, "next");
    }
}

TEST(SubtitleQueue, ContinuityModeTimesFromTheLastMeaningfulChange) {
    auto q = make_subtitle_queue(false, true);
    enqueue_ok(q, partial_of("a", 1, "你好"), T0);
    mark_shown_subtitles(q, T0);
    // Only punctuation appended: the caption did not change in a way that counts.
    enqueue_ok(q, partial_of("a", 1, "你好。"), at(1000ms));
    mark_shown_subtitles(q, at(1000ms));
    EXPECT_EQ(q.visible[0].text_changed_at, T0);
    enqueue_ok(q, partial_of("a", 1, "你好。我"), at(2000ms));
    mark_shown_subtitles(q, at(2000ms));
    EXPECT_EQ(q.visible[0].text_changed_at, at(2000ms));
    EXPECT_EQ(q.visible[0].last_drawn_text, "你好。我");
    // Drawn again unchanged, as on each frame of a moving theme.
    mark_shown_subtitles(q, at(3000ms));
    EXPECT_EQ(q.visible[0].text_changed_at, at(2000ms));
    EXPECT_EQ(q.visible[0].last_drawn_text, "你好。我");
}

TEST(SubtitleQueue, JoinedLinesRollUpOnceLinesHaveBeenRead) {
    auto q = make_subtitle_queue(true, false);
    const FitTest fits = fits_up_to(9);
    enqueue_ok(q, final_of("a", 1, "aaaa"), T0, fits);
    enqueue_ok(q, final_of("b", 2, "bbbb"), T0, fits);
    EXPECT_EQ(join_lane_texts(q).zh, "aaaa\nbbbb");
    mark_shown_subtitles(q, T0);
    // All three lines would take 16 characters against a limit of 9, so the third waits until the
    // others have been on screen for 1 s.
    enqueue_ok(q, final_of("c", 3, "cccccc"), at(100ms), fits);
    EXPECT_EQ(zh_of(q.pending), Texts{"cccccc"});
    EXPECT_EQ(next_queue_deadline(q), at(1000ms));
    EXPECT_FALSE(*advance_subtitle_queue(q, at(999ms), fits));
    // Admitted although it does not fit; the oldest line, read for 1 s, leaves
    // because the two newest do not fit together either.
    EXPECT_TRUE(*advance_subtitle_queue(q, at(1000ms), fits));
    // These two still take 11 characters, over the limit, yet both stay: a single line rolled off
    // for this admission.
    EXPECT_EQ(zh_of(q.visible), (Texts{"bbbb", "cccccc"}));
}

TEST(SubtitleQueue, DroppingPartialsAndTheJoinedEvent) {
    auto q = make_subtitle_queue(false, false);
    enqueue_ok(q, final_of("f", 1, "final"), T0);
    enqueue_ok(q, partial_of("p", 2, "partial"), T0);
    auto joined = joined_lane_event(q);
    ASSERT_TRUE(joined);
    // One visible partial makes the whole joined event a partial, while the turn id comes from the
    // oldest entry.
    EXPECT_EQ(joined->kind, "subtitle_partial");
    EXPECT_EQ(joined->zh, "final partial");
    EXPECT_EQ(joined->turn_id, "f");

    const auto other = partial_of("p", 3, "");  // another sequence: not the same turn
    EXPECT_FALSE(*drop_lane_partials(q, &other, T0, kAlwaysFits));
    const auto same = partial_of("p", 2, "");
    EXPECT_TRUE(*drop_lane_partials(q, &same, T0, kAlwaysFits));
    EXPECT_EQ(joined_lane_event(q)->kind, "subtitle");
    // The final was never marked as drawn, so it still counts as unshown.
    EXPECT_EQ(count_unshown_finals(q), 1u);

    clear_subtitle_queue(q);
    EXPECT_EQ(joined_lane_event(q), std::nullopt);
    // Clearing also forgets the remembered finals, so the same turn can be taken again.
    EXPECT_FALSE(final_turn_already_seen(q, final_of("f", 1, "")));
}

TEST(SubtitleQueue, AFitTestErrorIsReturnedUnchanged) {
    auto q = make_subtitle_queue(false, false);
    enqueue_ok(q, final_of("a", 1, "one"), T0);
    const FitTest broken = [](std::string_view, std::string_view) -> FitAnswer {
        return std::unexpected(std::string("排版失败"));
    };
    auto r = enqueue_subtitle(q, final_of("b", 2, "two"), T0, broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "排版失败");
    EXPECT_EQ(zh_of(q.visible), Texts{"one"});
    // The entry was queued before the fit test ran, so the error loses nothing and a later call
    // can try it again.
    EXPECT_EQ(zh_of(q.pending), Texts{"two"});
}

TEST(SubtitleQueue, ShownFinalsAreReportedOnceWithTheirWait) {
    auto q = make_subtitle_queue(false, false);
    enqueue_ok(q, final_of("a", 1, "one"), T0);
    auto shown = mark_shown_subtitles(q, at(250ms));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].event.zh, "one");
    EXPECT_EQ(shown[0].display_latency_ms, 250u);
    EXPECT_TRUE(mark_shown_subtitles(q, at(300ms)).empty());
    // The second drawing must not move this stamp, or the reading time would start over with each
    // frame.
    EXPECT_EQ(q.visible[0].final_shown_at, at(250ms));
}

}  // namespace
}  // namespace tsr
