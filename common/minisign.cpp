/*
 * Parses minisign public keys and signatures and checks a signature against file data with
 * libsodium. Both parsers split the text with `lines_of`, decode the Base64 lines and copy fixed
 * byte ranges into the structs: two algorithm bytes, eight of key id, then the key or the
 * signature. `minisign_verify` takes the parsed structs and checks the key id, the file's
 * signature and the trusted comment's signature in that order, stopping at the first failure.
 */
#include "common/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

tsr::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Four characters decode to at most three bytes, and the extra 3 cover an incomplete last
    // group: 10 characters get 2 * 3 + 3 = 9 bytes of room.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given `end`, libsodium reports where it stopped instead of failing on leftover characters,
    // so the comparison with the end of the text is what refuses them.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(std::string("签名数据不是有效的 Base64。"));
    out.resize(len);
    return out;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final line end adds no empty line: "a\nb\n" gives two lines, while "a\n\n" gives "a" and
    // "".
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool ensure_sodium() {
    // Initialised once, even with several threads calling. sodium_init returns 1 when the library
    // was already set up, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::optional<std::string> decode_base64_text(std::string_view base64) {
    auto bytes = decode_base64(trim_unicode_white_space(base64));
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

tsr::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    auto lines = lines_of(text);
    std::string_view line;
    if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:"))
        line = lines[1];
    else if (!lines.empty())
        line = lines[0];
    auto bytes = decode_base64(trim_unicode_white_space(line));
    // 42 is 2 algorithm bytes + 8 of key id + 32 of key. The size is tested first so that the two
    // indexed reads stay in range; empty text also ends here.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected(std::string("更新公钥无效。"));
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

tsr::Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64) {
    auto text = decode_base64_text(base64);
    if (!text) return std::unexpected(std::string("更新公钥无效。"));
    return parse_minisign_public_key(*text);
}

tsr::Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    const std::string bad = "签名文件格式不对。";
    auto lines = lines_of(text);
    static constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
        return std::unexpected(bad);
    auto sig = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // 74 is 2 algorithm bytes + 8 of key id + 64 of signature; the global signature has no header,
    // just its 64 bytes.
    if (!sig || !global || sig->size() != 74 || global->size() != 64) return std::unexpected(bad);
    MinisignSignature out;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
        out.prehashed = false;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
        out.prehashed = true;
    else
        return std::unexpected(std::string("签名算法不受支持。"));
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

std::string minisign_key_id_text(const MinisignKeyId& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    // Stored bytes A4 28 89 E2 BB 93 18 CD give "CD1893BBE28928A4".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        s += kHex[*it >> 4];
        s += kHex[*it & 0x0F];
    }
    return s;
}

tsr::Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                 std::string_view data) {
    if (!ensure_sodium()) return std::unexpected(std::string("无法初始化签名检查。"));
    if (sig.key_id != key.key_id)
        return std::unexpected("签名来自另一把密钥（" + minisign_key_id_text(sig.key_id) + "）。");
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const unsigned char* message = bytes;
    std::size_t message_len = data.size();
    if (sig.prehashed) {
        crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
        message = digest.data();
        message_len = digest.size();
    }
    if (crypto_sign_verify_detached(sig.signature.data(), message, message_len, key.key.data()) != 0)
        return std::unexpected(std::string("文件签名校验失败。"));
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // "trusted comment: " prefix, in both forms. This ties the comment to this one signature.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return std::unexpected(std::string("签名的可信注释校验失败。"));
    return {};
}

}  // namespace tsr
