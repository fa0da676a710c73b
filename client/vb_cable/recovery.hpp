#pragma once
// One step of the cable's recovery: read the marker, look at the watched
// process and at the cable now, move the marker on, save or delete it, and
// report the status. Nothing runs between steps; every caller that wants the
// cable's state runs one.
#include <optional>
#include <span>
#include <string>

#include "client/vb_cable/detection.hpp"
#include "client/vb_cable/marker.hpp"
#include "common/json_fwd.hpp"

namespace tsr::vb_cable {

// Phase index 0 "configuring", 1 "installing", 2 "uninstalling", 3 "manual_required".
RecoveryMarker new_recovery_marker(CableSystem& sys, int phase_index, std::optional<DefaultsSnapshot> snapshot);
void set_recovery_phase(CableSystem& sys, RecoveryMarker& marker, std::string phase);
void schedule_next_verification(CableSystem& sys, RecoveryMarker& marker);
void record_installer_exit(CableSystem& sys, RecoveryMarker& marker, std::optional<std::uint32_t> exit_code);
std::string configuration_failure_codes(const RecoveryMarker& marker, const std::string& endpoint_error);
void apply_16ch_hide_result(RecoveryMarker& marker, const Fallible<Hide16chReport>& summary,
                            const std::optional<Fallible<bool>>& check);
std::string cable_detection_message(const VbCableEvidence& evidence);
bool marker_has_operation(const RecoveryMarker& marker);
bool marker_is_settled(const RecoveryMarker& marker);
RecoveryMarker manual_setup_marker(CableSystem& sys);
bool restore_default_devices_ok(CableSystem& sys, const DefaultsSnapshot& snapshot);
// Two boot markers name the same boot when at most 2 seconds apart.
bool same_boot(std::uint64_t a, std::uint64_t b);

VbCableStatus advance_vb_cable_recovery(CableSystem& sys, std::span<const AudioDevice> inputs);
// On the machine (system_cable()).
VbCableStatus advance_vb_cable_recovery(std::span<const AudioDevice> inputs);

// The 24 keys in order, compact when dumped.
ordered_json vb_cable_status_to_json(const VbCableStatus& status);

}  // namespace tsr::vb_cable

namespace tsr {
using vb_cable::advance_vb_cable_recovery;
using vb_cable::vb_cable_status_to_json;
}  // namespace tsr
