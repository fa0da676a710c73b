// Opening a channel's capture device on the fake layers: the refusals in
// order, the blocks reaching the queue with the statistics, and what stream
// errors lead to.
#include "client/capture_input.hpp"

#include <gtest/gtest.h>

#include "client/test_audio_world.hpp"
#include "platform/audio_streams_fake.hpp"

namespace tsr {
namespace capture_input_test {

using namespace testing;
using namespace std::chrono_literals;

// Keeps source and message of each event in order and fails the test if one carries a sequence
// number.
struct RecordedEvents final : ErrorEventSink {
    std::vector<std::pair<std::string, std::string>> seen;
    void emit_error_event(std::string_view source, std::string_view message,
                          std::optional<std::uint64_t> seq) override {
        EXPECT_FALSE(seq);
        seen.emplace_back(source, message);
    }
};

// One channel on fake devices and streams. The sink is active from the start, the log id is empty
// so no log lines are written, and no CaptureLoss is passed.
struct Rig {
    FakeAudio audio;
    pa::FakeStreams streams;
    std::shared_ptr<CaptureQueue> queue = std::make_shared<CaptureQueue>(200);
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>(true);
    std::shared_ptr<CaptureStats> stats = std::make_shared<CaptureStats>();
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
    Rig() { standard_world(audio); }
    Fallible<pa::StreamPtr> open(std::string id, std::string channel = "me") {
        // The sink needs its own reference to the queue, or mark_discontinuity would do nothing
        // when a stream error arrives.
        sink->attach(queue, false);
        return open_capture_input(audio, streams,
                                  {std::move(id), queue, false, sink, channel,
                                   CaptureEventContext{events, channel}, "", stats});
    }
};

TEST(CaptureInput, RefusalsNameTheStep) {
    struct Case {
        const char* id;
        std::function<void(Rig&)> setup;
        std::string message;
    };
    // The cases follow the order of the checks in open_capture_input, and each setup breaks one
    // step while leaving the earlier ones intact. The I24 case, for instance, has a valid rate, so
    // it gets past configure and fails at the sample format.
    const std::vector<Case> cases = {
        {"wasapi:gone", nullptr, "音频端点已经断开，请重新检测设备。"},
        {"wasapi:speakers", nullptr, "读取输入设备配置失败：该设备不能录音"},
        {"wasapi:mic", [](Rig& r) { r.audio.find("mic")->format_error = pa::make_error(pa::kFail, "busy"); },
         "读取输入设备配置失败：设备出错"},
        {"wasapi:mic", [](Rig& r) { r.audio.find("mic")->format = {0, 1, pa::SampleFormat::I16}; },
         "输入音频采样率无效"},
        {"wasapi:mic", [](Rig& r) { r.audio.find("mic")->format = {48000, 2, pa::SampleFormat::I24}; },
         "暂不支持该输入采样格式：I24"},
        {"wasapi:mic", [](Rig& r) { r.streams.open_errors["mic"] = pa::make_error(pa::kServiceNotRunning, "no"); },
         "打开输入设备失败：声音服务已停止"},
        {"wasapi:mic", [](Rig& r) { r.streams.start_errors["mic"] = pa::make_error(pa::kAccessDenied, "no"); },
         "启动输入设备失败：没有权限使用这个设备"},
    };
    for (const auto& c : cases) {
        // A fresh rig for each case keeps one injected error from leaking into the next.
        Rig rig;
        if (c.setup) c.setup(rig);
        auto s = rig.open(c.id);
        ASSERT_FALSE(s) << c.message;
        EXPECT_EQ(s.error(), c.message);
    }
}

TEST(CaptureInput, BlocksReachTheQueueStampedWithTheirCaptureInstant) {
    Rig rig;
    // 1600 frames at 16,000 Hz last 100 ms, so one block fills exactly one chunk and nothing stays
    // pending.
    rig.audio.find("mic")->format = {16000, 3, pa::SampleFormat::I16};
    auto s = rig.open("wasapi:mic");
    ASSERT_TRUE(s) << s.error();
    // Three channels, the loudest (channel 2) chosen for "me".
    std::vector<std::int16_t> block(3 * 1600);
    // The other two channels stay silent; averaging the first two would give 0 instead of 1000.
    for (std::size_t f = 0; f < 1600; ++f) block[3 * f + 2] = 1000;
    const Instant cb = Instant{} + 100s;
    // The timing's instants are far from the real clock on purpose of the check: just their
    // difference of 30 ms is subtracted from the time of the callback.
    ASSERT_TRUE(rig.streams.capture(0, {pa::SampleFormat::I16, block.data(), block.size()}, {cb, cb - 30ms}));
    auto c = rig.queue->try_pop();
    ASSERT_TRUE(c);
    const auto& a = std::get<chunk::Audio>(*c);
    EXPECT_EQ(a.bytes.size(), 3200u);
    EXPECT_EQ(a.bytes[0] | (a.bytes[1] << 8), 1000);
    // The instant is taken when the callback runs, less the stream's delay.
    EXPECT_LT(a.captured_at, std::chrono::steady_clock::now() - 29ms);
    // The wide margin leaves room for a slow test run.
    EXPECT_GT(a.captured_at, std::chrono::steady_clock::now() - 5s);
    EXPECT_EQ(rig.stats->bytes.load(), 3200u);
    // A constant signal has an RMS equal to its value, so the peak is 1000.
    EXPECT_EQ(rig.stats->peak.load(), 1000u);
    // The peak only rises.
    std::fill(block.begin(), block.end(), std::int16_t{10});
    rig.streams.capture(0, {pa::SampleFormat::I16, block.data(), block.size()}, {cb, cb});
    EXPECT_EQ(rig.stats->peak.load(), 1000u);
    // The quieter block still adds its 3200 bytes, while its level of 10 leaves the peak alone.
    EXPECT_EQ(rig.stats->bytes.load(), 6400u);
}

TEST(CaptureInput, StreamErrorsBreakTheAudioAndReportTheFirstFailureOnce) {
    Rig rig;
    auto s = rig.open("wasapi:mic");
    ASSERT_TRUE(s) << s.error();
    // Empties the queue and writes one letter per entry, so each later check sees just the entries
    // added since the previous one.
    auto kinds = [&] {
        std::string k;
        while (auto c = rig.queue->try_pop()) k += std::holds_alternative<chunk::Discontinuity>(*c) ? 'D' : '?';
        return k;
    };
    rig.streams.fail(0, {pa::StreamErrorKind::Discontinuity, "overrun"});
    rig.streams.fail(0, {pa::StreamErrorKind::Discontinuity, "overrun"});
    // Two overruns give one marker, because the first was still the newest entry when the second
    // arrived.
    EXPECT_EQ(kinds(), "D");
    EXPECT_TRUE(rig.events->seen.empty());
    rig.streams.fail(0, {pa::StreamErrorKind::Other, "Entity killed (0x88890004)", pa::kDeviceInvalidated});
    rig.streams.fail(0, {pa::StreamErrorKind::Other, "still removed", pa::kDeviceInvalidated});
    // The earlier marker was drained, so the first failure queues a new one and the second merges
    // with it.
    EXPECT_EQ(kinds(), "D");
    ASSERT_EQ(rig.events->seen.size(), 1u);
    // In words; the layer's text with its code is for the log.
    EXPECT_EQ(rig.events->seen[0],
              (std::pair<std::string, std::string>{"me", "MIC_CAPTURE_FAILED: 麦克风已中断：设备已断开或被移除。"}));

    // The context's code names the channel's failure; without a context
    // nothing reaches the user.
    Rig cable;
    // This sink was never configured. A break still reaches the queue, since the reset returns
    // early and the marker is pushed regardless.
    cable.sink->attach(cable.queue, true);
    CaptureErrorState told{CaptureEventContext{cable.events, "cable", "CABLE_CAPTURE_FAILED", "队友声音"}, "cable", "",
                           cable.sink};
    on_capture_stream_error(told, {pa::StreamErrorKind::Other, "gone", pa::kServiceNotRunning});
    ASSERT_EQ(cable.events->seen.size(), 1u);
    EXPECT_EQ(cable.events->seen[0],
              (std::pair<std::string, std::string>{"cable", "CABLE_CAPTURE_FAILED: 队友声音已中断：声音服务已停止。"}));
    CaptureErrorState st{std::nullopt, "cable", "", cable.sink};
    on_capture_stream_error(st, {pa::StreamErrorKind::Other, "gone"});
    EXPECT_EQ(cable.events->seen.size(), 1u);
    // Both errors broke the audio, but nothing was popped in between, so their markers merged into
    // one entry.
    EXPECT_EQ(cable.queue->size(), 1u);
}

}  // namespace
}  // namespace tsr
