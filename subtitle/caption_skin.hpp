#pragma once
// What the lanes need from the caption skins: card metrics, the caption text
// format and the card layouts. The themes implement it; tests use the fixed
// skin below.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/subtitle_design.hpp"
#include "platform/text_layout.hpp"
#include "subtitle/scale_metrics.hpp"

namespace tsr {

struct LaneState;

enum class Lane : std::uint8_t { Team, Me };

// The translated line is the primary one, the original line the secondary.
enum class CaptionRole : std::uint8_t { Label = 0, Primary = 1, Secondary = 2 };

struct FrameLayout {
    std::vector<float> row_heights;  // top to bottom
    std::uint32_t content_height = 0;
};
using FrameLayoutResult = tsr::Result<FrameLayout>;
using HeightResult = tsr::Result<float>;

// Rectangles in DIP, by their edges or by their origin and size.
struct DipRect {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    bool operator==(const DipRect&) const = default;
};
struct DipBox {
    float left = 0;
    float top = 0;
    float width = 0;
    float height = 0;
};

// Paddings of a skin's caption row, in DIP.
struct SkinRowMetrics {
    float top = 0;
    float right = 0;
    float base = 0;
    float left = 0;
};

// One lane's caption block as a card shows it.
struct CaptionBlock {
    Lane lane = Lane::Team;
    std::string primary;    // translated text
    std::string secondary;  // original text
    std::string tag;        // the lane's label
};

class CaptionSkin {
  public:
    virtual ~CaptionSkin() = default;
    // The scale metrics of the design's scale (of `overlay_scale` without a
    // design), with the skin's label offsets.
    virtual ScaleMetrics skin_label_metrics(const std::optional<SubtitleDesign>& design,
                                            std::uint32_t overlay_scale) = 0;
    virtual SkinRowMetrics skin_row_metrics(const SubtitleDesign& design) = 0;
    // The caption text width of the themes without a layout of their own.
    virtual float skin_text_width(const SubtitleDesign& design, float width) = 0;
    // One caption line in the design's caption text format.
    virtual platform::TextLayoutResult layout_caption_text(const SubtitleDesign& design, std::string_view text,
                                                           CaptionRole role, float scale, float max_width) = 0;
    // The card for the drawn design (none: the plain card) and the shown lanes.
    virtual FrameLayoutResult layout_subtitle_card(const LaneState& lanes, const std::optional<SubtitleDesign>& design,
                                                   float width) = 0;
    // The ordinary card layout, and the reserved card of video subtitles with
    // `first_sample` as the teammate lane's sample text.
    virtual FrameLayoutResult layout_skin_card(const LaneState& lanes, const std::optional<SubtitleDesign>& design,
                                               float width) = 0;
    virtual FrameLayoutResult layout_reserved_card(const LaneState& lanes, const std::optional<SubtitleDesign>& design,
                                                   float width, std::string_view first_sample) = 0;
    // Block heights: the plain card's or a themed row's, and the typecard's
    // and radio's own.
    virtual HeightResult measure_caption_block(const std::optional<SubtitleDesign>& design, const CaptionBlock& block,
                                               float text_width, float factor) = 0;
    virtual HeightResult measure_typecard_text(const SubtitleDesign& design, const CaptionBlock& block,
                                               float text_width) = 0;
    virtual HeightResult measure_radio_text(const SubtitleDesign& design, const CaptionBlock& block,
                                            float text_width) = 0;
};

// What measuring needs: the text layout service and the skins.
struct CaptionTools {
    platform::TextMeasurer& text;
    CaptionSkin& skin;
};

// Fixed metrics over the given measurer: every theme has row paddings
// (4, 4, 10, 4), a caption block is its translated line at 20 × f bold plus
// its original line at 17.333334 × f, the typecard and radio blocks add 28
// and 18, and a card is its blocks plus twice the vertical padding and a row
// gap between two blocks.
std::unique_ptr<CaptionSkin> make_fixed_caption_skin(platform::TextMeasurer& text);

}  // namespace tsr
