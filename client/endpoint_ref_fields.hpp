#pragma once
// The JSON fields of an endpoint reference, for the writers of the records
// that list endpoints (the defaults layer, the virtual cable's status).
// Included by source files only: it brings in the JSON library.
#include "client/win_audio.hpp"
#include "common/json_record_fields.hpp"

namespace tsr {

template <>
struct RecordFields<EndpointRef> {
    static constexpr std::string_view name = "EndpointRef";
    static constexpr auto fields = std::make_tuple(json_field("deviceId", &EndpointRef::device_id),
                                                   json_field("friendlyName", &EndpointRef::friendly_name));
};

}  // namespace tsr
