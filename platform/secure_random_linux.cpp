/*
 * Fills a buffer from getrandom, looping until it is full or a call fails.
 */
#include "common/result.hpp"
#include "platform/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tsr::platform {

tsr::Result<void> fill_secure_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // Interrupted by a signal before copying bytes: done is unchanged, so the same request
            // is repeated.
            if (errno == EINTR) continue;
            return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace tsr::platform
