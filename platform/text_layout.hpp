#pragma once
// Text measuring for the caption renderer: lays out one text in a box and
// reports its size and lines, without a display. Sizes are DIP (one DIP is a
// pixel at 96 dpi). Render thread only: a measurer is not shared by threads.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tsr::platform {

enum class TextAlign : std::uint8_t { Leading, Center, Trailing };

struct TextLayoutRequest {
    std::string_view text;
    // A font family name, or one of the renderer's font ids ("system",
    // "app-default", "notosanssc", ...).
    std::string_view font = "system";
    float size = 16;           // DIP
    std::uint16_t weight = 400;  // 400 regular, 700 bold
    float max_width = 4096;    // wrapping width
    float max_height = 65536;  // the box; text beyond it still counts
    TextAlign align = TextAlign::Leading;
};

struct TextLayoutMetrics {
    float width = 0;   // of the widest line
    float height = 0;  // of all lines
    std::uint32_t line_count = 0;
    std::vector<float> line_heights;  // top to bottom
};

using TextLayoutResult = tsr::Result<TextLayoutMetrics>;

class TextMeasurer {
  public:
    virtual ~TextMeasurer() = default;
    virtual TextLayoutResult layout_text(const TextLayoutRequest& request) = 0;
};

// The fontconfig family list for a font id or family name: the renderer's
// font ids by their faces, "Segoe UI" as sans-serif, "Consolas" as monospace.
std::string font_family_for(std::string_view font);

// Pango on an off-screen cairo surface at 96 dpi.
std::unique_ptr<TextMeasurer> make_pango_text_measurer();

// Fixed metrics for tests: every character below U+0800 is half the size
// wide, every other one the full size; a line is 1.25 × size tall. Lines wrap
// at blanks where they can, else between characters. A text starting with
// "!fail" fails with the rest of it as the error.
std::unique_ptr<TextMeasurer> make_fixed_text_measurer();

}  // namespace tsr::platform
