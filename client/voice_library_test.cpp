/*
 * Pins the rules that need no service or microphone: voice names, file types and sizes, decoding
 * of handed-back recordings, and recording length. The tests are tables of input and expected
 * text, so a changed message fails them just as a changed limit does. Only the file size test
 * touches the disk, in a fresh folder of its own.
 */
#include "client/voice_library.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "client/auth/account_rules.hpp"
#include "client/testing/test_folder.hpp"
#include "common/result.hpp"

namespace tsr {
namespace {

// The "ok:" prefix keeps a returned value apart from an error text in a single comparison.
std::string result(const tsr::Result<std::string>& r) { return r ? "ok:" + *r : r.error(); }

// U+3000 is a wide space, so trimming must know Unicode and not just ASCII blanks.
TEST(VoiceName, Rules) {
    const std::string rule = "音色名只能使用英文字母、数字、连字符 - 和下划线 _。";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "ok:myvoice"},
        {" \t\u3000 ", "ok:myvoice"},
        {"  my_voice-2  ", "ok:my_voice-2"},
        {"my voice", rule},
        {"voice.1", rule},
        {"音色", rule},
        {std::string(70, 'a'), "ok:" + std::string(64, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(result(check_voice_name(c.in)), c.out) << c.in;
}

TEST(VoiceFile, TypesAndSizes) {
    const std::string type_rule = "仅支持 16-bit PCM WAV、MP3 或 AAC 编码的 M4A 文件，请重新选择。";
    struct TypeCase {
        std::string path, out;
    } types[] = {
        {"/a/voice.wav", "ok:audio/wav"},  {"/a/VOICE.WAV", "ok:audio/wav"}, {"/a/b.mp3", "ok:audio/mpeg"},
        {"/a/b.M4a", "ok:audio/mp4"},      {"/a/.wav", type_rule},          {"/a/wav", type_rule},
        {"/a/b.ogg", type_rule},           {"/a/b.wav.txt", type_rule},     {"/a/..", type_rule},
        {"/a/", type_rule},
    };
    for (const auto& c : types) EXPECT_EQ(result(check_voice_file_type(c.path)), c.out) << c.path;

    const auto dir = testing_support::fresh_test_folder("tsr-voice-file");
    // The filler is no audio at all, which shows that the check goes by name and size and never by
    // content.
    auto make = [&](const std::string& name, std::size_t size) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
        return p;
    };
    // One byte on either side of each limit.
    struct SizeCase {
        std::size_t size;
        std::string out;
    } sizes[] = {
        {4095, "音频文件过小，至少需要 4 KB，请重新选择。"},
        {4096, "ok:audio/wav"},
        {10485760, "ok:audio/wav"},
        {10485761, "音频文件超过 10 MB，请压缩或裁剪后重试。"},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(result(check_voice_file(make(std::to_string(c.size) + ".wav", c.size))), c.out) << c.size;
    // The name passes the type rule, so the refusal comes from the folder not being a regular
    // file.
    std::filesystem::create_directory(dir / "folder.wav");
    EXPECT_EQ(result(check_voice_file(dir / "folder.wav")), "请选择可读取的音频文件。");
    EXPECT_EQ(result(check_voice_file(dir / "missing.wav")), "请选择可读取的音频文件。");
}

// Sets only the tags the decoder looks at; the length fields stay zero. The size must reach 40, or
// the tag at 36 would not fit.
std::string wav_of(std::size_t size) {
    std::string w(size, '\0');
    w.replace(0, 4, "RIFF");
    w.replace(8, 8, "WAVEfmt ");
    w.replace(36, 4, "data");
    return w;
}

std::string b64(const std::string& bytes) { return encode_base64(bytes); }

TEST(VoiceSample, Base64AndWavTags) {
    const std::string broken = "录音数据损坏，请重新录制。", not_wav = "录音数据不是有效的 WAV，请重新录制。";
    // 4097 is 3 x 1365 + 2, so the last group has one "=". Cutting two characters below leaves
    // that group incomplete.
    const std::string good = wav_of(4097);  // 4097 bytes: the encoding ends in padding
    std::string no_data_tag = good;
    no_data_tag.replace(36, 4, "list");
    struct Case {
        std::string text, out;
    } cases[] = {
        {b64(good), "ok"},
        {" \n" + b64(good) + "\r\n ", "ok"},
        {"data:audio/wav;base64," + b64(good), broken},
        {b64(good).substr(0, b64(good).size() - 2), broken},  // padding dropped
        {b64(wav_of(4095)), not_wav},
        {b64(no_data_tag), not_wav},
        {b64(wav_of(10485761)), "录音数据过大，请重新录制。"},
    };
    // The last pair encodes to slashes, which pins the standard alphabet against the URL-safe one.
    for (auto [in, out] : {std::pair{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}})
        EXPECT_EQ(encode_base64(in), out);
    for (const auto& c : cases) {
        auto r = decode_voice_sample(c.text);
        // Only 40 characters are printed, as the largest case is about 14 million long.
        EXPECT_EQ(r ? "ok" : r.error(), c.out) << c.text.substr(0, 40);
    }
}

TEST(VoiceRecording, SecondsClamp) {
    struct Case {
        std::optional<double> in;
        float out;
    } cases[] = {{std::nullopt, 20}, {1, 3}, {3, 3}, {7.5, 7.5f}, {60, 20}, {-5, 3},
                 {std::numeric_limits<double>::infinity(), 20}, {std::numeric_limits<double>::quiet_NaN(), 20}};
    // Exact comparison is fine because 3, 7.5 and 20 have exact float values.
    for (const auto& c : cases) EXPECT_EQ(recording_seconds(c.in), c.out);
}

}  // namespace
}  // namespace tsr
