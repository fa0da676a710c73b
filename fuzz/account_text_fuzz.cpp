// What a page types or sends for the account service: phone numbers,
// accounts, bound phones, pass-through API paths, Base64 and image data URLs.
// Every reader answers without a crash, and what it accepts keeps its rules.
#include <cstdint>
#include <string>

#include "client/auth/account_rules.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

namespace {

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using tsr::fuzz::check;

    if (auto phone = tsr::normalize_phone(text))
        check(phone->size() == 11 && all_digits(*phone), "a phone is 11 digits", *phone);
    if (auto account = tsr::parse_account(text)) {
        check(account->key == "email" || account->key == "phone", "an account is an email or a phone");
        if (account->key == "phone") check(account->value.size() == 11 && all_digits(account->value), "phone account");
    }
    if (auto bound = tsr::normalise_bind_phone(text)) {
        check(bound->size() >= 6, "a bound phone has six characters at least");
        for (char c : *bound) check((c >= '0' && c <= '9') || c == '+', "a bound phone is digits and +");
    }
    (void)tsr::check_password(text, true);
    (void)tsr::check_password(text, false);

    if (tsr::is_valid_api_path(text)) {
        check(text.starts_with("/v1/") || text.starts_with("/v2/"), "an API path is below /v1/ or /v2/", text);
        check(text.find("..") == std::string::npos, "an API path never climbs", text);
        check(!text.starts_with("/v1/auth/"), "an API path is never below /v1/auth/", text);
    }

    if (auto bytes = tsr::decode_base64_strict(text))
        check(tsr::encode_base64(*bytes) == text, "strict Base64 has one spelling", text);
    auto image = tsr::decode_image_data_url(text, 4096, "too large");
    if (image) {
        check(image->data.size() <= 4096, "an image keeps its limit");
        check(tsr::encode_base64(image->data) == text.substr(text.find(',') + 1), "the image is the URL's bytes");
    }
    return 0;
}
