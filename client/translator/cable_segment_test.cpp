#include "client/translator/cable_segment.hpp"
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace tsr {
namespace {

using namespace std::chrono_literals;
using Instant = CableSegmenter::Instant;

// Hands out scripted probabilities, one per frame; 0 once the script is out.
// An absent entry is a model failure.
struct ScriptedVad : LightVad {
    std::shared_ptr<std::deque<std::optional<float>>> script;
    std::shared_ptr<int> resets;
    std::optional<float> probability(std::span<const std::int16_t> frame) override {
        EXPECT_EQ(frame.size(), kVadFrameSamples);
        if (script->empty()) return 0.0f;
        auto p = script->front();
        script->pop_front();
        return p;
    }
    void reset() override { ++*resets; }
};

struct Rig {
    std::shared_ptr<std::deque<std::optional<float>>> script = std::make_shared<std::deque<std::optional<float>>>();
    std::shared_ptr<int> resets = std::make_shared<int>(0);
    CableSegmenter seg;
    Instant clock{};  // capture instant of the next chunk

    explicit Rig(ClientAudioConfig config) : seg(make(config)) {}
    CableSegmenter make(const ClientAudioConfig& config) {
        auto s = create_cable_segmenter(config, [this]() -> tsr::Result<std::unique_ptr<LightVad>> {
            auto v = std::make_unique<ScriptedVad>();
            v->script = script;
            v->resets = resets;
            return v;
        });
        EXPECT_TRUE(s);
        return std::move(*s);
    }
    void frames(std::size_t n, float p) { script->insert(script->end(), n, p); }
    // Feeds `frames` frames of audio in one chunk; sample values are their
    // index so pieces can be traced back.
    std::vector<SegmentEvent> feed(std::size_t frames, std::chrono::nanoseconds late = {}) {
        std::vector<std::uint8_t> bytes(frames * kVadFrameSamples * 2);
        for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
            auto v = static_cast<std::uint16_t>(fed + i);
            bytes[2 * i] = std::uint8_t(v & 0xff);
            bytes[2 * i + 1] = std::uint8_t(v >> 8);
        }
        fed += bytes.size() / 2;
        clock += late;
        auto out = seg.process(bytes, clock);
        clock += std::chrono::nanoseconds(std::int64_t(bytes.size() / 2) * 62'500);
        EXPECT_TRUE(out);
        return out ? *out : std::vector<SegmentEvent>{};
    }
    std::uint64_t fed = 0;
};

ClientAudioConfig config(std::uint32_t prefix_ms, std::uint32_t silence_ms = 64, std::uint32_t min_voiced_ms = 200) {
    return {1, 0.5f, 0.3f, prefix_ms, silence_ms, min_voiced_ms, 0.5f, 100};
}

std::vector<std::size_t> audio_sizes(const std::vector<SegmentEvent>& events) {
    std::vector<std::size_t> out;
    for (const auto& e : events) {
        if (auto* a = std::get_if<segment::Audio>(&e)) out.push_back(a->bytes.size());
    }
    return out;
}

TEST(CableSegmenter, CreationChecksConfigurationThenModel) {
    auto bad = config(300);
    bad.silence_duration_ms = 31;
    bool built = false;
    auto factory = [&]() -> tsr::Result<std::unique_ptr<LightVad>> {
        built = true;
        return std::unexpected("语音组件初始化失败");
    };
    EXPECT_EQ(create_cable_segmenter(bad, factory).error(), "结束等待必须在 32–2000 毫秒之间");
    EXPECT_FALSE(built);
    EXPECT_EQ(create_cable_segmenter(config(300), factory).error(), "语音组件初始化失败");
}

TEST(CableSegmenter, PreRollLeadsTheSegment) {
    Rig r(config(300));
    r.frames(63, 0.0f);  // just over 2 s of silence
    r.frames(10, 0.9f);
    r.frames(2, 0.0f);
    auto silence = r.feed(63);
    EXPECT_TRUE(silence.empty());
    const Instant first_voiced = r.clock;
    auto events = r.feed(12);
    ASSERT_FALSE(events.empty());
    auto& first = std::get<segment::Audio>(events.front());
    // 4,800 pre-roll samples: the segment starts 300 ms before its first
    // voiced frame, with the samples that were fed then.
    std::uint16_t s0 = first.bytes[0] | (first.bytes[1] << 8);
    EXPECT_EQ(s0, 63 * 512 - 4800);
    auto& end = std::get<segment::End>(events.back());
    EXPECT_EQ(end.origin, first_voiced - 300ms);
    EXPECT_EQ(end.voiced_start, first_voiced);
    EXPECT_EQ(end.voiced_end, first_voiced + 10 * 32ms);
    EXPECT_EQ(end.end, first_voiced + 12 * 32ms);
    EXPECT_EQ(end.length, 4800u + 12 * 512);
}

TEST(CableSegmenter, CoughAndUnconfirmedSegmentsLeaveNoTrace) {
    Rig r(config(300));
    r.frames(3, 0.9f);  // 96 ms voiced, 200 ms needed
    auto events = r.feed(20);
    EXPECT_TRUE(events.empty());
    // Between the continuation and start thresholds: never starts a segment.
    r.frames(20, 0.4f);
    EXPECT_TRUE(r.feed(20).empty());
}

TEST(CableSegmenter, PiecesAre3200BytesAndTheLastIsShorter) {
    // 432 pre-roll samples + 64 frames = 32,000 + 1,200 samples.
    Rig r(config(27, 64));
    r.frames(5, 0.0f);
    r.frames(62, 0.9f);
    r.frames(2, 0.0f);
    auto events = r.feed(69);
    auto sizes = audio_sizes(events);
    ASSERT_EQ(sizes.size(), 21u);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(sizes[i], 3200u);
    EXPECT_EQ(sizes[20], 2400u);
    ASSERT_TRUE(std::holds_alternative<segment::End>(events.back()));
    EXPECT_EQ(std::get<segment::End>(events.back()).length, 33'200u);
}

TEST(CableSegmenter, ContinuationKeepsASegmentOpen) {
    Rig r(config(0, 64));
    r.frames(10, 0.9f);
    r.frames(1, 0.0f);
    r.frames(1, 0.4f);  // between the thresholds: resets the silence
    r.frames(1, 0.0f);
    r.frames(2, 0.0f);
    auto events = r.feed(15);
    auto& end = std::get<segment::End>(events.back());
    EXPECT_EQ(end.length, 14u * 512);  // without the 0.4 frame it would end at 12
}

TEST(CableSegmenter, LongSpeechIsCutAtSixtySeconds) {
    Rig r(config(300, 64, 32));
    r.frames(1876, 0.9f);
    auto events = r.feed(1876);
    std::size_t ends = 0;
    for (const auto& e : events) {
        if (auto* end = std::get_if<segment::End>(&e)) {
            ++ends;
            EXPECT_EQ(end->length, 960'000u);  // 1,875 frames, no pre-roll
        }
    }
    EXPECT_EQ(ends, 1u);
    // The 1,876th frame opened a new segment with an empty pre-roll.
    r.frames(2, 0.0f);
    auto next = r.feed(2);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(std::get<segment::End>(next.back()).length, 3u * 512);
}

TEST(CableSegmenter, GapAbortsAConfirmedSegmentAndResets) {
    Rig r(config(0, 500));
    r.frames(10, 0.9f);
    ASSERT_FALSE(r.feed(10).empty());
    auto gen = r.seg.reset_generation();
    // 0.5 s late is no gap; just over is.
    r.frames(1, 0.9f);
    r.feed(1, 500ms);
    EXPECT_EQ(r.seg.reset_generation(), gen);
    auto events = r.feed(1, 500ms + 1ns);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<segment::Abort>(events.front()));
    EXPECT_EQ(r.seg.reset_generation(), gen + 1);
    EXPECT_GE(*r.resets, 1);
    // An idle segmenter resets without an abort.
    EXPECT_FALSE(r.seg.reset());
}

TEST(CableSegmenter, PartialFramesWaitAndModelFailureResets) {
    Rig r(config(0));
    auto out = r.seg.process(std::vector<std::uint8_t>(1000), Instant{});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    r.frames(8, 0.9f);
    r.script->push_back(std::nullopt);
    auto gen = r.seg.reset_generation();
    auto failed = r.seg.process(std::vector<std::uint8_t>(10 * 1024), Instant{} + 31250us);
    EXPECT_FALSE(failed);
    EXPECT_EQ(r.seg.reset_generation(), gen + 1);
}

}  // namespace
}  // namespace tsr
