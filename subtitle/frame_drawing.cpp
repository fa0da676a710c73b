/*
 * Paints one subtitle frame: a card or plain panel, the caption rows on it, the lock caption and,
 * while adjusting, the setup frame. draw_frame works out the mode from the settings, picks the
 * window or an offscreen canvas and takes one of three routes: replay a recorded picture where it
 * differs from the last, paint inside the damaged parts, or paint all. Helpers draw on fc.target,
 * which is swapped for a recorder, layer or offscreen canvas and put back before errors are passed
 * on. FrameStore and the text layer carry pictures, revisions and the streamer's motion between
 * frames, so they must describe what the canvases hold.
 */
#include "subtitle/frame_drawing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/result.hpp"
#include "subtitle/caption_contrast.hpp"
#include "subtitle/gpu_subtitle_brand.hpp"
#include "subtitle/skin_metrics.hpp"
#include "subtitle/skins/skin_animated.hpp"
#include "subtitle/skins/skin_motion.hpp"
#include "subtitle/skins/skin_backgrounds.hpp"
#include "subtitle/skins/skin_cards.hpp"
#include "subtitle/skins/skin_primitives.hpp"
#include "subtitle/subtitle_fixed.hpp"

namespace tsr {

namespace {

constexpr Rgba kLockText{0xfb / 255.0f, 0xfc / 255.0f, 0xfd / 255.0f, 1};
constexpr Rgba kPlainPanel{0x0f / 255.0f, 0x11 / 255.0f, 0x16 / 255.0f, 1};  // the caption's panel without a design
constexpr Rgba kSetupFrame{92 / 255.0f, 205 / 255.0f, 240 / 255.0f, 1};
// Time the streamer stack takes to slide up; follow_streamer_slots stores it as the transition's
// duration, so live_motion reads it from there and not from this constant.
constexpr std::chrono::milliseconds kLiveSlide{240};
// Length of the cross-fade. live_motion and live_transition_running both read it, so the fade
// counts as running exactly until it reaches 1.
constexpr std::chrono::milliseconds kLiveFade{240};

// round(v) with halves away from zero, saturated to u32.
std::uint32_t pixels_u32(double v) {
    const double r = std::round(v);
    // NaN fails r > 0 too, so it returns 0 along with the negatives and does not reach the cast,
    // which is undefined for values outside the u32 range.
    if (!(r > 0)) return 0;
    return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

// Device pixels to DIP, at 96 DIP to the inch: 300 pixels at 144 dpi are 200 DIP. dpi must not be
// zero; draw_frame passes at least 96.
float canvas_dip(std::uint32_t pixels, float dpi) { return static_cast<float>(pixels) * 96.0f / dpi; }

// Copies the pieces between plus signs and joins them with a spaced plus: "Ctrl+Alt+L" becomes
// "Ctrl + Alt + L". A text without a plus comes back unchanged.
std::string spaced_shortcut(std::string_view shortcut) {
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t plus = shortcut.find('+', start);
        out.append(shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) return out;
        out.append(" + ");
        start = plus + 1;
    }
}

// Rows of a design's card: tag, primary and secondary text per shown lane.
DrawResult draw_card_rows(FrameCanvas& fc, RendererState& state, float width, float height,
                          const std::vector<float>& rows) {
    // Reads the optional unchecked, so a design must be set: paint_card handles the frame without
    // one before it gets here, and draw_frame updates the text layer only for a moving theme.
    const SubtitleDesign& d = *fc.drawn_design;
    CaptionSkin& skin = fc.tools->skin;
    const SkinRowMetrics p = skin.skin_row_metrics(d);
    const ScaleMetrics m = scale_metrics(d.scale);
    const float f = static_cast<float>(d.scale) / 100.0f;
    // The card lies 32 DIP inside the canvas on each side, the same margin moving_card_changes and
    // the lock caption use; the skin's own padding comes on top.
    const float left = p.left + 32;
    float y = p.top + 32;
    const LaneCaptions captions = build_lane_captions(state.lanes);
    const VisibleLanes shown = visible_lanes(state.lanes);
    // Counts shown lanes, not lanes: with the team lane hidden, the Me lane reads rows[0] and gets
    // no divider above it.
    std::size_t row = 0;
    for (const auto& [lane, caption] : {std::pair{Lane::Team, &captions.team}, std::pair{Lane::Me, &captions.me}}) {
        if (lane == Lane::Team ? !shown.team : !shown.me) continue;
        // Fewer heights than shown lanes is tolerated: the missing row counts as 0 high and
        // nothing is read past the end.
        const float h = row < rows.size() ? rows[row] : 0;
        // The line is placed backwards from this row's y, which already includes the gap. With
        // spacing 6, a row ending at 100 puts the next y at 113 and the line at 106 to 107, 6 away
        // from both rows.
        if (row > 0 && d.theme != "gummy")
            if (auto r = fill_rect(fc, {left, y - m.spacing - 1, width - 32 - p.right, y - m.spacing},
                                   with_alpha(parse_hex_color("#8e879c"), 64 / 255.0f));
                !r)
                return r;
        float x = left;
        float t = y;
        float tag_alpha = kCardTagAlpha, inner = 0;
        // Gummy text sits in a bubble, 18 in from its left and 16 below its top. inner is the 16
        // above and the 16 below together, which the text cannot use and the fit test below takes
        // off the row height.
        if (d.theme == "gummy") {
            const platform::RectF bubble = gummy_bubble_rect(lane, y, h, width);
            if (auto r = draw_gummy_bubble(fc, bubble, lane); !r) return r;
            x = bubble.left + 18;
            t = y + 16;
            tag_alpha = 1;
            inner = 32;
        }
        if (d.show_labels) {
            auto tag = TSR_TRY(layout_caption_layout(fc.text, d, caption->tag, CaptionRole::Label, f, m.label_width));
            if (auto r = draw_caption_text(fc, *tag, {}, CaptionRole::Label, x, t + 3,
                                           with_alpha(caption->tag_colour, tag_alpha));
                !r)
                return r;
            // A 5 by 5 box with radius 2.5 is a round dot; it sits at the right end of the label
            // column and shows while the talk key is held.
            if (caption->talk_key_held)
                if (auto r = fill_rounded_rect(fc, {x + m.label_width - 8, t + 6, x + m.label_width - 3, t + 11}, 2.5f,
                                               caption->tag_colour);
                    !r)
                    return r;
            x += m.label_width + 8;
        }
        const float w = skin.skin_text_width(d, width);
        const bool secondary = !caption->secondary.empty();
        // Video captions are drawn as fitted lines without measuring. Otherwise the row is
        // measured only when overflow is possible, and the streamer's frame is left out because it
        // fits its captions itself in draw_streamer_slot.
        bool fitted = fc.video_caption;
        if (!fitted && state.content_overflow && !fc.streamer_caption) {
            auto need = TSR_TRY(measure_text_line(*fc.tools, d, caption->primary, CaptionRole::Primary, f, w));
            float sum = need.height;
            if (secondary) {
                auto second = TSR_TRY(measure_text_line(*fc.tools, d, caption->secondary, CaptionRole::Secondary, f, w));
                sum += second.height + 3;
            }
            // The 0.01 absorbs float rounding, so text exactly as tall as its room keeps the
            // normal layout. A gummy row 92 high leaves 60: lines of 30 and 27 with the gap of 3
            // still fit.
            fitted = sum > h - inner + 0.01f;
        }
        if (fitted) {
            if (auto r = draw_fitted_caption(fc, state, *caption, {x, t, x + w, y + h - inner / 2}, secondary, f, lane);
                !r)
                return r;
        } else {
            auto primary = TSR_TRY(layout_caption_layout(fc.text, d, caption->primary, CaptionRole::Primary, f, w));
            if (auto r = draw_caption_text(fc, *primary, caption->primary_reveal, CaptionRole::Primary, x, t,
                                           caption->primary_colour);
                !r)
                return r;
            if (secondary) {
                auto second = TSR_TRY(layout_caption_layout(fc.text, d, caption->secondary, CaptionRole::Secondary, f, w));
                // An empty primary adds no height, so the secondary text moves up to the top of
                // the row, keeping just the gap of 3.
                const float below = caption->primary.empty() ? 0 : primary->metrics().height;
                if (auto r = draw_caption_text(fc, *second, caption->secondary_reveal, CaptionRole::Secondary, x,
                                               t + below + 3, caption->secondary_colour);
                    !r)
                    return r;
            }
        }
        // Both parts of this step are relied on above: the divider is found by going back spacing
        // + 1 from the new y.
        y += h + (d.theme == "gummy" ? 14.0f : 2 * m.spacing + 1);
        ++row;
    }
    // draw_streamer_frame draws the brand label itself, placed by the canvas height instead of the
    // card's, so drawing it here as well would show it twice.
    if (fc.streamer_caption) return {};
    TSR_TRY(draw_brand_label(fc, width, height, skin.skin_label_metrics(fc.drawn_design, state.lanes.settings.overlay_scale).factor));
    return {};
}

// A moving theme's rows: drawn into the text layer when it is stale and
// copied onto the moving card every frame. While a reveal fades the layer
// expires at once, so the fade still advances frame by frame.
// Asked for its `changed` parts, the layer is only brought up to date (not
// copied): the parts its calls changed in, none when it was drawn whole.
DrawResult draw_rows_through_layer(FrameCanvas& fc, RendererState& state, float width, float height,
                                   const std::vector<float>& rows,
                                   std::optional<std::vector<DipRect>>* changed = nullptr) {
    // The layer outlives the frame. Its key_width and key_height describe the canvas, width and
    // height the card last laid out on it, and valid says whether its pixels may be reused.
    TextLayerCache& layer = skin_caches(fc).text_layer;
    platform::Canvas& frame = *fc.target;
    const std::optional<Instant> deadline = next_reveal_deadline(state.lanes, fc.frame_instant);
    const float dpi = frame.dpi();
    const std::uint32_t pw = platform::pixels_covering(width, dpi), ph = platform::pixels_covering(height, dpi);
    // Streamer frames change height as the stack moves: the layer is made
    // as tall as the back buffer once, and only its top part is used. A
    // growing card is given room to grow into, so that a taller card keeps
    // the layer and its unchanged rows (drawn again by its calls' changes).
    const std::uint32_t room = std::max(ph, std::min(ph + ph / 4, 16384u));
    // A card 400 pixels high gets room for 500. After that a layer of the same width is kept while
    // it holds the card and is not more than about twice the room: 400 to 1000 stays, 1200 is made
    // anew at 500. The upper bound keeps a shrunken card from holding a large canvas.
    const std::uint32_t key_h =
        fc.streamer_caption ? std::max(ph, std::min(frame.pixel_height() + 1, 16384u))
        : layer.target && layer.key_width == pw && layer.key_height >= ph && layer.key_height / 2 <= room
            ? layer.key_height
            : room;
    const bool fits = layer.key_width == pw && layer.key_height == key_h;
    // A change of dpi also needs a new canvas, even at equal pixel sizes, because the same DIP
    // coordinates then fall on other pixels. The new canvas is empty, hence no longer valid.
    if (!layer.target || !fits || layer.target->dpi() != dpi) {
        auto made = TSR_TRY(frame.make_similar(width, static_cast<float>(key_h) * 96 / dpi));
        layer.target = std::move(made);
        layer.key_width = pw;
        layer.key_height = key_h;
        layer.valid = false;
    }
    // The canvas can stay while the card's size changes within its room, but the rows were laid
    // out for the old size, so their pixels cannot be reused as they are.
    if (layer.width != width || layer.height != height) {
        layer.width = width;
        layer.height = height;
        layer.valid = false;
    }
    // layer_fresh is set when draw_frame has already updated the layer in this same frame. Without
    // it, a layer that expires at once would be drawn a second time here.
    const bool stale = !fc.layer_fresh && (!layer.valid || (layer.expiry && fc.frame_instant >= *layer.expiry));
    if (changed) changed->reset();
    // Drawn again where its rows' calls differ from the last ones; false
    // when the calls could not be kept.
    auto by_picture = [&]() -> tsr::Result<bool> {
        // The last picture is taken out, leaving an empty one. If anything below fails or gives
        // up, the next frame has nothing to compare with and draws the layer whole.
        FramePicture last = std::exchange(*fc.layer_picture, FramePicture{});
        platform::Canvas& picture = *layer.target;
        layer.valid = false;
        PictureRecorder recorder(picture);
        recorder.reserve(last.ops.size());
        // Empty lists take the places of the frame's own, so that the boxes noted by the rows can
        // be stored with the layer and counted again on frames that merely copy it. The frame's
        // lists come back below.
        std::optional<std::vector<DipRect>> outer = std::exchange(fc.text_rects, std::vector<DipRect>{});
        std::optional<std::vector<DipRect>> outer_fading = std::exchange(fc.fading_rects, std::vector<DipRect>{});
        // The recording must hold all of the rows' calls. With a redraw part set, text outside it
        // would be skipped and would then look like a change against the last picture.
        std::optional<FrameCanvas::RedrawPart> outer_part = std::exchange(fc.redraw_part, std::nullopt);
        fc.target = &recorder;
        recorder.set_transform({});
        recorder.clear({0, 0, 0, 0});
        DrawResult drawn = draw_card_rows(fc, state, width, height, rows);
        // Target, redraw part and box lists are all put back before the first return below, so an
        // error leaves the frame's canvas state as it was.
        fc.target = &frame;
        fc.redraw_part = std::move(outer_part);
        layer.text_rects = std::move(*fc.text_rects);
        layer.fading = std::move(*fc.fading_rects);
        fc.text_rects = std::move(outer);
        fc.fading_rects = std::move(outer_fading);
        // Comparing calls makes sense only if the layer still shows the last picture: it must be
        // the same canvas, at the revision noted after that picture was replayed.
        const bool shows_last = last.target == &picture && last.revision == picture.revision();
        if (!drawn) return std::unexpected(drawn.error());
        if (!recorder.complete()) return false;
        FramePicture now = recorder.take();
        now.target = &picture;
        // None means the whole picture is replayed; an empty list means no call changed. The same
        // meaning is passed on through `changed`.
        std::optional<std::vector<DipRect>> parts;
        if (shows_last) parts = picture_changes(last, now, dpi);
        TSR_TRY(replay_picture(now, picture, parts));
        if (changed) *changed = parts;
        // A whole replay takes the bounds from the canvas. A partial one only widens the known
        // bounds by each part, so they may end up larger than the paint but still hold it.
        if (!parts || !layer.painted) {
            layer.painted = picture.painted_bounds();
        } else {
            platform::RectF& p = *layer.painted;
            for (const DipRect& d : *parts)
                p = {std::min(p.left, d.left), std::min(p.top, d.top), std::max(p.right, d.right),
                     std::max(p.bottom, d.bottom)};
        }
        // Read after the replay, since this is the revision the next frame must find unchanged.
        now.revision = picture.revision();
        *fc.layer_picture = std::move(now);
        layer.valid = true;
        layer.expiry.reset();
        // With a fade step due within one reveal interval, the expiry is this frame's own instant,
        // which the >= test for stale already meets on the next call. A later deadline leaves the
        // layer untouched until then, and without a deadline it does not expire.
        if (deadline) layer.expiry = *deadline <= fc.frame_instant + kRevealFrameInterval ? fc.frame_instant : *deadline;
        return true;
    };
    bool drawn_by_picture = false;
    // A false result means the recording was incomplete. by_picture has then cleared valid, so the
    // plain way below finds no damage to limit itself to and draws the layer whole.
    if (stale && fc.layer_picture && !fc.streamer_caption) drawn_by_picture = TSR_TRY(by_picture());
    if (stale && !drawn_by_picture) {
        // A layer still valid has expired for its fades alone (a change of
        // text marks it stale): only the text that was fading is drawn again.
        const std::optional<DipRect> damage =
            layer.valid && !fc.streamer_caption ? fading_damage(layer.fading, dpi) : std::nullopt;
        // Cleared only after the damage above has read it. It stays false if drawing fails, so the
        // half-drawn layer is not reused and the next call starts over.
        layer.valid = false;
        platform::Canvas& picture = *layer.target;
        picture.set_transform({});
        // The clip goes on before the clear, so that only the fading text's area is wiped and the
        // rest of the layer keeps its pixels.
        if (damage) picture.push_clip({damage->left, damage->top, damage->right, damage->bottom});
        picture.clear({0, 0, 0, 0});
        std::optional<std::vector<DipRect>> outer = std::exchange(fc.text_rects, std::vector<DipRect>{});
        std::optional<std::vector<DipRect>> outer_fading = std::exchange(fc.fading_rects, std::vector<DipRect>{});
        fc.target = &picture;
        // Text outside the damage is still noted, though not drawn, so the box lists taken from
        // this pass cover all the rows and not just the redrawn part.
        std::optional<FrameCanvas::RedrawPart> outer_part = std::exchange(
            fc.redraw_part, damage ? std::optional<FrameCanvas::RedrawPart>({&picture, *damage}) : std::nullopt);
        const DrawResult drawn = draw_card_rows(fc, state, width, height, rows);
        fc.redraw_part = std::move(outer_part);
        if (damage) picture.pop_clip();
        // Where the layer holds paint: the copy onto the frame needs no more.
        if (!damage) {
            layer.painted = picture.painted_bounds();
        } else if (!layer.painted) {
            layer.painted = platform::RectF{damage->left, damage->top, damage->right, damage->bottom};
        } else {
            platform::RectF& p = *layer.painted;
            p = {std::min(p.left, damage->left), std::min(p.top, damage->top), std::max(p.right, damage->right),
                 std::max(p.bottom, damage->bottom)};
        }
        // Put back ahead of the error return, as in by_picture.
        fc.target = &frame;
        layer.text_rects = std::move(*fc.text_rects);
        layer.fading = std::move(*fc.fading_rects);
        fc.text_rects = std::move(outer);
        fc.fading_rects = std::move(outer_fading);
        if (!drawn) return drawn;
        layer.valid = true;
        layer.expiry.reset();
        if (deadline) layer.expiry = *deadline <= fc.frame_instant + kRevealFrameInterval ? fc.frame_instant : *deadline;
    }
    if (changed) {
        // Nothing was drawn, so the list is present but empty. Leaving it unset would tell
        // draw_frame that the layer was drawn whole.
        if (!stale) changed->emplace();
        return {};
    }
    // The boxes count for this frame as if the rows were drawn on it.
    if (fc.text_rects) fc.text_rects->insert(fc.text_rects->end(), layer.text_rects.begin(), layer.text_rects.end());
    if (fc.fading_rects) fc.fading_rects->insert(fc.fading_rects->end(), layer.fading.begin(), layer.fading.end());
    if (!layer.painted) return {};
    // The layer can be taller than the card, and painted bounds that were only widened can reach
    // outside it, so the copy is cut to the card's own area.
    const platform::RectF part{std::max(layer.painted->left, 0.0f), std::max(layer.painted->top, 0.0f),
                               std::min(layer.painted->right, width), std::min(layer.painted->bottom, height)};
    if (!(part.right > part.left) || !(part.bottom > part.top)) return {};
    return frame.draw_canvas_part(*layer.target, part, part, 1);
}

// The panel without a design: rows start at the top padding and the heights are indexed by shown
// lane, so the Me lane uses the second height only when the team lane is above it.
DrawResult draw_plain_rows(FrameCanvas& fc, RendererState& state, float width, const std::vector<float>& rows,
                           const ScaleMetrics& m) {
    const LaneCaptions captions = build_lane_captions(state.lanes);
    const VisibleLanes shown = visible_lanes(state.lanes);
    auto row_height = [&](std::size_t i) { return i < rows.size() ? rows[i] : 0.0f; };
    if (shown.team) {
        if (auto r = draw_plain_caption_row(fc, state, captions.team, Lane::Team, m.padding_y, row_height(0), width, m);
            !r)
            return r;
        if (!shown.me) return {};
        // With padding 10, a first row of 60 and spacing 6, the divider covers 76 to 77 and the
        // second row starts at 83.
        const float divider = m.padding_y + row_height(0) + m.spacing;
        if (auto r = fill_rect(fc, {m.padding_x, divider, width - m.padding_x, divider + 1},
                               {1, 1, 1, 45 / 255.0f});
            !r)
            return r;
        return draw_plain_caption_row(fc, state, captions.me, Lane::Me, divider + 1 + m.spacing, row_height(1), width,
                                      m);
    }
    if (shown.me) return draw_plain_caption_row(fc, state, captions.me, Lane::Me, m.padding_y, row_height(0), width, m);
    return {};
}

}  // namespace

// The themes whose card moves by itself. The answer steers several routes that must agree:
// paint_card sends their rows through the text layer, draws_by_picture refuses them while
// animations are on, and moving_card_changes works for them alone. A new moving theme has to be
// listed here to get any of this.
bool is_animated_effect(std::string_view theme) {
    static constexpr std::array<std::string_view, 8> kAnimated = {"stickerpop", "aurora", "signal", "glitch",
                                                                   "prism",      "jelly",  "sweep",  "comet"};
    return std::ranges::find(kAnimated, theme) != kAnimated.end();
}

// Works out where the three streamer captions are at `now`, from the stored transition alone, so
// it can be called any number of times for the same frame. A duration of zero gives the end
// positions at once.
LiveMotion live_motion(const LiveTransition& tr, Instant now) {
    float t = 1;
    if (tr.duration.count() > 0) {
        // An instant before the start counts as no time passed, so the captions wait at their
        // starting offsets instead of being pushed beyond them.
        const auto elapsed = std::max(now - tr.start, Instant::duration::zero());
        t = std::min(1.0f, std::chrono::duration<float>(elapsed) / std::chrono::duration<float>(tr.duration));
    }
    // Cubic ease-out: fast first, slow at the end. Halfway in time gives 1 - 0.125 = 0.875, so an
    // offset going from 60 to 0 is already at 7.5.
    const float eased = 1 - (1 - t) * (1 - t) * (1 - t);
    LiveMotion m;
    for (std::size_t i = 0; i < 3; ++i) m.offsets[i] = tr.from[i] + (tr.to[i] - tr.from[i]) * eased;
    float fade = 1;
    if (tr.fade_start)
        fade = std::min(1.0f, std::max(0.0f, std::chrono::duration<float>(now - *tr.fade_start).count()) /
                                         std::chrono::duration<float>(kLiveFade).count());
    // Slot 0 leaves, slot 1 stays and slot 2 arrives. 60 ms into the fade they stand at 0.75, 1
    // and 0.25. Without a fade start, fade is 1, which hides slot 0 and shows the other two fully.
    m.opacities = {1 - fade, 1, fade};
    return m;
}

// Uses the same end instants as live_motion: once this is false, the offsets and opacities have
// reached their final values and further frames would show no motion.
bool live_transition_running(const LiveTransition& tr, Instant now) {
    if (tr.duration.count() > 0 && now < tr.start + tr.duration) return true;
    return tr.fade_start && now - *tr.fade_start < kLiveFade;
}

// Compares the moving card at the instant `since` with the card now. None means the changes are
// unknown and the card has to be drawn whole; an empty list means nothing moved. draw_frame joins
// the result with the text layer's changes.
std::optional<std::vector<DipRect>> moving_card_changes(FrameCanvas& fc, float width, float height, Instant since) {
    if (!fc.drawn_design || !fc.target || !is_animated_effect(fc.drawn_design->theme)) return std::nullopt;
    const platform::RectF card{32, 32, width - 32, height - 32};
    // The clock is read for both instants from the same origin and with the same animations
    // switch, so the two times can be compared directly.
    const float t0 = tsr::skin_clock(fc.clock_origin, since, fc.animations);
    auto parts = animated_changes(fc, *fc.drawn_design, card, t0, skin_clock(fc));
    if (!parts) return std::nullopt;
    std::vector<DipRect> out;
    for (const platform::RectF& r : *parts)
        if (r.right > r.left && r.bottom > r.top)
            out.push_back(on_whole_pixels({r.left, r.top, r.right, r.bottom}, fc.target->dpi()));
    return out;
}

DrawResult draw_plain_panel(FrameCanvas& fc, std::uint32_t overlay_scale, std::uint32_t overlay_opacity, float width,
                            float height) {
    // The setting counts how see-through the panel is: 0 gives alpha 1, 30 gives 0.7. The cap at
    // 99 leaves 0.01, so the panel does not vanish entirely and the unsigned subtraction cannot
    // wrap.
    const float alpha = static_cast<float>(100 - std::min(overlay_opacity, 99u)) / 100.0f;
    const float radius = scale_metrics(overlay_scale).corner_radius;
    return fill_rounded_rect(fc, {0, 0, width, height}, radius, with_alpha(kPlainPanel, alpha));
}

// Chooses the painter for the current design. `rows` holds one height per shown lane, top first.
// Besides draw_frame and its recording route, the streamer's frame calls this with a scratch state
// to get the card without caption text.
DrawResult paint_card(FrameCanvas& fc, RendererState& state, float width, float height,
                      const std::vector<float>& rows) {
    const RenderSettings& s = state.lanes.settings;
    if (!fc.drawn_design) {
        if (auto r = draw_plain_panel(fc, s.overlay_scale, s.overlay_opacity, width, height); !r) return r;
        const ScaleMetrics m = fc.tools->skin.skin_label_metrics(std::nullopt, s.overlay_scale);
        if (auto r = draw_plain_rows(fc, state, width, rows, m); !r) return r;
        TSR_TRY(draw_brand_label(fc, width, height, m.factor));
        return {};
    }
    const SubtitleDesign& d = *fc.drawn_design;
    if (d.theme == "radio") return draw_radio_skin(fc, state, width, height, rows);
    if (d.theme == "typecard") return draw_typecard_skin(fc, state, width, height, rows);
    // Gummy has no card behind its bubbles, only its header.
    if (auto r = d.theme == "gummy" ? draw_gummy_header(fc, width) : draw_skin_background(fc, d, width, height); !r)
        return r;
    // draw_frame tests the same theme and overflow conditions before updating the layer ahead of
    // time. If they drift apart, it would clip the frame to the layer's changes while the rows are
    // drawn directly.
    if (is_animated_effect(d.theme) && !state.content_overflow)
        return draw_rows_through_layer(fc, state, width, height, rows);
    return draw_card_rows(fc, state, width, height, rows);
}

// Outlines `f`, given in the target's untransformed DIP. Mode 1 adds the resize handles; any other
// mode draws the outline alone. The target's transform is put back on each way out once it has
// been changed.
DrawResult draw_setup_frame(FrameCanvas& fc, const DipRect& f, std::uint8_t mode) {
    if (!fc.target) return std::unexpected(std::string(kCanvasUnavailableMessage));
    const platform::Transform saved = fc.target->transform();
    fc.target->set_transform({});
    auto finish = [&](DrawResult r) {
        fc.target->set_transform(saved);
        return r;
    };
    if (auto r = fc.target->stroke_rect({f.left, f.top, f.right, f.bottom}, kSetupFrame, 1.5f); !r)
        return finish(std::unexpected("绘制调整框失败：" + r.error()));
    if (mode != 1) return finish({});
    // Half the length of the side handles: a quarter of the frame's height, held between 10 and
    // 18. A frame 60 high gives 15, so a handle 30 long; one 30 high would give 7.5 and is raised
    // to 10.
    const float cy = (f.top + f.bottom) / 2, k = std::clamp((f.bottom - f.top) / 4, 10.0f, 18.0f);
    struct Handle {
        DipRect rect;
        float radius;
    };
    // Four 10 by 10 squares centred on the corners and two upright pills, 7 wide, centred on the
    // side edges. Half of each lies outside the frame.
    const Handle handles[] = {
        {{f.left - 5, f.top - 5, f.left + 5, f.top + 5}, 2},
        {{f.right - 5, f.top - 5, f.right + 5, f.top + 5}, 2},
        {{f.left - 5, f.bottom - 5, f.left + 5, f.bottom + 5}, 2},
        {{f.right - 5, f.bottom - 5, f.right + 5, f.bottom + 5}, 2},
        {{f.left - 3.5f, cy - k, f.left + 3.5f, cy + k}, 3.5f},
        {{f.right - 3.5f, cy - k, f.right + 3.5f, cy + k}, 3.5f},
    };
    for (const Handle& h : handles) {
        // The white fill covers the frame's line under the handle, then the handle gets its own
        // outline on top; the other order would hide half of that outline.
        if (auto r = fill_rounded_rect(fc, h.rect, h.radius, {1, 1, 1, 1}); !r) return finish(r);
        if (auto r = fc.target->stroke_rect({h.rect.left, h.rect.top, h.rect.right, h.rect.bottom}, kSetupFrame, 1.5f,
                                            h.radius);
            !r)
            return finish(std::unexpected("绘制调整框失败：" + r.error()));
    }
    return finish({});
}

Rgba lock_caption_pill(bool locked) { return {26 / 255.0f, 31 / 255.0f, 41 / 255.0f, (locked ? 178 : 72) / 255.0f}; }

Rgba lock_caption_text_colour(const SubtitleDesign* design, bool locked) {
    // The pill is translucent, so the text is judged against the pill blended over the card, not
    // against the pill's own colour. A missing design or a theme without a card colour counts as
    // the plain panel.
    const Rgba card = (design ? theme_card_colour(design->theme) : std::nullopt).value_or(kPlainPanel);
    return readable_on(with_alpha(kLockText, locked ? 1.0f : 126 / 255.0f), composite_over(lock_caption_pill(locked), card));
}

// Lays out the full wording first, changes to a short form if that would run into the pause hint,
// and last shrinks the type until the pill fits the width. The pill is sized from the final
// measured text.
DrawResult draw_lock_caption(FrameCanvas& fc, const RendererState& state, const OverlayFlags& flags, float width,
                             const ScaleMetrics& m, const LaneCaptions& captions, VisibleLanes shown, Instant now) {
    if (flags.lock == LockState::Inactive || flags.setup_mode) return {};
    const bool locked = flags.lock == LockState::Locked;
    // Unlocked, the caption stays on; locked, it shows only until its deadline. Without a deadline
    // nothing is drawn.
    if (locked && !(flags.lock_caption_until && now < *flags.lock_caption_until)) return {};
    const std::string_view state_word = locked ? "已锁定" : "未锁定";
    const std::string_view action = locked ? "解锁" : "锁定";
    const std::string& shortcut = state.lanes.settings.overlay_lock_shortcut;
    std::string text(state_word);
    if (!shortcut.empty()) text += " · " + spaced_shortcut(shortcut) + " " + std::string(action);
    float size = 12 * m.factor;
    auto laid = layout_text(fc.text, text, size, true, false, 4096, 4096);
    TSR_CHECK(laid);
    float caption_width = (*laid)->metrics().width;
    const float inset = fc.drawn_design ? 32.0f : 0.0f;
    bool compact = false;
    const LaneCaption* first = shown.team ? &captions.team : shown.me ? &captions.me : nullptr;
    if (!shortcut.empty() && first && first->pause_hint) {
        auto primary = TSR_TRY(layout_text(fc.text, first->primary, 20 * m.factor, true, false, 4096, 4096));
        // Left is where the primary text ends, right is where the pill would begin: 10 of margin
        // and 16 of padding make the 26. At width 400 without inset, a caption 120 wide starts its
        // pill at 254, and a hint reaching past that forces the short form.
        if (m.padding_x + m.label_width + 16 + primary->metrics().width > width - inset - caption_width - 26) {
            compact = true;
            text = shortcut + " " + std::string(action);
            size = 9;
            laid = layout_text(fc.text, text, size, true, false, 4096, 4096);
            TSR_CHECK(laid);
            caption_width = (*laid)->metrics().width;
        }
    }
    // 36 is the pill's 16 of padding plus 10 of margin on each side, so text at exactly this width
    // puts the pill's left edge at inset + 10. The floor of 1 keeps the scale below positive on
    // very narrow frames.
    const float available = std::max(1.0f, width - 2 * inset - 36);
    if (caption_width > available) {
        // Scaled by the overshoot: text 200 wide with 100 available goes from size 12 to 6. It is
        // laid out again because the pill below needs the width actually reached.
        size *= available / caption_width;
        laid = layout_text(fc.text, text, size, true, false, 4096, 4096);
        TSR_CHECK(laid);
        caption_width = (*laid)->metrics().width;
    }
    const float right = width - inset - 10, left = right - (caption_width + 16);
    // Without inset, size 12 gives a pill from 7 to 29. The short form starts 2 lower, ends 4
    // lower and uses smaller vertical padding in the box below.
    const float top = inset + 7 + (compact ? 2.0f : 0.0f), bottom = inset + 1.25f * size + 14 + (compact ? 4.0f : 0.0f);
    if (auto r = fill_rounded_rect(fc, {left, top, right, bottom}, 8, lock_caption_pill(locked)); !r) return r;
    const TextDrawStyle style{.colour = lock_caption_text_colour(fc.drawn_design ? &*fc.drawn_design : nullptr, locked),
                              .size = size, .bold = true};
    const DipRect box = compact ? DipRect{left + 8, top + 1, right - 8, bottom - 1}
                                : DipRect{left + 8, top + 3, right - 8, bottom - 4};
    // Not recorded: the boxes in text_rects are for caption text, and this label is not part of
    // it.
    return draw_text_in_rect(fc, text, box, style, false, {});
}

namespace {

// The streamer's caption column: where it lies, and its texts measured like
// the live layout (the placeholder keeps an empty line's height).
struct StreamerColumn {
    // Borrowed, like the rest of this struct it belongs to one draw_streamer_frame call and must
    // not be kept across frames.
    FrameCanvas& fc;
    DipRect box;
    float text_width = 0;
    float content_h = 0;
    // The stack hangs from this line: the offsets in LiveMotion are negative distances up from it.
    float content_bottom = 0;
    float f = 1;
    // Used twice: between the two lines of one caption and between neighbouring captions.
    float gap = 0;

