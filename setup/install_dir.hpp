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

// find_install_dir for the installs that change or run what lies in the
// folder (update, removal of an installation elsewhere): a folder only the
// user's record names counts only when no one but root can change it and
// the path to it, else the default stands. The installer runs as root, and
// the desktop user writes their own record.
std::filesystem::path find_install_dir_to_change(platform::Registry& registry);

// The folder and every folder above it: real folders (no links) owned by
// root, writable by no one else (an ancestor may be sticky instead).
bool root_guarded_path(const std::filesystem::path& dir);

// Trailing "/" dropped (the root stays "/"); compared exactly, as this file
// system compares names.
std::string path_compare_key(const std::filesystem::path& dir);
bool same_install_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tsr::setup
