#include "common/result.hpp"
#include "setup/package/file_ops.hpp"

#include "platform/atomic_file.hpp"

namespace tsr::package {

namespace fs = std::filesystem;

tsr::Result<void> write_file_beside(const fs::path& dest, std::string_view bytes, unsigned mode) {
    return platform::replace_file_through(dest, dest.filename().string() + ".tsr-new", bytes, static_cast<mode_t>(mode));
}

}  // namespace tsr::package