    tsr::Result<CachedText> measure(std::string_view text, CaptionRole role) const {
        if (text.empty()) text = "字";
        if (fc.drawn_design) return layout_caption_layout(fc.text, fc.drawn_design, text, role, f, text_width);
        const bool primary = role == CaptionRole::Primary;
        // Sizes 20 and 16.6 must match the styles draw_streamer_slot draws with, or captions would
        // overlap or leave gaps. The height limit of 65536 leaves the text practically unbounded
        // downwards, so the full wrapped height is measured.
        return layout_text(fc.text, text, (primary ? 20.0f : 16.6f) * f, primary, true, text_width, 65536);
    }
    tsr::Result<float> pair_height(const SubtitleEvent& e) const {
        auto zh = TSR_TRY(measure(e.zh, CaptionRole::Primary));
        auto en = TSR_TRY(measure(e.en, CaptionRole::Secondary));
        return zh->metrics().height + gap + en->metrics().height;
    }
};

using StreamerSlots = std::array<std::optional<SubtitleEvent>, 3>;

// A new set of captions slides the stack up from below and cross-fades.
DrawResult follow_streamer_slots(const StreamerColumn& col, FrameStore& store, const StreamerSlots& slots) {
    // The same captions leave a running transition alone; restarting it here would hold the stack
    // at its starting offsets on each frame.
    if (slots == store.live_slots) return {};
    std::array<float, 3> to{};
    // Positions are built upwards from 0, newest first. With a newest caption 50 high, the one
    // before it 40 and a gap of 4, the offsets become -50 and -94; an empty slot takes no room.
    float bottom = 0;
    float newest = 0;
    for (int i = 2; i >= 0; --i) {
        if (!slots[static_cast<std::size_t>(i)]) continue;
        auto h = TSR_TRY(col.pair_height(*slots[static_cast<std::size_t>(i)]));
        if (newest == 0) newest = h + col.gap;
        bottom -= h;
        to[static_cast<std::size_t>(i)] = bottom;
        bottom -= col.gap;
    }
    // The stack slides only when the middle slot receives a caption, that is when the former
    // newest one has moved up. New text in the last slot alone takes its place at once.
    const bool moved = store.live_slots[1] != slots[1] && slots[1];
    store.live.from = to;
    // Everything starts lower by the newest caption's height plus the gap. In the example above
    // that is 54: the middle caption starts at -40, where it stood as the newest, and the new one
    // at 4, just below the column.
    if (moved)
        for (float& o : store.live.from) o += newest;
    store.live.to = to;
    store.live.start = col.fc.frame_instant;
    store.live.duration = moved ? kLiveSlide : std::chrono::nanoseconds{0};
    store.live.fade_start = moved ? std::optional<Instant>(col.fc.frame_instant) : std::nullopt;
    // Stored last: if measuring fails above, the old slots remain and the next frame tries the
    // same change again.
    store.live_slots = slots;
    return {};
}

// One caption of the stack at its place in the motion; one too tall for the
// column is fitted like the live caption.
DrawResult draw_streamer_slot(const StreamerColumn& col, RendererState& state, const SubtitleEvent& e,
                              std::size_t slot, const LiveMotion& motion, Rgba accent, Rgba distinct) {
    FrameCanvas& fc = col.fc;
    const DipRect& box = col.box;
    const float f = col.f;
    const float gap = col.gap;
    const float y = col.content_bottom + motion.offsets[slot];
    const float alpha = motion.opacities[slot];
    const bool incoming = slot == 2;
    std::span<const RevealStep> zh_steps, en_steps;
    // Reveal steps belong to the live caption's text, so they are used only while the slot holds
    // exactly that text. The spans point into state.lanes, which has to stay unchanged while they
    // are in use.
    if (incoming && e.zh == state.lanes.me_caption.zh.text) zh_steps = state.lanes.me_caption.zh.steps;
    if (incoming && e.en == state.lanes.me_caption.en.text) en_steps = state.lanes.me_caption.en.steps;
    auto zh = TSR_TRY(col.measure(e.zh, CaptionRole::Primary));
    auto en = TSR_TRY(col.measure(e.en, CaptionRole::Secondary));
    const float zh_h = zh->metrics().height;
    // The test uses the same measured heights as the stack's offsets, with the usual 0.01 for
    // float rounding.
    if (zh_h + gap + en->metrics().height > col.content_h + 0.01f) {
        // Starts from the Me lane's caption for the fields not set here; texts, colours and
        // reveals are then replaced by the slot's own, with the cross-fade's opacity in the
        // colours.
        LaneCaption c = build_lane_captions(state.lanes).me;
        c.primary = e.zh;
        c.secondary = e.en;
        c.primary_colour = with_alpha(accent, alpha);
        c.secondary_colour = with_alpha(distinct, alpha);
        c.primary_reveal.assign(zh_steps.begin(), zh_steps.end());
        c.secondary_reveal.assign(en_steps.begin(), en_steps.end());
        return draw_fitted_caption(fc, state, c, {box.left, y, box.right, y + col.content_h}, true, f, Lane::Me);
    }
    // An empty text draws nothing, but its placeholder height is still in zh_h, so the second line
    // stays where pair_height counted it.
    if (fc.drawn_design) {
        if (!e.zh.empty())
            if (auto r = draw_caption_text(fc, *zh, zh_steps, CaptionRole::Primary, box.left, y,
                                           with_alpha(accent, alpha));
                !r)
                return r;
        if (!e.en.empty())
            if (auto r = draw_caption_text(fc, *en, en_steps, CaptionRole::Secondary, box.left, y + zh_h + gap,
                                           with_alpha(distinct, alpha));
                !r)
                return r;
        return {};
    }
    const TextDrawStyle primary{.colour = with_alpha(accent, alpha), .size = 20 * f, .bold = true,
                                .top_aligned = true};
    const TextDrawStyle secondary{.colour = with_alpha(distinct, alpha), .size = 16.6f * f, .en_line = true,
                                  .top_aligned = true};
    // The rectangle is made very tall so that it does not cut any lines; the column's clip, pushed
    // by draw_streamer_frame, does the cutting.
    if (auto r = draw_text_in_rect(fc, e.zh, {box.left, y, box.right, y + 65536}, primary, true, zh_steps); !r)
        return r;
    return draw_text_in_rect(fc, e.en, {box.left, y + zh_h + gap, box.right, y + zh_h + gap + 65536}, secondary,
                             true, en_steps);
}

}  // namespace

// Draws the card first, from a state without lane text, then the remembered captions as a stack
// clipped to the content box, and last the brand label. `store` keeps the stack's motion from
// frame to frame.
DrawResult draw_streamer_frame(FrameCanvas& fc, FrameStore& store, RendererState& state, float width, float height,
                               float canvas_height) {
    CaptionSkin& skin = fc.tools->skin;
    const RenderSettings& s = state.lanes.settings;
    const ScaleMetrics m = skin.skin_label_metrics(fc.drawn_design, s.overlay_scale);
    const SkinRowMetrics p = fc.drawn_design ? skin.skin_row_metrics(*fc.drawn_design) : SkinRowMetrics{};
    const ContentBox cb = skin_content_box(fc.drawn_design, m, p, width);
    // At least 1, so that a card shorter than its reserves still leaves a box with positive height
    // for the text.
    const float content_h = std::max(1.0f, height - cb.top - cb.bottom_reserve);
    const float content_bottom = cb.top + content_h;
    const float f = m.factor;

    // The card alone: a scratch state without lane text.
    RenderSettings scratch_settings = s;
    scratch_settings.cable_enabled = false;
    scratch_settings.streamer_dual_subtitle_enabled = true;
    RendererState scratch;
    scratch.lanes = create_lane_state(scratch_settings, fc.frame_instant);
    scratch.lanes.design = state.lanes.design;
    if (!fc.drawn_design) {
        if (auto r = draw_plain_panel(fc, s.overlay_scale, s.overlay_opacity, width, height); !r) return r;
    } else {
        const std::string_view theme = fc.drawn_design->theme;
        // Extra row height that the theme's own row needs around the text; for gummy it is the 16
        // above and 16 below inside the bubble, as in draw_card_rows.
        const float allowance = theme == "gummy" ? 32.0f : theme == "typecard" ? 26.0f : 0.0f;
        if (auto r = paint_card(fc, scratch, width, height, {content_h + allowance}); !r) return r;
    }

    const DipRect box{cb.left, cb.top, cb.left + cb.width, content_bottom};
    // While blocked, the Me caption fills the column instead of the stack. Returning here leaves
    // store.live and live_slots untouched.
    if (state.lanes.blocked) {
        const LaneCaptions captions = build_lane_captions(state.lanes);
        return draw_fitted_caption(fc, state, captions.me, box, true, f, Lane::Me);
    }
    const StreamerColumn col{fc, box, cb.width, content_h, content_bottom, f, 4 * f};

    // Each caption keeps its newest text; a cut one gives up its fades.
    auto slots = state.lanes.remembered_events;
    for (auto& slot : slots)
        if (slot) {
            slot->zh = keep_caption_tail(slot->zh, state.lanes.caption_keep).text;
            slot->en = keep_caption_tail(slot->en, state.lanes.caption_keep).text;
        }
    if (auto followed = follow_streamer_slots(col, store, slots); !followed) return followed;
    const LiveMotion motion = live_motion(store.live, fc.frame_instant);

    const Rgba accent = read_hex_color(fc.drawn_design ? fc.drawn_design->me_ink : s.overlay_me_color)
                            .value_or(parse_hex_color("#9be7ff"));
    const Rgba distinct = distinct_text_colour(state.lanes, accent);
    // Sliding captions start below the column and leave at its top; the clip hides what lies
    // outside.
    fc.target->push_clip({box.left, box.top, box.right, box.bottom});
    // The lambda collects the first error, so that the clip is popped before the error is
    // returned. A plain return from the loop would leave it on the target.
    auto slot_result = [&]() -> DrawResult {
        // The outgoing caption first, the incoming one last.
        for (std::size_t slot = 0; slot < 3; ++slot) {
            // A caption that has faded out completely is skipped, so it neither costs a layout nor
            // leaves boxes in text_rects.
            if (!slots[slot] || !(motion.opacities[slot] > 0)) continue;
            if (auto r = draw_streamer_slot(col, state, *slots[slot], slot, motion, accent, distinct); !r) return r;
        }
        return {};
    }();
    fc.target->pop_clip();
    if (!slot_result) return slot_result;
    // The boxes are cut to the column as the drawing was; otherwise the hidden part of a sliding
    // caption would count as shown text.
    if (fc.text_rects) clip_dirty_rects(*fc.text_rects, {box.left, box.top, box.right - box.left, content_h});
    TSR_TRY(draw_brand_label(fc, width, canvas_height, f));
    return {};
}

namespace {

// Frames of the window itself, without a setup frame over them, whose card
// does not move by itself.
bool draws_by_picture(const FrameCanvas& fc, const RenderSettings& s, const OverlayFlags& flags) {
    // Fixed height and the streamer have drawing routes of their own, and a setup frame is painted
    // on the window afterwards, so the window would no longer show just the recorded picture.
    if (!fc.by_picture || s.overlay_fixed_height || fc.streamer_caption || flags.setup_mode || flags.hover)
        return false;
    // With animations off, a moving theme holds still and may be recorded like the others.
    return !(fc.drawn_design && fc.animations && is_animated_effect(fc.drawn_design->theme));
}

// The card and the lock caption drawn as a picture, then on the window only
// where the picture differs from the last one. False (nothing drawn) when
// the picture could not be kept.
tsr::Result<bool> draw_by_picture(FrameCanvas& fc, FrameStore& store, RendererState& state, const OverlayFlags& flags,
                                  float width, float height, const FrameLayout& layout, const ScaleMetrics& m,
                                  const LaneCaptions& captions, VisibleLanes shown, Instant now) {
    platform::Canvas& window = *fc.target;
    PictureRecorder recorder(window);
    recorder.reserve(store.picture.ops.size());
    fc.target = &recorder;
    // As for the text layer, the recording has to be complete, so no text may be skipped for lying
    // outside a redraw part.
    fc.redraw_part.reset();
    recorder.clear({0, 0, 0, 0});
    DrawResult card = paint_card(fc, state, width, height, layout.row_heights);
    // The lock caption is placed in window DIP, so a transform left behind by the card must not
    // reach it.
    recorder.set_transform({});
    if (card) card = draw_lock_caption(fc, state, flags, width, m, captions, shown, now);
    fc.target = &window;
    if (!card) {
        store.picture = {};
        return std::unexpected(card.error());
    }
    if (!recorder.complete()) {
        store.picture = {};
        return false;
    }
    FramePicture picture = recorder.take();
    picture.target = &window;
    // Anything else painted on the window since the last replay shows up as another revision; the
    // picture is then replayed whole.
    const bool shows_last = store.picture.target == &window && store.picture.revision == window.revision();
    std::optional<std::vector<DipRect>> parts;
    if (shows_last) parts = picture_changes(store.picture, picture, window.dpi());
    // Emptied before the replay: if that fails midway, the window shows neither picture and the
    // next frame must not compare with one.
    store.picture = {};
    auto replayed = replay_picture(picture, window, parts);
    if (!replayed) return std::unexpected(replayed.error());
    picture.revision = window.revision();
    store.picture = std::move(picture);
    // Tells later steps what was redrawn: none for the whole window, an empty list when nothing
    // differed.
    fc.damage = std::move(parts);
    return true;
}

}  // namespace

tsr::Result<DrawnFrame> draw_frame(FrameCanvas& fc, FrameStore& store, RendererState& state,
                                                  const OverlayFlags& flags, std::uint32_t width_u,
                                                  std::uint32_t height_u, const FrameLayout& layout, Instant now) {
    const RenderSettings& s = state.lanes.settings;
    fc.frame_instant = now;
    fc.streamer_caption = s.streamer_dual_subtitle_enabled && !s.cable_enabled;
    // The bracket is the exact opposite of the streamer condition above, so the two modes cannot
    // both be on.
    fc.video_caption = s.video_subtitles && (s.cable_enabled || !s.streamer_dual_subtitle_enabled);
    // Only the single-lane frame of variable height and video captions set the overflow flag here;
    // in the other modes the value already in the state stays in force.
    if ((!s.overlay_fixed_height && !s.cable_enabled && !s.streamer_dual_subtitle_enabled) || fc.video_caption)
        state.content_overflow = s.video_subtitles;
    store.streamer_caption = fc.streamer_caption;
    if (!fc.target || !fc.tools) return std::unexpected(std::string(kCanvasUnavailableMessage));
    platform::Canvas& window = *fc.target;

    const ScaleMetrics m = fc.tools->skin.skin_label_metrics(fc.drawn_design, s.overlay_scale);
    const LaneCaptions captions = build_lane_captions(state.lanes);
    const VisibleLanes shown = visible_lanes(state.lanes);
    fc.text_rects.emplace();

    const float width = static_cast<float>(width_u);
    // A canvas reporting less than 96 dpi, or 0, is treated as 96, which keeps the divisions below
    // meaningful.
    const float dpi = std::max(window.dpi(), 96.0f);
    const float window_w = canvas_dip(window.pixel_width(), dpi), window_h = canvas_dip(window.pixel_height(), dpi);
    float offset = 0;
    float draw_height = static_cast<float>(height_u);
    float canvas_h = window_h;
    if (s.overlay_fixed_height) {
        const float h = static_cast<float>(layout.content_height);
        store.fixed_canvas = true;
        store.fixed_width = width;
        // Rounded to whole pixels and back, so it equals the offscreen canvas exactly: 101 at 144
        // dpi is 151.5, becomes 152 pixels and is stored as about 101.33.
        store.fixed_height = static_cast<float>(pixels_u32(static_cast<double>(h) * dpi / 96)) * 96 / dpi;
        const std::uint32_t pw = pixels_u32(static_cast<double>(width) * dpi / 96);
        const std::uint32_t ph = pixels_u32(static_cast<double>(h) * dpi / 96);
        // The offscreen canvas is kept until its pixel size changes.
        if (!store.offscreen || store.offscreen->pixel_width() != pw || store.offscreen->pixel_height() != ph) {
            if (!store.make_canvas) return std::unexpected(std::string(kCanvasUnavailableMessage));
            auto made = TSR_TRY(store.make_canvas(pw, ph, dpi));
            store.offscreen = std::move(made);
        }
        // Sets the content against the window's bottom: 200 high in a window of 300 starts at 100.
        // Content taller than the window starts at 0 and loses its lower end.
        offset = std::max(0.0f, window_h - store.fixed_height);
        fc.target = store.offscreen.get();
        draw_height = h;
        canvas_h = store.fixed_height;
    } else {
        store.fixed_canvas = false;
    }

    auto backdrop = update_frosted_backdrop(store.backdrop, store.blur_region,
                                            fc.drawn_design && fc.drawn_design->theme == "glass", width, draw_height,
                                            fc.drawn_design ? 32.0f : 0.0f, dpi, offset);
    // The check on the next line may return, and by then the target can already be the offscreen
    // canvas.
    if (!backdrop) fc.target = &window;
    TSR_CHECK(backdrop);
    fc.target->set_transform({});
    fc.layer_picture = fc.by_picture ? &store.layer_picture : nullptr;
    bool pictured = false;
    if (draws_by_picture(fc, s, flags)) {
        auto drawn = draw_by_picture(fc, store, state, flags, width, draw_height, layout, m, captions, shown, now);
        if (!drawn) return std::unexpected(drawn.error());
        pictured = *drawn;
        if (!pictured) {
            // Not kept: drawn the plain way, whole.
            fc.text_rects.emplace();
            if (fc.fading_rects) fc.fading_rects.emplace();
            fc.damage.reset();
        }
    } else {
        // The other routes paint without recording, so the kept picture no longer tells what the
        // window shows.
        store.picture = {};
    }
    // A moving card that kept its size and place, on a frame the caption
    // changed: drawn where the card moved and where the text layer's calls
    // changed; the layer is brought up to date first, then only copied.
    fc.layer_fresh = false;
    // Repeats the conditions under which paint_card takes the layer route, and leaves out frames
    // that already have damage or were drawn as a picture.
    if (!fc.damage && fc.card_moved && fc.layer_picture && !pictured && !s.overlay_fixed_height &&
        !fc.streamer_caption && !state.content_overflow && !flags.setup_mode && !flags.hover && fc.animations &&
        fc.drawn_design && is_animated_effect(fc.drawn_design->theme)) {
        std::optional<std::vector<DipRect>> changed;
        TSR_TRY(draw_rows_through_layer(fc, state, width, draw_height, layout.row_heights, &changed));
        fc.layer_fresh = true;
        // No list means the layer was drawn whole. The frame is then painted in full as well, but
        // the layer is still only copied, since layer_fresh is set.
        if (changed) {
            changed->insert(changed->end(), fc.card_moved->begin(), fc.card_moved->end());
            fc.damage = std::move(changed);
        }
    }
    // Damage is in window coordinates and speaks of the window's pixels. It does not apply to the
    // offscreen canvas of a fixed-height frame, and a replayed picture is already on the window.
    const std::optional<std::vector<DipRect>> damage =
        s.overlay_fixed_height || pictured ? std::nullopt : fc.damage;
    fc.redraw_part.reset();
    if (damage) {
        std::vector<platform::RectF> parts;
        for (const DipRect& d : *damage) parts.push_back({d.left, d.top, d.right, d.bottom});
        // From here on, each way out has to pop this clip once, also when the list is empty.
        window.push_clip_rects(parts);
        if (!damage->empty()) {
            // One box around all parts, used to skip text early. Text lying between two parts is
            // still drawn, and the clip keeps it off the window.
            DipRect box = damage->front();
            for (const DipRect& d : *damage)
                box = {std::min(box.left, d.left), std::min(box.top, d.top), std::max(box.right, d.right),
                       std::max(box.bottom, d.bottom)};
            fc.redraw_part = FrameCanvas::RedrawPart{&window, box};
        }
    }
    // No part to draw again: the buffer holds this frame already.
    DrawResult card;
    if (!pictured && (!damage || !damage->empty())) {
        fc.target->clear({0, 0, 0, 0});
        if (fc.streamer_caption) fc.target->push_clip({0, 0, s.overlay_fixed_height ? width : window_w, canvas_h});
        card = fc.streamer_caption ? draw_streamer_frame(fc, store, state, width, draw_height, canvas_h)
                                   : paint_card(fc, state, width, draw_height, layout.row_heights);
        if (fc.streamer_caption) fc.target->pop_clip();
        // The card may leave a transform behind, and the lock caption is placed without one.
        fc.target->set_transform({});
        if (card) card = draw_lock_caption(fc, state, flags, width, m, captions, shown, now);
    }
    fc.target = &window;
    fc.redraw_part.reset();
    if (!card) {
        if (damage) window.pop_clip();
        return std::unexpected(card.error());
    }

    if (s.overlay_fixed_height) {
        // The content may be shorter than the window, so the strip above it is wiped before the
        // copy.
        window.clear({0, 0, 0, 0});
        TSR_TRY(window.draw_canvas(*store.offscreen, 0, offset));
    }

    DrawnFrame drawn;
    std::optional<std::uint8_t> mode;
    if (flags.setup_mode)
        mode = flags.setup_mode->resizable ? 1 : 0;
    else if (flags.lock == LockState::Unlocked)
        mode = 1;
    if (mode) {
        const float inset = fc.drawn_design ? 32.0f : 0.0f;
        // Returned whenever there is a mode, even if it is not painted: an unlocked frame without
        // hover reports the rectangle only.
        drawn.setup_frame = DipRect{inset, offset + inset, window_w - inset, window_h - inset};
        if (flags.setup_mode || flags.hover)
            if (auto r = draw_setup_frame(fc, *drawn.setup_frame, *mode); !r) {
                if (damage) window.pop_clip();
                return std::unexpected(r.error());
            }
    }
    if (damage) window.pop_clip();
    // The boxes were noted in the offscreen canvas's coordinates and move down with the copy;
    // without a fixed height the offset is 0 and they stay as they are.
    for (DipRect& r : *fc.text_rects) {
        r.top += offset;
        r.bottom += offset;
    }
    return drawn;
}

}  // namespace tsr
