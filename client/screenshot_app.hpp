#pragma once
// Chat translation in the running application: the one flow, made with the
// windows around the caption, reached by the shortcut watcher and logout.
#include <memory>

#include "client/app.hpp"
#include "client/screenshot_translation.hpp"

namespace tsr {

// Made on the first call once the overlay host exists; null before.
std::shared_ptr<ScreenshotTranslation> app_screenshot_translation(App& app);

// The translate and view keys, posted to the window thread.
void post_screenshot_translation(App& app, const ScreenshotGate& gate, bool answer_if_connecting = false);
void post_screenshot_toggle(App& app, const ScreenshotGate& gate);

// Logout's step: nothing of this login stays.
void clear_screenshot_state(App& app);

}  // namespace tsr
