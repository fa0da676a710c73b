#pragma once
// The bodies of the cable's page commands: a new look, the clean-up of a
// broken cable, an installation or configuration, the vendor's uninstaller,
// and the vendor's set-up program opened for the user. Each holds the
// installation lock while it changes anything and reports through one
// recovery step.
#include <optional>
#include <string>

#include "client/vb_cable/recovery.hpp"

namespace tsr::vb_cable {

enum class CableEvidenceClass { Ok, Unknown, Residue, Absent };
CableEvidenceClass classify_cable_evidence(const VbCableEvidence& evidence);

VbCableStatus check_vb_cable_status(CableSystem& sys);
Fallible<VbCableStatus> confirm_vb_cable_cleanup(CableSystem& sys);
Fallible<VbCableStatus> install_or_continue_vb_cable(CableSystem& sys);
Fallible<VbCableStatus> uninstall_vb_cable_official(CableSystem& sys);
Fallible<VbCableStatus> open_official_vb_cable_setup(CableSystem& sys);
// Phase index 1 installs, 2 removes.
Fallible<VbCableStatus> start_vb_cable_driver_operation(CableSystem& sys, std::span<const AudioDevice> devices,
                                                        int phase_index);
Fallible<void> restore_defaults_after_install(CableSystem& sys);
std::optional<DefaultsSnapshot> try_snapshot_default_devices(CableSystem& sys);
// set_vb_cable_default_render_endpoint's body.
Fallible<VbCableStatus> repair_listen_target(CableSystem& sys, const std::string& device_id);

}  // namespace tsr::vb_cable
