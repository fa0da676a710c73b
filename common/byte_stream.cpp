/*
 * Loops over short reads until the buffer is full, so an empty buffer succeeds without a read.
 */
#include "common/byte_stream.hpp"
#include "common/result.hpp"

namespace tsr {

tsr::Result<bool> read_exact(ByteReader& in, std::span<char> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = TSR_TRY(in.read_some(buf.subspan(got)));
        if (n == 0) return false;
        got += n;
    }
    return true;
}

}  // namespace tsr
