#pragma once
// What another program sees of a top-level window on the X display, through
// its own connection: for tests of windows made by other processes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_surface.hpp"

namespace tsr::platform::testing {

struct SeenWindow {
    unsigned long id = 0;
    std::string title;    // _NET_WM_NAME
    std::string wm_name;  // WM_NAME
    bool override_redirect = false;
    int depth = 0;
    bool viewable = false;
    bool takes_focus = true;  // WM_HINTS input
    PixelRect rect;
    int input_rects = 0;  // the input shape's rectangles; 0 is click-through
    std::optional<std::uint32_t> fixed_canvas;
    // _KDE_NET_WM_BLUR_BEHIND_REGION: x, y, width, height per rectangle.
    std::vector<long> blur_behind;
};

// 0xAARRGGBB pixels, rows top to bottom.
struct ProbeImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

// Writes the image as a PNG file; false when it cannot.
bool write_png(const std::string& path, const ProbeImage& image);

class X11Probe {
  public:
    X11Probe();
    ~X11Probe();
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;
    bool connected() const;

    // The first top-level window of the class.
    std::optional<SeenWindow> find(std::string_view window_class);
    // 0xAARRGGBB at (x, y) of the window.
    std::optional<std::uint32_t> pixel(unsigned long window, int x, int y);
    // The whole window's picture.
    std::optional<ProbeImage> image(unsigned long window);
    // Sets Xft.dpi in the root window's resources.
    void set_xft_dpi(std::uint32_t dpi);
    // Removes the resources again.
    void clear_resources();
    // Sets the root's _NET_WORKAREA, as a desktop's panels would; none
    // removes it.
    void set_work_area(std::optional<PixelRect> area);

    // The root's children, bottom to top.
    std::vector<unsigned long> stacking();
    // Maps a plain top-level window of the probe's own, as another program
    // would, asking to be kept above the others when `kept_above`; 0 when
    // it cannot.
    unsigned long map_window(const PixelRect& rect, bool kept_above = false);
    void raise_window(unsigned long window);
    void destroy_window(unsigned long window);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tsr::platform::testing
