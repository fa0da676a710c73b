#include "platform/web_runtime.hpp"

#include <webkit2/webkit2.h>

namespace tsr::platform {

std::optional<std::string> installed_web_runtime_version() {
    // The library is linked, so its version is always known; WebKitGTK has no
    // fourth number, which stays 0.
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version()) + ".0";
}

}  // namespace tsr::platform
