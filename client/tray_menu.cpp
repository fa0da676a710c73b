/*
 * Sets up the tray icon and turns its menu choices and clicks into operations on the main window.
 * Both handlers are bound when the icon is created and act through the application's shell. It
 * also answers the page's request to hide the window when the icon is not visible, since a hidden
 * window could then not be reached through the tray.
 */
#include "client/tray_menu.hpp"

#include "client/second_launch.hpp"
#include "common/result.hpp"

namespace tsr {

platform::TrayIconOptions tray_icon_options() {
    platform::TrayIconOptions o;
    o.id = std::string(kTrayId);
    o.icon_png = std::string(app_icon_png());
    o.tooltip = std::string(kTrayTooltip);
    o.menu = {{"show", "打开岚音桥"}, {"quit", "退出"}};
    // Keeps the left click free for showing the window, which the click handler does.
    o.menu_on_left_click = false;
    return o;
}

tsr::Result<void> create_tray_icon(App& app) {
    platform::TrayHandlers handlers;
    // Both handlers hold the application by reference, so it has to outlive the icon it stores.
    handlers.on_menu = [&app](std::string_view id) { handle_tray_menu_event(app, id); };
    handlers.on_icon = [&app](const platform::TrayEvent& e) { handle_tray_icon_click(app, e); };
    // Without a display a recorded icon with the same options and handlers is stored, so callers
    // find a tray in either case.
    if (!app.shell().has_display()) {
        app.tray = std::make_unique<platform::RecordedTrayIcon>(tray_icon_options(), std::move(handlers));
        return {};
    }
    // A failure returns here, before the stored tray is replaced.
    auto icon = TSR_TRY(platform::create_status_icon(tray_icon_options(), std::move(handlers)));
    app.tray = std::move(icon);
    return {};
}

// The ids must match those in the menu options; an unknown id is ignored.
void handle_tray_menu_event(App& app, std::string_view item_id) {
    if (item_id == "show") {
        show_main_window(app);
    } else if (item_id == "quit") {
        // Quitting closes the main window instead of ending the process here, and does nothing
        // when that window does not exist.
        if (app.shell().has_window(kMainWindowLabel))
            (void)app.shell().apply(kMainWindowLabel, platform::WindowOp{platform::WindowOpKind::Close});
    }
}

bool tray_event_shows_main_window(const platform::TrayEvent& e) {
    return e.kind == platform::TrayPointer::Click && e.button == platform::TrayButton::Left &&
           e.state == platform::TrayButtonState::Up;
}

void handle_tray_icon_click(App& app, const platform::TrayEvent& event) {
    if (tray_event_shows_main_window(event)) show_main_window(app);
}

bool hide_main_window_without_tray(App& app, platform::PageCall& call) {
    // False leaves the call unanswered for the caller to handle, which includes the normal case of
    // a visible icon.
    if (call.cmd != "plugin:window|hide" || !app.tray || app.tray->shown()) return false;
    std::string target = call.window;
    // A string label in the arguments overrides the calling window: a hide sent by another window
    // with label "main" is judged by "main".
    if (auto it = call.args.find("label"); it != call.args.end() && it->is_string()) target = it->get<std::string>();
    if (target != kMainWindowLabel) return false;
    auto done = app.shell().apply(target, platform::WindowOp{platform::WindowOpKind::Minimize});
    // The call counts as handled even when minimising fails; the page then gets the error as its
    // reply.
    if (done) call.reply.ok(nullptr);
    else call.reply.err(done.error());
    return true;
}

}  // namespace tsr
