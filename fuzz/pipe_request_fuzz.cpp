// Client-to-renderer frames: read whole and in small pieces with the same
// outcome, and every request read is written again and read back equal.
#include <cstdint>
#include <string>

#include "common/subtitle_protocol.hpp"
#include "fuzz_check.hpp"

namespace {

void check_round_trip(const tsr::Request& request) {
    const std::string body = tsr::encode_request(request);
    auto again = tsr::decode_request(body);
    tsr::fuzz::check(again.has_value(), "a written request reads back", body);
    tsr::fuzz::check(*again == request, "a written request reads back equal", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    if (auto one = tsr::decode_request(bytes)) check_round_trip(*one);

    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
    tsr::MemoryReader whole(bytes);
    tsr::MemoryReader pieces(bytes, piece);
    for (int frame = 0; frame < 64; ++frame) {
        auto a = tsr::read_request_frame(whole);
        auto b = tsr::read_request_frame(pieces);
        tsr::fuzz::check(a.has_value() == b.has_value(), "pieces read like the whole stream");
        if (!a) {
            tsr::fuzz::check(a.error() == b.error(), "pieces fail like the whole stream", a.error());
            break;
        }
        tsr::fuzz::check(*a == *b, "pieces read the same request");
        if (!*a) break;
        check_round_trip(**a);
    }
    return 0;
}
