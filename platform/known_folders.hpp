#pragma once
// The Windows known folders the programs use, mapped to XDG and FHS places.
// Every one can be pointed elsewhere by an environment variable, which is how
// tests give each run its own folders. A copy that runs as root for a user
// (see session_user.hpp) resolves the per-user folders from that user's home
// and ignores its own HOME, XDG_* and TMPDIR; ProgramData stays machine-wide.
#include <filesystem>
#include <optional>

namespace tsr::platform {

enum class KnownFolder {
    LocalAppData,    // TESSARIN_LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share
    RoamingAppData,  // TESSARIN_ROAMINGAPPDATA, else $XDG_CONFIG_HOME, else ~/.config
    ProgramData,     // TESSARIN_PROGRAMDATA, else /var/lib
    Temp,            // TESSARIN_TEMP, else $TMPDIR, else /tmp
    Desktop,         // TESSARIN_DESKTOP, else ~/Desktop
    Downloads,       // TESSARIN_DOWNLOADS, else ~/Downloads
    ProgramFiles,    // TESSARIN_PROGRAMFILES, else /opt
    StartMenuPrograms,  // TESSARIN_APPLICATIONS, else /usr/local/share/applications
    // There is no all-users desktop here: the public desktop is the desktop
    // user's own. TESSARIN_PUBLIC_DESKTOP, else Desktop.
    PublicDesktop,
};

// nullopt when the folder cannot be determined (no home directory, or an
// override or variable that is set to a relative path).
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace tsr::platform
