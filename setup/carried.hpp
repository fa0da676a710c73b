#pragma once
// What the installer carries after its own program image: the installation
// package and the runtime repair program, appended by the build, found
// through an index at the end of the file, and written out from the
// installer's own file without passing through memory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr::setup {

inline constexpr std::string_view kCarriedMagic{"TSRSETUP", 8};
inline constexpr std::size_t kCarriedTrailerSize = 24;  // magic, index offset, index length
inline constexpr std::string_view kCarriedPackage = "package";
inline constexpr std::string_view kCarriedRepair = "tessarin-runtime-repair";
inline constexpr std::string_view kCarriedShell = "tessarin-shell-gtk";

struct CarriedEntry {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct CarriedIndex {
    std::map<std::string, CarriedEntry> entries;
    std::string installed_size;  // the package's installed size as decimal text
};

tsr::Result<CarriedIndex> read_carried_index(const std::filesystem::path& file);

// Writes one entry to `out` (created or replaced, mode 0755).
tsr::Result<void> write_carried(const std::filesystem::path& file, const CarriedEntry& entry,
                                               const std::filesystem::path& out);

// The entry named `name` of the installer `file`, written to `out`.
tsr::Result<void> write_carried_entry(const std::filesystem::path& file, std::string_view name,
                                                     const std::filesystem::path& out);

// The index and trailer that follow the appended files.
std::string carried_tail(const CarriedIndex& index, std::uint64_t index_offset);

}  // namespace tsr::setup
