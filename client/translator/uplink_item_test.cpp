/*
 * Pins the exact bytes of the uplink messages and the bookkeeping of the push-to-talk tracker.
 * Control messages are compared as whole strings, so a change in spacing, member order or number
 * format fails here. Times are built from fixed time points instead of the running clock, which
 * makes the queue times exact.
 */
#include "client/translator/uplink_item.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

using namespace std::chrono_literals;
using Kind = UplinkMessage::Kind;

// The rows cover the ends of the number types: a negative start time must keep its sign, and the
// largest 64-bit turn number must come out as an integer, not negative or in floating form. The
// last three rows show different items ending in the same clear message, with the turn number of
// the no-audio item dropped.
TEST(EncodeUplinkItem, ControlMessagesAreCompactAndSortedByKey) {
    struct Case {
        UplinkItem item;
        std::string text;
    };
    const Case cases[] = {
        {uplink::SpeechStarted{7, 123}, R"({"audio_started_at_ms":123,"client_turn_seq":7,"type":"client.speech_started"})"},
        {uplink::SpeechStarted{1, -5}, R"({"audio_started_at_ms":-5,"client_turn_seq":1,"type":"client.speech_started"})"},
        {uplink::TurnTiming{3, 10, 20},
         R"({"audio_ended_at_ms":20,"audio_started_at_ms":10,"client_turn_seq":3,"type":"client.turn_timing"})"},
        {uplink::Commit{18446744073709551615ull, 1, 2},
         R"({"audio_ended_at_ms":2,"audio_started_at_ms":1,"client_turn_seq":18446744073709551615,"type":"input_audio_buffer.commit"})"},
        {uplink::PttCommit{4}, R"({"client_turn_seq":4,"type":"client.ptt_commit"})"},
        {uplink::Clear{}, R"({"type":"input_audio_buffer.clear"})"},
        {uplink::NoAudio{2}, R"({"type":"input_audio_buffer.clear"})"},
        {uplink::VoiceDetectionFailed{}, R"({"type":"input_audio_buffer.clear"})"},
    };
    for (const auto& c : cases) {
        // With a null tracker the push-to-talk commit is encoded without a queue time.
        auto m = encode_uplink_item(c.item, nullptr);
        EXPECT_EQ(m.kind, Kind::Text);
        EXPECT_EQ(m.data, c.text);
    }
}

TEST(EncodeUplinkItem, AudioIsItsBytesUnchanged) {
    // Zero bytes at both ends and values above 0x7f would show up truncation or text conversion.
    std::vector<std::uint8_t> pcm = {0, 1, 0xff, 0x80, 0x7f, 0};
    auto m = encode_uplink_item(uplink::Audio{pcm}, nullptr);
    EXPECT_EQ(m.kind, Kind::Binary);
    // The explicit length 6 is needed because the literal starts with a zero byte and would
    // otherwise give an empty string.
    EXPECT_EQ(m.data, std::string("\x00\x01\xff\x80\x7f\x00", 6));
}

TEST(EncodeUplinkItem, PttCommitCarriesQueueTimeFromTheRecordedRelease) {
    PttCommitTracker tracker;
    auto g = tracker.next_generation();
    ASSERT_EQ(g, 1u);
    auto released = std::chrono::steady_clock::time_point(100s);
    tracker.record_release(g, released);
    // 42 ms and 900 us are 42.9 ms, which is cut to 42 and not rounded to 43. The entry survives
    // the lookup, so the next check can use the same release.
    EXPECT_EQ(encode_uplink_item(uplink::PttCommit{g}, &tracker, released + 42ms + 900us).data,
              R"({"client_commit_queue_ms":42,"client_turn_seq":1,"type":"client.ptt_commit"})");
    // A clock that went backwards reads 0; another turn has no release.
    EXPECT_EQ(encode_uplink_item(uplink::PttCommit{g}, &tracker, released - 1s).data,
              R"({"client_commit_queue_ms":0,"client_turn_seq":1,"type":"client.ptt_commit"})");
    EXPECT_EQ(encode_uplink_item(uplink::PttCommit{2}, &tracker, released).data,
              R"({"client_turn_seq":2,"type":"client.ptt_commit"})");
}

TEST(PttCommitTracker, GenerationsReleasesAndMaxima) {
    PttCommitTracker t;
    auto at = std::chrono::steady_clock::time_point(5s);
    // The release is recorded under the generation just handed out, which is 1 on a new tracker.
    t.record_release(t.next_generation(), at);
    EXPECT_TRUE(t.commit_queue_ms(1, at));
    // A new turn forgets every older release.
    EXPECT_EQ(t.next_generation(), 2u);
    EXPECT_FALSE(t.commit_queue_ms(1, at));
    // Recorded anew for turn 2 so that the missing entry afterwards can be put down to finish_turn
    // and not to the clearing above.
    t.record_release(2, at);
    t.finish_turn(2);
    EXPECT_FALSE(t.commit_queue_ms(2, at));

    // The lower value comes second on purpose: 3 after 5 must leave 5. The finished maximum is a
    // separate cell and takes 2 without regard to the spoken one.
    t.raise_latest_spoken(5);
    t.raise_latest_spoken(3);
    EXPECT_EQ(t.latest_spoken_generation(), 5u);
    t.raise_latest_finished(2);
    EXPECT_EQ(t.latest_finished_generation(), 2u);
}

}  // namespace
}  // namespace tsr
