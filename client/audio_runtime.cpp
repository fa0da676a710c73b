/*
 * Turns a library image held in memory into a loaded module. The bytes are hashed, the digest
 * names a folder under the user's local app data, and the library is installed there and loaded,
 * so different contents get different folders. The process-wide cell does this on the first call
 * and gives later callers the same result.
 */
#include "client/audio_runtime.hpp"

#include <openssl/evp.h>

#include "common/result.hpp"
#include "platform/known_folders.hpp"

namespace tsr {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::optional<std::filesystem::path> audio_runtime_folder(std::span<const std::uint8_t> carried) {
    auto base = platform::known_folder(platform::KnownFolder::LocalAppData);
    if (!base) return std::nullopt;
    return *base / "Tessarin" / "runtime" / sha256_hex(carried);
}

tsr::Result<platform::LoadedLibrary> load_audio_runtime(std::span<const std::uint8_t> carried) {
    auto folder = audio_runtime_folder(carried);
    if (!folder) return std::unexpected("Missing local data directory");
    return platform::install_and_load_library(*folder, kAudioRuntimeFileName, carried);
}

const tsr::Result<platform::LoadedLibrary>& AudioRuntimeCell::get(const Loader& load) {
    // A returned failure also uses up the one run, so it is kept and load is not tried again; only
    // an exception would leave the flag unset.
    std::call_once(once_, [&] {
        auto loaded = load();
        if (loaded) {
            value_ = *loaded;
        } else {
            value_ = std::unexpected(std::string(kAudioRuntimeFailed));
        }
    });
    return value_;
}

const tsr::Result<platform::LoadedLibrary>& audio_runtime_module(std::span<const std::uint8_t> carried) {
    static AudioRuntimeCell cell;
    return cell.get([carried] { return load_audio_runtime(carried); });
}

}  // namespace tsr
