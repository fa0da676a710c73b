#pragma once
// The installer's entry: one of its modes, chosen from the command line.
#include <span>
#include <string>

namespace tsr::setup {

enum class SetupMode { RuntimeFlags, CloseClient, NativeInstall, Default };

// `args` holds the program path first; only the second argument selects.
SetupMode choose_setup_mode(std::span<const std::string> args);

// Whether a mode may run without administrator rights: only the status
// flag, which must answer within 2 s.
bool mode_needs_admin(SetupMode mode, std::span<const std::string> args);

// Runs the process's mode and gives its exit code.
int setup_main();

}  // namespace tsr::setup
