#pragma once
// A property a fuzz target holds for every input; a broken one is a finding.
#include <string_view>

namespace tsr::fuzz {

[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
    if (!holds) fail(what, detail);
}

}  // namespace tsr::fuzz
