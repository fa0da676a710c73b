#pragma once
// The desktop's clipboard and its "open" action for files and addresses.
#include <expected>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr::platform {

// Puts UTF-8 text on the CLIPBOARD selection and offers it to a clipboard
// manager. Runs on the thread that runs GTK's main context, which keeps
// serving the text to other programs while it owns the selection.
tsr::Result<void> set_clipboard_text(std::string_view text);

// Runs xdg-open with `target` as one argument (and the blank-separated
// `arguments`, if any) as the desktop user: a browser refuses to run as root
// for an elevated client. Waits up to 3 s for xdg-open's exit code; a helper
// still running then is reaped in the background and counts as success.
// The control panel's sound page ("control.exe" with "mmsys.cpl") is the
// desktop's volume control, pavucontrol, run the same way.
tsr::Result<void> shell_open(std::string_view target, std::string_view arguments);

}  // namespace tsr::platform
