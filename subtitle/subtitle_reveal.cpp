/*
 * Draws the lines of one caption lane, fading new words in and gliding the text when its rows
 * outgrow the space. Each frame, draw_caption_lines lays the texts out, shares the box height,
 * updates the scroll kept per line in the renderer state and passes the offset and fades to the
 * canvas. That state must outlive the frame, since the next one compares its text and target with
 * it. next_reveal_deadline and fixed_transition_running tell whether fades or scrolls still need
 * frames.
 */
#include "subtitle/subtitle_reveal.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tsr {

namespace {

// Where the rest of `old_text` starts when words dropped at its front leave a
// rest that begins `text`; none when no such white-space position exists.
std::optional<std::size_t> dropped_prefix(std::string_view old_text, std::string_view text) {
    // Decoding moves pos past the character, so a match starts just after the space. The first
    // match keeps the longest rest: "a b c" against "b c d" gives 2. An empty rest would match any
    // text, hence the check.
    for (std::size_t pos = 0; pos < old_text.size();) {
        const char32_t c = decode_utf8_at(old_text, pos);
        if (!is_unicode_white_space(c)) continue;
        const std::string_view rest = old_text.substr(pos);
        if (!rest.empty() && text.starts_with(rest)) return pos;
    }
    return std::nullopt;
}

// Views and pointers into the caller's CaptionTexts, valid only during the draw call. The slot
// keeps the scrolls of the two lines apart.
struct LinePlan {
    std::string_view text;
    const std::span<const RevealStep>* steps;
    CaptionRole role;
    std::uint8_t slot;
};

}  // namespace

// A step whose fade has ended gets no range, so settled text yields an empty list.
std::vector<FadeRange> fading_ranges(std::span<const RevealStep> steps, Instant now) {
    std::vector<FadeRange> ranges;
    for (const auto& step : steps)
        if (step.at + kRevealFade > now) ranges.push_back({step.start, step.length, reveal_opacity(step, now)});
    return ranges;
}

// Cubic ease-out, quick at first and slow at the end: halfway in time, 1 - 0.5³ = 0.875 of the way
// is covered, so 0 to 40 stands at 35. Both clamps keep the result between start and target.
float line_scroll_offset(const LineScroll& s, Instant now) {
    if (!s.began) return s.target;
    const float p = std::min(1.0f, std::chrono::duration<float>(now - *s.began) /
                                       std::chrono::duration<float>(kLineScroll));
    const float rest = 1.0f - std::max(p, 0.0f);
    return s.start + (1.0f - rest * rest * rest) * (s.target - s.start);
}

bool fixed_transition_running(const LineScrollTable& table, Instant now) {
    return std::ranges::any_of(table, [&](const auto& kv) {
        const LineScroll& s = kv.second;
        return s.began && s.start != s.target && now < *s.began + kLineScroll;
    });
}

SubtitleResult draw_caption_lines(CaptionCanvas& canvas, CaptionTools& tools, RendererState& state,
                                  const std::optional<SubtitleDesign>& design, const CaptionTexts& texts,
                                  const DipBox& box, Lane lane, float scale, Instant now) {
    std::vector<LinePlan> plans{{texts.zh, &texts.zh_steps, CaptionRole::Primary, 0}};
    if (texts.show_original) plans.push_back({texts.en, &texts.en_steps, CaptionRole::Secondary, 1});

    // Share the box among the lines, each up to its measured height.
    std::vector<platform::TextLayoutMetrics> layouts;
    std::vector<float> wanted;
    for (const auto& plan : plans) {
        auto laid = TSR_TRY(layout_caption_line(tools, design, plan.text, plan.role, scale, box.width));
        wanted.push_back(laid.height);
        layouts.push_back(std::move(laid));
    }
    const std::vector<float> zero(plans.size(), 0.0f);
    const std::vector<float> heights = distribute_extra_height(wanted, zero, box.height);

    const bool video = video_subtitle_mode(state.lanes);
    float top = box.top;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const LinePlan& plan = plans[i];
        const auto& layout = layouts[i];
        const float line_height = heights[i];

        // Keep the newest rows that fit; older rows leave at the top.
        float kept = 0;
        // Rows are taken from the newest back: three of 20 in a height of 45 keep 40, giving a
        // target of 20. The 0.01 absorbs float rounding.
        for (auto row = layout.line_heights.rbegin(); row != layout.line_heights.rend(); ++row) {
            if (kept + *row > line_height + 0.01f) break;
            kept += *row;
        }
        const float target = std::max(layout.height - kept, 0.0f);

        LineScroll& scroll = state.line_scroll[LineScrollKey{lane, plan.slot}];
        // An unchanged line is left alone, or each frame would restart its glide. The current
        // offset is read before any field changes, so a running glide continues from where it is.
        if (scroll.text != plan.text || scroll.target != target) {
            const float current = line_scroll_offset(scroll, now);
            std::optional<std::size_t> dropped;
            if (!video && !scroll.text.empty() && scroll.text != plan.text) dropped = dropped_prefix(scroll.text, plan.text);
            if (dropped) {
                // The kept words stay where they were while the line moves.
                auto rest = TSR_TRY(layout_caption_line(tools, design, std::string_view(scroll.text).substr(*dropped),
                                                        plan.role, scale, box.width));
                // If 60 high text loses a 20 high row, an offset of 20 becomes 0, which leaves the
                // remaining words at the same place on screen.
                scroll.start = current - (scroll.text_height - rest.height);
                scroll.began = now;
            } else if (!scroll.text.empty() && plan.text.starts_with(scroll.text) && target > scroll.target) {
                scroll.start = current;
                scroll.began = now;
            } else {
                // First, replaced or no longer growing text goes straight to its target; without a
                // start time the offset is the target.
                scroll.start = target;
                scroll.began.reset();
            }
            scroll.target = target;
            // Stored after the branches, which compare against the old values, and copied because
            // the view ends with the call.
            scroll.text.assign(plan.text);
            scroll.text_height = layout.height;
        }

        const CaptionLineDraw draw{plan.text, plan.role, scale, box.left, top, box.width, line_height,
                                   line_scroll_offset(scroll, now)};
        if (auto drawn = canvas.draw_caption_line(draw, fading_ranges(*plan.steps, now)); !drawn) return drawn;
        canvas.record_text_bounds({box.left, top, box.left + std::min(layout.width, box.width), top + line_height});
        top += line_height;
    }
    return {};
}

std::optional<Instant> next_reveal_deadline(const LaneState& lanes, Instant now) {
    std::optional<Instant> earliest;
    auto consider = [&](const std::vector<RevealStep>& steps) {
        for (const auto& step : steps) {
            const Instant end = step.at + kRevealFade;
            if (end <= now) continue;
            // Wakes at the next frame or at the fade's end, whichever is sooner, so the last frame
            // shows the text settled. Hidden lanes ask for no frames.
            const Instant due = std::min(end, now + kRevealFrameInterval);
            if (!earliest || due < *earliest) earliest = due;
        }
    };
    const VisibleLanes shown = visible_lanes(lanes);
    if (shown.team) {
        consider(lanes.team_caption.zh.steps);
        consider(lanes.team_caption.en.steps);
    }
    if (shown.me) {
        consider(lanes.me_caption.zh.steps);
        consider(lanes.me_caption.en.steps);
    }
    return earliest;
}

}  // namespace tsr
