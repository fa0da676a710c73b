#pragma once
// The handlers of the shell's own commands and of the settings commands.
#include "client/app.hpp"
#include "client/commands.hpp"

namespace tsr {

void register_app_commands(App& app, CommandDispatcher& dispatcher);
// The audio checks and the sound panel.
void register_audio_check_commands(App& app, CommandDispatcher& dispatcher);

}  // namespace tsr
