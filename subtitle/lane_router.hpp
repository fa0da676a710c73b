#pragma once
// The lanes as the headless render thread keeps them: real lane state from
// the settings, translation events routed to their lane's queue, the queue
// timing of the render loop, and each pass counted as a drawn frame. The
// overlay's own event handling takes its place once it draws.
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "platform/text_layout.hpp"
#include "subtitle/subtitle_events.hpp"
#include "subtitle/subtitle_live.hpp"

namespace tsr {

class LaneRouter {
  public:
    LaneRouter(const RenderSettings& settings, Instant now, std::unique_ptr<platform::TextMeasurer> measurer);

    // Stores the settings and rebuilds both lanes from their queues.
    void store_settings(const RenderSettings& settings, Instant now);
    void set_design(std::optional<SubtitleDesign> design);

    // A queue error (a fit test's) is returned and ends rendering.
    tsr::Result<EventEffects> apply_translation(const SubtitleEvent& event, Instant now);
    // The render loop's queue step, when its timer is due: whether either
    // lane's captions changed (a due reveal step alone changes none).
    tsr::Result<bool> advance(Instant now);
    // The lanes whose captions a drawn frame shows: shown by the settings and
    // the design, showing captions, and the user's not covered by the
    // screenshot panel's message.
    VisibleLanes seen_lanes(bool overlay_visible) const;
    // After a drawn frame: only what was seen counts as shown.
    void mark_drawn(Instant now);
    // The lanes nobody sees (a hidden overlay, a lane the design or the panel
    // hides) keep only their newest captions (see skip_unseen_subtitles), so
    // they never back up. Whether a lane changed.
    tsr::Result<bool> settle_unseen(Instant now, bool overlay_visible);
    // When the loop must wake next; none when nothing waits or fades.
    std::optional<Instant> next_deadline(Instant now) const;

    const LaneState& lanes() const { return state_.lanes; }
    // What the frame drawing works on.
    RendererState& state() { return state_; }

    // The lanes' fit tests without a design: each joined text on one line of
    // the plain card. Outside dual mode the me lane takes nothing but two
    // empty texts, so it never joins two entries.
    FitAnswer lane_texts_fit(std::string_view en, std::string_view zh, Lane lane);

  private:
    FitTest fit_test(Lane lane);
    // The me lane's last meaningful caption, from the finals just shown.
    void remember_me(const std::vector<ShownFinal>& shown);
    void update_lane(Lane lane, Instant now);

    RendererState state_;
    std::unique_ptr<platform::TextMeasurer> measurer_;
};

}  // namespace tsr
