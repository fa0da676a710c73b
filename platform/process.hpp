#pragma once
// What a program knows about its own process: its arguments as the system
// passed them and the path of its executable.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tsr::platform {

// The program name first, then every argument, byte for byte.
std::vector<std::string> process_arguments();

// nullopt when the system does not tell.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace tsr::platform
