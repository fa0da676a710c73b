/*
 * Maps the cable's status record to JSON through a compile-time table that pairs each field name
 * with a member pointer. Code that handles records generically finds the table through the
 * RecordFields specialization, so the status type itself needs no JSON code.
 */
#pragma once
// The JSON fields of the virtual cable's status, in the order the pages get
// them. Included by source files only: it brings in the JSON library.
#include "client/endpoint_ref_fields.hpp"
#include "client/services.hpp"
#include "common/json_record_fields.hpp"

namespace tsr {

// Members reached through E are declared in VbCableEndpoints, yet they stand in the same flat list
// as those of R, so the pages see one object without nesting.
template <>
struct RecordFields<VbCableStatus> {
    using R = VbCableStatus;
    using E = VbCableEndpoints;
    static constexpr std::string_view name = "VbCableStatus";
    // The names are literals apart from the C++ members: renaming a member leaves the JSON as it
    // is, while changing a literal changes what the pages receive.
    static constexpr auto fields = std::make_tuple(
        json_field("installed", &R::installed), json_field("driverPresent", &E::driver_present),
        json_field("endpointsConfigurable", &E::endpoints_configurable),
        json_field("renderPresent", &E::render_present), json_field("renderActive", &E::render_active),
        json_field("capturePresent", &E::capture_present), json_field("captureActive", &E::capture_active),
        json_field("wasapiCaptureAvailable", &E::wasapi_capture_available), json_field("usable", &E::usable),
        json_field("listenConfigured", &E::listen_configured), json_field("listenTargetSafe", &E::listen_target_safe),
        json_field("safeRenderEndpoints", &R::safe_render_endpoints),
        json_field("installerBundled", &R::installer_bundled), json_field("installerPath", &R::installer_path),
        json_field("recoveryPhase", &R::recovery_phase), json_field("installerRunning", &R::installer_running),
        json_field("installState", &R::install_state), json_field("nextAction", &R::next_action),
        json_field("identityEvidence", &R::identity_evidence),
        json_field("identityProbeErrors", &R::identity_probe_errors),
        json_field("repairAttempted", &R::repair_attempted),
        json_field("configurationFailed", &R::configuration_failed), json_field("lastError", &R::last_error),
        json_field("message", &R::message));
};

}  // namespace tsr
