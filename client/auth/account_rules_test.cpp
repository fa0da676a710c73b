// The account input rules as tables of the cases that matter.
#include "client/auth/account_rules.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>

namespace tsr {
namespace account_rules_test {

// Builds base64 for the fixtures without calling encode_base64, so the decoder is checked against
// a second implementation. Three bytes become one 24-bit number cut into four 6-bit indexes.
std::string b64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Plain char may be signed, so without the casts a byte such as 0x89 would be
        // sign-extended and overwrite the bits of its neighbours.
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[v >> k & 63]);
    }
    // A rest of one byte gives two characters and two pad signs; a rest of two gives three and
    // one. "ab" is 0x616200, whose indexes 24, 22 and 8 are "YWI", so the result is "YWI=".
    if (bytes.size() - i == 1) {
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], '='};
    }
    return out;
}

TEST(AccountRules, AccountsAreTakenAsPhoneOrEmail) {
    struct Case {
        std::string input;
        std::optional<AccountField> field;
        std::string_view error = "";
    };
    // 250 letters and the four bytes of "@b.c" make 254, the longest address the table accepts;
    // one more byte is refused.
    const std::string email254 = std::string(250, 'a') + "@b.c";
    // The prefix 86 comes off once: "8613912345678" passes, while the doubled prefix is refused.
    // Full-width digits do not count as digits, an address needs no dot after the "@", and the
    // ideographic space U+3000 is trimmed like ASCII blanks. Input without "@" fails with
    // kBadAccount, and the overlong address with kBadEmail.
    const Case cases[] = {
        {" 13912345678 ", AccountField{"phone", "13912345678"}},
        {"139 1234 5678", AccountField{"phone", "13912345678"}},
        {"+86 139-1234-5678", AccountField{"phone", "13912345678"}},
        {"8613912345678", AccountField{"phone", "13912345678"}},
        {"868613912345678", std::nullopt, kBadAccount},
        {"8813912345678", std::nullopt, kBadAccount},
        {"23912345678", std::nullopt, kBadAccount},
        {"１３９１２３４５６７８", std::nullopt, kBadAccount},
        {"a@b", AccountField{"email", "a@b"}},
        {"\u3000 user@example.com \t", AccountField{"email", "user@example.com"}},
        {email254, AccountField{"email", email254}},
        {email254 + "x", std::nullopt, kBadEmail},
    };
    for (const auto& c : cases) {
        auto r = parse_account(c.input);
        if (c.field) {
            // The streamed r.error() is evaluated only when the assertion fails, so it does not
            // touch the error of a successful result. ASSERT also leaves the test before *r could
            // be read from a failed one.
            ASSERT_TRUE(r) << c.input << ": " << r.error();
            EXPECT_EQ(*r, *c.field) << c.input;
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error(), c.error) << c.input;
        }
    }
    // The phone rule's own words show where a phone field is checked alone.
    EXPECT_EQ(normalize_phone("868613912345678").error(), kBadPhone);
    // The full-width "１" between the ASCII digits is dropped, not converted.
    EXPECT_EQ(digits_only("a1１2-3"), "123");
}

TEST(AccountRules, PasswordsByCharacterThenLength) {
    struct Case {
        std::string password;
        bool strict;
        std::string_view error;  // empty: accepted
    };
    const std::string chars = "密码只能包含英文字母、数字和半角符号，不能包含中文或空格。";
    // The strict flag lowers the upper limit from 128 to 72: 100 characters pass without it and
    // fail with it. Both limits are checked at the last accepted length, and "~" is the highest
    // printable ASCII character.
    const Case cases[] = {
        {"a b", false, chars},  // the character rule comes before the length rule
        {"密码密码密码密码", false, chars},
        {"short12", false, "密码太短：至少 8 位。"},
        {"exactly8", true, ""},
        {std::string(100, 'x'), false, ""},
        {std::string(100, 'x'), true, "密码太长：最多 72 位。"},
        {std::string(72, 'x'), true, ""},
        {std::string(129, 'x'), false, "密码太长：最多 128 位。"},
        {std::string(128, '~'), false, ""},
    };
    for (const auto& c : cases) {
        auto r = check_password(c.password, c.strict);
        // An empty error marks an accepted row. In the other branch an unexpected success is
        // turned into an empty string, so the comparison fails cleanly instead of reading error()
        // from a result that holds none.
        if (c.error.empty()) EXPECT_TRUE(r) << c.password;
        else EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.password;
    }
}

