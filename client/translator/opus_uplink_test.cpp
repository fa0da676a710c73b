/*
 * Feeds hand-made items to an uplink and compares the messages that come back, in order, with
 * short text forms. The helpers make the audio, call handle with no tracker and a fixed capture
 * time, and shrink each binary packet to four numbers. Segment ids, sequence numbers and pending
 * frames build up inside one uplink, so the steps of a test depend on their order, while another
 * test or table case starts from a new uplink.
 */
#include "client/translator/opus_uplink.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

using namespace std::chrono_literals;
using Instant = OpusUplink::Instant;
using Kind = UplinkMessage::Kind;

const Instant t0 = Instant(1000s);

// Sets only the second byte of each two-byte sample, to a value from 0 to 63 that changes with i;
// the first stays zero. pcm(10) therefore gives 20 bytes, the size the raw test expects.
std::vector<std::uint8_t> pcm(std::size_t samples) {
    std::vector<std::uint8_t> out(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) out[2 * i + 1] = std::uint8_t((i * 7) & 0x3f);
    return out;
}

// "T:<text>" or "B:<segment>/<sequence>/<frames>/<flags>" per message.
std::vector<std::string> describe(const std::vector<UplinkMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) {
        if (m.kind == Kind::Text) {
            out.push_back("T:" + m.data);
        } else {
            // Each field is read from a single byte, so the expected strings hold only while ids
            // and counts stay below 256.
            auto b = reinterpret_cast<const std::uint8_t*>(m.data.data());
            out.push_back("B:" + std::to_string(b[0]) + "/" + std::to_string(b[8]) + "/" + std::to_string(b[18]) + "/" +
                          std::to_string(b[19]));
        }
    }
    return out;
}

std::vector<std::string> step(OpusUplink& u, const UplinkItem& item, Instant now = t0) {
    // The capture time stays at t0 even when now moves on, which lets a test present audio as
    // already late.
    auto r = u.handle(item, nullptr, t0, now);
    EXPECT_TRUE(r) << r.error();
    return r ? describe(*r) : std::vector<std::string>{};
}

using V = std::vector<std::string>;

TEST(OpusUplink, PushToTalkTurnIsOneTaggedSegment) {
    OpusUplink u(true);
    EXPECT_EQ(step(u, uplink::SpeechStarted{1, 50}),
              V{R"(T:{"audio_segment_id":1,"audio_started_at_ms":50,"client_turn_seq":1,"type":"client.speech_started"})"});
    // 1600 samples make five frames of 320, enough for a packet to leave at once. Flag 1 goes with
    // the first packet of a segment.
    EXPECT_EQ(step(u, uplink::Audio{pcm(1600)}), V{"B:1/0/5/1"});
    EXPECT_EQ(step(u, uplink::TurnTiming{1, 50, 150}),
              V{R"(T:{"audio_ended_at_ms":150,"audio_segment_id":1,"audio_started_at_ms":50,"client_turn_seq":1,"type":"client.turn_timing"})"});
    // The closing packet, flag 2, has to come before the commit text. The outer parentheses keep
    // the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(step(u, uplink::PttCommit{1}),
              (V{"B:1/1/1/2", R"(T:{"audio_segment_id":1,"client_turn_seq":1,"type":"client.ptt_commit"})"}));
    EXPECT_FALSE(u.segment_open());
    // The next turn gets the next id.
    EXPECT_EQ(step(u, uplink::SpeechStarted{2, 60}).size(), 1u);
    EXPECT_EQ(u.segment_id(), 2u);
}

