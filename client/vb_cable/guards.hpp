#pragma once
// What every driver operation checks before it acts: whether the vendor's
// set-up program is running, and whether the installation package left its
// result file beside the client. The lock itself is platform/install_mutex.
#include <filesystem>
#include <optional>

#include "client/vb_cable/cable_system.hpp"

namespace tsr::vb_cable {

// The vendor's set-up program under either of its names, any letter case.
Fallible<bool> is_vb_cable_setup_running();

std::optional<std::filesystem::path> audio_setup_status_path(const CableSystem& sys);
// A regular file (not a folder, not a link) at that path.
bool audio_setup_status_exists(const CableSystem& sys);

}  // namespace tsr::vb_cable
