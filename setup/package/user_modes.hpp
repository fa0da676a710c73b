#pragma once
// The two package modes that run as the desktop user: the clean-up of their
// own desktop shortcuts, and the removal of their data when the uninstaller
// was told to remove it.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsr::package {

// "-PublicShortcutPath" (required), "-DesktopDirectory", "-CompletionMarker".
// Removes "岚音桥.desktop" and "tsr-translator.desktop" from the user's
// desktop, the public shortcut itself excepted; writes "0" or "1" into the
// marker; returns the exit code (1 when it failed).
int run_cleanup_mode(std::span<const std::string> args);

// The client's folders below the user's RoamingAppData and LocalAppData, and
// its login secrets in the user's credential store. `storage_id` is the
// client's storage id before its edition word.
int run_remove_user_data_mode(std::string_view storage_id);

// The credential targets the client keeps for a storage id.
std::vector<std::string> client_secret_targets(std::string_view storage_id);

}  // namespace tsr::package
