#include "fuzz_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace tsr::fuzz {

void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace tsr::fuzz
