#pragma once
// One complete frame of the caption overlay: the card (plain rows, or the
// design's card), the streamer caption stack, the lock caption, the
// fixed-height canvas composited at the bottom and the setup frame. Render
// thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "subtitle/frame_canvas.hpp"
#include "subtitle/frame_picture.hpp"
#include "subtitle/frosted_backdrop.hpp"
#include "subtitle/scale_metrics.hpp"

namespace tsr {

enum class LockState : std::uint8_t { Unlocked = 0, Locked = 1, Inactive = 2 };

inline constexpr std::string_view kCanvasUnavailableMessage = "Direct2D 字幕画布不可用。";

// What the frame shows besides the lanes.
struct OverlayFlags {
    LockState lock = LockState::Inactive;
    std::optional<SetupMode> setup_mode;
    bool hover = false;  // the pointer is over the unlocked overlay
    std::optional<Instant> lock_caption_until;
};

// The streamer caption stack's slide: offsets of the outgoing, current and
// incoming captions from the content box's bottom, and the cross-fade.
struct LiveTransition {
    Instant start{};
    std::chrono::nanoseconds duration{0};
    std::optional<Instant> fade_start;
    std::array<float, 3> from{};
    std::array<float, 3> to{};
};

struct LiveMotion {
    std::array<float, 3> offsets{};
    std::array<float, 3> opacities{};
};
LiveMotion live_motion(const LiveTransition& t, Instant now);
// Whether the slide or the cross-fade still moves at `now`.
bool live_transition_running(const LiveTransition& t, Instant now);

using CanvasMaker =
    std::function<tsr::Result<std::unique_ptr<platform::Canvas>>(std::uint32_t, std::uint32_t, float)>;

// Kept between frames.
struct FrameStore {
    bool streamer_caption = false;
    bool fixed_canvas = false;
    float fixed_width = 0;
    float fixed_height = 0;  // whole pixels, in DIP
    std::unique_ptr<platform::Canvas> offscreen;
    CanvasMaker make_canvas;  // for the fixed-height canvas
    FrostedBackdrop backdrop;      // behind the glass theme's card
    BlurRegionSetter blur_region;  // the overlay window's
    LiveTransition live;
    std::array<std::optional<SubtitleEvent>, 3> live_slots;  // as last laid out
    FramePicture picture;        // the last frame drawn by its picture
    FramePicture layer_picture;  // the moving themes' text layer, alike
};

struct DrawnFrame {
    // The frame the hit test uses, when setup mode is on or the overlay is
    // unlocked.
    std::optional<DipRect> setup_frame;
};

// The parts (window DIP, on whole pixels) of a moving theme's frame of
// `width` × `height` DIP that may differ between its frames at `since` and
// at the frame instant, every caption and setting being the same; none when
// any of it may.
std::optional<std::vector<DipRect>> moving_card_changes(FrameCanvas& fc, float width, float height, Instant since);

// The card of the frame: without a design the plain panel, its rows and the
// brand label; with one, the theme's card. The theme painters plug in here.
DrawResult paint_card(FrameCanvas& fc, RendererState& state, float width, float height,
                      const std::vector<float>& rows);

// `height` is the layout's content height; `window` the canvas (window)
// size in DIP.
tsr::Result<DrawnFrame> draw_frame(FrameCanvas& fc, FrameStore& store, RendererState& state,
                                                  const OverlayFlags& flags, std::uint32_t width, std::uint32_t height,
                                                  const FrameLayout& layout, Instant now);

bool is_animated_effect(std::string_view theme);

// The translucent dark panel behind the plain overlay.
DrawResult draw_plain_panel(FrameCanvas& fc, std::uint32_t overlay_scale, std::uint32_t overlay_opacity, float width,
                            float height);
// The setup frame's outline; mode 1 adds the corner and side handles.
DrawResult draw_setup_frame(FrameCanvas& fc, const DipRect& frame, std::uint8_t mode);

// The lock state's pill in the top-right corner, and its text's colour,
// which reads on the pill over the design's card.
Rgba lock_caption_pill(bool locked);
Rgba lock_caption_text_colour(const SubtitleDesign* design, bool locked);
DrawResult draw_lock_caption(FrameCanvas& fc, const RendererState& state, const OverlayFlags& flags, float width,
                             const ScaleMetrics& metrics, const LaneCaptions& captions, VisibleLanes shown,
                             Instant now);

// The stack of the user's own captions in dual-subtitle mode without the cable.
DrawResult draw_streamer_frame(FrameCanvas& fc, FrameStore& store, RendererState& state, float width,
                               float height, float canvas_height);

}  // namespace tsr
