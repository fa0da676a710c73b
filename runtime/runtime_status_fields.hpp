#pragma once
// The JSON fields of the web runtime's status, in the order the pages get
// them. Included by source files only: it brings in the JSON library.
#include "common/json_record_fields.hpp"
#include "runtime/runtime_status.hpp"

namespace tsr {

template <>
struct RecordFields<RuntimeStatus> {
    static constexpr std::string_view name = "RuntimeStatus";
    static constexpr auto fields =
        std::make_tuple(json_field("installedVersion", &RuntimeStatus::installed_version, JsonPresence::Nullable),
                        json_field("targetVersion", &RuntimeStatus::target_version),
                        json_field("meetsTarget", &RuntimeStatus::meets_target));
};

}  // namespace tsr
