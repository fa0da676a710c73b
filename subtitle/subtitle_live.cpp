/*
 * Turns the settings, the optional design and the two subtitle queues into what the overlay shows:
 * the text and status of the team lane and the me lane, which of them are visible, and how tall
 * the card must be. create_lane_state sets everything up and store_render_settings keeps the
 * queues in step with the settings. After a queue has changed, the update function of its lane
 * must run to rebuild the texts and the caption model. measure_caption_pair then measures the
 * remembered events, starts the height animation and records an overflow, which
 * measure_typecard_pair relies on later.
 */
#include "common/result.hpp"
#include "subtitle/subtitle_live.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/text.hpp"

namespace tsr {

namespace {

bool dual_mode(const RenderSettings& s) { return s.streamer_dual_subtitle_enabled; }

bool any_partial(const SubtitleQueue& q) {
    return std::ranges::any_of(q.visible, [](const SubtitleEntry& x) { return x.partial; });
}

// A translation made only of Unicode white space is replaced by the blank text; anything else is
// returned untrimmed.
std::string shown_translation(std::string_view zh) {
    return trim_unicode_white_space(zh).empty() ? std::string(kBlankCaptionText) : std::string(zh);
}

void forget_remembered_events(LaneState& lanes) {
    for (auto& slot : lanes.remembered_events) slot.reset();
    lanes.anchor_state = false;
    lanes.anchor_generation = 0;
}

// Fast at first and slow at the end: a progress of 0.5 gives 1 - 0.125 = 0.875. The clamp holds
// the value at 1 once the time is over.
float eased(float progress) {
    const float rest = 1.0f - std::clamp(progress, 0.0f, 1.0f);
    return 1.0f - rest * rest * rest;
}

}  // namespace

// Returns a reference into the event, so the event must outlive the result. display_en counts only
// for finals of the me source; a partial shows en even if display_en is set.
const std::string& original_line_text(const SubtitleEvent& e) {
    if (is_final_subtitle(e) && e.source == "me" && e.display_en) return *e.display_en;
    return e.en;
}

bool team_queue_joined_lines(const RenderSettings& s) { return s.video_subtitles && !live_card_in_use(s); }

bool live_card_in_use(const RenderSettings& s) { return s.streamer_dual_subtitle_enabled && !s.cable_enabled; }

// Asks the queue how it was built as well as the settings, because the live card can keep the
// lines apart while video subtitles are on.
bool video_subtitle_mode(const LaneState& lanes) {
    return lanes.settings.video_subtitles && lanes.team_queue.joined_lines;
}

LaneState create_lane_state(const RenderSettings& settings, Instant now) {
    LaneState lanes;
    const bool joined = team_queue_joined_lines(settings);
    lanes.team_queue = make_subtitle_queue(joined, !joined);
    lanes.me_queue = make_subtitle_queue(false, dual_mode(settings));
    lanes.team_updated_at = now;
    lanes.me_anchor = settings.streamer_mode;
    lanes.settings = settings;
    return lanes;
}

// A queue is replaced only when its own mode changes, so captions on screen survive a change of
// colour or size. The comparisons need the old settings, which is why those are overwritten last.
void store_render_settings(LaneState& lanes, const RenderSettings& settings) {
    const bool joined = team_queue_joined_lines(settings);
    if (joined != team_queue_joined_lines(lanes.settings)) lanes.team_queue = make_subtitle_queue(joined, !joined);
    if (dual_mode(settings) != dual_mode(lanes.settings)) {
        forget_remembered_events(lanes);
        lanes.me_queue = make_subtitle_queue(false, dual_mode(settings));
    }
    lanes.me_turn_width.reset();
    lanes.settings = settings;
    // From a status of 2 on, the anchor set by the current caption is kept.
    if (lanes.me_status < 2) lanes.me_anchor = settings.streamer_mode;
}

// The result is {team, me}. Video subtitles are decided first, then dual mode, and only after both
// do the blocked state and the design count. Video with dual mode and no cable, for example, gives
// {false, true}.
VisibleLanes visible_lanes(const LaneState& lanes) {
    const auto& s = lanes.settings;
    if (s.video_subtitles) {
        const bool team = !s.streamer_dual_subtitle_enabled || s.cable_enabled;
        return {team, !team};
    }
    if (s.streamer_dual_subtitle_enabled) return {s.cable_enabled, true};
    const bool speaking = s.streamer_mode || s.me_enabled;
    // Without cable, a speaking user gets no team lane, even if the design asks for one.
    const bool suppressed = speaking && !s.cable_enabled;
    const auto& d = lanes.design;
    if (lanes.blocked) {
        // A blocked card needs the me lane for its message, so that lane is shown even when nobody
        // speaks or the design hides it.
        if (!speaking || (d && !d->show_me)) return {false, true};
        if (d) return {suppressed ? false : d->show_team, d->show_me};
        return {!suppressed, speaking};
    }
    if (d) return {suppressed ? false : d->show_team, speaking ? d->show_me : false};
    return {!suppressed, speaking};
}

SubtitleDesign effective_design(const LaneState& lanes) {
    if (lanes.design) return *lanes.design;
    const auto& s = lanes.settings;
    SubtitleDesign d;
    d.theme = "pixel";
    d.width = s.overlay_width;
    d.scale = s.overlay_scale;
    // The setting and the design count in opposite directions: 30 becomes 70. Limiting it to 100
    // first keeps the unsigned subtraction from wrapping around, so 130 becomes 0.
    d.opacity = 100 - std::min<std::uint32_t>(s.overlay_opacity, 100);
    d.ink = s.overlay_cable_color;
    d.me_ink = s.overlay_me_color;
    d.original = d.show_team = d.show_me = d.show_labels = true;
    d.brand_style = "signature";
    d.font_id = "system";
    d.effect_strength = 0.65f;
    return d;
}

// Works on a copy, so the stored design keeps its own switches. Without a design the result is
// empty, and the measuring code takes its plain path.
std::optional<SubtitleDesign> design_snapshot(const LaneState& lanes) {
    if (!lanes.design) return std::nullopt;
    SubtitleDesign d = *lanes.design;
    const auto& s = lanes.settings;
    if (s.streamer_dual_subtitle_enabled) {
        d.original = true;
        d.show_team = s.cable_enabled;
        d.show_me = true;
        if (!s.cable_enabled) d.show_labels = false;
    }
    // Runs after the dual block and overrides it: with dual mode, cable and video all on, the
    // original line and the me lane end up hidden.
    if (s.video_subtitles && (!s.streamer_dual_subtitle_enabled || s.cable_enabled)) {
        d.original = false;
        d.show_team = true;
        d.show_me = false;
        d.show_labels = false;
    }
    return d;
}

void update_team_lane(LaneState& lanes, Instant now) {
    lanes.team_updated_at = now;
    auto texts = join_lane_texts(lanes.team_queue);
    lanes.team_en = std::move(texts.en);
    lanes.team_zh = std::move(texts.zh);
    if (lanes.team_queue.visible.empty()) {
        reset_caption_model(lanes.team_caption);
        lanes.team_status = kTeamWaiting;
        return;
    }
    lanes.team_status = kTeamShowing;
    // The caption model gets the translation as it came; the blank text is put in only afterwards,
    // for display.
    update_text_style_state(lanes.team_caption, lanes.team_queue.visible.front(), lanes.team_en, lanes.team_zh,
                            any_partial(lanes.team_queue), now);
    lanes.team_zh = shown_translation(lanes.team_zh);
}

// The revision goes up even when the lane turns out empty, so clearing the lane counts as a change
// too.
void update_me_lane(LaneState& lanes, Instant now) {
    ++lanes.me_revision;
    const bool dual = dual_mode(lanes.settings);
    const auto& queue = lanes.me_queue;
    std::optional<SubtitleEvent> event;
    // Outside dual mode the lane shows an event only if exactly one entry is visible; with none or
    // several it is cleared.
    if (dual)
        event = joined_lane_event(queue);
    else if (queue.visible.size() == 1)
        event = queue.visible.front().event;
    if (!event) {
        reset_caption_model(lanes.me_caption);
        lanes.me_en.clear();
        lanes.me_zh.clear();
        lanes.me_status = kMeNone;
        return;
    }

    // Slot 1 is the lower pair of the live card. A different turn raises the generation, which
    // lets measure_caption_pair shrink that row again. Filling an empty slot does not raise it,
    // and the comparison has to come before the slot is overwritten.
    if (dual && !lanes.settings.cable_enabled) {
        auto& slot = lanes.remembered_events[1];
        if (slot && (slot->client_turn_seq != event->client_turn_seq || slot->turn_id != event->turn_id))
            ++lanes.anchor_generation;
        slot = *event;
    }
    lanes.me_anchor = is_me_anchor_source(event->source);
    const std::string& original = original_line_text(*event);
    lanes.me_en = original;
    lanes.me_zh = shown_translation(event->zh);
    lanes.me_status = kMeShowing;

    auto& model = lanes.me_caption;
    if (dual) {
        update_text_style_state(model, queue.visible.front(), original, event->zh, any_partial(queue), now);
        return;
    }
    const auto identity = caption_identity(*event);
    // A partial with a new identity starts the model afresh, while one with the same identity only
    // updates the two texts.
    if (event->kind == "subtitle_partial") {
        if (identity != model.identity) {
            reset_caption_model(model);
            model.identity = identity;
        }
        update_caption_text(model.en, event->en, now);
        update_caption_text(model.zh, event->zh, now);
    } else if (is_final_subtitle(*event)) {
        // A final that does not continue the partial in the model resets it. One that does is
        // taken over once; a repeated final for the same identity changes nothing.
        if (!identity || !model.identity || identity != model.identity) {
            reset_caption_model(model);
        } else if (!model.finalized) {
            model.finalized = true;
            update_caption_text(model.en, original, now);
            update_caption_text(model.zh, event->zh, now);
        }
    }
}

// Rebuilds the me lane from its queue or, if that is empty, from the remembered caption. False
// means that nothing was filled in, but outside dual mode the caption model has been reset even
// then.
bool refresh_me_lane(LaneState& lanes, Instant now) {
    if (dual_mode(lanes.settings)) return false;
    reset_caption_model(lanes.me_caption);
    if (!lanes.me_queue.visible.empty()) {
        update_me_lane(lanes, now);
        return true;
    }
    if (!lanes.remembered_me) return false;
    lanes.me_en = lanes.remembered_me->original;
    lanes.me_zh = lanes.remembered_me->translated;
    lanes.me_anchor = lanes.remembered_me->anchor;
    lanes.me_status = kMeShowing;
    return true;
}

void reset_team_lane(LaneState& lanes) {
    reset_caption_model(lanes.team_caption);
    // The open turn is committed before the queue is cleared, so its sequence number is recorded
    // as cleared.
    commit_pending_turn(lanes.team_turns);
    clear_subtitle_queue(lanes.team_queue);
    lanes.team_en.clear();
    lanes.team_zh.clear();
    lanes.team_status = kTeamWaiting;
}

void reset_me_lane(LaneState& lanes) {
    reset_caption_model(lanes.me_caption);
    commit_pending_turn(lanes.me_turns);
    clear_subtitle_queue(lanes.me_queue);
    lanes.me_anchor = lanes.settings.streamer_mode;
    lanes.me_en.clear();
    lanes.me_zh.clear();
    lanes.me_status = kMeNone;
    lanes.pressed = false;
}

void reset_all_lanes(LaneState& lanes) {
    forget_remembered_events(lanes);
    // Stays 0 afterwards, because reset_me_lane clears the fields itself and does not go through
    // update_me_lane.
    lanes.me_revision = 0;
    reset_team_lane(lanes);
    reset_me_lane(lanes);
}

// The committed number never goes back: with 7 committed and 5 pending it stays 7, but 5 still
// joins the cleared ones. The first commit takes the pending number as it is. A second call finds
// nothing pending and does nothing.
void commit_pending_turn(TurnTracker& t) {
    if (!t.pending) return;
    t.committed_seq = t.committed ? std::max(t.committed_seq, t.pending->seq) : t.pending->seq;
    t.committed = true;
    t.cleared_seqs.insert(t.pending->seq);
    t.pending.reset();
}

// A remembered final stays. Once the slot is empty, the next event fills it without raising the
// anchor generation.
void drop_partial_subtitle(LaneState& lanes) {
    auto& slot = lanes.remembered_events[1];
    if (slot && slot->kind == "subtitle_partial") slot.reset();
}

void remember_teammate_final(LaneState& lanes, const SubtitleEvent& event) {
    // Newest first, so the oldest entries are the ones dropped from the back.
    lanes.history.push_front(event);
    while (lanes.history.size() > kTeammateHistoryLength) lanes.history.pop_back();
}

platform::TextLayoutResult layout_caption_line(CaptionTools& tools, const std::optional<SubtitleDesign>& design,
                                               std::string_view text, CaptionRole role, float scale, float max_width) {
    // An empty line is measured as one character, so it keeps the height of a line instead of
    // collapsing.
    if (text.empty()) text = "字";
    // A narrow window can make the content width zero or negative once the insets are taken off.
    max_width = std::max(max_width, 1.0f);
    if (design) return tools.skin.layout_caption_text(*design, text, role, scale, max_width);
    const bool primary = role == CaptionRole::Primary;
    // Without a design the sizes are 20 and 16.6 times the scale, so a scale of 1.2 gives 24 and
    // 19.92.
    return tools.text.layout_text({.text = text,
                                   .font = "app-default",
                                   .size = (primary ? 20.0f : 16.6f) * scale,
                                   .weight = static_cast<std::uint16_t>(primary ? 700 : 400),
                                   .max_width = max_width,
                                   .max_height = 65536});
}

tsr::Result<TextSize> measure_text_line(CaptionTools& tools, const std::optional<SubtitleDesign>& design,
                                                       std::string_view text, CaptionRole role, float scale,
                                                       float max_width) {
    auto laid = TSR_TRY(layout_caption_line(tools, design, text, role, scale, max_width));
    return TextSize{laid.width, laid.height};
}

ContentBox skin_content_box(const std::optional<SubtitleDesign>& design, const ScaleMetrics& m,
                            const SkinRowMetrics& p, float w) {
    const float f = m.factor;
    const float spacing_gap = 2 * m.spacing + 1;
    if (!design) {
        ContentBox box{m.padding_x, m.padding_y, w - 2 * m.padding_x, m.padding_y, spacing_gap};
        // With a factor of 1 at least 49 are kept free at the bottom.
        box.bottom_reserve = std::max(box.bottom_reserve, 42 * f + 7);
        return box;
    }
    ContentBox box;
    if (design->theme == "radio")
        box = {50, 73, w - 100, 63, 12};
    else if (design->theme == "gummy")
        box = {p.left + 67, p.top + 48, w - 64 - p.left - p.right - 53, p.base + 48, 12};
    else if (design->theme == "typecard")
        box = {63, 75, w - 110, 74, 9};
    else
        box = {p.left + 32, p.top + 32, w - 64 - p.left - p.right, p.base + 32, spacing_gap};
    // With a factor of 1 the minimum is 81, which is more than the 63 of "radio" and the 74 of
    // "typecard"; their own values count only at smaller factors.
    box.bottom_reserve = std::max(box.bottom_reserve, 42 * f + 39);
    return box;
}

// The second check covers rows that changed while the card height stayed the same: from equals to
// then, but the rows still have to move.
bool is_layout_animating(const LayoutTransition& t, Instant now) {
    if (t.from != t.to && t.start && now < *t.start + t.duration) return true;
    return t.last_change && now - *t.last_change < kCardMotion;
}

float transition_height(const LayoutTransition& t, Instant now) {
    // Without a start there is no animation, as after the first measurement. The check on the
    // duration also prevents a division by zero.
    if (!t.start || t.duration.count() <= 0) return t.to;
    const float p = std::chrono::duration<float>(now - *t.start) / std::chrono::duration<float>(t.duration);
    return t.from + eased(p) * (t.to - t.from);
}

// Measures the rows, limits them to a fixed height if one is set, and updates the cached motion.
// The cache is touched only after all texts have been measured, so a failed layout leaves the
// previous card as it was.
FrameLayoutResult measure_caption_pair(RendererState& state, CaptionTools& tools, float available_width, Instant now) {
    const LaneState& lanes = state.lanes;
    const auto& s = lanes.settings;
    const auto design = design_snapshot(lanes);
    const ScaleMetrics metrics = tools.skin.skin_label_metrics(design, s.overlay_scale);
    const SkinRowMetrics row_metrics = design ? tools.skin.skin_row_metrics(*design) : SkinRowMetrics{};
    const ContentBox box = skin_content_box(design, metrics, row_metrics, available_width);
    const float scale = static_cast<float>(design ? design->scale : s.overlay_scale) / 100.0f;

    auto line = [&](std::string_view text, CaptionRole role) -> HeightResult {
        auto size = TSR_TRY(measure_text_line(tools, design, text, role, scale, box.width));
        return size.height;
    };
    // The height of one pair is the original line, the translation and a gap of 4 times the scale,
    // each text cut to its kept tail.
    auto pair = [&](std::string_view en, std::string_view zh) -> HeightResult {
        auto original = line(keep_caption_tail(en, lanes.caption_keep).text, CaptionRole::Secondary);
        if (!original) return original;
        auto translated = line(keep_caption_tail(zh, lanes.caption_keep).text, CaptionRole::Primary);
        if (!translated) return translated;
        return *original + *translated + 4 * scale;
    };

    std::vector<float> rows;
    if (!lanes.blocked) {
        const auto& upper = lanes.remembered_events[0];
        const auto& lower = lanes.remembered_events[1];
        // Without an upper event its row takes no height. A missing lower event is measured as an
        // empty pair instead, which holds the place of two lines.
        float first = 0;
        if (upper) {
            auto h = TSR_TRY(pair(upper->en, upper->zh));
            first = h;
        }
        auto second = TSR_TRY(lower ? pair(lower->en, lower->zh) : pair("", ""));
        rows = {first, second};
    } else {
        // The blocked card shows one translated line.
        auto h = TSR_TRY(line(keep_caption_tail(lanes.me_zh, lanes.caption_keep).text, CaptionRole::Primary));
        rows = {h};
    }

    const float insets = box.top + box.bottom_reserve;
    float limit = std::numeric_limits<float>::infinity();
    if (s.overlay_fixed_height) {
        const float fixed = static_cast<float>(*s.overlay_fixed_height);
        // Compared before the rows are cut, since afterwards the excess could no longer be seen.
        // The flag is only set here, not cleared.
        if (insets + std::accumulate(rows.begin(), rows.end(), 0.0f) > fixed) state.content_overflow = true;
        // With a fixed height of 200 and insets of 120 a row may be at most 80 high. The lower
        // bound of 1 applies when the insets alone use up the height.
        limit = std::max(fixed - insets, 1.0f);
        for (float& r : rows) r = std::min(r, limit);
    }

    // If the cached lower row is 90 and the new one 60, it stays at 90 while the generation is the
    // same, but not above the limit. The upper row may shrink at any time.
    auto& cache = state.live_card;
    // Within one turn of the me lane the lower pair never shrinks.
    if (rows.size() == 2 && cache.rows && cache.rows->size() == 2 && cache.anchor_generation == lanes.anchor_generation)
        rows[1] = std::min(std::max(rows[1], (*cache.rows)[1]), limit);

    const float content = insets + std::accumulate(rows.begin(), rows.end(), 0.0f);
    // Rounded up so that a fraction is not cut off: 130.2 becomes 131. Two rows at their limit can
    // still exceed the fixed height together, hence the second cap.
    float card = std::ceil(content);
    if (s.overlay_fixed_height) card = std::min(card, static_cast<float>(*s.overlay_fixed_height));

    // The first card appears at its full height without motion.
    if (!cache.rows) {
        cache.motion = LayoutTransition{card, card, std::nullopt, kCardMotion, std::nullopt};
    } else if (*cache.rows != rows) {
        // Starts from the height shown at this moment, not from the old target, so a change in the
        // middle of a motion causes no jump. Unchanged rows leave a running motion alone.
        cache.motion = LayoutTransition{transition_height(cache.motion, now), card, now, kCardMotion, now};
    }
    cache.rows = rows;
    cache.anchor_generation = lanes.anchor_generation;
    // Returns the final height, not the animated one; transition_height gives the value in
    // between. The rows can be moved because the cache already has its copy.
    return FrameLayout{std::move(rows), static_cast<std::uint32_t>(card)};
}

// Tells whether the pair is too tall for the available height. Video subtitles answer true and a
// card without overflow answers false, both without measuring, so measure_caption_pair has to run
// first.
tsr::Result<bool> measure_typecard_pair(CaptionTools& tools, const RendererState& state,
                                                       const SubtitleDesign& design, TypecardPair texts,
                                                       float max_width, float available_height, float scale) {
    if (video_subtitle_mode(state.lanes)) return true;
    if (!state.content_overflow) return false;
    auto translated = TSR_TRY(measure_text_line(tools, design, texts.zh, CaptionRole::Primary, scale, max_width));
    float height = translated.height;
    // An empty original is skipped because measuring it would count a whole line. Only a real one
    // adds its height and the gap of 7.
    if (!texts.en.empty()) {
        auto original = TSR_TRY(measure_text_line(tools, design, texts.en, CaptionRole::Secondary, scale, max_width));
        height += original.height + 7;
    }
    // The small margin keeps float rounding in the sum from counting as too tall.
    return height > available_height + 0.01f;
}

}  // namespace tsr
