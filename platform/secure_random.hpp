#pragma once
// Bytes from the system's cryptographic random source.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tsr::platform {

std::expected<void, std::string> fill_secure_random(std::span<std::uint8_t> out);

// A random version-4 UUID as 32 lower-case hex digits, without hyphens.
std::expected<std::string, std::string> random_uuid_hex();

}  // namespace tsr::platform
