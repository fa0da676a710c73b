#pragma once
// The account service's input rules, each a pure function of its input: the
// account, phone and password rules of login, registration and reset; the
// number of a phone binding; the talent subscription limits; the paths the
// pages may reach through the pass-through request; image data URLs of the
// talent media upload; which pushed messages reach the page; the back-off
// jitter of the account event stream.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/http_client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tsr {

struct AccountField {
    std::string key;  // "email" or "phone"
    std::string value;
    bool operator==(const AccountField&) const = default;
};

inline constexpr std::string_view kBadPhone = "手机号不对：填 11 位手机号。";
inline constexpr std::string_view kBadEmail = "邮箱不对：填一个完整邮箱再试。";
inline constexpr std::string_view kBadAccount = "账号不对：填手机号或完整邮箱。";
inline constexpr std::string_view kBadBindPhone = "手机号不对：请填写完整手机号。";
inline constexpr std::string_view kSmsCodeEmpty = "验证码为空：先输入短信验证码。";
inline constexpr std::string_view kEmailCodeEmpty = "验证码为空：先输入邮箱验证码。";
inline constexpr std::string_view kTermsNotAccepted = "请先阅读并勾选用户协议。";
inline constexpr std::string_view kBadSubscription = "订阅范围无效。";

std::string digits_only(std::string_view text);
tsr::Result<std::string> normalize_phone(std::string_view text);
tsr::Result<AccountField> parse_account(std::string_view text);
tsr::Result<void> check_password(std::string_view password, bool strict);

struct RegisterPayload {
    std::string phone;
    std::string email;
    std::string password;
    std::string verification_code;
    std::string terms_version;
};

struct Registration {
    std::string account;  // what the credential store remembers
    json body;
};
tsr::Result<Registration> validate_registration(const RegisterPayload& form,
                                                               std::string_view device_id);

// Digits and "+" of the input, at least six of them.
tsr::Result<std::string> normalise_bind_phone(std::string_view text);

// At most 8 recruits of at most 10 characters, at most 128 people of at most
// 36 bytes.
bool talent_subscription_allowed(const std::vector<std::string>& recruits, const std::vector<std::string>& people);

// A plain API path below "/v1/" or "/v2/", outside "/v1/auth/", with no
// escape that could make it mean another path once decoded.
bool is_valid_api_path(std::string_view path);

// One path segment with every byte but letters, digits, "-", "_" and "~"
// percent-encoded.
std::string percent_encode_segment(std::string_view text);

// Strict standard base64: padding required and canonical, no white space.
std::optional<std::string> decode_base64_strict(std::string_view text);
// Standard base64 with padding, no line breaks.
std::string encode_base64(std::string_view bytes);

tsr::Result<MultipartPart> decode_image_data_url(std::string_view data_url, std::size_t limit,
                                                                std::string_view too_large);
tsr::Result<std::vector<MultipartPart>> check_talent_media(
    std::string_view kind, std::string_view data_url, const std::optional<std::string>& thumbnail_data_url);

// The parsed message when it is an object with a non-blank string "type".
std::optional<json> account_event_to_forward(std::string_view text);

// The back-off of the event stream's attempt counter, and the jitter drawn
// from 16 random bytes made into a version-4 UUID: 0 to base / 5 ms.
std::chrono::milliseconds account_backoff_base(std::uint32_t attempt);
std::chrono::milliseconds account_backoff_jitter(std::chrono::milliseconds base,
                                                 std::span<const std::uint8_t, 16> random);

}  // namespace tsr
