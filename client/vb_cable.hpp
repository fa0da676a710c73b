#pragma once
// What the shell needs of the virtual audio devices: one recovery step of the
// virtual cable with its status, in the status's JSON form.
//
// The virtual devices are not part of this build yet: the step reports the
// cable's install state as "unknown", which every consumer takes as "nothing
// can be said", and touches nothing.
#include <span>

#include "client/services.hpp"
#include "common/json.hpp"

namespace tsr {

VbCableStatus advance_vb_cable_recovery(std::span<const AudioDevice> inputs);

// {"installState","listenConfigured","identityProbeErrors"}
ordered_json vb_cable_status_to_json(const VbCableStatus& status);

}  // namespace tsr
