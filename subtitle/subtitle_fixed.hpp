#pragma once
// Fitting the lanes' captions into a caption card of fixed height, and the
// small collection helpers the card layout and the history panel use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "subtitle/subtitle_live.hpp"

namespace tsr {

inline constexpr std::string_view kFixedCanvasTooSmallMessage = "当前字号和字幕区域超过固定画布可用高度。";

// Rows and card height for a canvas of `canvas_height` DIP; sets the state's
// content-overflow flag when the content is taller. Without a fixed height in
// the settings a canvas too small for one character per text grows instead of
// failing.
FrameLayoutResult layout_fixed_canvas(RendererState& state, CaptionTools& tools,
                                      const std::optional<SubtitleDesign>& design, float available_width,
                                      float canvas_height, Instant now);

// Each row's block height; the first measuring error is returned.
tsr::Result<std::vector<float>> measure_card_rows(CaptionTools& tools,
                                                                 const std::vector<CaptionBlock>& rows,
                                                                 const std::optional<SubtitleDesign>& design,
                                                                 float width, float factor);

// A card row as a skin lays it out: its block and, when it has one, its line.
struct SkinCardRow {
    CaptionBlock block;
    std::optional<platform::TextLayoutMetrics> line;
};
std::vector<platform::TextLayoutMetrics> collect_card_lines(const std::vector<SkinCardRow>& rows);

// Rows for the history panel from the teammate history (newest first): the
// events skip .. skip + count - 1, oldest of them first.
std::vector<HistoryRow> collect_history_rows(const std::deque<SubtitleEvent>& history, std::size_t skip,
                                             std::size_t count, bool show_original, bool show_labels,
                                             std::string_view label);

// Intersects each rectangle with the bounds and drops those left empty. A NaN
// bound leaves the rectangle's own side.
void clip_dirty_rects(std::vector<DipRect>& rects, const DipBox& bounds);

}  // namespace tsr
