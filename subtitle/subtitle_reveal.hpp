#pragma once
// Drawing a lane's caption lines into their box: the newest rows kept, the
// line scrolled smoothly when older words drop off, and appended text faded
// in. The drawing context is drawing's; the scheduling of reveal frames is
// here. Render thread only.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "subtitle/subtitle_live.hpp"

namespace tsr {

inline constexpr std::chrono::milliseconds kRevealFrameInterval{16};
inline constexpr std::chrono::milliseconds kLineScroll{240};

// One laid-out caption line placed in its box, moved up by `offset`.
struct CaptionLineDraw {
    std::string_view text;
    CaptionRole role = CaptionRole::Primary;
    float scale = 1;
    float left = 0;
    float top = 0;
    float width = 0;
    float height = 0;
    float offset = 0;
};

// A UTF-16 range of the line drawn at an opacity (0.25 .. 1).
struct FadeRange {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    float opacity = 1;
    bool operator==(const FadeRange&) const = default;
};

// What drawing provides to paint caption lines.
class CaptionCanvas {
  public:
    virtual ~CaptionCanvas() = default;
    // The line with its fading ranges, in one draw: the laid-out text itself
    // never carries a fade.
    virtual SubtitleResult draw_caption_line(const CaptionLineDraw& line, std::span<const FadeRange> fades) = 0;
    virtual void record_text_bounds(const DipRect& bounds) = 0;
};

struct CaptionTexts {
    std::string_view zh;
    std::string_view en;
    std::span<const RevealStep> zh_steps;
    std::span<const RevealStep> en_steps;
    bool show_original = true;
};

SubtitleResult draw_caption_lines(CaptionCanvas& canvas, CaptionTools& tools, RendererState& state,
                                  const std::optional<SubtitleDesign>& design, const CaptionTexts& texts,
                                  const DipBox& box, Lane lane, float scale, Instant now);

// The fade ranges of the steps still fading at `now`.
std::vector<FadeRange> fading_ranges(std::span<const RevealStep> steps, Instant now);

// The drawn offset of a line at `now`: eased out (cubic) from start to target.
float line_scroll_offset(const LineScroll& scroll, Instant now);
bool fixed_transition_running(const LineScrollTable& table, Instant now);

// When the next reveal frame is due: every 16 ms while a shown lane's text
// fades, exactly at the end of the last fade; none when nothing fades.
std::optional<Instant> next_reveal_deadline(const LaneState& lanes, Instant now);

}  // namespace tsr
