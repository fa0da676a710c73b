#pragma once
// Finding the vendor's package beside the client, staging it to a path the
// vendor's programs can use, starting them elevated and followed by id, and
// restarting the machine when a removal needs it.
#include <filesystem>
#include <optional>
#include <string>

#include "client/vb_cable/cable_system.hpp"

namespace tsr::vb_cable {

inline constexpr const char* kSetupProgram = "VBCABLE_Setup_x64.exe";
inline constexpr const char* kDriverInf = "vbMmeCable64_win10.inf";

enum class DriverOperation { Install = 1, Uninstall = 2 };

// The first candidate that is a regular file: below the resource folder, then
// below the program's folder, each at vendor/vbcable/ and _up_/vendor/vbcable/.
// A path that is not one of ours (the working folder) is never offered.
std::optional<std::filesystem::path> find_bundled_vb_cable_file(const CableSystem& sys, std::string_view name);

// A regular file, not a folder and not a link.
bool is_plain_file(const std::filesystem::path& path);

// The folder as it is when its path is ASCII, else a copy in the one staging
// folder under ProgramData, made anew each time; the given folder when
// staging fails.
std::filesystem::path stage_driver_folder(const CableSystem& sys, const std::filesystem::path& folder);
// Copies regular files and folders; links are skipped, never followed.
Fallible<void> copy_folder_tree(const std::filesystem::path& source, const std::filesystem::path& target);

Fallible<std::uint32_t> run_bundled_setup(CableSystem& sys, const std::filesystem::path& program,
                                          const std::string& parameters, bool show);
Fallible<std::uint32_t> launch_vb_cable_operation(CableSystem& sys, const std::optional<std::filesystem::path>& setup,
                                                  const std::optional<std::filesystem::path>& inf, DriverOperation op);

// request_vb_cable_reboot's body.
Fallible<void> reboot_for_vb_cable(CableSystem& sys);

}  // namespace tsr::vb_cable
