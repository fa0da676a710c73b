// The index of what the installer carries, read from the end of its own
// file: any tail is an index or a refusal, and every entry of an index lies
// inside the file before the index.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "setup/carried.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tsr::fuzz::check;
    static const int fd = ::memfd_create("carried", 0);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string file = "/proc/self/fd/" + std::to_string(fd);
    auto index = tsr::setup::read_carried_index(file);
    if (!index) {
        check(!index.error().empty(), "a refused index says why");
        return 0;
    }
    check(size >= tsr::setup::kCarriedTrailerSize, "an index needs its trailer");
    const std::uint64_t body = size - tsr::setup::kCarriedTrailerSize;
    for (const auto& [name, e] : index->entries)
        check(e.length <= body && e.offset <= body - e.length, "an entry lies inside the file", name);
    return 0;
}
