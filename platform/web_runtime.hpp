#pragma once
// The version of the web runtime that shows the pages (WebKitGTK), in the
// four-number dotted form the runtime checks compare.
#include <optional>
#include <string>

namespace tsr::platform {

// "MAJOR.MINOR.MICRO.0" of the WebKitGTK library the program runs with.
std::optional<std::string> installed_web_runtime_version();

// The same of the library as installed on the machine, loaded for the
// question by a program that does not link it (the installer); nullopt when
// it cannot be loaded. TESSARIN_TEST_WEB_RUNTIME replaces the answer: "none"
// for no runtime, or a version text.
std::optional<std::string> loadable_web_runtime_version();

}  // namespace tsr::platform
