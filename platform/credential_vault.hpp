#pragma once
// Generic credentials of the current user, addressed by target name, each
// holding an opaque blob. This stands in for the Windows Credential Manager:
// the blob size limit and "no such entry" are kept as Windows has them so the
// code above behaves the same on every backend.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tsr::platform {

enum class VaultErrorKind {
    NoEntry,   // no credential with that target name
    TooLong,   // blob above the size limit
    Backend,   // the backend failed (no keyring, D-Bus error, ...)
};

struct VaultError {
    VaultErrorKind kind = VaultErrorKind::Backend;
    // What the user reads: the Credential Manager words its failures in the
    // user's language, so a backend whose own words are not the user's says
    // in Chinese what failed and what to do.
    std::string message;
    // The backend's own text, for diagnostics; empty when `message` is it.
    std::string detail;
};

using Blob = std::vector<std::uint8_t>;

class CredentialVault {
  public:
    // The Credential Manager's limit for one credential's blob.
    static constexpr std::size_t kMaxBlobBytes = 2560;
    // Longest target name Windows accepts for a generic credential.
    static constexpr std::size_t kMaxTargetChars = 32767;

    virtual ~CredentialVault() = default;

    tsr::Result<Blob, VaultError> read(std::string_view target);
    tsr::Result<void, VaultError> write(std::string_view target, std::span<const std::uint8_t> blob);
    // NoEntry when there was nothing to delete.
    tsr::Result<void, VaultError> remove(std::string_view target);

  protected:
    virtual tsr::Result<Blob, VaultError> do_read(const std::string& target) = 0;
    virtual tsr::Result<void, VaultError> do_write(const std::string& target,
                                                     std::span<const std::uint8_t> blob) = 0;
    virtual tsr::Result<void, VaultError> do_remove(const std::string& target) = 0;
};

// The user's Secret Service (gnome-keyring, KWallet, ...) through libsecret,
// in its default collection.
std::shared_ptr<CredentialVault> make_secret_service_vault();

// An in-memory vault for tests: counts the calls that reach it and can be
// told to fail.
class MemoryVault final : public CredentialVault {
  public:
    struct Counts {
        std::size_t reads = 0;
        std::size_t writes = 0;
        std::size_t removes = 0;
    };

    Counts counts() const;
    void reset_counts();
    // Every later write (or read) fails with a backend error of this text;
    // an empty text turns the failure off.
    void fail_writes(std::string message);
    void fail_reads(std::string message);
    // Direct access that bypasses counting and failures.
    void put(std::string target, Blob blob);
    std::optional<Blob> peek(const std::string& target) const;
    std::vector<std::string> targets() const;

  protected:
    tsr::Result<Blob, VaultError> do_read(const std::string& target) override;
    tsr::Result<void, VaultError> do_write(const std::string& target, std::span<const std::uint8_t> blob) override;
    tsr::Result<void, VaultError> do_remove(const std::string& target) override;

  private:
    mutable std::mutex mu_;
    std::map<std::string, Blob> entries_;
    Counts counts_;
    std::string write_failure_;
    std::string read_failure_;
};

}  // namespace tsr::platform
