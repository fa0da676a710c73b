#pragma once
// Where the system is installed: the folder the package records in the
// registry, the Program Files default, and how two install folders compare.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.hpp"

namespace tsr::setup {

inline constexpr std::string_view kInstallKey = "Software\\Tessarin\\岚音桥";
inline constexpr std::string_view kDefaultFolderName = "tessarin-translator";
inline constexpr std::string_view kClientName = "tessarin-client";

// The recorded folder of one root, exactly as stored; nullopt when that root
// names none (missing, not a string, empty).
std::optional<std::filesystem::path> recorded_install_dir(platform::Registry& registry, platform::RegistryRoot root);

// Program Files joined with "tessarin-translator".
std::filesystem::path default_install_dir();

// The machine's record, then the user's, then the default: what is shown.
std::filesystem::path find_install_dir(platform::Registry& registry);

// The machine's record, else the default. The package records and reads
// only the machine's, so only this one is an installation to update, move
// or remove; a folder only the user root names is not.
std::filesystem::path find_machine_install_dir(platform::Registry& registry);

// Trailing "/" dropped (the root stays "/"); compared exactly, as this file
// system compares names.
std::string path_compare_key(const std::filesystem::path& dir);
bool same_install_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tsr::setup
