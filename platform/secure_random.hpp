#pragma once
// Bytes from the system's cryptographic random source.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/result.hpp"

namespace tsr::platform {

tsr::Result<void> fill_secure_random(std::span<std::uint8_t> out);

// A random version-4 UUID as 32 lower-case hex digits, without hyphens.
tsr::Result<std::string> random_uuid_hex();

}  // namespace tsr::platform
