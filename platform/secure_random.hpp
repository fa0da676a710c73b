#pragma once
// Bytes from the system's cryptographic random source.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tsr::platform {

std::expected<void, std::string> fill_secure_random(std::span<std::uint8_t> out);

}  // namespace tsr::platform
