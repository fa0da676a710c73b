/*
 * Checks and converts the texts that account requests carry, and answers each with a cleaned
 * value, a yes or no, or an error text for the user. The functions share no state and need no
 * order of calls; the larger ones are built from the smaller. Phone numbers pass through
 * digits_only and normalize_phone, which serve both the account field and registration. A media
 * upload goes from check_talent_media through the data URL reader to the strict base64 decoder and
 * comes back as form parts. The rest covers request paths, pushed events and the waiting time
 * between attempts.
 */
#include "client/auth/account_rules.hpp"

#include <array>

#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

// Compares with ASCII directly, so no locale plays a part and the bytes of a multi-byte UTF-8
// character, including a full-width digit, never count as digits.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Answers -1 for anything but a hex digit; the caller must test for it before combining two values
// into a byte.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects trimmed text. Empty text fails for want of an "@", and validate_registration relies on
// that when neither phone nor email is given. The limit counts bytes.
bool email_ok(std::string_view trimmed) {
    return trimmed.find('@') != std::string_view::npos && trimmed.size() <= 254;
}

// The rules that both the path as sent and the path as the service decodes
// it must satisfy.
bool plain_path_rules(std::string_view path) {
    if (path.size() < 4) return false;
    if (!path.starts_with("/v1/") && !path.starts_with("/v2/")) return false;
    if (path.find("..") != std::string_view::npos || path.find("://") != std::string_view::npos) return false;
    if (path.find_first_of("?#") != std::string_view::npos) return false;
    // Because these rules also run on the decoded path, "/v1/%61uth/x" is refused as well: %61 is
    // "a".
    if (path.starts_with("/v1/auth/")) return false;
    // No empty, "." or ".." segment: a server or libcurl would fold them and
    // reach another path. A trailing "/" is a path of its own and stays.
    std::string_view rest = path.substr(1);
    // Walks the path segment by segment. "/v1/a//b" gives "v1", "a" and then an empty segment
    // before a slash, which is refused. "/v1/a/" leaves nothing after its last slash, so the loop
    // ends and the path passes.
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (slash != std::string_view::npos && segment.empty()) return false;
        if (segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

}  // namespace

std::string digits_only(std::string_view text) {
    std::string out;
    for (char c : text)
        if (is_ascii_digit(c)) out.push_back(c);
    return out;
}

tsr::Result<std::string> normalize_phone(std::string_view text) {
    std::string digits = digits_only(text);
    // An 11-digit number may come with the country code 86 in front: "+86 138 0000 0000" becomes
    // 8613800000000, 13 digits, and loses the first two. Any other length must already be 11. The
    // next check then requires a leading 1.
    if (digits.size() == 13 && digits.starts_with("86")) digits.erase(0, 2);
    else if (digits.size() != 11) return fail_text(kBadPhone);
    if (digits.size() != 11 || digits[0] != '1') return fail_text(kBadPhone);
    return digits;
}

// An "@" alone decides the kind: text with one is treated as an email and never tried as a phone.
tsr::Result<AccountField> parse_account(std::string_view text) {
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (trimmed.find('@') != std::string_view::npos) {
        if (trimmed.size() > 254) return fail_text(kBadEmail);
        return AccountField{"email", std::string(trimmed)};
    }
    auto phone = normalize_phone(trimmed);
    // The phone's own error text is replaced, since the user may have meant either kind of
    // account.
    if (!phone) return fail_text(kBadAccount);
    return AccountField{"phone", std::move(*phone)};
}

tsr::Result<void> check_password(std::string_view password, bool strict) {
    // The characters are checked before the length. Once every byte is known to be printable
    // ASCII, size() equals the number of characters that the messages below speak of.
    for (unsigned char c : password)
        if (c < 33 || c > 126) return fail_text("密码只能包含英文字母、数字和半角符号，不能包含中文或空格。");
    if (password.size() < 8) return fail_text("密码太短：至少 8 位。");
    const std::size_t limit = strict ? 72 : 128;
    if (password.size() > limit) return fail_text("密码太长：最多 " + std::to_string(limit) + " 位。");
    return {};
}

// The checks run in the order password, phone, email, code, terms, and the first that fails gives
// the user's message.
tsr::Result<Registration> validate_registration(const RegisterPayload& form,
                                                               std::string_view device_id) {
    TSR_TRY(check_password(form.password, true));
    std::optional<std::string> phone;
    if (!trim_unicode_white_space(form.phone).empty()) {
        auto normalised = TSR_TRY(normalize_phone(form.phone));
        phone = std::move(normalised);
    }
    const std::string_view email = trim_unicode_white_space(form.email);
    // An email is required only without a phone, but one that is given must be valid even beside a
    // phone. With both blank, the answer is the email error.
    if ((!email.empty() || !phone) && !email_ok(email)) return fail_text(kBadEmail);
    const std::string_view code = trim_unicode_white_space(form.verification_code);
    if (code.empty()) return fail_text(phone ? kSmsCodeEmpty : kEmailCodeEmpty);
    const std::string_view terms = trim_unicode_white_space(form.terms_version);
    if (terms.empty() || terms.size() > 64) return fail_text(kTermsNotAccepted);

    Registration r;
    r.body = json{{"password", form.password},
                  {"verification_code", std::string(code)},
                  {"terms_version", std::string(terms)},
                  {"device_id", std::string(device_id)}};
    // The body gets a phone or email key only when that field was filled in. With both present,
    // the phone becomes the account name.
    if (phone) r.body["phone"] = *phone;
    if (!email.empty()) r.body["email"] = std::string(email);
    r.account = phone ? *phone : std::string(email);
    return r;
}

tsr::Result<std::string> normalise_bind_phone(std::string_view text) {
    std::string kept;
    // Every "+" is kept and counts towards the minimum of six: "+1 2345" becomes "+12345" and
    // passes.
    for (char c : text)
        if (is_ascii_digit(c) || c == '+') kept.push_back(c);
    if (kept.size() < 6) return fail_text(kBadBindPhone);
    return kept;
}

bool talent_subscription_allowed(const std::vector<std::string>& recruits, const std::vector<std::string>& people) {
    if (recruits.size() > 8) return false;
    // Recruits are measured in characters and people in bytes. Ten Chinese characters pass here,
    // although they take about 30 bytes in UTF-8. Empty lists are allowed.
    for (const auto& r : recruits)
        if (char_count(r) > 10) return false;
    if (people.size() > 128) return false;
    for (const auto& p : people)
        if (p.size() > 36) return false;
    return true;
}

bool is_valid_api_path(std::string_view path) {
    if (!plain_path_rules(path)) return false;
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '%') {
            // Both hex digits must lie inside the path, so a "%" in either of the last two places
            // is refused before it is read past the end.
            if (i + 2 >= path.size()) return false;
            const int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
            if (hi < 0 || lo < 0) return false;
            decoded.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two hex digits; the loop's own step passes the "%".
            i += 2;
            continue;
        }
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_' && c != '~') return false;
        decoded.push_back(c);
    }
    // Encoding can hide what the first check looks for: "/v1/%2e%2e/x" passes it, decodes to
    // "/v1/../x" and is refused here.
    return plain_path_rules(decoded);
}

