#pragma once
// The overlay's place in the application: the host that the overlay
// controller reaches the shell, the settings and the session through, and
// the page commands of the overlay.
#include "client/app.hpp"
#include "client/commands.hpp"
#include "client/gpu_overlay.hpp"
#include "client/translator/error_event.hpp"

namespace tsr {

// The controller's view of the running application.
OverlayHost make_overlay_host(App& app);

// Where session events go from the shell: the main page and the overlay.
TranslationEventTarget translation_event_target(platform::Shell& shell);

void register_overlay_commands(App& app, CommandDispatcher& dispatcher);

// Whether `window` is the current live-tools session's window and the tools
// show: a stop from any other live-tools window stops nothing.
bool live_tools_showing_in(std::string_view window);

}  // namespace tsr
