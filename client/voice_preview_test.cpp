/*
 * Pins down the checks that stand between a service's reply and the preview cache: the spellings
 * of a voice id, the version string, the download address, the WAV bytes and the folder name. The
 * first three tests run tables of an input and its expected verdict, printing the input or its
 * name on a mismatch so that a failing row can be told apart. The WAV files are built in memory by
 * a small helper, and the cache test only points an environment variable at a made-up root.
 */
#include "client/voice_preview.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tsr {
namespace {

// The accepted spellings come back as one canonical string, so a voice has a single id whatever
// form it arrived in. The refused rows mark the strict side: an upper-case URN prefix, an unclosed
// brace, a hyphen one place late, a last digit that is not hex.
TEST(VoicePreviewInputs, UuidFormsAndVersions) {
    const std::string canon = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } ids[] = {
        {canon, canon},
        {"6F9619FF8B86D011B42D00CF4FC964FF", canon},
        {"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}", canon},
        {"urn:uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff", canon},
        {"URN:UUID:6f9619ff-8b86-d011-b42d-00cf4fc964ff", std::nullopt},
        {"{6f9619ff-8b86-d011-b42d-00cf4fc964ff", std::nullopt},
        {"6f9619ff8-b86-d011-b42d-00cf4fc964ff", std::nullopt},
        {"6f9619ff-8b86-d011-b42d-00cf4fc964fg", std::nullopt},
        {"../6f9619ff-8b86-d011-b42d-00cf4fc9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : ids) EXPECT_EQ(parse_voice_uuid(c.in), c.out) << c.in;

    // 32 letters pass and 33 fail, which pins the upper length; the empty string pins the lower
    // one.
    for (auto [v, ok] : {std::pair{std::string(32, 'a'), true}, {std::string(33, 'a'), false}, {"", false},
                         {"v1-A9", true}, {"v1.0", false}, {"v_1", false}, {"v 1", false}})
        EXPECT_EQ(is_valid_preview_version(v), ok) << v;
}

TEST(VoicePreviewInputs, DownloadAddresses) {
    // The name holds 16 + 6 + 10 = 32 hex digits in mixed case, so the accepted rows also cover
    // upper-case digits.
    const std::string path = "/voice-previews/0123456789abcdefABCDEF0123456789.wav";
    const std::string host = "voices.cos.ap-test-1.storage.tessarin.test";
    struct Case {
        std::string url;
        bool ok;
    } cases[] = {
        {"https://" + host + path, true},
        {"https://VOICES.COS.AP-TEST-1.STORAGE.TESSARIN.TEST" + path, true},
        {"https://" + host + ":443" + path, true},
        {"https://" + host + path + "?sign=abc&t=1", true},
        {"http://" + host + path, false},
        {"https://voices.ap-test-1.storage.tessarin.test" + path, false},
        {"https://.cos.ap-test-1.storage.tessarin.test" + path, false},
        {"https://voices.cos..storage.tessarin.test" + path, false},
        {"https://voi_ces.cos.ap-test-1.storage.tessarin.test" + path, false},
        {"https://a.b.cos.ap-test-1.storage.tessarin.test" + path, false},
        {"https://storage.tessarin.test" + path, false},
        {"https://voices.cos.r.storage.tessarin.test.evil.example" + path, false},
        {"https://" + host + ":8443" + path, false},
        {"https://user:pw@" + host + path, false},
        {"https://" + host + path + "#frag", false},
        {"https://" + host + "/voice-previews/0123456789abcdef0123456789abcde.wav", false},
        {"https://" + host + "/voice-previews/0123456789abcdef0123456789abcdef0.wav", false},
        {"https://" + host + "/voice-previews/0123456789abcdef0123456789abcdef.WAV", false},
        {"https://" + host + "/voice-preview/0123456789abcdef0123456789abcdef0.wav", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        auto r = check_preview_url(c.url);
        EXPECT_EQ(r.has_value(), c.ok) << c.url;
        if (!r) {
            // A refusal carries one fixed text, whichever part of the address was wrong.
            EXPECT_EQ(r.error(), "试听下载地址无效");
        }
    }
}

// The header agrees with the arguments, so a row can be wrong in one respect only. A call with
// 960000 gives 960,044 bytes, exactly kPreviewMaxBytes; one more sample, 960002, is over.
std::string preview_wav(std::size_t data_bytes, std::uint16_t channels = 1, std::uint32_t rate = 24000) {
    std::string w(44 + data_bytes, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) w[at + i] = char(v >> (8 * i));
    };
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        w[at] = char(v);
        w[at + 1] = char(v >> 8);
    };
    w.replace(0, 4, "RIFF");
    // The RIFF length leaves out its own tag and length field: with 100 data bytes it is 144 - 8 =
    // 136.
    put32(4, std::uint32_t(w.size() - 8));
    // One eight-byte write fills two adjoining tags, at offsets 8 and 12.
    w.replace(8, 8, "WAVEfmt ");
    put32(16, 16);
    put16(20, 1);
    put16(22, channels);
    put32(24, rate);
    put32(28, rate * 2 * channels);
    put16(32, std::uint16_t(2 * channels));
    put16(34, 16);
    w.replace(36, 4, "data");
    put32(40, std::uint32_t(data_bytes));
    return w;
}

TEST(VoicePreviewInputs, PreviewWavFormat) {
    std::string wrong_data_length = preview_wav(100);
    // 100 fits in the low byte of the length, so this single write makes the header claim 98 bytes
    // while 100 follow.
    wrong_data_length[40] = 98;
    std::string odd = preview_wav(100);
    // The header still says 100 data bytes but 101 follow, half a sample too many.
    odd.push_back('\0');
    struct Case {
        std::string name, bytes;
        bool ok;
    } cases[] = {
        {"one sample", preview_wav(2), true},
        {"largest", preview_wav(960000), true},
        {"too long", preview_wav(960002), false},
        {"no samples", preview_wav(0), false},
        {"two channels", preview_wav(100, 2), false},
        {"48 kHz", preview_wav(100, 1, 48000), false},
        {"data length", wrong_data_length, false},
        {"odd length", odd, false},
        {"short", "RIFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_preview_wav(c.bytes), c.ok) << c.name;
}

TEST(VoicePreviewCache, OneFolderPerServiceAndAccount) {
    ::setenv("TESSARIN_LOCALAPPDATA", "/tmp/tsr-preview-root", 1);
    auto a = preview_cache_path("sid", "https://api.example", "Me@Example.COM");
    // Differs from the first call only in letter case and surrounding blanks, which must not give
    // the account a second folder.
    auto b = preview_cache_path("sid", "https://api.example", "  me@example.com\t");
    auto other_service = preview_cache_path("sid", "https://api2.example", "me@example.com");
    // The lines below look inside the optional, so the test has to end here if it is empty.
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other_service);
    EXPECT_EQ(a->parent_path(), std::filesystem::path("/tmp/tsr-preview-root/sid/voice-previews"));
    EXPECT_EQ(a->filename().string().size(), 64u);
    EXPECT_EQ(preview_cache_path("sid", "https://api.example", "  "), std::nullopt);
    ::unsetenv("TESSARIN_LOCALAPPDATA");
}

}  // namespace
}  // namespace tsr
