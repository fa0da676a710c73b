/*
 * Answers two questions for driver operations: is a set-up process running, and does a status file
 * lie beside the client program.
 */
#include "client/vb_cable/guards.hpp"

#include <array>
#include <string_view>

#include "client/vb_cable/driver_ops.hpp"

namespace tsr::vb_cable {

Fallible<bool> is_vb_cable_setup_running() {
    static constexpr std::array<std::string_view, 2> kNames{"VBCABLE_Setup_x64.exe", "VBCABLE_Setup.exe"};
    return platform::process_image_running(kNames);
}

std::optional<std::filesystem::path> audio_setup_status_path(const CableSystem& sys) {
    // A bare file name has no parent folder, so it gives nullopt like a missing program path.
    if (!sys.program_path || !sys.program_path->has_parent_path()) return std::nullopt;
    return sys.program_path->parent_path() / "audio-setup.status";
}

bool audio_setup_status_exists(const CableSystem& sys) {
    auto path = audio_setup_status_path(sys);
    return path && is_plain_file(*path);
}

}  // namespace tsr::vb_cable
