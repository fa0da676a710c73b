/*
 * Builds a UUID string from sixteen random bytes, or passes on the random source's error.
 */
#include "common/result.hpp"
#include "platform/secure_random.hpp"

#include <array>

namespace tsr::platform {

tsr::Result<std::string> random_uuid_hex() {
    std::array<std::uint8_t, 16> b{};
    TSR_TRY(fill_secure_random(b));
    // The version nibble: 0xA7 becomes 0x47, so the thirteenth digit is 4.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (std::uint8_t v : b) {
        id += kHex[v >> 4];
        id += kHex[v & 0x0F];
    }
    return id;
}

}  // namespace tsr::platform
