#pragma once
// Unicode case folding for comparisons that ignore case in any script.
#include <string>
#include <string_view>

namespace tsr {

// Full Unicode lower-case mapping (root locale); invalid UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace tsr
