/*
 * Answers a recovery step with an "unknown" install state, leaving the other fields at their
 * defaults, and turns such a status into JSON.
 */
#include "client/vb_cable.hpp"

namespace tsr {

VbCableStatus advance_vb_cable_recovery(std::span<const AudioDevice>) {
    VbCableStatus s;
    s.install_state = "unknown";
    return s;
}

ordered_json vb_cable_status_to_json(const VbCableStatus& s) {
    ordered_json j = ordered_json::object();
    j["installState"] = s.install_state;
    j["listenConfigured"] = s.listen_configured;
    j["identityProbeErrors"] = s.identity_probe_errors;
    return j;
}

}  // namespace tsr
