/*
 * Brings the main window back for a second launch, whose arguments and directory are ignored, and
 * does nothing when that window does not exist.
 */
#include "client/second_launch.hpp"

namespace tsr {

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

void show_main_window(App& app) {
    platform::Shell& shell = app.shell();
    if (!shell.has_window(kMainWindowLabel)) return;
    for (auto kind : {platform::WindowOpKind::Unminimize, platform::WindowOpKind::Show, platform::WindowOpKind::Focus})
        (void)shell.apply(kMainWindowLabel, platform::WindowOp{kind});
}

}  // namespace tsr
