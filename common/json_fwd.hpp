#pragma once
// The JSON types by name only, for headers that merely declare functions
// taking or returning them: the full library costs seconds in every file
// that includes it.
#include <nlohmann/json_fwd.hpp>

namespace tsr {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

}  // namespace tsr
