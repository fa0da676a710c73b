#pragma once
// The handlers of the shell's own commands and of the settings commands.
#include "client/app.hpp"
#include "client/commands.hpp"
#include "client/translator/light_vad.hpp"
#include "platform/keyboard.hpp"
#include "client/updater_routes.hpp"

namespace tsr {

void register_app_commands(App& app, CommandDispatcher& dispatcher);
// The audio checks and the sound panel.
void register_audio_check_commands(App& app, CommandDispatcher& dispatcher);

// start_translation and stop_translation.
void register_translation_commands(App& app, CommandDispatcher& dispatcher);
// The voice-activity model the session's segmenters run on; the program
// that carries the model sets it before the first session.
void set_session_vad_factory(LightVadFactory factory);

// The process's keyboard state on the X display, opened on first use; null
// with the reason when there is no display.
platform::KeyboardState* process_keyboard(std::string& error);
// The self-updater as this application's pages reach it, and the tables of
// found updates per window.
UpdaterRoutes app_updater_routes(App& app);
UpdateResources& update_resources();

}  // namespace tsr
