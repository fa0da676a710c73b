/*
 * Public entry points that copy the target into a std::string and hand over to the backend's do_
 * methods, with the size limit checked here so that it holds for every backend alike.
 */
#include "common/result.hpp"
#include "platform/credential_vault.hpp"

#include <optional>

namespace tsr::platform {

tsr::Result<Blob, VaultError> CredentialVault::read(std::string_view target) {
    return do_read(std::string(target));
}

tsr::Result<void, VaultError> CredentialVault::write(std::string_view target, std::span<const std::uint8_t> blob) {
    // 2560 bytes pass; 2561 are refused and do_write is not called.
    if (blob.size() > kMaxBlobBytes)
        return std::unexpected(VaultError{VaultErrorKind::TooLong,
                                          "credential value too long: " + std::to_string(blob.size()) +
                                              " bytes, at most " + std::to_string(kMaxBlobBytes)});
    return do_write(std::string(target), blob);
}

tsr::Result<void, VaultError> CredentialVault::remove(std::string_view target) {
    return do_remove(std::string(target));
}

}  // namespace tsr::platform
