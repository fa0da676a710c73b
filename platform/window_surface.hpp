#pragma once
// The native side of one shell window that the client shapes itself: its
// frame and client area in pixels, the visible region, the background it
// paints, its icon, its minimum tracking size, the web view's memory hint,
// and the changes it reports (resize, DPI, visibility, minimise, maximise).
//
// Each shell backend provides one per window; the recorded surface keeps the
// same state in memory for the headless transport and for tests.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tsr::platform {

struct PixelSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

struct PixelPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PixelPoint&) const = default;
};

// Right and bottom are exclusive.
struct PixelRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool operator==(const PixelRect&) const = default;
};

struct SurfaceFrame {
    PixelRect window;          // the whole window on the screen
    PixelPoint client_origin;  // the client area's top left on the screen
    PixelSize client;
    std::uint32_t dpi = 96;
};

struct SurfaceStates {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool operator==(const SurfaceStates&) const = default;
};

enum class SurfaceChange { Resized, DpiChanged, Moved, StateChanged, Destroyed };

class WindowSurface {
  public:
    virtual ~WindowSurface() = default;

    virtual tsr::Result<SurfaceFrame> frame() const = 0;
    virtual SurfaceStates states() const = 0;

    // See-through where nothing is painted: an alpha visual and a clear view.
    virtual tsr::Result<void> enable_transparency() = 0;
    // Opaque: the warm white #FAF7F1; otherwise clear.
    virtual void set_opaque_background(bool opaque) = 0;
    // The part of the window that shows, in window coordinates; none shows all.
    virtual tsr::Result<void> set_region(std::optional<std::vector<PixelRect>> bands) = 0;
    virtual tsr::Result<void> set_icon_png(std::string_view png) = 0;
    // What the window asks for on its own, and what it is told to keep.
    virtual PixelSize base_min_tracking_size() const = 0;
    virtual void set_min_tracking_size(PixelSize size) = 0;
    // A hint to the web view to hold less memory while unseen.
    virtual void set_memory_target_low(bool low) = 0;
    // Re-frames the window and re-fits its web view to the client area.
    virtual tsr::Result<void> refit_content() = 0;

    // One handler; changes arrive on the window thread.
    virtual void on_change(std::function<void(SurfaceChange)> handler) = 0;
};

// The surface state kept in memory. The owner moves the frame and the states
// and reports the changes, as a display would.
class RecordedSurface final : public WindowSurface {
  public:
    tsr::Result<SurfaceFrame> frame() const override { return frame_; }
    SurfaceStates states() const override { return states_; }
    tsr::Result<void> enable_transparency() override {
        transparent_ = true;
        return {};
    }
    void set_opaque_background(bool opaque) override { opaque_ = opaque; }
    tsr::Result<void> set_region(std::optional<std::vector<PixelRect>> bands) override {
        region_ = std::move(bands);
        return {};
    }
    tsr::Result<void> set_icon_png(std::string_view png) override {
        icon_png_ = std::string(png);
        return {};
    }
    PixelSize base_min_tracking_size() const override { return base_min_; }
    void set_min_tracking_size(PixelSize size) override { min_tracking_ = size; }
    void set_memory_target_low(bool low) override { memory_low_ = low; }
    tsr::Result<void> refit_content() override {
        ++refits_;
        return {};
    }
    void on_change(std::function<void(SurfaceChange)> handler) override { handler_ = std::move(handler); }

    // The owner's side.
    void set_frame(SurfaceFrame f) { frame_ = f; }
    void set_states(SurfaceStates s) { states_ = s; }
    void set_base_min_tracking_size(PixelSize s) { base_min_ = s; }
    void report(SurfaceChange change) {
        if (handler_) handler_(change);
    }

    // What the client did.
    bool transparent() const { return transparent_; }
    std::optional<bool> opaque() const { return opaque_; }
    const std::optional<std::vector<PixelRect>>& region() const { return region_; }
    const std::string& icon_png() const { return icon_png_; }
    std::optional<PixelSize> min_tracking_size() const { return min_tracking_; }
    std::optional<bool> memory_target_low() const { return memory_low_; }
    int refits() const { return refits_; }

  private:
    SurfaceFrame frame_;
    SurfaceStates states_;
    PixelSize base_min_;
    bool transparent_ = false;
    std::optional<bool> opaque_;
    std::optional<std::vector<PixelRect>> region_;
    std::string icon_png_;
    std::optional<PixelSize> min_tracking_;
    std::optional<bool> memory_low_;
    int refits_ = 0;
    std::function<void(SurfaceChange)> handler_;
};

}  // namespace tsr::platform
