#pragma once
// What the shell and the settings need of the subtitle overlay control. The
// overlay (its controller, the renderer link and the shortcut watcher) is not
// part of this build yet: no controller is ever created, so every operation
// that needs one fails with the controller's own "not initialised" text, and
// shutdown has no renderer to stop.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "client/services.hpp"
#include "client/settings/record.hpp"

namespace tsr {

inline constexpr std::string_view kOverlayNotInitialised = "字幕组件尚未初始化。";
inline constexpr std::string_view kOverlayNotBuilt = "字幕组件尚未包含在此版本中。";

// Creates the process's overlay controller from the settings; fails here.
std::expected<void, std::string> init_overlay_controller(const Settings& settings);

// Starts the overlay shortcut watcher at most once per process. With no
// overlay there is nothing for its shortcuts to act on, and no thread starts.
void spawn_overlay_shortcut_watcher();

// Whether the controller exists; its text when not.
std::expected<void, std::string> overlay_controller();

// What shutdown asks of the shell.
struct OverlayShutdownHost {
    std::function<void()> hide_main_window;  // failures ignored
    std::function<void(int)> exit;           // ends the event loop with a code
};

// Hides the overlay, stops a renderer (none here), hides "main" and tells the
// shell to exit with code 0.
void shutdown_overlay(const OverlayShutdownHost& host);

// The settings commands' side of the overlay, answering as a missing
// controller does.
class MissingOverlayControl final : public OverlayControl {
  public:
    std::expected<bool, std::string> render_settings_unchanged(const Settings&) override;
    std::expected<void, std::string> read_overlay_state(bool required) override;
    std::expected<void, std::string> validate_fixed(const Settings&) override;
    std::expected<void, std::string> apply_render_settings(const Settings&) override;
};

}  // namespace tsr
