#pragma once
// The version of the web runtime that shows the pages (WebKitGTK), in the
// four-number dotted form the runtime checks compare.
#include <optional>
#include <string>

namespace tsr::platform {

// "MAJOR.MINOR.MICRO.0" of the WebKitGTK library the program runs with.
std::optional<std::string> installed_web_runtime_version();

}  // namespace tsr::platform
