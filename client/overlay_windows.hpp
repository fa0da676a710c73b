#pragma once
// The windows around the caption (history panel, setup masks, live tools)
// as the overlay drives them: web-view windows by label in physical pixels,
// the monitors, the pointer and the two keys the overlay polls. The shell
// version runs every window operation on the window thread and waits for
// it; tests use an in-memory one.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.hpp"
#include "platform/desktop_screen.hpp"
#include "platform/keyboard.hpp"
#include "platform/webview_shell.hpp"

namespace tsr {

using WindowResult = std::expected<void, std::string>;

class OverlayWindows {
  public:
    virtual ~OverlayWindows() = default;

    virtual std::expected<std::vector<platform::MonitorArea>, std::string> monitors() = 0;
    virtual std::optional<platform::PixelPoint> pointer() = 0;
    virtual bool left_button_down() = 0;
    virtual bool escape_down() = 0;

    virtual bool exists(std::string_view label) = 0;
    // Created hidden whatever the config says; shown with `show`.
    virtual WindowResult create(const platform::WindowConfig& config) = 0;
    virtual WindowResult show(std::string_view label) = 0;
    virtual WindowResult hide(std::string_view label) = 0;
    virtual WindowResult destroy(std::string_view label) = 0;
    virtual WindowResult move(std::string_view label, platform::PixelPoint to) = 0;
    virtual WindowResult resize(std::string_view label, platform::PixelSize size) = 0;
    virtual std::expected<platform::PixelSize, std::string> inner_size(std::string_view label) = 0;
    virtual std::expected<double, std::string> scale_factor(std::string_view label) = 0;
    virtual std::expected<bool, std::string> visible(std::string_view label) = 0;
    virtual WindowResult set_ignore_cursor(std::string_view label, bool ignore) = 0;
    // A page event, its payload's keys in the order given; an unknown window
    // drops it.
    virtual WindowResult emit(std::string_view label, std::string_view event, ordered_json payload) = 0;
    // Runs a job on the window thread later.
    virtual void post(std::function<void()> job) = 0;
};

// Windows of the shell, monitors and pointer of the screen, keys of the
// keyboard state. `screen` and `keys` may be null (no display): monitors
// then fail, the pointer is unknown and no key is down.
std::unique_ptr<OverlayWindows> make_shell_overlay_windows(platform::Shell& shell,
                                                           std::shared_ptr<platform::DesktopScreen> screen,
                                                           std::shared_ptr<platform::KeyboardState> keys);

}  // namespace tsr
