#pragma once
// The cable's seven page commands: each runs its body on the blocking pool,
// brings the tutorial flags of the settings in line with the status, and
// replies with the status (the restart request with null).
#include "client/settings/store.hpp"
#include "client/vb_cable/cable_system.hpp"

namespace tsr {
class CommandDispatcher;
}

namespace tsr::vb_cable {

using SettingsSource = std::function<std::shared_ptr<SettingsStore>()>;
void register_vb_cable_commands(CommandDispatcher& dispatcher, CableSystem& sys, SettingsSource settings);

}  // namespace tsr::vb_cable
