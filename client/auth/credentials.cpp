/*
 * Keeps tokens, account, device id and remembered password in a credential vault, with a cache in
 * CredentialStore in front of it. A read tries the cache, then the current service name, then the
 * legacy names, and copies a legacy find forward; a write reaches the vault before the cache. A
 * session generation number ties saves and sign-outs to the session they began in, so late ones
 * have no effect. Where both locks are needed, generation_lock is taken before cache_lock, and
 * cache_lock is not held across vault calls.
 */
#include "client/auth/credentials.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "client/auth/auth_state_fields.hpp"
#include "client/auth/service_values.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/secure_random.hpp"

namespace tsr {

namespace {

platform::CredentialVault& vault_of(CredentialStore& store) { return *store.vault; }

// Turns "acme-client" or "acme-streamer" into "acme-auth"; an id with neither ending adds nothing.
// The extra names are service names already and are taken as they are.
std::vector<std::string> legacy_candidates(std::string_view storage_id, std::vector<std::string> extra) {
    std::vector<std::string> candidates;
    for (std::string_view suffix : {std::string_view("-client"), std::string_view("-streamer")}) {
        // The strict comparison keeps an id that is nothing but the suffix from producing the bare
        // name "-auth".
        if (storage_id.size() > suffix.size() && storage_id.ends_with(suffix))
            candidates.push_back(std::string(storage_id.substr(0, storage_id.size() - suffix.size())) + "-auth");
    }
    for (auto& name : extra) candidates.push_back(std::move(name));
    return candidates;
}

// A refused name, a failed read and an undecodable value all come back as nullopt, so callers
// simply move on to the next service.
std::optional<std::string> read_from_service(platform::CredentialVault& vault, std::string_view service,
                                             std::string_view name) {
    auto entry = open_entry(vault, service, name);
    if (!entry) return std::nullopt;
    auto text = entry->get_password();
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

// Names and order come from RecordFields<AuthState>; a new member reaches the pages once it is
// listed there.
ordered_json auth_state_to_json(const AuthState& s) { return json_record_value(s); }

std::vector<std::string> drop_current_service(std::vector<std::string> candidates, std::string_view current) {
    // std::unique removes only neighbouring duplicates, hence the sort. It also means legacy
    // services are searched in alphabetical order, not in the order given.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::erase(candidates, current);
    return candidates;
}

std::shared_ptr<platform::CredentialVault> init_credential_backend() {
    // A function-local static is built once, on the first call and safely across threads, so
    // stores made through the short overload share one vault.
    static const std::shared_ptr<platform::CredentialVault> backend = platform::make_secret_service_vault();
    return backend;
}

std::shared_ptr<CredentialStore> new_credential_store(std::string_view storage_id) {
    // Cheap: the backend connects on its first call.
    return new_credential_store(storage_id, init_credential_backend(), legacy_credential_service_names());
}

std::shared_ptr<CredentialStore> new_credential_store(std::string_view storage_id,
                                                      std::shared_ptr<platform::CredentialVault> vault,
                                                      std::vector<std::string> extra_legacy_names,
                                                      const platform::Clock& clock) {
    // For "acme-client" the service name is "acme-client-auth" and "acme-auth" is a legacy name.
    // The service name must be set first because it is filtered out of the legacy list. The clock
    // is kept as a pointer and must outlive the store.
    auto store = std::make_shared<CredentialStore>();
    store->service_name = std::string(storage_id) + "-auth";
    store->legacy_service_names =
        drop_current_service(legacy_candidates(storage_id, std::move(extra_legacy_names)), store->service_name);
    store->vault = std::move(vault);
    store->clock = &clock;
    return store;
}

// ---- the stored form -------------------------------------------------------

platform::Blob encode_credential_text(std::string_view utf8) {
    platform::Blob out;
    // Two bytes for each input byte is enough for valid UTF-8: ASCII needs exactly that, and
    // longer sequences need less.
    out.reserve(utf8.size() * 2);
    // Writes the low byte first whatever the host's byte order, which decode_credential_text
    // relies on.
    auto unit = [&](std::uint16_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        // Moves pos past the character it read; the loop ends through this call alone.
        char32_t c = decode_utf8_at(utf8, pos);
        if (c >= 0x10000) {
            // Characters above U+FFFF become a surrogate pair. U+1F600 leaves 0xF600, whose upper
            // ten bits give 0xD83D and lower ten 0xDE00.
            c -= 0x10000;
            unit(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
            unit(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            unit(static_cast<std::uint16_t>(c));
        }
    }
    return out;
}

// Accepts well-formed UTF-16LE only: an odd length or an unpaired surrogate gives nullopt. An
// empty blob is valid and gives an empty string.
std::optional<std::string> decode_credential_text(const platform::Blob& blob) {
    if (blob.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(blob.size() / 2);
    for (std::size_t i = 0; i < blob.size(); i += 2) {
        char32_t u = blob[i] | (blob[i + 1] << 8);
        // A low surrogate is consumed together with its high one below, so meeting one here means
        // it stands alone.
        if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= blob.size()) return std::nullopt;
            char32_t low = blob[i + 2] | (blob[i + 3] << 8);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Reverses the split: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low unit; the loop header steps over the high one.
            i += 2;
        }
        append_utf8(out, u);
    }
    return out;
}

// ---- entries ---------------------------------------------------------------

std::string credential_target_name(std::string_view entry_name, std::string_view service) {
    // The entry name comes first, as in "role.acme-auth". Changing this form would make entries
    // already stored unreachable.
    std::string target(entry_name);
    target += '.';
    target += service;
    return target;
}

// A vault error is passed on unchanged, while a value that does not decode is reported as a
// Backend error.
tsr::Result<std::string, platform::VaultError> CredentialEntry::get_password() const {
    auto blob = TSR_TRY(vault->read(target));
    auto text = decode_credential_text(blob);
    if (!text)
        return std::unexpected(
            platform::VaultError{platform::VaultErrorKind::Backend, "credential value is not valid UTF-16"});
    return std::move(*text);
}

tsr::Result<void, platform::VaultError> CredentialEntry::set_password(std::string_view text) const {
    return vault->write(target, encode_credential_text(text));
}

tsr::Result<void, platform::VaultError> CredentialEntry::delete_credential() const { return vault->remove(target); }

// Checks and builds the name without contacting the vault. The entry keeps a plain pointer to the
// vault and must not outlive it.
tsr::Result<CredentialEntry> open_entry(platform::CredentialVault& vault, std::string_view service,
                                                       std::string_view entry_name) {
    if (entry_name.empty() || service.empty()) return std::unexpected(std::string("credential name is empty"));
    std::string target = credential_target_name(entry_name, service);
    // The limit is in characters, not bytes, so a name outside ASCII is not refused early.
    if (char_count(target) > platform::CredentialVault::kMaxTargetChars)
        return std::unexpected("credential target name is too long: " + std::to_string(char_count(target)) +
                               " characters");
    return CredentialEntry{&vault, std::move(target)};
}

std::optional<std::string> read_entry(CredentialStore& store, std::string_view name) {
    {
        std::shared_lock lock(store.cache_lock);
        // A cached nullopt is a hit as well: an entry known to be absent is not looked up again.
        if (auto it = store.cache.entry_cache.find(name); it != store.cache.entry_cache.end()) return it->second;
    }
    // The shared lock has to be gone by here, because write_entry takes the same lock exclusively
    // during the copy forward.
    auto& vault = vault_of(store);
    std::optional<std::string> value = read_from_service(vault, store.service_name, name);
    if (!value) {
        for (const auto& legacy : store.legacy_service_names) {
            value = read_from_service(vault, legacy, name);
            // The first legacy service that has the entry wins. The value is returned even if
            // copying it forward fails.
            if (value) {
                (void)write_entry(store, name, *value);
                break;
            }
        }
    }
    std::unique_lock lock(store.cache_lock);
    store.cache.entry_cache.insert_or_assign(std::string(name), value);
    return value;
}

tsr::Result<void> write_entry(CredentialStore& store, std::string_view name, std::string_view value) {
    auto entry = TSR_TRY(open_entry(vault_of(store), store.service_name, name));
    // The cache is updated after the vault has accepted the value, so a refused write leaves the
    // cached one as it was.
    if (auto r = entry.set_password(value); !r) {
        // The detail goes to stderr; the caller gets just the message.
        if (!r.error().detail.empty()) std::fprintf(stderr, "[credentials] %s\n", r.error().detail.c_str());
        return std::unexpected(r.error().message);
    }
    std::unique_lock lock(store.cache_lock);
    store.cache.entry_cache.insert_or_assign(std::string(name), std::string(value));
    return {};
}

tsr::Result<void> delete_entry(CredentialStore& store, std::string_view name) {
    auto& vault = vault_of(store);
    auto entry = TSR_TRY(open_entry(vault, store.service_name, name));
    (void)entry.delete_credential();
    // The same entry of an earlier build would otherwise come back through
    // the fallback read at the next start.
    for (const auto& legacy : store.legacy_service_names) {
        if (auto old = open_entry(vault, legacy, name)) (void)old->delete_credential();
    }
    std::unique_lock lock(store.cache_lock);
    // Stores "absent" instead of erasing the key, so the next read_entry stops at the cache and
    // does not search the legacy services.
    store.cache.entry_cache.insert_or_assign(std::string(name), std::nullopt);
    return {};
}

std::optional<Tokens> read_token_entry(platform::CredentialVault& vault, std::string_view service) {
    // Reads the vault directly, past the entry cache, because load_tokens has to ask one
    // particular service.
    auto text = read_from_service(vault, service, kEntryTokens);
    if (!text) return std::nullopt;
    return parse_tokens(*text);
}

// Replaces what the current service holds under this name and leaves the legacy entry in place. An
// entry missing from the legacy service is skipped.
void migrate_entry(CredentialStore& store, std::string_view legacy_service, std::string_view name) {
    auto value = read_from_service(vault_of(store), legacy_service, name);
    if (value) (void)write_entry(store, name, *value);
}

// ---- tokens and the session ------------------------------------------------

std::uint64_t current_generation(CredentialStore& store) {
    std::lock_guard lock(store.generation_lock);
    return store.session_generation;
}

std::uint64_t begin_new_session(CredentialStore& store) {
    std::lock_guard lock(store.generation_lock);
    // Saves that still carry the old number are refused from now on: after a step from 4 to 5,
    // save_login with 4 returns kLoginCancelled.
    return ++store.session_generation;
}

LoadedTokens load_tokens(CredentialStore& store) {
    // Held to the end so that the returned number and tokens belong to the same session. The
    // functions called below must therefore not take this lock themselves.
    std::lock_guard generation(store.generation_lock);
    const std::uint64_t gen = store.session_generation;
    {
        std::shared_lock lock(store.cache_lock);
        // tokens_loaded separates "looked and found none" from "not looked yet"; an empty
        // cached_tokens alone could mean either.
        if (store.cache.tokens_loaded) return {gen, store.cache.cached_tokens};
    }
    auto& vault = vault_of(store);
    std::optional<Tokens> tokens = read_token_entry(vault, store.service_name);
    if (!tokens) {
        for (const auto& legacy : store.legacy_service_names) {
            tokens = read_token_entry(vault, legacy);
            if (!tokens) continue;
            (void)store_tokens(store, *tokens);
            // The companions are taken from the service that supplied the tokens, so one login is
            // not pieced together from several services.
            for (std::string_view name : {kEntryEmail, kEntryDeviceId, kEntryRememberedPassword})
                migrate_entry(store, legacy, name);
            break;
        }
    }
    std::unique_lock lock(store.cache_lock);
    // store_tokens has already filled the cache if the copy forward worked. If it failed, the
    // lines below still keep the legacy tokens for this run.
    if (store.cache.tokens_loaded) return {gen, store.cache.cached_tokens};
    store.cache.cached_tokens = tokens;
    store.cache.tokens_loaded = true;
    return {gen, std::move(tokens)};
}

// Takes no generation_lock, since load_tokens, save_login and save_refreshed_tokens call it while
// holding that lock.
tsr::Result<void> store_tokens(CredentialStore& store, const Tokens& tokens) {
    auto text = TSR_TRY(tokens_to_json(tokens));
    if (auto r = write_entry(store, kEntryTokens, text); !r) return r;
    std::unique_lock lock(store.cache_lock);
    store.cache.cached_tokens = tokens;
    store.cache.tokens_loaded = true;
    return {};
}

tsr::Result<void> save_login(CredentialStore& store, std::uint64_t expected_generation,
                                            const Tokens& tokens, std::string_view account,
                                            const std::optional<std::string>& remembered_password) {
    std::lock_guard generation(store.generation_lock);
    // Comparing and writing under one hold of the lock keeps clear_session from slipping in
    // between.
    if (store.session_generation != expected_generation) return std::unexpected(std::string(kLoginCancelled));
    if (auto r = store_tokens(store, tokens); !r) return r;
    if (auto r = write_entry(store, kEntryEmail, account); !r) return r;
    // Without a password to remember, an earlier one is deleted so that it does not outlast the
    // user's choice.
    if (remembered_password) return write_entry(store, kEntryRememberedPassword, *remembered_password);
    (void)delete_entry(store, kEntryRememberedPassword);
    return {};
}

tsr::Result<void> save_refreshed_tokens(CredentialStore& store, std::uint64_t expected_generation,
                                                       const Tokens& tokens) {
    std::lock_guard generation(store.generation_lock);
    // A refresh that finishes after sign-out must not bring the tokens back.
    if (store.session_generation != expected_generation) return std::unexpected(std::string(kSessionChangedSave));
    return store_tokens(store, tokens);
}

void clear_credentials(CredentialStore& store) {
    // Account, device id and remembered password are left alone, so load_auth_state can still
    // return the email and password after sign-out.
    for (std::string_view name : {kEntryTokens, std::string_view("access_token"), std::string_view("refresh_token"),
                                  std::string_view("role")})
        (void)delete_entry(store, name);
    std::unique_lock lock(store.cache_lock);
    store.cache.cached_tokens.reset();
    // Marked as loaded with no tokens, which load_tokens reads as signed out without going to the
    // vault.
    store.cache.tokens_loaded = true;
}

void clear_session(CredentialStore& store, std::uint64_t expected_generation) {
    std::lock_guard generation(store.generation_lock);
    // A late call from an earlier session does nothing, so it cannot sign out the session that
    // replaced it.
    if (store.session_generation != expected_generation) return;
    store.session_generation = expected_generation + 1;
    clear_credentials(store);
}

AuthState load_auth_state(CredentialStore& store) {
    // Runs first because it may bring over the email and remembered password of a legacy login,
    // which the next two reads then find.
    auto loaded = load_tokens(store);
    auto remembered = read_entry(store, kEntryRememberedPassword);
    auto email = read_entry(store, kEntryEmail);
    AuthState s;
    s.signed_in = loaded.tokens.has_value();
    s.email = email.value_or("");
    s.role = loaded.tokens ? loaded.tokens->role : "user";
    // An empty stored password counts as not remembered.
    s.remember_password = remembered && !remembered->empty();
    s.remembered_password = remembered.value_or("");
    return s;
}

tsr::Result<std::string> load_or_create_device_id(CredentialStore& store) {
    // An id found under a legacy service is reused too, so the device keeps its identity.
    if (auto existing = read_entry(store, kEntryDeviceId)) return *existing;
    auto made = TSR_TRY(platform::random_uuid_hex());
    std::string id = std::move(made);
    // The new id is returned only once it is stored; otherwise the next start would make a
    // different one.
    TSR_TRY(write_entry(store, kEntryDeviceId, id));
    return id;
}

}  // namespace tsr
