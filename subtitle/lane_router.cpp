/*
 * Carries captions from translation events to the screen for both lanes. apply_translation hands
 * an event to the lane queues, mark_drawn tells them which lanes a frame really showed, advance
 * moves them on once the time from next_deadline has come, and settle_unseen thins the lanes
 * nobody sees. They share one LaneState, and a queue changed by advance or settle_unseen is
 * followed by a lane update so that the texts match it. The caller passes the time in.
 */
#include "common/result.hpp"
#include "subtitle/lane_router.hpp"

#include <algorithm>

#include "subtitle/subtitle_reveal.hpp"

namespace tsr {

LaneRouter::LaneRouter(const RenderSettings& settings, Instant now, std::unique_ptr<platform::TextMeasurer> measurer)
    : measurer_(std::move(measurer)) {
    state_.lanes = create_lane_state(settings, now);
}

// The rebuilds receive nothing but the lane state and the time, so the new settings must be stored
// in it first.
void LaneRouter::store_settings(const RenderSettings& settings, Instant now) {
    store_render_settings(state_.lanes, settings);
    update_team_lane(state_.lanes, now);
    update_me_lane(state_.lanes, now);
}

void LaneRouter::set_design(std::optional<SubtitleDesign> design) { state_.lanes.design = std::move(design); }

FitAnswer LaneRouter::lane_texts_fit(std::string_view en, std::string_view zh, Lane lane) {
    const RenderSettings& s = state_.lanes.settings;
    if (lane == Lane::Me && !s.streamer_dual_subtitle_enabled) return empty_texts_fit(en, zh);
    const ScaleMetrics m = scale_metrics(s.overlay_scale);
    // A narrow overlay or a large scale can leave nothing after padding and label; the floor of 1
    // keeps the layout width positive. At 600 wide and 100 % the result is 530.
    const float width =
        std::max(static_cast<float>(s.overlay_width) - 2 * m.padding_x - m.label_width - 8, 1.0f);
    auto one_line = [&](std::string_view text, float size, std::uint16_t weight) -> FitAnswer {
        if (text.empty()) return true;
        // A caption that piled up this far needs no layout to say so.
        if (more_graphemes_than(text, kOneLineGraphemeLimit)) return false;
        auto laid = TSR_TRY(measurer_->layout_text(
            {.text = text, .font = "app-default", .size = size, .weight = weight, .max_width = width}));
        return laid.line_count <= 1;
    };
    auto translated = one_line(zh, 20 * m.factor, 700);
    // An error and a plain no both leave here unchanged, so the second text is laid out only when
    // the first fits.
    if (!translated || !*translated) return translated;
    return one_line(en, (lane == Lane::Team ? 17.333334f : 16.6f) * m.factor, 400);
}

FitTest LaneRouter::fit_test(Lane lane) {
    // The returned test keeps a pointer to this router, so it must not be called once the router
    // is moved or destroyed.
    return [this, lane](std::string_view en, std::string_view zh) { return lane_texts_fit(en, zh, lane); };
}

void LaneRouter::update_lane(Lane lane, Instant now) {
    if (lane == Lane::Team)
        update_team_lane(state_.lanes, now);
    else
        update_me_lane(state_.lanes, now);
}

tsr::Result<EventEffects> LaneRouter::apply_translation(const SubtitleEvent& event, Instant now) {
    return apply_subtitle_event(state_.lanes, event, now, {fit_test(Lane::Team), fit_test(Lane::Me)});
}

tsr::Result<bool> LaneRouter::advance(Instant now) {
    LaneState& lanes = state_.lanes;
    bool team = false;
    // The teammate queue stands still while a status card is up; the own queue below moves
    // whatever its status.
    if (lanes.team_status == kTeamShowing) {
        team = TSR_TRY(advance_subtitle_queue(lanes.team_queue, now, fit_test(Lane::Team)));
        if (team) update_team_lane(lanes, now);
    }
    const bool me = TSR_TRY(advance_subtitle_queue(lanes.me_queue, now, fit_test(Lane::Me)));
    if (me) update_me_lane(lanes, now);
    return team || me;
}

VisibleLanes LaneRouter::seen_lanes(bool overlay_visible) const {
    if (!overlay_visible) return {};
    const LaneState& lanes = state_.lanes;
    const VisibleLanes shown = visible_lanes(lanes);
    // The screenshot panel's message takes the user's row while it covers it.
    return {shown.team && lanes.team_status == kTeamShowing,
            shown.me && !lanes.blocked && lanes.me_status == kMeShowing};
}

void LaneRouter::mark_drawn(Instant now) {
    LaneState& lanes = state_.lanes;
    const VisibleLanes seen = seen_lanes(true);
    // The list of teammate finals is dropped, since just the own lane keeps a remembered caption.
    if (seen.team) (void)mark_shown_subtitles(lanes.team_queue, now);
    if (seen.me) remember_me(mark_shown_subtitles(lanes.me_queue, now));
}

void LaneRouter::remember_me(const std::vector<ShownFinal>& shown) {
    for (const auto& s : shown) {
        const SubtitleEvent& e = s.event;
        const std::string& original = original_line_text(e);
        auto meaningful = [](const std::string& t) { return !t.empty() && t != kBlankCaptionText; };
        if (!meaningful(e.zh) && !meaningful(original)) continue;
        // Later finals overwrite earlier ones, so the last meaningful one stays; a final with both
        // texts empty or blank was skipped above and cannot erase it.
        state_.lanes.remembered_me = RememberedMe{original, e.zh, is_me_anchor_source(e.source)};
    }
}

tsr::Result<bool> LaneRouter::settle_unseen(Instant now, bool overlay_visible) {
    LaneState& lanes = state_.lanes;
    const VisibleLanes seen = seen_lanes(overlay_visible);
    bool any = false;
    for (const Lane lane : {Lane::Team, Lane::Me}) {
        if (lane == Lane::Team ? seen.team : seen.me) continue;
        SubtitleQueue& q = lane == Lane::Team ? lanes.team_queue : lanes.me_queue;
        // At most one caption is left and no final is unshown, so there is nothing to skip. A lone
        // unshown final still goes on, as its count is 1.
        if (q.pending.empty() && count_unshown_finals(q) == 0 && q.visible.size() <= 1) continue;
        std::vector<ShownFinal> shown;
        auto changed = TSR_TRY(skip_unseen_subtitles(q, now, fit_test(lane), shown));
        // A hidden overlay's own line still counts as the one last shown.
        if (lane == Lane::Me && lanes.me_status == kMeShowing && visible_lanes(lanes).me && !lanes.blocked)
            remember_me(shown);
        if (changed) update_lane(lane, now);
        any = any || changed;
    }
    return any;
}

std::optional<Instant> LaneRouter::next_deadline(Instant now) const {
    std::optional<Instant> earliest;
    // A source without a deadline is passed over; with all three absent the caller gets none.
    for (auto due : {next_queue_deadline(state_.lanes.team_queue), next_queue_deadline(state_.lanes.me_queue),
                     next_reveal_deadline(state_.lanes, now)})
        if (due && (!earliest || *due < *earliest)) earliest = due;
    return earliest;
}

}  // namespace tsr
