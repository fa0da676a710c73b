// The entry of the GTK shell module (see platform/shell_module.hpp).
#include <string>

#include "platform/shell_module.hpp"

extern "C" __attribute__((visibility("default"))) tsr::platform::Shell* tsr_create_gtk_shell(
    tsr::platform::ShellOptions* options, std::string* error) {
    auto shell = tsr::platform::create_gtk_shell(std::move(*options));
    if (!shell) {
        *error = shell.error();
        return nullptr;
    }
    return shell->release();
}
