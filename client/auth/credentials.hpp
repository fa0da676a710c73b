#pragma once
// The user's login session and remembered login details, kept as generic
// credentials of the current user, with the session generation that tells
// login, logout and token refresh whether the session they started on is
// still the current one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async_mutex.hpp"
#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "platform/clock.hpp"
#include "platform/credential_vault.hpp"

namespace tsr {

struct Tokens {
    std::string access;
    std::string refresh;
    std::string role;
    std::int64_t access_expires_at = 0;  // Unix seconds

    bool operator==(const Tokens&) const = default;
};

// The local login state as the pages receive it.
struct AuthState {
    bool signed_in = false;
    std::string email;
    std::string role;
    bool remember_password = false;
    std::string remembered_password;
};

ordered_json auth_state_to_json(const AuthState& state);

// The outcome of the last token refresh.
struct TokenRefreshRecord {
    std::chrono::steady_clock::time_point finished_at;
    std::uint64_t generation = 0;
    tsr::Result<Tokens> outcome;
};

// Entry names.
inline constexpr std::string_view kEntryTokens = "tokens";
inline constexpr std::string_view kEntryEmail = "email";
inline constexpr std::string_view kEntryRememberedPassword = "remembered_password";
inline constexpr std::string_view kEntryDeviceId = "device_id";

// The generation texts other code recognises by their leading code.
inline constexpr std::string_view kLoginCancelled = "AUTH_EXPIRED: 登录操作已取消。";
inline constexpr std::string_view kSessionChangedSave = "AUTH_SESSION_CHANGED: 登录状态已变更，请重新操作。";

struct CredentialStore {
    std::string service_name;
    std::vector<std::string> legacy_service_names;

    struct Cache {
        std::optional<Tokens> cached_tokens;
        bool tokens_loaded = false;
        std::map<std::string, std::optional<std::string>, std::less<>> entry_cache;
    };
    mutable std::shared_mutex cache_lock;
    Cache cache;

    // Held by a token refresh, a login or a registration for its whole run;
    // `refresh_record` is only touched while holding it.
    AsyncMutex refresh_lock;
    std::optional<TokenRefreshRecord> refresh_record;

    std::mutex generation_lock;
    std::uint64_t session_generation = 0;

    std::shared_ptr<platform::CredentialVault> vault;  // never null
    const platform::Clock* clock = &platform::system_clock();
};

// On the user's real credential backend, with the legacy names built in.
std::shared_ptr<CredentialStore> new_credential_store(std::string_view storage_id);
// On a given vault with given extra legacy names (tests, other backends).
std::shared_ptr<CredentialStore> new_credential_store(std::string_view storage_id,
                                                      std::shared_ptr<platform::CredentialVault> vault,
                                                      std::vector<std::string> extra_legacy_names,
                                                      const platform::Clock& clock = platform::system_clock());

// Removes the current service name from the sorted, de-duplicated candidates.
std::vector<std::string> drop_current_service(std::vector<std::string> candidates, std::string_view current);

// The process-wide credential backend, created once on first use.
std::shared_ptr<platform::CredentialVault> init_credential_backend();

// A handle of one credential: cheap, not kept.
struct CredentialEntry {
    platform::CredentialVault* vault = nullptr;
    std::string target;

    tsr::Result<std::string, platform::VaultError> get_password() const;
    tsr::Result<void, platform::VaultError> set_password(std::string_view text) const;
    tsr::Result<void, platform::VaultError> delete_credential() const;
};

std::string credential_target_name(std::string_view entry_name, std::string_view service);
tsr::Result<CredentialEntry> open_entry(platform::CredentialVault& vault, std::string_view service,
                                                       std::string_view entry_name);

// Text <-> the stored form (UTF-16 little-endian, no terminator). Decoding
// fails on an odd length or invalid UTF-16.
platform::Blob encode_credential_text(std::string_view utf8);
std::optional<std::string> decode_credential_text(const platform::Blob& blob);

std::optional<std::string> read_entry(CredentialStore& store, std::string_view name);
tsr::Result<void> write_entry(CredentialStore& store, std::string_view name, std::string_view value);
tsr::Result<void> delete_entry(CredentialStore& store, std::string_view name);
std::optional<Tokens> read_token_entry(platform::CredentialVault& vault, std::string_view service);
void migrate_entry(CredentialStore& store, std::string_view legacy_service, std::string_view name);

struct LoadedTokens {
    std::uint64_t generation = 0;
    std::optional<Tokens> tokens;
};
LoadedTokens load_tokens(CredentialStore& store);
std::uint64_t current_generation(CredentialStore& store);

tsr::Result<void> store_tokens(CredentialStore& store, const Tokens& tokens);
tsr::Result<void> save_login(CredentialStore& store, std::uint64_t expected_generation,
                                            const Tokens& tokens, std::string_view account,
                                            const std::optional<std::string>& remembered_password);
tsr::Result<void> save_refreshed_tokens(CredentialStore& store, std::uint64_t expected_generation,
                                                       const Tokens& tokens);
void clear_credentials(CredentialStore& store);
void clear_session(CredentialStore& store, std::uint64_t expected_generation);
// Raises the generation by one under its lock and returns the new value.
std::uint64_t begin_new_session(CredentialStore& store);
AuthState load_auth_state(CredentialStore& store);
tsr::Result<std::string> load_or_create_device_id(CredentialStore& store);

// The `Tokens` JSON form, keys in their fixed order.
tsr::Result<std::string> tokens_to_json(const Tokens& tokens);
ordered_json tokens_to_json_value(const Tokens& tokens);
// Needs all four keys once each, with their exact types.
std::optional<Tokens> parse_tokens(std::string_view text);

}  // namespace tsr
