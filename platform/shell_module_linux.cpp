/*
 * Loads the GTK shell from a module held in memory: the callback fills a memory file, dlopen loads
 * it through its /proc path, and the module's entry function creates the shell.
 */
#include "common/result.hpp"
#include "platform/shell_module.hpp"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.hpp"

namespace tsr::platform {

tsr::Result<std::unique_ptr<Shell>> create_gtk_shell_from_module(
    const std::function<tsr::Result<void>(const std::filesystem::path& out)>& write_module,
    ShellOptions options) {
    UniqueFd memory(::memfd_create("tessarin-shell-gtk", MFD_CLOEXEC));
    if (!memory) return std::unexpected("memfd_create: " + std::string(std::strerror(errno)));
    // This path resolves only while the descriptor is open, so memory must live past the dlopen.
    const std::filesystem::path file = "/proc/self/fd/" + std::to_string(memory.get());
    TSR_TRY(write_module(file));
    // Loaded for good: the shell's code must outlive every window.
    void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        return std::unexpected(std::string(why ? why : "the window module cannot be loaded"));
    }
    auto entry = reinterpret_cast<ShellModuleEntry>(::dlsym(module, kShellModuleEntry));
    if (!entry) return std::unexpected(std::string("the window module has no entry"));
    std::string error;
    // The entry moves the contents out of options, so they are not to be used afterwards.
    Shell* shell = entry(&options, &error);
    if (!shell) return std::unexpected(error);
    return std::unique_ptr<Shell>(shell);
}

}  // namespace tsr::platform
