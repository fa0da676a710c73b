#pragma once
// The package program: its modes, the integrity check, the rights, and the
// silent, passive and visible runs of the package and of the uninstaller.
#include <span>
#include <string>

namespace tsr::package {

// `args` holds the program name first; returns the exit code.
int package_main(std::span<const std::string> args);

}  // namespace tsr::package
