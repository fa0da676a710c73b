#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace tsr {

struct ServiceErrorEntry {
    std::string_view key;
    std::string_view message;  // empty: the key itself is the message
};

inline constexpr std::size_t kServiceErrorCount = 178;
extern const std::array<ServiceErrorEntry, kServiceErrorCount> kServiceErrors;

}  // namespace tsr
