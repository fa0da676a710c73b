#pragma once
// The tray icon of the application: its menu and what a click on it does.
#include <expected>
#include <string>
#include <string_view>

#include "client/app.hpp"
#include "common/result.hpp"

namespace tsr {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "岚音桥";
platform::TrayIconOptions tray_icon_options();
tsr::Result<void> create_tray_icon(App& app);
void handle_tray_menu_event(App& app, std::string_view item_id);
// A left click whose button came up; nothing else shows the window.
bool tray_event_shows_main_window(const platform::TrayEvent& event);
void handle_tray_icon_click(App& app, const platform::TrayEvent& event);
// The page's hide of the main window where no tray host shows the icon: the
// window is minimised instead, so the taskbar brings it back. True when the
// call was answered here.
bool hide_main_window_without_tray(App& app, platform::PageCall& call);

}  // namespace tsr