std::string percent_encode_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: a negative char shifted right by four would index before the
    // start of kHex.
    for (unsigned char c : text) {
        // The dot is not among the kept characters, so "a.b" becomes "a%2Eb". A slash becomes %2F,
        // which keeps the text within one segment.
        if (is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string encode_base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The step through unsigned char prevents sign extension; a byte from 0x80 up would otherwise
    // set the bits of its neighbours.
    auto at = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
    }
    // One or two bytes are left over. "M" is 77, giving the values 19 and 16 and so "TQ=="; "Ma"
    // gives "TWE=".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (is_ascii_digit(c)) return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Empty text passes and decodes to an empty string, not to a failure.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::string_view quad = text.substr(i, 4);
        std::size_t pad = 0;
        // Padding is recognised only at the end of the last group. An "=" anywhere else has no
        // value and fails in the loop below.
        if (last) pad = quad[3] == '=' ? (quad[2] == '=' ? 2 : 1) : 0;
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4 - pad; ++k) {
            const int v = value(quad[k]);
            if (v < 0) return std::nullopt;
            bits = bits << 6 | static_cast<std::uint32_t>(v);
        }
        // Moves a short group up to its full 24 bits. "TQ==" gives 0x4D0000, so one byte, 0x4D,
        // comes out. "TR==" gives 0x4D1000, whose leftover bits are not zero, and is refused.
        bits <<= 6 * pad;
        // Canonical: the bits the padding stands for are zero.
        if ((pad == 1 && (bits & 0xFF)) || (pad == 2 && (bits & 0xFFFF))) return std::nullopt;
        out.push_back(static_cast<char>(bits >> 16));
        if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

