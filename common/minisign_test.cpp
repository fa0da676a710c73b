/*
 * Checks the minisign parsers and `minisign_verify` against a fixed key and two signatures over
 * the same short text, one prehashed and one legacy. The refusal cases start from these good
 * samples and change one part, so each failure can be traced to that part. Signatures with changed
 * content must still parse and fail only in verification, while malformed ones must already fail
 * in the parser.
 */
#include "common/minisign.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

// Made by the minisign program with the test key of tests/fixtures/update-key.
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key CD1893BBE28928A4\n"
    "RWSkKIniu5MYzcz8Cq2TngIkXyOes5oqRsG34ddLMF0NAqd6C3LBO4eH\n";
// The final newline is part of the signed data; without it neither signature would hold.
constexpr std::string_view kData = "tessarin update test\n";
constexpr std::string_view kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUSkKIniu5MYzWNo6jDDmSrbgXqFI7GfIi+vDuhoL5kycdpPbk4mtxfDgx0WEHwAwSVyKFNCXPWTIenmzSqCR0czdIt8TF9foQ8=\n"
    "trusted comment: file:data.txt\n"
    "+G8kmrs7gr2aEeGH6b/jFvypBKnXdcg/9kYPb2OSYSybkIqevqE3/Q/bTZFsVVcN0afDoknFmyWpzmW0ZgLyCQ==\n";
constexpr std::string_view kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWSkKIniu5MYzRcso6X2FW3Eu9NKobIuYn6sQZ4IQHvOIep/e9nIe/vZ5hjmCZUQIDRlZOiEXC0u6yepIFTLHAAIJ0xFdM049Qs=\n"
    "trusted comment: file:data.txt\n"
    "Vm4w0wd8227DdLMt/DHm4R3XDO4glnqf3RsGyvXkH5Dd580f97Ce6NkPspH5Q4vrHNaQva3ERYV/Hxtk5x2UCQ==\n";

// Replaces the first occurrence only. `from` must occur in `text`: otherwise find gives npos and
// replace throws std::out_of_range.
std::string with_replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string s(text);
    s.replace(s.find(from), from.size(), to);
    return s;
}

TEST(Minisign, VerifiesBothFormsAndRefusesChanges) {
    auto key = parse_minisign_public_key(kPublicKey);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(minisign_key_id_text(key->key_id), "CD1893BBE28928A4");

    // The changed comment leaves the file's own signature valid, so that case reaches the global
    // signature check. The others with `ok` false fail at the first signature.
    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        bool ok;
    } cases[] = {
        {"prehashed", std::string(kPrehashed), std::string(kData), true},
        {"legacy", std::string(kLegacy), std::string(kData), true},
        {"changed file", std::string(kPrehashed), "tessarin update test!\n", false},
        {"changed file, legacy", std::string(kLegacy), "Tessarin update test\n", false},
        {"changed trusted comment", with_replaced(kPrehashed, "file:data.txt", "file:data.exe"), std::string(kData),
         false},
        {"empty file", std::string(kPrehashed), "", false},
    };
    for (const auto& c : cases) {
        auto sig = parse_minisign_signature(c.signature);
        ASSERT_TRUE(sig) << c.name << ": " << sig.error();
        EXPECT_EQ(minisign_verify(*key, *sig, c.data).has_value(), c.ok) << c.name;
    }
}

TEST(Minisign, OtherKeyIdIsRefusedBeforeAnyCheck) {
    auto key = parse_minisign_public_key(kPublicKey);
    ASSERT_TRUE(key);
    auto sig = parse_minisign_signature(kPrehashed);
    ASSERT_TRUE(sig);
    // Flips one bit of the id (A4 becomes A5) and leaves the signature bytes valid, so the id
    // comparison is the only check that can refuse.
    sig->key_id[0] ^= 1;
    auto r = minisign_verify(*key, *sig, kData);
    ASSERT_FALSE(r);
    // The message is checked too, since a plain failure would not show which check refused.
    EXPECT_NE(r.error().find("另一把密钥"), std::string::npos) << r.error();
}

TEST(Minisign, MalformedInputsAreErrors) {
    EXPECT_FALSE(parse_minisign_public_key(""));
    // "RWSk" decodes to three bytes, 'E', 'd' and A4: the right algorithm, but far from 42 bytes.
    EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nRWSk\n"));
    EXPECT_FALSE(parse_minisign_signature(""));
    // "RUSk" starts with the bytes 'E', 'D'; "RXSk" turns the second into 't', an algorithm the
    // parser does not know.
    EXPECT_FALSE(parse_minisign_signature(with_replaced(kPrehashed, "RUSk", "RXSk")));
    EXPECT_FALSE(parse_minisign_signature(with_replaced(kPrehashed, "trusted comment: ", "comment: ")));
    // The configuration's form: Base64 of the whole key file.
    auto key = parse_minisign_public_key_base64(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0QxODkzQkJFMjg5MjhBNApSV1NrS0luaXU1TVl6Y3o4Q3EyVG5nSWtYeU9"
        "lczVvcVJzRzM0ZGRMTUYwTkFxZDZDM0xCTzRlSAo=");
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(minisign_key_id_text(key->key_id), "CD1893BBE28928A4");
}

}  // namespace
}  // namespace tsr
