#pragma once
// Start-up of the application mode: the TLS back end, the one copy per user,
// the shell, the token refresh, the main window and the tray.
#include <expected>
#include <string>

#include "client/app.hpp"
#include "client/shell_host.hpp"
#include "common/result.hpp"
#include "runtime/runtime_status.hpp"
#include "runtime/runtime_tool.hpp"

namespace tsr {

// The installed web runtime and the configured minimum of this program.
RuntimeVersionSources client_runtime_sources();
// The repair window's host: this program, its icon and the repair program
// installed beside it.
RuntimeWindowHost client_runtime_window_host();

// Once per process, before any connection: the TLS back end of the HTTP
// client becomes the process default.
void install_tls_provider();

// What the application hands its shell: the set-up step, the shutdown on
// closing the main window, every page command's handler and the updater's
// built-in calls. The application state must be managed already.
ClientShellOptions app_shell_options(App& app);

// Builds the application and runs its event loop; returns only when the
// shell cannot be built (or this launch handed over to a running copy).
tsr::Result<void> run_app();

// The shell's set-up step: starts the token refresh, prepares the main
// window, makes the tray and the overlay controller.
tsr::Result<void> setup_app(App& app);

}  // namespace tsr
