/*
 * Keeps blobs in a map, with the call counts and two failure texts beside it, all guarded by mu_.
 * do_read and do_write count the call first, then check for a set failure, and only then touch the
 * map; do_remove counts but has no failure to check. put, peek and targets go straight to the map.
 */
#include "common/result.hpp"
#include "platform/credential_vault.hpp"

#include <mutex>

namespace tsr::platform {

MemoryVault::Counts MemoryVault::counts() const {
    std::lock_guard lock(mu_);
    return counts_;
}

void MemoryVault::reset_counts() {
    std::lock_guard lock(mu_);
    // Entries and set failures stay; only the numbers go back to zero.
    counts_ = {};
}

void MemoryVault::fail_writes(std::string message) {
    std::lock_guard lock(mu_);
    write_failure_ = std::move(message);
}

void MemoryVault::fail_reads(std::string message) {
    std::lock_guard lock(mu_);
    read_failure_ = std::move(message);
}

void MemoryVault::put(std::string target, Blob blob) {
    std::lock_guard lock(mu_);
    entries_[std::move(target)] = std::move(blob);
}

std::optional<Blob> MemoryVault::peek(const std::string& target) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::nullopt;
    // A copy, so the caller can use it after the lock is gone.
    return it->second;
}

std::vector<std::string> MemoryVault::targets() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Map order, so the names come out sorted.
    for (const auto& [k, v] : entries_) out.push_back(k);
    return out;
}

tsr::Result<Blob, VaultError> MemoryVault::do_read(const std::string& target) {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so failed reads and misses count too.
    ++counts_.reads;
    if (!read_failure_.empty()) return std::unexpected(VaultError{VaultErrorKind::Backend, read_failure_});
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::unexpected(VaultError{VaultErrorKind::NoEntry, "no matching entry found"});
    return it->second;
}

tsr::Result<void, VaultError> MemoryVault::do_write(const std::string& target, std::span<const std::uint8_t> blob) {
    std::lock_guard lock(mu_);
    ++counts_.writes;
    if (!write_failure_.empty()) return std::unexpected(VaultError{VaultErrorKind::Backend, write_failure_});
    // Replaces what the target held; an empty blob is still an entry, and reading it is not
    // NoEntry.
    entries_[target] = Blob(blob.begin(), blob.end());
    return {};
}

tsr::Result<void, VaultError> MemoryVault::do_remove(const std::string& target) {
    std::lock_guard lock(mu_);
    ++counts_.removes;
    if (entries_.erase(target) == 0)
        return std::unexpected(VaultError{VaultErrorKind::NoEntry, "no matching entry found"});
    return {};
}

}  // namespace tsr::platform