TEST(AccountRules, RegistrationFormsInCheckOrder) {
    // The blanks are deliberate test input: the expected body further down holds the bare phone
    // number and the trimmed email, code and terms version.
    const RegisterPayload good{"139 1234 5678", " me@example.com ", "password1", " 123456 ", " v3 "};
    struct Case {
        const char* name;
        RegisterPayload form;
        std::string_view error;
    };
    // Works on a copy of the good form, so a row carries just its own change and rows cannot
    // affect one another.
    auto with = [&](auto change) {
        RegisterPayload f = good;
        change(f);
        return f;
    };
    // A phone of blanks counts as absent, which is why "neither" reports the email and not the
    // phone. The blank-code message follows the phone: with a phone present it asks for the SMS
    // code even though an email is given too, and without one it asks for the email code.
    const Case cases[] = {
        {"short password", with([](auto& f) { f.password = "short"; }), "密码太短：至少 8 位。"},
        {"bad phone", with([](auto& f) { f.phone = "868613912345678"; }), kBadPhone},
        {"phone and email abc", with([](auto& f) { f.email = "abc"; }), kBadEmail},
        {"neither", with([](auto& f) { f.phone = " "; f.email = ""; }), kBadEmail},
        {"blank code, phone", with([](auto& f) { f.verification_code = "  "; }), kSmsCodeEmpty},
        {"blank code, email", with([](auto& f) { f.phone = ""; f.verification_code = ""; }), kEmailCodeEmpty},
        {"blank terms", with([](auto& f) { f.terms_version = " "; }), kTermsNotAccepted},
        {"long terms", with([](auto& f) { f.terms_version = std::string(65, 'v'); }), kTermsNotAccepted},
    };
    for (const auto& c : cases) {
        auto r = validate_registration(c.form, "dev");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }

    auto both = validate_registration(good, "0123");
    ASSERT_TRUE(both) << both.error();
    // With both given, the phone becomes the remembered account; the email takes that place only
    // when the phone is empty, as checked below.
    EXPECT_EQ(both->account, "13912345678");
    // Comparing the whole object also catches a field that should not be sent.
    EXPECT_EQ(both->body, (json{{"password", "password1"},
                                {"verification_code", "123456"},
                                {"terms_version", "v3"},
                                {"device_id", "0123"},
                                {"phone", "13912345678"},
                                {"email", "me@example.com"}}));
    auto phone_only = validate_registration(with([](auto& f) { f.email = ""; }), "0123");
    ASSERT_TRUE(phone_only);
    // A contact left out must be missing from the body, not present as an empty string.
    EXPECT_FALSE(phone_only->body.contains("email"));
    auto email_only = validate_registration(with([](auto& f) { f.phone = ""; }), "0123");
    ASSERT_TRUE(email_only);
    EXPECT_EQ(email_only->account, "me@example.com");
    EXPECT_FALSE(email_only->body.contains("phone"));
}

TEST(AccountRules, BindPhoneKeepsDigitsAndPlusSigns) {
    // Unlike the login phone rule, this one keeps the country code and its plus sign. The sign
    // counts towards the minimum: "12345" has five characters left and fails, "12345+" has six and
    // passes.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"+86 (139) 1234-5678", "+8613912345678"},
        {"12345", std::nullopt},
        {"12345+", "12345+"},
        {"１２３４５６７", std::nullopt},
    };
    for (const auto& [input, want] : cases) {
        auto r = normalise_bind_phone(input);
        // The fallback text makes a wrongly refused input show up as a readable mismatch instead
        // of an access to a missing value.
        if (want) EXPECT_EQ(r.value_or("refused"), *want) << input;
        else EXPECT_EQ(r ? std::string() : r.error(), kBadBindPhone) << input;
    }
}