TEST(OpusUplink, SegmentSteps) {
    struct Case {
        const char* name;
        std::vector<UplinkItem> before;
        UplinkItem item;
        std::variant<V, std::string> want;  // messages, or an error code
    };
    // A dropped item is a success with an empty list, a mismatch is an error code: with turn 3
    // open, timing for turn 2 gives V{} and timing for turn 4 fails.
    const Case cases[] = {
        {"commit without audio gives only the clear", {uplink::SpeechStarted{1, 0}}, uplink::PttCommit{1},
         V{R"(T:{"audio_segment_id":1,"type":"input_audio_buffer.clear"})"}},
        {"older turn timing is dropped", {uplink::SpeechStarted{3, 0}}, uplink::TurnTiming{2, 0, 1}, V{}},
        {"newer turn timing is a mismatch", {uplink::SpeechStarted{3, 0}}, uplink::TurnTiming{4, 0, 1},
         std::string("audio_generation_mismatch")},
        {"newer commit is a mismatch", {uplink::SpeechStarted{3, 0}}, uplink::PttCommit{5},
         std::string("audio_generation_mismatch")},
        {"repeated speech start is dropped", {uplink::SpeechStarted{3, 0}}, uplink::SpeechStarted{3, 9}, V{}},
        {"no audio aborts its segment", {uplink::SpeechStarted{3, 0}}, uplink::NoAudio{3},
         V{R"(T:{"audio_segment_id":1,"type":"input_audio_buffer.clear"})"}},
        {"clear with nothing open says nothing", {}, uplink::Clear{}, V{}},
        {"teammate audio opens a segment", {}, uplink::Audio{pcm(1600)}, V{"B:1/0/5/1"}},
        {"teammate commit finishes it",
         {uplink::Audio{pcm(1600)}},
         uplink::Commit{1, 5, 105},
         V{"B:1/1/1/2",
           R"(T:{"audio_ended_at_ms":105,"audio_segment_id":1,"audio_started_at_ms":5,"client_turn_seq":1,"type":"input_audio_buffer.commit"})"}},
        {"an old teammate commit is dropped",
         {uplink::Audio{pcm(1600)}, uplink::Commit{2, 0, 1}, uplink::Audio{pcm(1600)}},
         uplink::Commit{2, 0, 1},
         V{}},
        {"a new turn drops the open segment silently",
         {uplink::SpeechStarted{1, 0}, uplink::Audio{pcm(1600)}},
         uplink::SpeechStarted{2, 0},
         V{R"(T:{"audio_segment_id":2,"audio_started_at_ms":0,"client_turn_seq":2,"type":"client.speech_started"})"}},
        {"failure entries have no meaning here", {}, uplink::VoiceDetectionFailed{}, std::string("invalid_audio_event")},
        {"capture failure neither", {}, uplink::CaptureFailed{}, std::string("invalid_audio_event")},
    };
    for (const auto& c : cases) {
        OpusUplink u(true);
        // ASSERT leaves the whole test, so a case that fails here keeps the later ones from
        // running.
        for (const auto& b : c.before) ASSERT_TRUE(u.handle(b, nullptr, t0, t0)) << c.name;
        auto r = u.handle(c.item, nullptr, t0, t0);
        if (auto* want = std::get_if<V>(&c.want)) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(describe(*r), *want) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), std::get<std::string>(c.want)) << c.name;
        }
    }
}

TEST(OpusUplink, DiscardedTurnSendsNothingUntilItsCommit) {
    OpusUplink u(true);
    step(u, uplink::SpeechStarted{1, 0});
    EXPECT_EQ(u.abort_segment().size(), 1u);
    u.discard_turn_audio();
    // Without the discard mark this audio would open a new segment, as the teammate case in the
    // table does.
    EXPECT_EQ(step(u, uplink::Audio{pcm(1600)}), V{});
    EXPECT_EQ(step(u, uplink::PttCommit{1}), V{});
    // The next turn's audio flows again.
    step(u, uplink::SpeechStarted{2, 0});
    EXPECT_EQ(step(u, uplink::Audio{pcm(1600)}), V{"B:2/0/5/1"});
}

TEST(OpusUplink, PartialPacketsWaitForTheFlushDeadline) {
    OpusUplink u(true);
    step(u, uplink::SpeechStarted{1, 0});
    // 700 samples are two frames of 320 with 60 samples left over, too few frames for a packet to
    // go out yet.
    EXPECT_EQ(step(u, uplink::Audio{pcm(700)}), V{});
    ASSERT_EQ(u.flush_deadline(), t0 + 100ms);
    EXPECT_EQ(describe(u.flush_pending_frames()), V{"B:1/0/2/1"});
    EXPECT_FALSE(u.flush_deadline());
    // Audio arriving after the deadline flushes at once.
    EXPECT_EQ(step(u, uplink::Audio{pcm(600)}, t0 + 150ms), V{"B:1/1/2/0"});
}

TEST(OpusUplink, RawProtocolEncodesEachItemAlone) {
    OpusUplink u(false);
    EXPECT_EQ(step(u, uplink::SpeechStarted{7, 123}),
              V{R"(T:{"audio_started_at_ms":123,"client_turn_seq":7,"type":"client.speech_started"})"});
    // Ten samples are far less than one Opus frame, yet they leave at once because nothing is
    // collected here.
    auto audio = u.handle(uplink::Audio{pcm(10)}, nullptr, t0, t0);
    ASSERT_EQ(audio->size(), 1u);
    EXPECT_EQ((*audio)[0].data.size(), 20u);
    EXPECT_EQ(step(u, uplink::TurnTiming{7, 1, 2}).size(), 1u);
    EXPECT_EQ(step(u, uplink::PttCommit{7}), V{R"(T:{"client_turn_seq":7,"type":"client.ptt_commit"})"});
}

}  // namespace
}  // namespace tsr
