#pragma once
// The teammate-history panel the client shows beside the caption: the lines
// before the one on the caption, in the caption's look.
#include "common/subtitle_protocol.hpp"
#include "subtitle/subtitle_live.hpp"

namespace tsr {

inline constexpr std::size_t kHistoryPanelRows = 5;

// `drawn_design` is the design the caption is drawn with, if any. The panel
// always fits one pipe frame: rows too long for it keep their newest text.
HistoryOverlay build_history_overlay(const LaneState& lanes, const std::optional<SubtitleDesign>& drawn_design);

// "rgba(r,g,b,a)": channels as whole numbers, the alpha as the shortest
// decimal that reads back as the same float.
std::string rgba_text(float r, float g, float b, float a);

}  // namespace tsr
