// The cable recovery marker read from its file: any text is a record or a
// reason; a record that passes the checks writes and reads back the same and
// passes them again.
#include <cstdint>
#include <string>

#include "client/vb_cable/marker.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using namespace tsr::vb_cable;
    auto read = recovery_marker_from_text(text);
    if (!read) {
        tsr::fuzz::check(!read.error().empty(), "a refused marker says why");
        return 0;
    }
    auto valid = validate_recovery_marker(*read, 1'800'000'000);
    if (!valid) return 0;
    const std::string written = recovery_marker_to_text(*valid);
    auto back = recovery_marker_from_text(written);
    tsr::fuzz::check(back.has_value(), "a kept marker reads back", written);
    tsr::fuzz::check(*back == *valid, "a kept marker reads back equal", written);
    auto again = validate_recovery_marker(*back, 1'800'000'000);
    tsr::fuzz::check(again.has_value(), "a kept marker stays valid", written);
    return 0;
}
