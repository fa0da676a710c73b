// The clip recorder: WAV bytes, the callback's downmix and 48 kHz hold,
// and whole recordings on the fake layers (device choice, refusals, the
// busy flag, early stop and the sample cap).
#include "client/voice_recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "client/test_audio_world.hpp"
#include "platform/audio_streams_fake.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Reads a little-endian value. The top byte is widened to unsigned before its shift, because as an
// int it could run into the sign bit.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// The three samples are chosen for their bytes: -2 shows the two's complement form FE FF, and
// 0x1234 shows that the low byte comes first.
TEST(ClipRecorder, WavBytes) {
    auto wav = encode_wav_pcm16({1, -2, 0x1234});
    ASSERT_EQ(wav.size(), 44u + 6u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), 36u + 6u);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u32_at(wav, 20), 1u | (1u << 16));  // PCM, mono
    EXPECT_EQ(u32_at(wav, 24), 48000u);
    EXPECT_EQ(u32_at(wav, 28), 96000u);
    // Two 16-bit fields in one read: 2 bytes per frame in the low half, 16 bits per sample in the
    // high half.
    EXPECT_EQ(u32_at(wav, 32), 2u | (16u << 16));
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(u32_at(wav, 40), 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(wav.begin() + 44, wav.end()),
              (std::vector<std::uint8_t>{1, 0, 0xFE, 0xFF, 0x34, 0x12}));
    EXPECT_EQ(encode_wav_pcm16({}).size(), 44u);
}

// Feeds the same block several times through a single ClipRecording, so the resampling position
// carries over between calls as in a live stream. The samples are read without the lock, as no
// other thread is involved here.
std::vector<std::int16_t> record_blocks(std::uint32_t rate, std::uint32_t channels, const pa::Block& block, int times,
                                        std::size_t max = 1'000'000) {
    auto clip = std::make_shared<ClipBuffer>();
    ClipRecording st{clip, channels, rate, max};
    for (int i = 0; i < times; ++i) push_recording_block(st, block);
    return clip->samples;
}

TEST(ClipRecorder, DownmixAndHoldTo48k) {
    std::vector<std::int16_t> ramp(441);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::int16_t(i);
    pa::Block b441{pa::SampleFormat::I16, ramp.data(), ramp.size()};
    EXPECT_EQ(record_blocks(44100, 1, b441, 1).size(), 480u);
    // 100 blocks give exactly 100 times 480 samples; a position that was rounded or restarted per
    // block could drift from this.
    EXPECT_EQ(record_blocks(44100, 1, b441, 100).size(), 48000u);
    auto same = record_blocks(48000, 1, b441, 1);
    EXPECT_EQ(same, ramp);
    std::vector<std::int16_t> three{5, 6, 7};
    EXPECT_EQ(record_blocks(16000, 1, {pa::SampleFormat::I16, three.data(), 3}, 1),
              (std::vector<std::int16_t>{5, 5, 5, 6, 6, 6, 7, 7, 7}));
    // Means truncate toward zero; the trailing half frame is ignored.
    std::vector<std::int16_t> stereo{-3, 0, 3, 0, 9};
    EXPECT_EQ(record_blocks(48000, 2, {pa::SampleFormat::I16, stereo.data(), stereo.size()}, 1),
              (std::vector<std::int16_t>{-1, 1}));
    // Out-of-range values are clamped, NaN becomes 0, and 0.5 * 32767 = 16383.5 is cut to 16383.
    std::vector<float> floats{1.5f, -1.5f, NAN, 0.5f};
    EXPECT_EQ(record_blocks(48000, 1, {pa::SampleFormat::F32, floats.data(), floats.size()}, 1),
              (std::vector<std::int16_t>{32767, -32767, 0, 16383}));
    std::vector<std::uint16_t> u16{0, 32768, 65535};
    EXPECT_EQ(record_blocks(48000, 1, {pa::SampleFormat::U16, u16.data(), u16.size()}, 1),
              (std::vector<std::int16_t>{-32768, 0, 32767}));
    // Nothing beyond the maximum.
    EXPECT_EQ(record_blocks(48000, 1, b441, 3, 1000).size(), 1000u);
}

// A recorder on fake devices and streams. The thread begun by start uses this object, so a test
// declares the rig before the future: on an early return the future is destroyed first and waits
// for the recording to end.
struct RecorderRig {
    FakeAudio audio;
    pa::FakeStreams streams;
    RecorderRig() { standard_world(audio); }
    std::future<Fallible<Clip>> start(std::string mic, float seconds,
                                      std::chrono::milliseconds slack = kRecordingSlack) {
        return std::async(std::launch::async, [this, mic, seconds, slack] {
            return record_microphone_clip(audio, streams, mic, seconds, slack);
        });
    }
    // Has to succeed before feed is called, since feed asks for stream 0 and its format.
    bool wait_started() {
        return testing::wait_until([&] { return streams.count() > 0 && streams.snapshot(0).started; });
    }
    // Delivers constant sound in blocks of 10 ms at the stream's own rate, rounding up to whole
    // blocks. At 44.1 kHz stereo a block is 441 frames, or 882 floats.
    void feed(std::size_t frames) {
        auto f = streams.snapshot(0).format;
        std::vector<float> block(std::size_t(f.rate / 100) * f.channels, 0.25f);
        for (std::size_t done = 0; done < frames; done += f.rate / 100)
            streams.capture(0, {pa::SampleFormat::F32, block.data(), block.size()}, {});
    }
};

