#pragma once
// The self-extracting file: the program's ELF image, then a payload, then a
// fixed 64-byte trailer that says where the payload lies, what kind it is and
// its SHA-256. Nothing is unpacked before the digest matches.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr::package {

enum class PayloadKind : std::uint32_t {
    Package = 1,      // a solid zstd-compressed pax tar of the installed files
    Uninstaller = 2,  // the installed file list, JSON
};

inline constexpr std::size_t kTrailerSize = 64;
inline constexpr std::string_view kTrailerMagic{"TSRSFX\x00\x01", 8};

struct PayloadRef {
    PayloadKind kind = PayloadKind::Package;
    std::uint64_t offset = 0;  // also the size of the program image before it
    std::uint64_t length = 0;
    std::array<std::uint8_t, 32> sha256{};
};

std::string encode_trailer(const PayloadRef& ref);

// Reads and checks the trailer and the payload's digest.
tsr::Result<PayloadRef> read_payload_ref(const std::filesystem::path& file);

tsr::Result<std::string> read_payload_bytes(const std::filesystem::path& file, const PayloadRef& ref);

// Writes `image` (the first `image_size` bytes of `program`) followed by the
// payload and its trailer to `out`, beside and then renamed, mode 0755.
tsr::Result<void, Error> write_self_extracting(const std::filesystem::path& program, std::uint64_t image_size,
                                                       PayloadKind kind, std::string_view payload,
                                                       const std::filesystem::path& out);

// Only the program image, no payload: the staged helper programs.
tsr::Result<void, Error> write_program_image(const std::filesystem::path& program, std::uint64_t image_size,
                                                     const std::filesystem::path& out);

// The file's size when it carries no trailer, else the payload's offset.
tsr::Result<std::uint64_t> program_image_size(const std::filesystem::path& file);

std::array<std::uint8_t, 32> sha256_of(std::string_view bytes);

}  // namespace tsr::package
