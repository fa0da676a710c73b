#pragma once
// The desktop's folder chooser, shown without a modal loop: the window
// thread keeps running while it is open, and several may be open at once.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tsr::platform {

// On the GTK thread only. `done` runs there once, with the chosen folder or
// nullopt when the dialog was cancelled or could not be shown. An empty
// `start` leaves the starting place to the desktop.
void open_folder_dialog(const std::string& title, const std::filesystem::path& start,
                        std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace tsr::platform