tsr::Result<MultipartPart> decode_image_data_url(std::string_view data_url, std::size_t limit,
                                                                std::string_view too_large) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPrefixes{{
        {"data:image/jpeg;base64", "image/jpeg"},
        {"data:image/png;base64", "image/png"},
        {"data:image/webp;base64", "image/webp"},
    }};
    const std::size_t comma = data_url.find(',');
    std::optional<std::string_view> mime;
    if (comma != std::string_view::npos)
        for (const auto& [prefix, type] : kPrefixes)
            if (data_url.substr(0, comma) == prefix) mime = type;
    if (!mime) return fail_text("请上传 JPEG、PNG 或 WebP 图片");
    const std::string_view encoded = data_url.substr(comma + 1);
    // Bounds the encoded length first, so an oversized image is refused without being decoded. The
    // bound rounds up to whole groups: for 32768 bytes it is 43692 characters, which can hold
    // 32769 bytes. The exact check after decoding is therefore still needed.
    if (encoded.size() > 4 * ((limit + 2) / 3)) return fail_text(too_large);
    auto bytes = decode_base64_strict(encoded);
    if (!bytes) return fail_text("图片编码错误");
    if (bytes->size() > limit) return fail_text(too_large);
    // The part's name is left empty for the caller to fill in.
    return MultipartPart{"", std::move(*bytes), std::string("image"), std::string(*mime)};
}

tsr::Result<std::vector<MultipartPart>> check_talent_media(
    std::string_view kind, std::string_view data_url, const std::optional<std::string>& thumbnail_data_url) {
    std::size_t limit = 0;
    std::string_view too_large;
    if (kind == "avatar") {
        limit = 2'097'152;
        too_large = "头像不能超过 2MB";
    } else if (kind == "background") {
        limit = 8'388'608;
        too_large = "图片不能超过 8MB";
    } else {
        return fail_text("图片类型无效");
    }
    std::vector<MultipartPart> form;
    form.push_back(MultipartPart{"kind", std::string(kind), std::nullopt, std::nullopt});
    auto file = TSR_TRY(decode_image_data_url(data_url, limit, too_large));
    file.name = "file";
    form.push_back(std::move(file));
    // The thumbnail is optional, but a bad one fails the whole upload and no partial form is
    // returned.
    if (thumbnail_data_url) {
        auto thumb = TSR_TRY(decode_image_data_url(*thumbnail_data_url, 32'768, "头像压缩版不能超过 32KB"));
        thumb.name = "thumbnail";
        form.push_back(std::move(thumb));
    }
    return form;
}

std::optional<json> account_event_to_forward(std::string_view text) {
    // Outside text: the one reader, with its depth limit, before anything is copied on.
    auto parsed = read_json(text, {.duplicates = DuplicateKeys::KeepLater});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    json& value = *parsed;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return std::nullopt;
    if (trim_unicode_white_space(type->get_ref<const std::string&>()).empty()) return std::nullopt;
    // The whole object is passed on, whatever its type says, as long as the type is a string that
    // isn't blank. The explicit move is needed because value is a reference, which a plain return
    // would copy.
    return std::move(value);
}

std::chrono::milliseconds account_backoff_base(std::uint32_t attempt) {
    static constexpr std::array<int, 5> kSeconds{1, 2, 5, 10, 30};
    // Attempts count from zero: 0 waits 1 second, 3 waits 10, and from 4 on the wait stays at 30.
    return std::chrono::seconds(kSeconds[std::min<std::size_t>(attempt, kSeconds.size() - 1)]);
}

std::chrono::milliseconds account_backoff_jitter(std::chrono::milliseconds base,
                                                 std::span<const std::uint8_t, 16> random) {
    std::array<std::uint8_t, 16> b;
    std::copy(random.begin(), random.end(), b.begin());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    unsigned __int128 u = 0;
    for (std::uint8_t byte : b) u = u << 8 | byte;
    // The result is between zero and a fifth of the base, both included: 1000 ms gives a modulus
    // of 201 and so 0 to 200 ms. The added 1 also keeps the modulus from being zero when the base
    // is zero.
    const auto modulus = static_cast<unsigned __int128>(base.count() / 5 + 1);
    return std::chrono::milliseconds(static_cast<std::int64_t>(u % modulus));
}

}  // namespace tsr
