// The update endpoint's answer with its minisign signature, the public key
// as the configuration holds it, and release versions. The first byte picks
// the reader. No text ever makes a signature hold that the key never made.
#include <cstdint>
#include <string>

#include "client/auth/account_rules.hpp"
#include "client/self_updater.hpp"
#include "common/minisign.hpp"
#include "fuzz_check.hpp"

namespace {

// A public key nobody holds the secret of: Ed, key id 1..8, key bytes 9..40.
std::string key_file() {
    std::string raw = "Ed";
    for (int i = 1; i <= 40; ++i) raw += static_cast<char>(i);
    return "untrusted comment: minisign public key\n" + tsr::encode_base64(raw) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    using tsr::fuzz::check;
    static const std::string kKeyFile = key_file();
    static const tsr::MinisignPublicKey kKey = tsr::parse_minisign_public_key(kKeyFile).value();
    switch (data[0] % 4) {
        case 0: {
            const tsr::UpdaterConfig config{"https://updates.test/check", tsr::encode_base64(kKeyFile), "1.2.3"};
            auto answer = tsr::read_update_answer(text, config);
            if (answer && *answer) {
                const auto& found = **answer;
                check(tsr::is_newer_version(found.version, "1.2.3"), "only a newer version is an update", found.version);
                check(found.url.starts_with("https://") || found.url.starts_with("http://"), "an update has a web address");
                check(found.signature.key_id == kKey.key_id, "an update is signed by the configured key");
                check(!tsr::verify_update_package(found, config, "package bytes"), "no package passes a forged signature");
            }
            break;
        }
        case 1:
            (void)tsr::parse_minisign_public_key(text);
            (void)tsr::parse_minisign_public_key_base64(text);
            break;
        case 2:
            if (auto sig = tsr::parse_minisign_signature(text)) {
                auto verified = tsr::minisign_verify(kKey, *sig, "package bytes");
                check(!verified, "a signature the key never made does not hold");
            }
            break;
        case 3: {
            const auto bar = text.find('|');
            const std::string a = text.substr(0, bar), b = bar == std::string::npos ? "1.0" : text.substr(bar + 1);
            if (auto parts = tsr::parse_release_version(a)) check(!parts->empty(), "a version has a number");
            check(!(tsr::is_newer_version(a, b) && tsr::is_newer_version(b, a)), "newer one way only", a + " " + b);
            check(!tsr::is_newer_version(a, a), "never newer than itself", a);
            break;
        }
    }
    return 0;
}
