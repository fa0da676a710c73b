#pragma once
// Installing or bringing up to date the system's own virtual audio driver
// from its package beside the client (resources/tessarin-audio): the device
// node with the driver's hardware id, created when there is none, and the
// driver on it; the default devices put back afterwards.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/vb_cable/cable_system.hpp"
#include "common/result.hpp"
#include "platform/driver_store.hpp"

namespace tsr {

struct OwnDriverInstall {
    bool restart_needed = false;
};

// What the installation reaches besides the cable system's registry, sound
// server, program path and lock.
struct OwnDriverSystem {
    vb_cable::CableSystem* cable = nullptr;
    std::function<bool()> is_admin;
    std::function<tsr::Result<platform::audio::DriverUpdate>(
        platform::Registry&, const std::string& instance_id, const platform::audio::InfDriver&,
        const std::vector<platform::audio::VirtualPairKind>&)>
        update_driver;
};
OwnDriverSystem machine_own_driver_system(vb_cable::CableSystem& cable);

tsr::Result<OwnDriverInstall> install_own_audio_driver(OwnDriverSystem& sys);

}  // namespace tsr
