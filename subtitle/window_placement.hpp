#pragma once
// The overlay window follows its content: the frame layout's size becomes the
// back buffer and the window rectangle, the caption's bottom-left corner stays
// where the user put it while the card grows, shrinks or gains its effect
// margin, and the window is placed by default, restored, shown and reported to
// the client. Render thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "platform/overlay_window.hpp"
#include "subtitle/frame_drawing.hpp"
#include "subtitle/render_thread.hpp"

namespace tsr {

inline constexpr std::string_view kCanvasTooTallMessage = "字幕内容超出显卡画布尺寸。";
// The tallest back buffer, in pixels.
inline constexpr std::uint32_t kCanvasPixelLimit = 16384;

struct FrameAnchor {
    bool set = false;
    std::int32_t x = 0;  // the effect margin, pixels
    std::int32_t y = 0;  // the window height less the margin, pixels
    bool operator==(const FrameAnchor&) const = default;
};

struct Placement {
    std::uint32_t content_width = 0;  // DIP, margins included
    std::uint32_t content_height = 0;
    float effect_margin = 0;  // of the committed window
    bool size_changed = false;
    FrameAnchor prepared_anchor;
    FrameAnchor committed_anchor;
    std::uint32_t anchor_edge = 0;  // 1: keep the right edge at anchor_right
    std::int32_t anchor_right = 0;
    // How far below the place the user gave it the caption sits, in pixels,
    // because its window would otherwise reach above the work area.
    std::int32_t pushed_down = 0;
    std::optional<platform::PixelSize> window_region;
    std::uint32_t buffer_dpi = 0;
    platform::PixelSize buffer_size{};
    std::unique_ptr<platform::Canvas> back_buffer;
    // Counts the buffers made: a new one may take a freed one's address.
    std::uint64_t buffer_serial = 0;
    bool visible = false;
};

// What placement reports through.
struct PlacementLink {
    platform::OverlayWindow& window;
    const WriterSender& writer;
    PublishedVisibility& visibility;
};

std::int32_t pixels_i32(double dip, double scale);

SubtitleResult resize_swap_chain(Placement& p, const RenderSettings& settings, bool with_design, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t dpi, const CanvasMaker& make_canvas);

// The anchor of a fresh layout: the content's bottom-left corner in the window.
void prepare_anchor(Placement& p, bool with_design, std::uint32_t content_height, std::uint32_t dpi);

// After a present. `keep_z_order`: the overlay is unlocked outside setup mode,
// so a resize leaves it where it is in the stacking order. `in_work_area`: a
// window that grows above its monitor's work area is moved down into it, and
// back up to the user's place once it is short enough again.
SubtitleResult commit_window_size(Placement& p, PlacementLink& link, bool presented, bool with_design,
                                  bool keep_z_order, bool in_work_area = false);

// `dpi` is the effective one: the pinned DPI of a fixed canvas.
SubtitleResult reset_window_position(Placement& p, PlacementLink& link, const RenderSettings& settings,
                                     bool with_design, std::uint32_t dpi);
SubtitleResult restore_window_position(Placement& p, PlacementLink& link, const RenderSettings& settings,
                                       bool with_design, std::uint32_t dpi, OverlayPosition position);
// The caption's bottom-left corner on the screen, where the user put it.
tsr::Result<OverlayPosition> window_anchor(const Placement& p, const platform::OverlayWindow& window);
SubtitleResult report_window_position(const Placement& p, PlacementLink& link);
SubtitleResult publish_visibility(const Placement& p, PlacementLink& link);
SubtitleResult show_overlay_window(Placement& p, PlacementLink& link, bool visible);

// The frame's layout, reused until it is dirty or the DPI changes; sizes the
// back buffer and prepares the window's anchor.
struct FrameLayoutCache {
    std::optional<FrameLayout> layout;
    bool dirty = true;
    // The stable height of the me lane's row per utterance (dual subtitles).
    std::optional<std::string> stable_turn;
    float stable_height = 0;
};
// The most a window may be high, in DIP: the work area, and never more than
// the canvas limit. Asked only when the layout is made anew; none: no limit.
using LayoutRoom = std::function<std::optional<float>()>;
// A caption that would grow the window past the room keeps the newest text
// that fits (LaneState::caption_keep); a fixed canvas fits its own lines.
SubtitleResult compute_frame_layout(FrameLayoutCache& cache, Placement& p, RendererState& state, CaptionTools& tools,
                                    const std::optional<SubtitleDesign>& drawn, std::uint32_t dpi, Instant now,
                                    const CanvasMaker& make_canvas, const LayoutRoom& room = {});

}  // namespace tsr
