#pragma once
// The program's icon in the notification area, with its menu.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tsr::platform {

enum class TrayPointer { Click, DoubleClick, Enter, Move, Leave };
enum class TrayButton { Left, Right, Middle, Other };
enum class TrayButtonState { Down, Up };

struct TrayEvent {
    TrayPointer kind = TrayPointer::Click;
    TrayButton button = TrayButton::Left;
    TrayButtonState state = TrayButtonState::Up;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TrayIconOptions {
    std::string id;
    std::string icon_png;  // the image's PNG bytes
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    // Off: only a right click opens the menu.
    bool menu_on_left_click = true;
};

struct TrayHandlers {
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(const TrayEvent& event)> on_icon;
};

class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    virtual const TrayIconOptions& options() const = 0;
    // Whether a tray host shows the icon now: a desktop without one (stock
    // GNOME) never does, and a window hidden there could not be reached.
    virtual bool shown() const = 0;
};

// A status icon on the display; created and used on the window thread, after
// the GUI toolkit is up. Its events arrive on that thread.
tsr::Result<std::unique_ptr<TrayIcon>> create_status_icon(TrayIconOptions options,
                                                                         TrayHandlers handlers);

// An icon without a display (the headless transport): it records its options
// and delivers the events it is given.
class RecordedTrayIcon final : public TrayIcon {
  public:
    RecordedTrayIcon(TrayIconOptions options, TrayHandlers handlers)
        : options_(std::move(options)), handlers_(std::move(handlers)) {}
    const TrayIconOptions& options() const override { return options_; }
    bool shown() const override { return shown_; }
    void set_shown(bool shown) { shown_ = shown; }
    void choose(std::string_view item_id) const {
        if (handlers_.on_menu) handlers_.on_menu(item_id);
    }
    void pointer(const TrayEvent& event) const {
        if (handlers_.on_icon) handlers_.on_icon(event);
    }

  private:
    TrayIconOptions options_;
    TrayHandlers handlers_;
    bool shown_ = true;
};

}  // namespace tsr::platform
