#pragma once
// The pointer on the caption overlay: where a press lands on the setup frame
// (move, a corner or a side), the size a resize drag gives, and the record the
// message handling shares with the render loop. Render thread only.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "common/panic.hpp"
#include "platform/overlay_display.hpp"
#include "subtitle/caption_skin.hpp"

namespace tsr {

// Hit-test zones: low byte the zone, high byte the side.
inline constexpr std::uint16_t kZoneMove = 0x0002;
inline constexpr std::uint16_t kZoneTopLeft = 0x0101;
inline constexpr std::uint16_t kZoneBottomLeft = 0x0001;
inline constexpr std::uint16_t kZoneTopRight = 0x0100;
inline constexpr std::uint16_t kZoneBottomRight = 0x0000;
inline constexpr std::uint16_t kZoneLeft = 0x0103;
inline constexpr std::uint16_t kZoneRight = 0x0003;
inline constexpr std::uint16_t kZoneUnknown = 0x00FF;

// 0: setup mode without resizing, 1: resizable, 2: no frame interaction.
inline constexpr std::uint8_t kInteractMove = 0;
inline constexpr std::uint8_t kInteractResize = 1;
inline constexpr std::uint8_t kInteractNone = 2;

// `point` is the pointer in window pixels (none when it cannot be read).
std::uint16_t hit_test_setup_frame(std::optional<platform::PixelPoint> point, std::uint8_t mode,
                                   const DipRect& frame, std::uint32_t dpi);
platform::PointerCursor zone_cursor(std::uint16_t zone);

struct DragSize {
    std::uint32_t width = 0;
    std::uint32_t scale = 0;
    bool operator==(const DragSize&) const = default;
};
// A side drag changes the width; a corner drag the width and the scale by one
// factor, stopped as soon as either reaches its limit.
DragSize drag_setup_geometry(std::uint32_t width, std::uint32_t scale, float dx, bool left_edge, bool corner);

enum class DragKind : std::uint8_t { Side = 0, Corner = 1, None = 2 };

struct PendingGeometry {
    std::uint32_t edge = 0;  // 1: keep the right edge where it was
    std::int32_t right = 0;
    std::uint32_t width = 0;
    std::uint32_t scale = 0;
};

struct InteractionState {
    std::optional<DipRect> frame;
    std::optional<DragSize> current_size;
    std::optional<PendingGeometry> pending;
    DragSize drag_start_size;
    std::int32_t drag_start_x = 0;
    std::int32_t drag_start_right = 0;
    bool left_edge = false;
    DragKind drag = DragKind::None;
    bool drag_finished = false;
    std::uint8_t mode = kInteractNone;
    // The window's own move: where the pointer and the window started.
    std::optional<platform::PixelPoint> move_pointer;
    platform::PixelPoint move_origin{};
};

// The record behind a single-thread guard: finding it taken means a step
// re-entered another, which is a broken invariant.
class InteractionCell {
  public:
    class Borrow {
      public:
        explicit Borrow(InteractionCell& cell) : cell_(cell) {
            if (cell_.taken_) panic("the interaction state is already borrowed");
            cell_.taken_ = true;
        }
        ~Borrow() { cell_.taken_ = false; }
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
        InteractionState* operator->() { return &cell_.state_; }
        InteractionState& operator*() { return cell_.state_; }

      private:
        InteractionCell& cell_;
    };
    Borrow borrow() { return Borrow(*this); }

  private:
    InteractionState state_;
    bool taken_ = false;
};

}  // namespace tsr
