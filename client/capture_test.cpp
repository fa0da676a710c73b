// The capture pipeline on injected instants: pass-through, the 48 kHz path
// and its chunk instants, gaps, full queues, channel choice, sample
// conversion and the push-to-talk tail.
#include "client/capture.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace capture_test {

namespace pa = platform::audio;
using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;

std::vector<std::int16_t> pcm(const chunk::Audio& a) {
    std::vector<std::int16_t> out(a.bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::int16_t(std::uint16_t(a.bytes[2 * i] | (a.bytes[2 * i + 1] << 8)));
    return out;
}

std::vector<CaptureChunk> drain(CaptureQueue& q) {
    std::vector<CaptureChunk> out;
    while (auto c = q.try_pop()) out.push_back(std::move(*c));
    return out;
}

// "A" audio, "D" discontinuity, "E" push-to-talk end, "F" failed.
std::string kinds(const std::vector<CaptureChunk>& cs) {
    std::string s;
    for (const auto& c : cs) s += "ADFSE"[c.index() == 1 ? 2 : c.index() == 2 ? 1 : c.index()];
    return s;
}

struct Rig {
    std::shared_ptr<CaptureQueue> queue;
    CaptureSink sink{true};
    explicit Rig(std::uint32_t rate, std::uint16_t channels, bool loudest = false, std::size_t capacity = 200)
        : queue(std::make_shared<CaptureQueue>(capacity)) {
        EXPECT_FALSE(sink.configure(rate, channels, loudest));
        sink.attach(queue, true);
    }
    template <class T>
    PushResult push(const std::vector<T>& samples, pa::SampleFormat f, Instant at, bool evict = true) {
        return sink.push_samples({f, samples.data(), samples.size()}, at, *queue, evict);
    }
};

TEST(CapturePipeline, SixteenKilohertzPassesThroughWithoutDelay) {
    Rig rig(16000, 1);
    std::vector<std::int16_t> in(1600);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::int16_t(i * 7 - 5000);
    auto r = rig.push(in, pa::SampleFormat::I16, t0);
    EXPECT_EQ(r.bytes, 3200u);
    auto out = drain(*rig.queue);
    ASSERT_EQ(kinds(out), "A");
    const auto& a = std::get<chunk::Audio>(out[0]);
    EXPECT_EQ(pcm(a), in);
    EXPECT_EQ(a.captured_at, t0);
}

TEST(CapturePipeline, FortyEightKilohertzStereoDropsTheDelayThenKeepsPace) {
    Rig rig(48000, 2);
    std::vector<float> block(960, 0.25f);
    std::uint64_t bytes = 0;
    for (int b = 0; b < 50; ++b) {
        bytes += rig.push(block, pa::SampleFormat::F32, t0 + b * 10ms).bytes;
        // 64 samples discarded, then 160 per 10 ms block.
        std::uint64_t produced = (b + 1) * 160 - 64;
        EXPECT_EQ(bytes, produced / 1600 * 3200) << b;
    }
    auto out = drain(*rig.queue);
    ASSERT_EQ(kinds(out), "AAAA");
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(std::get<chunk::Audio>(out[i]).captured_at, t0 + i * 100ms) << i;
    // Past the filter's start, the DC level comes through.
    EXPECT_NEAR(pcm(std::get<chunk::Audio>(out[1]))[10], 8192, 3);
}

TEST(CapturePipeline, GapsOverHalfASecondBreakTheStream) {
    struct Case {
        std::chrono::milliseconds late;
        const char* expected;
    };
    // A break also drops the half chunk that was pending.
    for (auto c : {Case{600ms, "D"}, Case{500ms, "A"}}) {
        Rig rig(16000, 1);
        std::vector<std::int16_t> half(800, 1);
        rig.push(half, pa::SampleFormat::I16, t0);
        rig.push(half, pa::SampleFormat::I16, t0 + 50ms + c.late);
        EXPECT_EQ(kinds(drain(*rig.queue)), c.expected) << c.late.count();
    }
    // Two gaps with no audio between them: one marker.
    Rig rig(16000, 1);
    std::vector<std::int16_t> few(160, 1);
    rig.push(few, pa::SampleFormat::I16, t0);
    rig.push(few, pa::SampleFormat::I16, t0 + 1s);
    rig.push(few, pa::SampleFormat::I16, t0 + 2s);
    EXPECT_EQ(kinds(drain(*rig.queue)), "D");
}

TEST(CapturePipeline, AFullQueueEvictsOrRefuses) {
    for (bool evict : {true, false}) {
        Rig rig(16000, 1, false, 2);
        for (int i = 0; i < 3; ++i) {
            std::vector<std::int16_t> in(1600, std::int16_t(i));
            rig.push(in, pa::SampleFormat::I16, t0 + i * 100ms, evict);
        }
        EXPECT_EQ(rig.queue->dropped_audio(), 1u);
        EXPECT_TRUE(rig.queue->take_overflowed());
        EXPECT_EQ(rig.queue->take_evicted(), evict);
        auto out = drain(*rig.queue);
        ASSERT_EQ(out.size(), 2u);
        // Evicting keeps the newest; refusing keeps the oldest.
        EXPECT_EQ(pcm(std::get<chunk::Audio>(out[0]))[0], evict ? 1 : 0);
    }
}

TEST(CapturePipeline, ChannelChoiceAndSampleConversion) {
    // Three channels, channel 2 loudest.
    std::vector<std::int16_t> three;
    for (int f = 0; f < 1600; ++f) three.insert(three.end(), {100, 300, std::int16_t(f % 2 ? 9000 : -9000)});
    struct Case {
        bool loudest;
        std::int16_t first;
    };
    for (auto c : {Case{true, -9000}, Case{false, 200}}) {
        Rig rig(16000, 3, c.loudest);
        rig.push(three, pa::SampleFormat::I16, t0);
        auto out = drain(*rig.queue);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(pcm(std::get<chunk::Audio>(out[0]))[0], c.first);
    }

    Rig f32(16000, 1);
    std::vector<float> in(1600, 0.0f);
    in[0] = 1.5f;
    in[1] = -1.5f;
    in[2] = std::numeric_limits<float>::quiet_NaN();
    in[3] = 0.5f;
    f32.push(in, pa::SampleFormat::F32, t0);
    auto v = pcm(std::get<chunk::Audio>(drain(*f32.queue).at(0)));
    EXPECT_EQ((std::vector<std::int16_t>(v.begin(), v.begin() + 4)), (std::vector<std::int16_t>{32767, -32767, 0, 16383}));

    Rig u16(16000, 2);
    std::vector<std::uint16_t> u(3200, 32768);
    u[0] = 0;
    u[1] = 65535;  // (−32768 + 32767) / 2 rounds down to −1
    u16.push(u, pa::SampleFormat::U16, t0);
    EXPECT_EQ(pcm(std::get<chunk::Audio>(drain(*u16.queue).at(0)))[0], -1);
}

TEST(CapturePipeline, ReleaseFlushesTheTailBeforeItsMarker) {
    Rig rig(16000, 1);
    rig.sink.begin_ptt();
    std::vector<std::int16_t> in(2100, 5);
    rig.push(in, pa::SampleFormat::I16, t0);
    auto f = rig.sink.finish_ptt(*rig.queue, true, 7);
    EXPECT_TRUE(f.release_enqueued);
    EXPECT_EQ(f.bytes, 1000u);
    auto out = drain(*rig.queue);
    ASSERT_EQ(kinds(out), "AAE");
    EXPECT_EQ(std::get<chunk::Audio>(out[1]).bytes.size(), 1000u);
    EXPECT_EQ(std::get<chunk::Audio>(out[1]).captured_at, t0 + 100ms);
    EXPECT_EQ(std::get<chunk::PttEnd>(out[2]).generation, 7u);
    // Inactive now: blocks are ignored.
    EXPECT_EQ(rig.push(in, pa::SampleFormat::I16, t0 + 1s).bytes, 0u);
}

TEST(CapturePipeline, ApplicationAudioReconfiguresOnAFormatChange) {
    LoopbackFeed feed{std::make_shared<CaptureQueue>(10), true, std::make_shared<CaptureSink>(true), {}};
    std::vector<float> mono(1600, 0.1f);
    push_loopback_packet(feed, mono.data(), mono.size(), 16000, 1, false, t0);
    std::vector<float> stereo(3200, 0.2f);
    push_loopback_packet(feed, stereo.data(), stereo.size(), 16000, 2, false, t0 + 100ms);
    push_loopback_packet(feed, stereo.data(), stereo.size(), 0, 2, false, t0 + 200ms);
    report_loopback_failure(feed);
    auto out = drain(*feed.queue);
    ASSERT_EQ(kinds(out), "AAFF");
    EXPECT_EQ(pcm(std::get<chunk::Audio>(out[1]))[0], 6553);
}

}  // namespace
}  // namespace tsr
