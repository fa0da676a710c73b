#pragma once
// Checks of minisign signatures (Ed25519): the legacy form over the file
// ("Ed") and the prehashed form over its BLAKE2b-512 digest ("ED"), each with
// the signature of the trusted comment. Shared by the self-updater and the
// runtime repair worker.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The public-key file (an untrusted comment line, then the Base64 line) or
// the Base64 line alone.
tsr::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The public-key file given as Base64 of its text, as the configuration holds it.
tsr::Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64);

// The four-line signature file.
tsr::Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Standard Base64 (with padding) to text; nullopt when malformed.
std::optional<std::string> decode_base64_text(std::string_view base64);

// Key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string minisign_key_id_text(const MinisignKeyId& id);

// The signature must come from `key` (same key id) and hold for `data` and
// for its trusted comment.
tsr::Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                 std::string_view data);

}  // namespace tsr
