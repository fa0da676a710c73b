#pragma once
// The brand window of the native tool windows (runtime repair, installer
// fallback): a borderless 600 x 420 window in the product's look with its
// title line, minimise and close glyphs, the application icon and the brand
// name, drawn with Cairo and Pango. The caller gives it a view of labels,
// buttons, a panel and a progress bar and hears about clicks; what the view
// says is the caller's. Positions are in pixels of the 600 x 420 layout.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsr::platform {

struct BrandLabel {
    std::string text;
    int x = 0, y = 0, width = 0, height = 0;
    double size = 13;
    bool bold = false;
    std::string colour = "#626c70";
    bool centred = false;
};

// A one-line read-only text box without border: text too long for it is cut
// in the middle with an ellipsis, and the whole text is its tooltip.
struct BrandTextBox {
    std::string text;
    int x = 0, y = 0, width = 0, height = 0;
    double size = 12;
    std::string colour = "#22272b";
};

struct BrandButton {
    std::string id;
    std::string text;
    int x = 0, y = 0, width = 0, height = 44;
    bool primary = false;
    bool enabled = true;
    bool link = false;  // drawn as underlined text
};

struct BrandPanel {
    int x = 0, y = 0, width = 0, height = 0;
    std::string colour = "#fffdf9";
    double radius = 12;
};

struct BrandProgress {
    int x = 0, y = 0, width = 0, height = 10;
    std::optional<double> fraction;  // nullopt: unknown, left empty
};

struct BrandView {
    std::vector<BrandPanel> panels;
    std::vector<BrandLabel> labels;
    std::vector<BrandTextBox> text_boxes;
    std::vector<BrandButton> buttons;
    std::optional<BrandProgress> progress;
};

inline constexpr const char* kBrandCloseId = "close";
inline constexpr const char* kBrandMinimiseId = "minimise";

class BrandWindow {
  public:
    struct Handlers {
        // A button of the view was clicked.
        std::function<void(const std::string& id)> clicked;
        // The close glyph, the window manager's close or SIGTERM: true lets
        // the window close.
        std::function<bool()> close_requested;
        std::function<void()> tick;       // every tick interval while shown
        std::function<void()> shown;      // once, when first mapped
        std::function<void()> activated;  // each time the window gains focus
    };

    virtual ~BrandWindow() = default;
    virtual void show(const BrandView& view) = 0;
    // Runs the main loop until the window has closed.
    virtual void run() = 0;
    virtual void close() = 0;
    // Modal, owned by the window: true for OK.
    virtual bool ask_ok_cancel(std::string_view caption, std::string_view text) = 0;
    // Modal folder chooser; nullopt when cancelled.
    virtual std::optional<std::string> pick_folder(std::string_view title, std::string_view start) = 0;
};

// The X title is `title`; `icon_png` is the application icon file. nullptr
// without a display.
std::unique_ptr<BrandWindow> open_brand_window(std::string_view title, std::string icon_png, int tick_ms,
                                               BrandWindow::Handlers handlers);

}  // namespace tsr::platform
