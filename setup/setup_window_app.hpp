#pragma once
// The installer window: the page in the web-view shell (GTK windows, or the
// loopback transport when TESSARIN_LOOPBACK_INFO names a file), wired to
// the installer's commands and close hook.
#include <optional>

#include "setup/fallback.hpp"

namespace tsr::setup {

// The exit code once the window has closed; nullopt when the window could
// not be built, which leaves the installer to its fallback.
std::optional<int> run_setup_window_app(const SetupHost& host);

}  // namespace tsr::setup
