#include <dlfcn.h>

#include <cstdlib>

#include "platform/web_runtime.hpp"

namespace tsr::platform {

std::optional<std::string> loadable_web_runtime_version() {
    if (const char* test = std::getenv("TESSARIN_TEST_WEB_RUNTIME"); test && *test) {
        if (std::string_view(test) == "none") return std::nullopt;
        return std::string(test);
    }
    // Loading WebKit starts threads in its dependencies; unloading it would
    // unmap code those threads still run, so the library stays once loaded.
    // The window module loads it again later anyway.
    void* lib = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (!lib) return std::nullopt;
    using VersionPart = unsigned (*)();
    auto part = [lib](const char* name) { return reinterpret_cast<VersionPart>(::dlsym(lib, name)); };
    VersionPart major = part("webkit_get_major_version"), minor = part("webkit_get_minor_version"),
                micro = part("webkit_get_micro_version");
    std::optional<std::string> v;
    if (major && minor && micro)
        v = std::to_string(major()) + "." + std::to_string(minor()) + "." + std::to_string(micro()) + ".0";
    ::dlclose(lib);  // drops our reference only: RTLD_NODELETE keeps the mapping
    return v;
}

}  // namespace tsr::platform
