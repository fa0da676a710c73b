#pragma once
// One translation-session event applied to the lanes: which lane it belongs
// to, whether it is stale or a repeat, the per-lane sequence records, the
// queues, the two status cards, the session flags and the teammate history.
// Render thread only.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "subtitle/subtitle_live.hpp"

namespace tsr {

// "cable" for the teammates, "me" and "me_anchor" for the user, each alone or
// followed by a dot and more; trimmed and ASCII case-folded.
std::optional<Lane> lane_of_source(std::string_view source);

// The fit tests the queue operations take for this event.
struct LaneFitTests {
    FitTest team;     // the teammate queue's
    FitTest me_live;  // the me queue's in dual mode
};

struct EventEffects {
    bool redraw = false;           // the frame must be laid out again
    bool history_changed = false;  // the history panel must be sent again
    bool reset_caches = false;     // a stopped session: drawn caption caches go
};

// A queue error (the backlog) is fatal and returned at once.
tsr::Result<EventEffects> apply_subtitle_event(LaneState& lanes, const SubtitleEvent& event,
                                                               Instant now, const LaneFitTests& fits);

// The me queue's test outside dual mode: only two empty texts fit, so the
// queue never joins two entries.
FitAnswer empty_texts_fit(std::string_view en, std::string_view zh);

}  // namespace tsr
