/*
 * Applies one session event to the lane state and works out what the renderer has to refresh. The
 * event passes two stages: screen_event handles the switches, the session's end and late turns and
 * may stop it, then apply_event_kind changes the lane's queue, texts and status. Each lane has a
 * TurnTracker whose minimum, pending and committed sequences decide whether a caption is still
 * wanted. The effects are found by comparing the state before and after the stages, so the steps
 * themselves report only Go, Stop or an error.
 */
#include "common/result.hpp"
#include "subtitle/subtitle_events.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "subtitle/lane_captions.hpp"

namespace tsr {

namespace {

constexpr std::string_view kIdleTeamTitle = "队友翻译已闲置";
constexpr std::string_view kIdleTeamDetail = "可能暂时没人说话；若一直无字幕，请检查游戏输出为 CABLE Input";
constexpr std::string_view kBlankErrorText = "翻译异常";

// committed_seq counts only while committed is set, which keeps a real sequence of 0 apart from
// none at all.
std::optional<std::uint64_t> latest_seq(const TurnTracker& t) {
    return t.committed ? std::optional(t.committed_seq) : std::nullopt;
}

// The first commit takes seq as it is and later ones can only raise it: a final with 4 after one
// with 6 leaves the record at 6.
void raise_latest(TurnTracker& t, std::uint64_t seq) {
    t.committed_seq = t.committed ? std::max(t.committed_seq, seq) : seq;
    t.committed = true;
}

// Leaves the turn records and queues alone; screen_event clears those only when the status says
// the session is not running.
void forget_session(LaneState& lanes) {
    for (auto& slot : lanes.remembered_events) slot.reset();
    lanes.anchor_state = false;
    lanes.anchor_generation = 0;
    lanes.history.clear();
    lanes.me_revision = 0;
}

// Stop is a normal outcome, not a failure. Changes made before it stay, and apply_subtitle_event
// still compares the state afterwards.
enum class Step : std::uint8_t { Go, Stop };
using StepResult = tsr::Result<Step>;

// The sequence records of the event's lane: stale, repeated and superseded
// events stop here.
Step check_sequence(LaneState& lanes, TurnTracker& t, Lane lane, const SubtitleEvent& e) {
    const std::string_view kind = e.kind;
    // Without a sequence, a clear or partial cannot be matched to a turn and is refused. Other
    // kinds pass unchecked, though an error still closes the pending turn.
    if (!e.client_turn_seq) {
        if (kind == "error") commit_pending_turn(t);
        return kind == "subtitle_clear" || kind == "subtitle_partial" ? Step::Stop : Step::Go;
    }
    const std::uint64_t s = *e.client_turn_seq;
    if (kind == "ptt" && e.message == "down") {
        // Pressing the key at sequence s closes the turn that was open and makes later partials
        // below s count as late.
        t.min_seq = std::max(t.min_seq, s);
        commit_pending_turn(t);
    } else if (kind == "error") {
        commit_pending_turn(t);
    } else if (kind == "subtitle") {
        if (t.cleared_seqs.contains(s)) return Step::Stop;  // a repeated final
        t.min_seq = std::max(t.min_seq, s);
        raise_latest(t, s);
        // A final also ends an open turn with a lower sequence. With s = 5, a pending 5 or 4 is
        // closed while a pending 6 goes on.
        if (t.pending && t.pending->seq <= s) t.pending.reset();
    } else if (kind == "subtitle_clear") {
        // Only the open turn can be cleared, and both sequence and id must match. An event without
        // a turn id compares unequal and stops too.
        if (!t.pending || t.pending->seq != s || e.turn_id != t.pending->turn_id) return Step::Stop;
        commit_pending_turn(t);
    } else if (kind == "subtitle_partial") {
        const auto latest = latest_seq(t);
        // A partial needs an id, a sequence not below min_seq and one above the last committed.
        // With min_seq 4 and 5 committed, 5 is refused and 6 passes.
        if (!e.turn_id || e.turn_id->empty() || s < t.min_seq || (latest && s <= *latest)) return Step::Stop;
        // A sequence belongs to the turn id that opened it. A higher sequence may replace the
        // pending turn without a clear.
        if (t.pending && t.pending->seq == s && t.pending->turn_id != *e.turn_id) return Step::Stop;
        // This cannot lower min_seq, as s was checked against it above. Raising it shuts out
        // partials of older turns from now on.
        t.min_seq = s;
        t.pending = TurnTracker::PendingTurn{s, *e.turn_id};
    }
    // Reached only by events that were let through, so a refused event cannot move the mark that
    // screen_event compares me events with.
    if (lane == Lane::Me) lanes.me_highest_seq = std::max(lanes.me_highest_seq, s);
    return Step::Go;
}

// Handles every talk key message except "down". The pressed flag is set before refresh_me_lane
// runs, and the status and texts are changed here only if that call returns false.
void talk_key_event(LaneState& lanes, const SubtitleEvent& e, Instant now) {
    reset_caption_model(lanes.me_caption);
    auto listening = [&] {
        lanes.me_status = kMeListening;
        lanes.me_zh.clear();
        lanes.me_en.clear();
    };
    const std::string_view m = e.message;
    if (m == "pressed") {
        lanes.pressed = true;
        if (!refresh_me_lane(lanes, now) && lanes.me_status != kMeReleased) listening();
    } else if (m == "no_audio") {
        lanes.pressed = false;
        // The released status outlasts "no_audio"; of these messages, "no_text" is the one that
        // resets it.
        if (!refresh_me_lane(lanes, now) && lanes.me_status != kMeReleased) reset_me_lane(lanes);
    } else if (m == "no_text" && lanes.me_status == kMeReleased) {
        lanes.pressed = false;
        if (!refresh_me_lane(lanes, now)) reset_me_lane(lanes);
    } else if (lanes.pressed) {
        // Any other message, "up" among them, counts as a release if the key was held. A "no_text"
        // also lands here when the status is not yet released.
        lanes.pressed = false;
        if (!refresh_me_lane(lanes, now)) {
            lanes.me_status = kMeReleased;
            lanes.me_zh.clear();
            lanes.me_en.clear();
        }
    }
}

StepResult error_event(LaneState& lanes, Lane lane, const SubtitleEvent& e, Instant now, const LaneFitTests& fits) {
    const bool idle = message_error_code(e.message) == "IDLE_TIMEOUT";
    if (lane == Lane::Team) {
        reset_caption_model(lanes.team_caption);
        // With joined lines an idle timeout takes away only the partials. Leaving here skips both
        // the clearing of the queue and the idle card.
        if (idle && team_queue_joined_lines(lanes.settings)) {
            TSR_TRY(drop_lane_partials(lanes.team_queue, nullptr, now, fits.team));
            update_team_lane(lanes, now);
            return Step::Stop;
        }
        clear_subtitle_queue(lanes.team_queue);
    } else {
        reset_caption_model(lanes.me_caption);
        clear_subtitle_queue(lanes.me_queue);
    }
    // A message of nothing but white space would make an empty card, so a fixed text replaces it.
    // Other messages are shown untrimmed.
    const std::string text =
        trim_unicode_white_space(e.message).empty() ? std::string(kBlankErrorText) : e.message;
    if (lane == Lane::Me) {
        lanes.me_anchor = is_me_anchor_source(e.source);
        lanes.pressed = false;
        lanes.me_en.clear();
        lanes.me_zh = idle ? std::string() : text;
        lanes.me_status = idle ? kMeIdle : kMeError;
    } else {
        lanes.team_zh = idle ? std::string(kIdleTeamTitle) : text;
        lanes.team_en = idle ? std::string(kIdleTeamDetail) : std::string();
        lanes.team_status = idle ? kTeamIdle : kTeamError;
    }
    return Step::Go;
}

// Takes the outcome of a queue operation that has already run: an error is passed on, true
// rebuilds the lane from its queue, false leaves it alone.
StepResult update_lane(LaneState& lanes, Lane lane, const QueueResult& changed, Instant now) {
    TSR_CHECK(changed);
    if (*changed) lane == Lane::Team ? update_team_lane(lanes, now) : update_me_lane(lanes, now);
    return Step::Go;
}

// What every event meets first: the screenshot and pause switches, the end
// of a session, and turns that are late or paused. Stop: it goes no further.
StepResult screen_event(LaneState& lanes, const SubtitleEvent& e, Instant now, const LaneFitTests& fits) {
    const std::string_view kind = e.kind;
    const bool dual = lanes.settings.streamer_dual_subtitle_enabled;
    if (kind == "screenshot_space") {
        lanes.blocked = e.message == "blocked";
        return Step::Stop;
    }
    const auto lane = lane_of_source(e.source);
    if (kind == "microphone_pause" && dual) {
        lanes.mic_paused = e.message == "paused";
        return Step::Stop;
    }
    // This precedes the sequence checks, so even a late me caption or key event lifts the
    // screenshot block.
    if (lane == Lane::Me && (kind == "subtitle_partial" || kind == "ptt" || kind == "subtitle")) lanes.blocked = false;
    if (kind == "status") {
        // running is optional, and comparing it with true makes an absent value count as stopped.
        const bool running = e.running == true;
        if (!running) lanes.blocked = false;
        // Skipped only when a running session is reported as running again. session_running still
        // holds the old value here, since apply_event_kind updates it later.
        if (!(running && lanes.session_running)) forget_session(lanes);
        if (!running) {
            reset_caption_model(lanes.team_caption);
            reset_caption_model(lanes.me_caption);
            lanes.remembered_me.reset();
            lanes.me_turn_width.reset();
            lanes.me_highest_seq = 0;
            // With the old records kept, a next session that begins at sequence 1 would have its
            // partials refused as late.
            lanes.team_turns = {};
            lanes.me_turns = {};
            clear_subtitle_queue(lanes.team_queue);
            clear_subtitle_queue(lanes.me_queue);
            lanes.mic_paused = false;
        }
    }
    // In dual mode a me error ends here and shows no card: it closes the open turn and drops its
    // partials. One whose sequence differs from the highest seen is ignored; one without a
    // sequence is applied.
    if (lane == Lane::Me && dual && kind == "error") {
        if (e.client_turn_seq && *e.client_turn_seq != lanes.me_highest_seq) return Step::Stop;
        commit_pending_turn(lanes.me_turns);
        drop_partial_subtitle(lanes);
        auto dropped =
            update_lane(lanes, Lane::Me, drop_lane_partials(lanes.me_queue, nullptr, now, fits.me_live), now);
        if (!dropped) return dropped;
        return Step::Stop;
    }
    // Outside dual mode, a key event with 3 after one with 5 stops here. Finals and clears are
    // left to check_sequence.
    if (lane == Lane::Me && !dual && kind != "subtitle" && kind != "subtitle_clear" && e.client_turn_seq &&
        *e.client_turn_seq < lanes.me_highest_seq)
        return Step::Stop;
    // Any message but "paused" just resets the lane, which ends a pause. Outside a session the
    // event has no effect.
    if (kind == "teammate_pause" && lane == Lane::Team) {
        if (lanes.session_running) {
            reset_team_lane(lanes);
            if (e.message == "paused") lanes.team_status = kTeamPaused;
        }
        return Step::Stop;
    }
    // Placed before check_sequence, so events ignored during a pause leave no mark in the turn
    // records.
    if (lane == Lane::Team && lanes.team_status == kTeamPaused &&
        (kind == "error" || kind == "subtitle" || kind == "subtitle_clear" || kind == "subtitle_partial" ||
         kind == "connection_restored"))
        return Step::Stop;
    if (lane && check_sequence(lanes, *lane == Lane::Team ? lanes.team_turns : lanes.me_turns, *lane, e) == Step::Stop)
        return Step::Stop;
    return Step::Go;
}

// The event's own step on its lane.
StepResult apply_event_kind(LaneState& lanes, const SubtitleEvent& e, Instant now, const LaneFitTests& fits) {
    const std::string_view kind = e.kind;
    const bool dual = lanes.settings.streamer_dual_subtitle_enabled;
    const FitTest empty_test = empty_texts_fit;
    // Both choices are const lvalues, so the reference binds without copying; empty_test has to
    // live as long as me_test.
    const FitTest& me_test = dual ? fits.me_live : empty_test;
    const auto lane = lane_of_source(e.source);
    if (kind == "ptt") {
        if (e.message == "down") {
            reset_caption_model(lanes.me_caption);
            TSR_TRY(drop_lane_partials(lanes.me_queue, nullptr, now, empty_test));
            lanes.pressed = true;
            if (!refresh_me_lane(lanes, now)) {
                lanes.me_status = kMeListening;
                lanes.me_zh.clear();
                lanes.me_en.clear();
            }
        } else {
            talk_key_event(lanes, e, now);
        }
    } else if (kind == "error") {
        if (lane) return error_event(lanes, *lane, e, now, fits);
    } else if (kind == "status") {
        const bool running = e.running == true;
        // Only a change of the running state resets lanes, so a repeated status does not wipe the
        // captions on show.
        if (running != lanes.session_running) {
            lanes.session_running = running;
            if (running) {
                reset_all_lanes(lanes);
            } else {
                // A lane showing an error keeps it when the session stops, so the message stays
                // readable.
                if (lanes.team_status != kTeamError) reset_team_lane(lanes);
                if (lanes.me_status != kMeError) reset_me_lane(lanes);
                lanes.pressed = false;
            }
        }
    } else if (kind == "subtitle" || kind == "subtitle_partial") {
        // Checked before enqueue_subtitle, so the final is compared with earlier turns and not
        // with itself.
        if (kind == "subtitle" && lane == Lane::Team && !final_turn_already_seen(lanes.team_queue, e))
            remember_teammate_final(lanes, e);
        // A caption is taken as proof of a running session, even when no status event came first.
        lanes.session_running = true;
        if (lane == Lane::Team)
            return update_lane(lanes, Lane::Team, enqueue_subtitle(lanes.team_queue, e, now, fits.team), now);
        if (lane == Lane::Me) {
            lanes.pressed = false;
            return update_lane(lanes, Lane::Me, enqueue_subtitle(lanes.me_queue, e, now, me_test), now);
        }
    } else if (kind == "subtitle_clear") {
        if (lane == Lane::Team)
            return update_lane(lanes, Lane::Team, drop_lane_partials(lanes.team_queue, &e, now, fits.team), now);
        if (lane == Lane::Me) {
            auto changed = TSR_TRY(drop_lane_partials(lanes.me_queue, &e, now, me_test));
            if (changed) {
                if (dual) drop_partial_subtitle(lanes);
                update_me_lane(lanes, now);
                refresh_me_lane(lanes, now);
            }
        }
    } else if (kind == "connection_restored") {
        lanes.session_running = true;
        // The team's idle notice stays, while on the me lane both idle and error are cleared,
        // unless the key is held.
        if (lane == Lane::Team && lanes.team_status == kTeamError)
            reset_team_lane(lanes);
        else if (lane == Lane::Me && (lanes.me_status == kMeIdle || lanes.me_status == kMeError) && !lanes.pressed)
            reset_me_lane(lanes);
    }
    return Step::Go;
}

StepResult apply_steps(LaneState& lanes, const SubtitleEvent& e, Instant now, const LaneFitTests& fits) {
    auto screened = screen_event(lanes, e, now, fits);
    if (!screened || *screened == Step::Stop) return screened;
    return apply_event_kind(lanes, e, now, fits);
}

}  // namespace

std::optional<Lane> lane_of_source(std::string_view source) {
    const std::string folded = fold_source(source);
    // The character after the name must be a dot: "me.x" matches "me" but "menu" does not.
    // "me_anchor" needs its own test for the same reason.
    auto names = [&](std::string_view name) {
        return folded == name || (folded.starts_with(name) && folded.size() > name.size() && folded[name.size()] == '.');
    };
    if (names("cable")) return Lane::Team;
    if (names("me") || names("me_anchor")) return Lane::Me;
    return std::nullopt;
}

FitAnswer empty_texts_fit(std::string_view en, std::string_view zh) { return en.empty() && zh.empty(); }

tsr::Result<EventEffects> apply_subtitle_event(LaneState& lanes, const SubtitleEvent& e, Instant now,
                                                               const LaneFitTests& fits) {
    // The deque is copied only for the kinds whose steps touch the history. Without a copy
    // history_changed stays false, so another kind that edits the history has to be added here.
    std::optional<std::deque<SubtitleEvent>> history;
    if (e.kind == "status" || e.kind == "subtitle") history = lanes.history;
    EventEffects fx;
    fx.reset_caches = e.kind == "status" && e.running == false;
    const LaneCaptions captions = build_lane_captions(lanes);
    const Instant team_updated = lanes.team_updated_at;
    const std::uint64_t me_revision = lanes.me_revision;
    const std::size_t team_unshown = count_unshown_finals(lanes.team_queue);
    const std::size_t me_unshown = count_unshown_finals(lanes.me_queue);

    // An error returns without effects, and lane changes made up to that point are not rolled
    // back.
    TSR_TRY(apply_steps(lanes, e, now, fits));

    // The captions alone are not enough: a final that is queued but not yet shown leaves them
    // equal and still needs a new layout.
    fx.redraw = build_lane_captions(lanes) != captions || lanes.team_updated_at != team_updated ||
                lanes.me_revision != me_revision || count_unshown_finals(lanes.team_queue) != team_unshown ||
                count_unshown_finals(lanes.me_queue) != me_unshown;
    fx.history_changed = history && *history != lanes.history;
    return fx;
}

}  // namespace tsr
