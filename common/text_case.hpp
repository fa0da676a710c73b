#pragma once
// Case folding: Unicode for comparisons that ignore case in any script, ASCII
// for names and protocol words.
#include <string>
#include <string_view>

namespace tsr {

// Full Unicode lower-case mapping (root locale); invalid UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view text);

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace tsr
