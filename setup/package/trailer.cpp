/*
 * Builds and reads files that consist of a program image, a payload and a fixed-size trailer at
 * the very end. Writing hashes the payload, describes it in a PayloadRef and appends the payload
 * and the encoded trailer behind the copied image. Reading goes the other way: the last 64 bytes
 * are fetched first, and the offset and length in them lead back to the payload. A caller gets a
 * PayloadRef from read_payload_ref and hands it to read_payload_bytes, which opens the file anew
 * and checks the digest again.
 */
#include "common/result.hpp"
#include "setup/package/trailer.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tsr::package {

namespace {

// Lowest byte first, whatever the byte order of the host: 0x01020304 is appended as 04 03 02 01.
// get_le is the inverse.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Starts at the highest byte and shifts down to the first, so the bytes 02 01 give 0x01 and then
// 0x0102, which is 258. At most 8 bytes fit the result.
std::uint64_t get_le(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::string sys(const std::string& what, const platform::SystemError& e) {
    return what + ": " + std::strerror(e.code);
}
// The same with the player's words for the error beside it.
Error sys_error(const std::string& what, const platform::SystemError& e) {
    return Error(ErrorKind::System, sys(what, e), e.sentence());
}

// A regular file opened for reading through the file layer.
tsr::Result<platform::UniqueFd> open_for_reading(const std::filesystem::path& file) {
    auto fd = platform::open_file(file, platform::OpenFor::Read);
    if (!fd) return std::unexpected(sys("open " + file.string(), fd.error()));
    return std::move(*fd);
}

platform::SysResult<void> read_exact(int fd, void* buf, std::size_t n, std::uint64_t at) {
    return platform::read_exact_at(fd, std::span<char>(static_cast<char*>(buf), n), at);
}

// The last 64 bytes of a file, when they start with the trailer's magic.
struct RawTrailer {
    std::uint64_t file_size = 0;
    // The bytes below have a meaning only when this is true; otherwise they may be zeros or the
    // tail of an ordinary file.
    bool found = false;
    unsigned char bytes[kTrailerSize] = {};
};

// A file without a trailer is a normal result here, with found left false; the callers decide
// whether that is an error.
tsr::Result<RawTrailer> read_raw_trailer(int fd, const std::filesystem::path& file) {
    auto info = platform::file_info_of(fd);
    if (!info) return std::unexpected(sys("stat " + file.string(), info.error()));
    RawTrailer t;
    t.file_size = info->size;
    // The size test has to come first: for a file under 64 bytes the subtraction would wrap round
    // to a huge position.
    t.found = t.file_size >= kTrailerSize && read_exact(fd, t.bytes, kTrailerSize, t.file_size - kTrailerSize) &&
              std::memcmp(t.bytes, kTrailerMagic.data(), kTrailerMagic.size()) == 0;
    return t;
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

std::array<std::uint8_t, 32> sha256_of(std::string_view bytes) {
    std::array<std::uint8_t, 32> out{};
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

// The layout is the magic at 0, the kind at 8, a zero word at 12, the offset at 16, the length at
// 24 and the digest at 32, 64 bytes in all. read_payload_ref and program_image_size read at these
// fixed positions, so a change here must be made there too.
std::string encode_trailer(const PayloadRef& ref) {
    std::string t(kTrailerMagic);
    put_u32(t, static_cast<std::uint32_t>(ref.kind));
    // Fills bytes 12 to 15, so that the 64-bit fields start at 16. It is not looked at when
    // reading.
    put_u32(t, 0);
    put_u64(t, ref.offset);
    put_u64(t, ref.length);
    t.append(reinterpret_cast<const char*>(ref.sha256.data()), ref.sha256.size());
    return t;
}

tsr::Result<PayloadRef> read_payload_ref(const std::filesystem::path& file) {
    platform::UniqueFd f = TSR_TRY(open_for_reading(file));
    auto raw = TSR_TRY(read_raw_trailer(f.get(), file));
    if (!raw.found) return std::unexpected(std::string("no payload"));
    const std::uint64_t size = raw.file_size;
    const unsigned char* t = raw.bytes;
    PayloadRef ref;
    const auto kind = static_cast<std::uint32_t>(get_le(t + 8, 4));
    // Tested as a plain number before the cast, so that ref.kind holds one of the declared kinds.
    // A new PayloadKind must be admitted here as well.
    if (kind != 1 && kind != 2) return std::unexpected(std::string("unknown payload kind"));
    ref.kind = static_cast<PayloadKind>(kind);
    ref.offset = get_le(t + 16, 8);
    ref.length = get_le(t + 24, 8);
    std::memcpy(ref.sha256.data(), t + 32, 32);
    // The order matters: the first test keeps size - ref.offset from wrapping, and the second
    // keeps the sum in the third within the file size. The third wants an exact fit: in a file of
    // 1000 bytes with offset 600 the length must be 336, as 600 + 336 + 64 = 1000.
    if (ref.offset > size || ref.length > size - ref.offset || ref.offset + ref.length + kTrailerSize != size)
        return std::unexpected(std::string("payload bounds do not match the file size"));

    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    std::uint64_t at = ref.offset, left = ref.length;
    // Hashing goes by pieces of at most 1 MiB, so memory use does not grow with the payload. An
    // empty payload skips the loop and must carry the digest of empty input.
    while (left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        if (auto read = read_exact(f.get(), buf.data(), n, at); !read)
            return std::unexpected(sys("read payload", read.error()));
        EVP_DigestUpdate(ctx.get(), buf.data(), n);
        at += n;
        left -= n;
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    if (digest != ref.sha256) return std::unexpected(std::string("payload digest does not match"));
    return ref;
}

tsr::Result<std::string> read_payload_bytes(const std::filesystem::path& file, const PayloadRef& ref) {
    platform::UniqueFd f = TSR_TRY(open_for_reading(file));
    // The length sets the size of the allocation, so ref should come from read_payload_ref, which
    // has held it against the file size.
    std::string bytes(static_cast<std::size_t>(ref.length), '\0');
    if (auto read = read_exact(f.get(), bytes.data(), bytes.size(), ref.offset); !read)
        return std::unexpected(sys("read " + file.string(), read.error()));
    // Checked on the very bytes that are returned, since the file may have changed after
    // read_payload_ref closed it.
    if (sha256_of(bytes) != ref.sha256) return std::unexpected(std::string("payload digest does not match"));
    return bytes;
}

tsr::Result<std::uint64_t> program_image_size(const std::filesystem::path& file) {
    platform::UniqueFd f = TSR_TRY(open_for_reading(file));
    auto raw = TSR_TRY(read_raw_trailer(f.get(), file));
    if (raw.found) {
        // The payload starts where the image ends, so its offset is the image size. Copying that
        // many bytes from a packed file leaves its old payload and trailer behind.
        std::uint64_t offset = get_le(raw.bytes + 16, 8);
        if (offset <= raw.file_size) return offset;
    }
    return raw.file_size;
}

namespace {

// Written beside and renamed into place; the temporary name is created
// exclusively and never followed, since the folder may be shared.
tsr::Result<void, Error> write_program_with_tail(const std::filesystem::path& program, std::uint64_t image_size,
                                                 std::string_view tail, const std::filesystem::path& out) {
    auto opened = platform::open_file(program, platform::OpenFor::Read);
    if (!opened) return std::unexpected(sys_error("open " + program.string(), opened.error()));
    platform::UniqueFd in = std::move(*opened);
    std::filesystem::path tmp = out;
    // Adds to the whole name and keeps the folder: "/a/app" becomes "/a/app.tsr-new". A rename
    // within one folder stays on one file system.
    tmp += ".tsr-new";
    return platform::replace_file_written(
        out, tmp.filename().string(), 0755, [&](int o) -> tsr::Result<void, Error> {
            std::vector<char> buf(1 << 20);
            std::uint64_t at = 0;
            // Copies exactly image_size bytes and not the whole program; 2.5 MiB go as 1, 1 and
            // 0.5 MiB.
            while (at < image_size) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(image_size - at, buf.size()));
                if (auto read = read_exact(in.get(), buf.data(), n, at); !read)
                    return std::unexpected(sys_error("read " + program.string(), read.error()));
                if (auto w = platform::write_all(o, std::string_view(buf.data(), n)); !w)
                    return std::unexpected(sys_error("write " + tmp.string(), w.error()));
                at += n;
            }
            if (auto w = platform::write_all(o, tail); !w)
                return std::unexpected(sys_error("write " + tmp.string(), w.error()));
            return {};
        });
}

}  // namespace

tsr::Result<void, Error> write_self_extracting(const std::filesystem::path& program, std::uint64_t image_size,
                                                       PayloadKind kind, std::string_view payload,
                                                       const std::filesystem::path& out) {
    // The payload follows the image directly, so image_size serves as its offset.
    PayloadRef ref{kind, image_size, payload.size(), sha256_of(payload)};
    std::string tail(payload);
    tail += encode_trailer(ref);
    return write_program_with_tail(program, image_size, tail, out);
}

tsr::Result<void, Error> write_program_image(const std::filesystem::path& program, std::uint64_t image_size,
                                                     const std::filesystem::path& out) {
    // With an empty tail the output ends where the image ends and gets no trailer of its own.
    return write_program_with_tail(program, image_size, {}, out);
}

}  // namespace tsr::package
