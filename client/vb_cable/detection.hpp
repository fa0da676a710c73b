#pragma once
// One look at the virtual cable: its endpoints, the input list and the
// registry traces its driver and set-up program leave, reduced to a state.
#include <span>
#include <string>
#include <vector>

#include "client/vb_cable/cable_system.hpp"

namespace tsr::vb_cable {

struct VbCableEvidence : VbCableEndpoints {
    std::string state;  // "ready", "configurable", "unknown", "residue", "absent"
    bool listen_target_needs_selection = false;
    bool pnp_registered = false;
    std::vector<std::string> evidence;
    std::vector<std::string> probe_errors;
    std::string endpoint_error;
};

// Never fails: every failure is a probe error or the endpoint error.
VbCableEvidence detect_vb_cable(CableSystem& sys, std::span<const AudioDevice> capture_devices, bool configure_listen);

// Trimmed, same length, equal ignoring ASCII case.
bool registry_list_contains(std::span<const std::string> list, std::string_view name);

}  // namespace tsr::vb_cable