TEST(ClipRecorder, RecordsTheFirstPhysicalMicrophoneUntilStopped) {
    RecorderRig rig;
    // A rate and channel count unlike the clip's, so the whole recording goes through downmix and
    // resampling.
    rig.audio.find("mic")->format = {44100, 2, pa::SampleFormat::F32};
    auto clip = rig.start("  ", 60);
    ASSERT_TRUE(rig.wait_started());
    EXPECT_EQ(rig.streams.snapshot(0).device.server_name, "mic");
    // A second recording is refused while this one runs.
    auto second = record_microphone_clip(rig.audio, rig.streams, "", 5);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "已有录音正在进行，请先结束当前录音。");
    // 88,200 frames make 200 blocks of 441, and each becomes 480 samples: 96,000 in all, or 2 s.
    rig.feed(44100 * 2);
    EXPECT_TRUE(stop_voice_recording());
    auto r = clip.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_NEAR(r->seconds, 2.0f, 0.01f);
    EXPECT_EQ(r->wav.size(), 44u + 2 * std::size_t(r->seconds * 48000));
    // The flags are cleared before the recording call returns, so once the future has its result
    // nothing is left to stop.
    EXPECT_FALSE(stop_voice_recording());
}

// A microphone that takes a while to deliver its first sample (a device
// opened for the first time) still gives the whole length asked for; one
// that never delivers ends the recording at the wall-clock limit.
TEST(ClipRecorder, TheLengthCountsFromTheFirstCapturedSample) {
    RecorderRig rig;
    auto clip = rig.start("Microphone", 3);
    ASSERT_TRUE(rig.wait_started());
    // The device as a slow one runs: silent for 0.7 s, then 100 ms blocks
    // until the recording is done.
    std::this_thread::sleep_for(700ms);
    while (clip.wait_for(20ms) != std::future_status::ready) rig.feed(4800);
    auto r = clip.get();
    ASSERT_TRUE(r) << r.error();
    // Exact equality holds because the clip is cut to 144,000 samples, and 144,000 / 48,000 is
    // exactly 3.
    EXPECT_EQ(r->seconds, 3.0f);
    EXPECT_EQ(r->wav.size(), 44u + 2u * 144'000u);

    RecorderRig mute;
    // Taken before the thread starts, so the measured time cannot come out shorter than the
    // recorder's own wait.
    const auto began = std::chrono::steady_clock::now();
    // Never fed, so only the time limit can end it: 3 s of length plus 300 ms of slack.
    auto nothing = mute.start("Microphone", 3, 300ms);
    auto e = nothing.get();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "录制为空，请确认麦克风权限和输入设备。");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 3300ms);
}

TEST(ClipRecorder, LengthIsClampedAndTheBufferCapped) {
    RecorderRig rig;
    auto clip = rig.start("Microphone", 60);
    ASSERT_TRUE(rig.wait_started());
    // More than the clamped 20 s at once: the clip holds the 20 s.
    rig.feed(48000 * 25);
    // The result is ignored, because the recording may already have reached its length and ended
    // by itself.
    stop_voice_recording();
    auto r = clip.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->wav.size(), 44u + 2u * 960'000u);

    RecorderRig quick;
    // One second is raised to the 3 s minimum, so the recording is still waiting when the stop
    // comes.
    auto early = quick.start("Microphone", 1);
    ASSERT_TRUE(quick.wait_started());
    // 4,800 frames are a tenth of a second at 48 kHz, below the half second that a clip needs.
    quick.feed(4800);
    stop_voice_recording();
    auto e = early.get();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "录制为空，请确认麦克风权限和输入设备。");
}

// The rows fail at different depths: at the name lookup, at the virtual device check, at the
// automatic choice, at the sample format before a stream is opened, and at the start of an opened
// stream.
TEST(ClipRecorder, Refusals) {
    struct Case {
        const char* mic;
        // May be null when the standard devices already lead to the refusal.
        std::function<void(RecorderRig&)> setup;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"CABLE Output", nullptr, "麦克风不能选择虚拟音频端点：请选择你实际说话的设备。"},
        {"Nothing", nullptr, "找不到麦克风：请选择你实际说话的设备。"},
        {"", [](RecorderRig& r) { r.audio.find("mic")->state = pa::kStateDisabled; },
         "找不到麦克风：请选择你实际说话的设备。"},
        {"", [](RecorderRig& r) { r.audio.find("mic")->format.sample = pa::SampleFormat::I24; },
         "暂不支持该麦克风采样格式：I24"},
        {"", [](RecorderRig& r) { r.streams.start_errors["mic"] = pa::make_error(pa::kFail, "busy"); },
         "启动麦克风失败：设备出错"},
    };
    for (const auto& c : cases) {
        // A fresh world for each row, so a disabled device or a planted error does not reach the
        // next one.
        RecorderRig rig;
        if (c.setup) c.setup(rig);
        // Called directly rather than through start: these refusals come before the waiting loop,
        // so the call returns without any sound being fed.
        auto r = record_microphone_clip(rig.audio, rig.streams, c.mic, 3);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
    // The flags were cleared on every way out.
    EXPECT_FALSE(stop_voice_recording());
}

}  // namespace
}  // namespace tsr