TEST(AccountRules, SubscriptionLimits) {
    const std::string ten_chinese = "一二三四五六七八九十";  // 30 bytes
    struct Case {
        std::vector<std::string> recruits;
        std::vector<std::string> people;
        bool allowed;
    };
    // Recruits are measured in characters and people in bytes. Ten Chinese characters pass as a
    // recruit although they take 30 bytes, while thirteen of them fail as a person because 13 * 3
    // = 39 exceeds 36. Empty and repeated strings are accepted.
    const Case cases[] = {
        {std::vector<std::string>(8, "r"), std::vector<std::string>(128, "p"), true},
        {std::vector<std::string>(9, "r"), {}, false},
        {{ten_chinese}, {}, true},
        {{"abcdefghijk"}, {}, false},
        {{}, std::vector<std::string>(129, "p"), false},
        {{}, {std::string(36, 'p')}, true},
        {{}, {"一二三四五六七八九十一二三"}, false},  // 39 bytes
        {{"", ""}, {"", ""}, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(talent_subscription_allowed(cases[i].recruits, cases[i].people), cases[i].allowed) << i;
}

TEST(AccountRules, ApiPathsStayPlainAfterDecoding) {
    // The auth prefix is matched as a whole segment, so "/v1/authx" passes. An escaped slash may
    // stand inside a later segment but not in place of the one after the version, and an escaped
    // blank passes where a raw one does not. An escape needs two hex digits, so "%", "%4" and
    // "%zz" fail.
    const std::pair<std::string_view, bool> cases[] = {
        {"/v1/me", true},
        {"/v2/x_y-z.~%20", true},
        {"/v1/authx", true},
        {"/v1/me/vct-glossary/", true},
        {"/v1/a%2Fb", true},
        {"/v1", false},
        {"/v3/me", false},
        {"/v1/../x", false},
        {"/v1/a?b=1", false},
        {"/v1/a#b", false},
        {"/v1/auth/login", false},
        {"/v1/me/é", false},
        {"/v1/me x", false},
        {"/v1/a://b", false},
        // Ways around the plain rules once the service decodes the path.
        {"/v1/%61uth/login", false},
        {"/v1//auth/login", false},
        {"/v1/./auth/login", false},
        {"/v1/x/%2e%2e/auth/login", false},
        {"/v1/x/%2E/y", false},
        {"/v1%2Fauth/login", false},
        {"/v1/a%3Fb", false},
        {"/v1/a%", false},
        {"/v1/a%4", false},
        {"/v1/a%zz", false},
        {"/v1/.", false},
    };
    for (const auto& [path, ok] : cases) EXPECT_EQ(is_valid_api_path(path), ok) << path;
}

TEST(AccountRules, AnnouncementIdsBecomeOneSegment) {
    EXPECT_EQ(percent_encode_segment("42"), "42");
    // The dot is escaped too, so an id of ".." does not end up in the path as a literal step to
    // the parent.
    EXPECT_EQ(percent_encode_segment(".."), "%2E%2E");
    EXPECT_EQ(percent_encode_segment("a/b c~_-"), "a%2Fb%20c~_-");
    // Escaping works on UTF-8 bytes, not characters: this one character has three bytes and
    // becomes three escapes.
    EXPECT_EQ(percent_encode_segment("公"), "%E5%85%AC");
}

TEST(AccountRules, ImageDataUrls) {
    // Two MiB, counted in decoded bytes.
    const std::size_t limit = 2'097'152;
    const std::string at_limit(limit, '\x7f');
    const std::string over = at_limit + "x";
    const std::string kPng = "data:image/png;base64,";
    struct Case {
        std::string url;
        std::string_view error;  // empty: accepted
    };
    const std::string bad_type = "请上传 JPEG、PNG 或 WebP 图片";
    const std::string bad_code = "图片编码错误";
    const std::string too_big = "头像不能超过 2MB";
    // The first two rows encode to the same length: 2097152 and 2097153 bytes both need 699051
    // groups, or 2796204 characters. Only the decoded size can tell them apart. The last row is
    // one group longer and filled with a character outside the alphabet, so getting the size
    // message instead of the encoding message proves that the length is checked first.
    const Case cases[] = {
        {kPng + b64(at_limit), ""},
        {kPng + b64(over), too_big},
        {"data:image/jpeg;base64," + b64("abc"), ""},
        {"data:image/webp;base64," + b64("ab"), ""},
        {"data:image/gif;base64," + b64("abc"), bad_type},
        {"data:image/PNG;base64," + b64("abc"), bad_type},
        {"no comma", bad_type},
        {kPng + "YWJj\nZGVm", bad_code},
        {kPng + "YWI", bad_code},      // padding left out
        {kPng + "YWJ=", bad_code},     // not canonical: stray bits under the padding
        {kPng + "YW=j", bad_code},
        {kPng + "YWJj ZGVm", bad_code},
        {kPng + std::string(4 * ((limit + 2) / 3) + 4, '!'), too_big},  // refused before decoding
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto r = decode_image_data_url(cases[i].url, limit, too_big);
        if (cases[i].error.empty()) EXPECT_TRUE(r) << i << ": " << r.error();
        else EXPECT_EQ(r ? std::string() : r.error(), cases[i].error) << i;
    }
    // The first byte is outside ASCII, which shows that the data comes back as raw bytes. The hex
    // escape ends at 89 because "P" is not a hex digit.
    auto part = decode_image_data_url(kPng + b64("\x89PNG"), limit, too_big);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->data, "\x89PNG");
    EXPECT_EQ(part->file_name, "image");
    EXPECT_EQ(part->mime_type, "image/png");
}

TEST(AccountRules, TalentMediaForms) {
    const std::string small = "data:image/jpeg;base64," + b64("jpg");
    // One byte over the 32 KiB limit of the thumbnail. It encodes to 43692 characters, the same as
    // the 32768 bytes accepted below, so the text length alone cannot decide.
    const std::string thumb_over = "data:image/png;base64," + b64(std::string(32'769, 't'));
    EXPECT_EQ(check_talent_media("banner", small, std::nullopt).error(), "图片类型无效");
    EXPECT_EQ(check_talent_media("background", small, thumb_over).error(), "头像压缩版不能超过 32KB");
    auto form = check_talent_media("background", small, "data:image/webp;base64," + b64(std::string(32'768, 't')));
    ASSERT_TRUE(form) << form.error();
    // The order is fixed as kind, file, thumbnail. The kind is a plain form value and therefore
    // has no file name.
    ASSERT_EQ(form->size(), 3u);
    EXPECT_EQ((*form)[0].name, "kind");
    EXPECT_EQ((*form)[0].data, "background");
    EXPECT_FALSE((*form)[0].file_name);
    EXPECT_EQ((*form)[1].name, "file");
    EXPECT_EQ((*form)[1].mime_type, "image/jpeg");
    EXPECT_EQ((*form)[2].name, "thumbnail");
    EXPECT_EQ((*form)[2].data.size(), 32'768u);
}

TEST(AccountRules, OnlyTypedObjectsAreForwarded) {
    // The type must sit on the top-level object: an array holding a typed object and a bare string
    // "type" are both dropped. Text that is not JSON gives an empty result, not an exception.
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"type":"talent.card","id":7,"x":{"y":[1]}})", true},
        {R"({"type":"  "})", false},
        {R"({"kind":"x"})", false},
        {R"({"type":5})", false},
        {R"([{"type":"x"}])", false},
        {R"("type")", false},
        {"not json", false},
    };
    for (const auto& [text, forwarded] : cases) {
        auto r = account_event_to_forward(text);
        EXPECT_EQ(r.has_value(), forwarded) << text;
        if (r) {
            // The message is passed on whole, including fields the rule does not look at.
            EXPECT_EQ(*r, json::parse(text));
        }
    }
}

TEST(AccountRules, BackoffJitterStaysWithinAFifthOfTheBase) {
    using std::chrono::milliseconds;
    // Attempt 4 reaches the ceiling of 30 seconds, and attempt 9 shows that later ones stay there.
    const std::pair<std::uint32_t, long> bases[] = {{0, 1000}, {1, 2000}, {2, 5000}, {3, 10000}, {4, 30000}, {9, 30000}};
    // The two extremes of the random input, tried against each base.
    std::array<std::uint8_t, 16> zeros{}, ones{};
    ones.fill(0xFF);
    for (const auto& [attempt, base_ms] : bases) {
        const milliseconds base = account_backoff_base(attempt);
        EXPECT_EQ(base.count(), base_ms) << attempt;
        for (const auto& bytes : {zeros, ones}) {
            const auto j = account_backoff_jitter(base, bytes);
            EXPECT_GE(j.count(), 0);
            EXPECT_LE(j.count(), base_ms / 5);
        }
    }
    // The UUID's fixed bits count: all-zero random bytes still give
    // 0x00000000000040008000000000000000, and all-ones the largest v4 value.
    const unsigned __int128 low = (static_cast<unsigned __int128>(0x4000) << 64) | (static_cast<unsigned __int128>(0x8000) << 48);
    // The divisor is 30000 / 5 + 1 = 6001, so a jitter of exactly 6000 ms is possible. The bytes
    // are read as one big-endian number, with the version in byte 6 and the variant in byte 8.
    EXPECT_EQ(account_backoff_jitter(milliseconds(30000), zeros).count(), static_cast<long>(low % 6001));
    // Every remainder is reachable: the draw is spread over the whole range.
    std::set<long> seen;
    // Bytes 14 and 15 are the low end of the number and carry no fixed UUID bits, so the loop
    // yields 4000 consecutive values. That is more than enough to meet each remainder of 201.
    for (int i = 0; i < 4000; ++i) {
        std::array<std::uint8_t, 16> b{};
        b[15] = static_cast<std::uint8_t>(i);
        b[14] = static_cast<std::uint8_t>(i >> 8);
        seen.insert(account_backoff_jitter(milliseconds(1000), b).count());
    }
    // 1000 / 5 + 1: the values 0 to 200, both ends included.
    EXPECT_EQ(seen.size(), 201u);
}

}  // namespace
}  // namespace tsr
