#pragma once
// The numbers every skin card is sized by: paddings, insets and the label
// column per theme, the width left for caption text, the type styles of the
// caption roles, row heights and the card layouts, measured in the loaded
// fonts through the layout cache. Nothing here draws. Render thread only.
#include <memory>

#include "common/result.hpp"
#include "subtitle/caption_skin.hpp"
#include "subtitle/lane_captions.hpp"
#include "subtitle/text_layout_cache.hpp"

namespace tsr {

// Both lanes at four lines each: the card of video subtitles never shrinks
// below it.
inline constexpr std::string_view kReservedSampleText = "字\n字\n字\n字";

std::unique_ptr<CaptionSkin> make_skin_metrics(TextContext tc);

// One caption text laid out in the design's caption format for its role, as
// painters draw it (an empty text is laid out empty).
CachedTextResult layout_caption_layout(TextContext& tc, const std::optional<SubtitleDesign>& design,
                                       std::string_view text, CaptionRole role, float scale, float max_width);

// Whether a card holding `probe` as its sample text fits the height the
// settings allow: the reserved card's, or the fixed canvas when smaller.
tsr::Result<bool> probe_card_fit(CaptionSkin& skin, const RenderSettings& settings,
                                                const std::optional<SubtitleDesign>& design, float width,
                                                std::string_view probe);

// The height of one plain-card row (tag, primary and secondary lines).
HeightResult measure_caption_row(TextContext& tc, const LaneCaption& row, float width, float factor,
                                 std::string_view theme = {});

}  // namespace tsr
