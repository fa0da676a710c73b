#pragma once
// The overlay window follows its content: the frame layout's size becomes the
// back buffer and the window rectangle, the caption's bottom-left corner stays
// where the user put it while the card grows, shrinks or gains its effect
// margin, and the window is placed by default, restored, shown and reported to
// the client. Render thread only.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/overlay_window.hpp"
#include "subtitle/frame_drawing.hpp"
#include "subtitle/render_thread.hpp"

namespace tsr {

inline constexpr std::string_view kCanvasTooTallMessage = "字幕内容超出显卡画布尺寸。";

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
    std::optional<platform::PixelSize> window_region;
    std::uint32_t buffer_dpi = 0;
    platform::PixelSize buffer_size{};
    std::unique_ptr<platform::Canvas> back_buffer;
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
// so a resize leaves it where it is in the stacking order.
SubtitleResult commit_window_size(Placement& p, PlacementLink& link, bool presented, bool with_design,
                                  bool keep_z_order);

// `dpi` is the effective one: the pinned DPI of a fixed canvas.
SubtitleResult reset_window_position(Placement& p, PlacementLink& link, const RenderSettings& settings,
                                     bool with_design, std::uint32_t dpi);
SubtitleResult restore_window_position(Placement& p, PlacementLink& link, const RenderSettings& settings,
                                       bool with_design, std::uint32_t dpi, OverlayPosition position);
// The caption's bottom-left corner on the screen.
std::expected<OverlayPosition, std::string> window_anchor(const Placement& p, const platform::OverlayWindow& window);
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
SubtitleResult compute_frame_layout(FrameLayoutCache& cache, Placement& p, RendererState& state, CaptionTools& tools,
                                    const std::optional<SubtitleDesign>& drawn, std::uint32_t dpi, Instant now,
                                    const CanvasMaker& make_canvas);

}  // namespace tsr
