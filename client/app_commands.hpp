#pragma once
// The handlers of the shell's own commands and of the settings commands.
#include "client/app.hpp"
#include "client/commands.hpp"
#include "client/updater_routes.hpp"

namespace tsr {

void register_app_commands(App& app, CommandDispatcher& dispatcher);
// The audio checks and the sound panel.
void register_audio_check_commands(App& app, CommandDispatcher& dispatcher);

// The self-updater as this application's pages reach it, and the tables of
// found updates per window.
UpdaterRoutes app_updater_routes(App& app);
UpdateResources& update_resources();

}  // namespace tsr
