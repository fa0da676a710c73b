#pragma once
// Sample subtitle pipe records for tests and benchmarks.
#include <ostream>
#include <type_traits>

#include "common/subtitle_protocol.hpp"

namespace tsr::event {
// Failed test comparisons show events as they go over the pipe.
template <class T>
    requires std::is_constructible_v<Event, T>
std::ostream& operator<<(std::ostream& os, const T& e) {
    return os << encode_event(Event(e));
}
}  // namespace tsr::event

namespace tsr::testing {

inline RenderSettings sample_render_settings() {
    RenderSettings s;
    s.me_enabled = true;
    s.cable_enabled = true;
    s.communication_language = "en";
    s.overlay_lock_shortcut = "Ctrl+F8";
    s.teammate_pause_shortcut = "F9";
    s.overlay_width = 600;
    s.overlay_height = 160;
    s.overlay_scale = 100;
    s.overlay_opacity = 20;
    s.overlay_cable_color = "#9be7ff";
    s.overlay_me_color = "#FFD36E";
    return s;
}

inline SubtitleDesign sample_design() {
    return SubtitleDesign{"glass", 640, 110, 85, "#ffffff", "#ffd36e", true, true, true, false, "anime",
                          "notosanssc", 0.75f};
}

// A teammate's final line as the session forwards it.
inline SubtitleEvent sample_final_subtitle() {
    SubtitleEvent e;
    e.kind = "subtitle";
    e.state = "final";
    e.source = "cable";
    e.en = "Rotate to B, they are stacking site with an Operator.";
    e.zh = "转 B，他们在包点架了狙。";
    e.message = "";
    e.running = true;
    e.turn_id = "turn-7f3c2a";
    e.client_turn_seq = 42;
    e.speech = SpeechSpan{1'718'000'000'123, 1'718'000'002'456, 3};
    return e;
}

}  // namespace tsr::testing
