#pragma once
// The overlay's place in the application: the host that the overlay
// controller reaches the shell, the settings and the session through, and
// the page commands of the overlay.
#include "client/app.hpp"
#include "client/commands.hpp"
#include "client/overlay_controller.hpp"
#include "client/history_window.hpp"
#include "client/translator/error_event.hpp"

namespace tsr {

// The controller's view of the running application.
OverlayHost make_overlay_host(App& app);

// The stored access token, then the service's word on the account's
// streamer right ("请先登录" without a login).
boost::asio::awaitable<OverlayResult> check_streamer_right(const AppState& state);

// Where session events go from the shell: the main page and the overlay.
TranslationEventTarget translation_event_target(platform::Shell& shell);

void register_overlay_commands(App& app, CommandDispatcher& dispatcher);

// The history window above the caption (null before the overlay host is
// made) and the screenshot record it shows.
std::shared_ptr<HistoryWindow> app_history_window();
ScreenshotState& app_screenshot_state();

// Whether that window's panel can be placed above the caption now; from a
// thread that may wait for the window thread.
bool history_panel_ready(platform::Shell& shell);

// Whether `window` is the current live-tools session's window and the tools
// show: a stop from any other live-tools window stops nothing.
bool live_tools_showing_in(std::string_view window);

}  // namespace tsr
