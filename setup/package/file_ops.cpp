/*
 * Replaces whole files by way of a temporary name, and words a failed write for the player.
 */
#include "common/result.hpp"
#include "setup/package/file_ops.hpp"

#include <cstdio>

#include "platform/atomic_file.hpp"
#include "setup/package/names.hpp"

namespace tsr::package {

namespace fs = std::filesystem;

tsr::Result<void, Error> write_file_beside(const fs::path& dest, std::string_view bytes, unsigned mode) {
    // For app.bin the temporary name is app.bin.tsr-new.
    return platform::replace_file_through(dest, dest.filename().string() + ".tsr-new", bytes, static_cast<mode_t>(mode));
}

std::string cannot_write_message(const fs::path& dest, const Error& error) {
    std::fprintf(stderr, "[package] %s\n", error.text.c_str());
    return std::string(text::kCannotWrite) + dest.string() + "（" + error.shown() + "）";
}

}  // namespace tsr::package
