#pragma once
// A shared library the program carries as data: written once into a folder
// of its own, checked byte for byte against the carried copy and loaded from
// the very file that was checked.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr::platform {

inline constexpr std::string_view kLibraryIntegrityError = "Audio runtime integrity check failed";

struct LoadedLibrary {
    void* handle = nullptr;  // never closed: the library stays for the process
};

// Writes `bytes` to `folder`/`file_name` when the file is missing (through a
// flushed temporary file moved into place without replacing), checks the
// file's content through one descriptor and loads that descriptor. A file
// that fails the check is left as it is and not loaded.
// Errors: the failing call and its system error, or kLibraryIntegrityError.
tsr::Result<LoadedLibrary> install_and_load_library(const std::filesystem::path& folder,
                                                                   std::string_view file_name,
                                                                   std::span<const std::uint8_t> bytes);

// The address of `symbol` in a loaded library; null when it has none.
void* library_symbol(const LoadedLibrary& library, const char* symbol);

}  // namespace tsr::platform
