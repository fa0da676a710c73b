// The installation package as the installer reads its own file: the trailer
// and its digest, the manifest, and the tar stream inside the zstd payload.
// The first byte picks the part: 0 a tar stream (compressed here, so the
// stream itself is fuzzed), 1 a compressed payload as it is, 2 a manifest,
// 3 a whole file with its trailer, 4 the same with its digest put right. Only paths inside the install folder ever
// reach the writer, and only after the manifest came first.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "fuzz_check.hpp"
#include "setup/package/payload.hpp"
#include "setup/package/trailer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tsr::package;
using tsr::fuzz::check;

struct MemFile {
    int fd = ::memfd_create("package", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    bool put(std::string_view bytes) {
        return ::ftruncate(fd, 0) == 0 &&
               ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    }
};

void unpack(MemFile& file, std::string_view payload) {
    if (!file.put(payload)) return;
    const PayloadRef ref{PayloadKind::Package, 0, payload.size(), sha256_of(payload)};
    const fs::path dir = "/opt/tessarin-translator";
    static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    bool wrote = false;
    auto unpacked = unpack_payload(file.path, ref, dir, [&](const fs::path& dest, PayloadEntry& e) -> tsr::Result<bool> {
        const fs::path relative = dest.lexically_normal().lexically_relative(dir);
        check(!relative.empty() && *relative.begin() != ".." && *relative.begin() != ".", "a file stays inside the install folder",
              dest.string());
        check(dest.lexically_normal() == dest, "a file's path is written plainly", dest.string());
        check(safe_relative_path(e.path()) && e.path() != kManifestEntry, "only a safe file path is written", e.path());
        wrote = true;
        auto copied = e.copy_to(sink);
        if (!copied) return std::unexpected(copied.error());
        return true;
    });
    if (wrote || unpacked) {
        auto manifest = read_manifest(file.path, ref);
        check(manifest.has_value(), "files are written only after the manifest came first");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static MemFile file;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            std::string compressed(ZSTD_compressBound(rest.size()), '\0');
            const std::size_t n = ZSTD_compress(compressed.data(), compressed.size(), rest.data(), rest.size(), 1);
            if (ZSTD_isError(n)) return 0;
            compressed.resize(n);
            unpack(file, compressed);
            break;
        }
        case 1: unpack(file, rest); break;
        case 2:
            if (auto m = Manifest::from_json(rest)) {
                for (const auto& f : m->files) check(safe_relative_path(f), "a listed file is a safe path", f);
                auto back = Manifest::from_json(m->to_json());
                check(back && back->version == m->version && back->installed_bytes == m->installed_bytes &&
                          back->files == m->files,
                      "a manifest writes and reads back the same");
            }
            break;
        case 3: {
            if (!file.put(rest)) return 0;
            auto ref = read_payload_ref(file.path);
            auto image = program_image_size(file.path);
            check(image.has_value() && *image <= rest.size(), "the program image lies within the file");
            if (!ref) break;
            check(ref->offset + ref->length + kTrailerSize == rest.size(), "a payload fills the file up to its trailer");
            auto bytes = read_payload_bytes(file.path, *ref);
            check(bytes && sha256_of(*bytes) == ref->sha256, "a payload found has its digest");
            break;
        }
        case 4: {
            // The same with the digest put right, so the bounds are what is fuzzed.
            std::string whole(rest);
            if (whole.size() < kTrailerSize ||
                whole.compare(whole.size() - kTrailerSize, kTrailerMagic.size(), kTrailerMagic) != 0)
                return 0;
            auto le = [&](std::size_t at) {
                std::uint64_t v = 0;
                for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(whole[at + i]);
                return v;
            };
            const std::size_t t = whole.size() - kTrailerSize;
            const std::uint64_t offset = le(t + 16), length = le(t + 24);
            const bool fits = offset <= t && length <= t - offset;
            if (fits) {
                const auto digest = sha256_of(std::string_view(whole).substr(offset, length));
                whole.replace(t + 32, 32, reinterpret_cast<const char*>(digest.data()), 32);
            }
            if (!file.put(whole)) return 0;
            auto ref = read_payload_ref(file.path);
            const std::uint32_t kind = static_cast<unsigned char>(whole[t + 8]) | static_cast<unsigned char>(whole[t + 9]) << 8 |
                                       static_cast<unsigned char>(whole[t + 10]) << 16 |
                                       static_cast<std::uint32_t>(static_cast<unsigned char>(whole[t + 11])) << 24;
            const bool whole_file = fits && offset + length == t;
            check(ref.has_value() == (whole_file && (kind == 1 || kind == 2)),
                  "a trailer is read exactly when its payload fills the file and its kind is known");
            if (ref) {
                auto bytes = read_payload_bytes(file.path, *ref);
                check(bytes && bytes->size() == length, "the payload read is the one described");
            }
        }
    }
    return 0;
}
