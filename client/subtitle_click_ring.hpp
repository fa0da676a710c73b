#pragma once
// The short light-blue ring that answers a press on the caption: its style,
// its timing curve and the pixels of one frame. The ring is drawn on the
// processor into a small premultiplied ARGB square that a click-through
// popup shows for about half a second.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "platform/pixel_popup.hpp"

namespace tsr {

struct ClickRingStyle {
    double diameter = 0;  // at the start, device-independent pixels
    double stroke = 0;
    std::array<std::uint8_t, 3> color{};
    double alpha = 0;
    double opacity = 0;
    double scale = 0;     // size factor reached at the end
    double duration = 0;  // milliseconds
    std::array<double, 4> easing{};  // x1, y1, x2, y2 of the timing curve

    bool operator==(const ClickRingStyle&) const = default;
};

// The built-in style, read once.
const ClickRingStyle& click_ring_style();
// An object with all eight keys, or an array of the eight values in order.
tsr::Result<ClickRingStyle> parse_click_ring_style(const json& value);

// Width and height of the ring's square at a press scale: the largest ring
// plus one pixel on every side.
std::int32_t click_ring_side(const ClickRingStyle& style, double scale);
// Whether a press scale gets a ring at all.
bool click_ring_scale_accepted(double scale);
// The eased progress for a linear progress 0..1 on the style's curve.
double click_ring_eased(const ClickRingStyle& style, double progress);
// Writes every pixel of a side × side frame at eased progress `eased`
// (premultiplied ARGB, top row first).
void render_click_ring_frame(const ClickRingStyle& style, double scale, double eased, std::int32_t side,
                             std::span<std::uint32_t> pixels);

// What the ring needs of the application. The popup and the timer are made
// on the window thread, which runs `post`'s jobs.
struct ClickRingHost {
    // The label of the current live-tools session, if any.
    std::function<std::optional<std::string>()> current_label;
    std::function<void(std::function<void()>)> post;
    std::function<tsr::Result<std::unique_ptr<platform::PixelPopup>>(platform::PixelRect)> open_popup;
    std::function<tsr::Result<std::unique_ptr<platform::WindowTimer>>(std::chrono::milliseconds,
                                                                                      std::function<void()>)>
        start_timer;
};

// A press on the caption (any thread): shown on the window thread when the
// live-tools session current now is still current there.
void show_caption_click_ring(std::shared_ptr<const ClickRingHost> host, std::int32_t x, std::int32_t y, double scale);
// The window thread's side of the press.
void show_click_ring_for_session(std::shared_ptr<const ClickRingHost> host, const std::string& label, std::int32_t x,
                                 std::int32_t y, double scale);
// Closes the ring of that session, if it shows (window thread).
void stop_click_ring_for(const std::string& label);
// The ring on the screen now: its window rectangle (window thread).
std::optional<platform::PixelRect> current_click_ring();

}  // namespace tsr
