// The speech player's commands, its sample-and-hold output in each format,
// and what the speech output's stream errors lead to.
#include "client/speech_player.hpp"

#include <gtest/gtest.h>

#include "client/test_audio_world.hpp"
#include "platform/audio_streams_fake.hpp"

namespace tsr {
namespace {

namespace pa = platform::audio;
using namespace player;

// Lists the queue from its front, the sample played next, so that a test can compare it with a
// plain list.
std::vector<std::int16_t> queue_of(const PlayerState& s) { return {s.playback.begin(), s.playback.end()}; }
AudioChunk chunk_of(std::vector<std::int16_t> v, std::uint64_t turn, std::uint64_t index) {
    return AudioChunk{std::move(v), turn, index};
}

// Nothing drains the queue here, so each expected list is exactly what the commands alone leave
// behind.
TEST(SpeechPlayer, CommandTable) {
    struct Case {
        const char* name;
        std::vector<PlayerCommand> commands;
        std::vector<std::int16_t> queued;
    };
    // Some cases turn on small differences. With indexes 0, 1, 3, 2 the chunk at 3 is dropped
    // without moving the expected index, so 2 still fits and the queue ends as 1, 2, 3. Replay
    // after a finished turn finds 1, 2 still queued and leaves 1, 2 rather than the pair twice, so
    // it replaces the queue. Replay after start b is ignored while b has no chunk, yet works once
    // 5, 6 have arrived.
    const std::vector<Case> cases = {
        {"plays a turn in order", {NewSeq{5}, TurnStart{"a", 5}, chunk_of({1, 2}, 5, 0), chunk_of({3}, 5, 1)}, {1, 2, 3}},
        {"a repeated or older NewSeq is ignored",
         {NewSeq{5}, TurnStart{"a", 5}, chunk_of({1}, 5, 0), NewSeq{5}, NewSeq{4}, chunk_of({2}, 5, 1)}, {1, 2}},
        {"a start for an older turn is ignored", {NewSeq{6}, TurnStart{"a", 5}, chunk_of({1}, 5, 0)}, {}},
        {"a skipped index drops the rest",
         {NewSeq{1}, TurnStart{"a", 1}, chunk_of({1}, 1, 0), chunk_of({2}, 1, 1), chunk_of({4}, 1, 3), chunk_of({3}, 1, 2)},
         {1, 2, 3}},
        {"a chunk before its start is dropped", {NewSeq{1}, chunk_of({9}, 1, 0), TurnStart{"a", 1}}, {}},
        {"chunks after audio.done are dropped",
         {NewSeq{1}, TurnStart{"a", 1}, chunk_of({1}, 1, 0), AudioDone{"a", 1}, chunk_of({2}, 1, 1)}, {1}},
        {"a second start cuts the first off",
         {NewSeq{1}, TurnStart{"a", 1}, chunk_of({1, 1}, 1, 0), TurnStart{"b", 1}, chunk_of({2}, 1, 0)}, {2}},
        {"a repeated start changes nothing",
         {NewSeq{1}, TurnStart{"a", 1}, chunk_of({1}, 1, 0), TurnStart{"a", 1}, chunk_of({2}, 1, 1)}, {1, 2}},
        {"replay after a finished turn",
         {NewSeq{1}, TurnStart{"a", 1}, chunk_of({1, 2}, 1, 0), AudioDone{"a", 1}, chunk_of({7}, 1, 1), Replay{}}, {1, 2}},
        {"replay right after a start is ignored",
         {NewSeq{1}, TurnStart{"a", 1}, chunk_of({1}, 1, 0), AudioDone{"a", 1}, TurnStart{"b", 1}, Replay{}}, {}},
        {"replay after NewSeq is ignored",
         {NewSeq{1}, TurnStart{"a", 1}, chunk_of({1}, 1, 0), AudioDone{"a", 1}, NewSeq{2}, Replay{}}, {}},
        {"replay while playing replaces the queue",
         {NewSeq{1}, TurnStart{"a", 1}, chunk_of({1}, 1, 0), AudioDone{"a", 1}, TurnStart{"b", 1},
          chunk_of({5, 6}, 1, 0), Replay{}},
         {1}},
    };
    for (const auto& c : cases) {
        // A fresh state per case matters because turn numbers only count upwards: after a case
        // that reached 6, turn 1 would be stale.
        PlayerState s;
        for (const auto& cmd : c.commands) apply_player_command(s, cmd);
        EXPECT_EQ(queue_of(s), c.queued) << c.name;
    }
}

// The chunk is 40 s long at 24 kHz: 960,000 samples against a limit of 720,000, so 240,000 have to
// go.
TEST(SpeechPlayer, AnOverlongChunkKeepsItsLastThirtySeconds) {
    PlayerState s;
    std::vector<std::int16_t> long_chunk(960'000);
    // The remainder stays below 30,000, inside the range of a 16-bit sample.
    for (std::size_t i = 0; i < long_chunk.size(); ++i) long_chunk[i] = std::int16_t(i % 30000);
    for (PlayerCommand c : {PlayerCommand{NewSeq{1}}, PlayerCommand{TurnStart{"a", 1}},
                            PlayerCommand{chunk_of(long_chunk, 1, 0)}})
        apply_player_command(s, c);
    // Fatal on a mismatch, since front() on an empty deque is undefined.
    ASSERT_EQ(s.playback.size(), kSpeechQueueLimit);
    EXPECT_EQ(s.playback.front(), long_chunk[960'000 - 720'000]);
    EXPECT_EQ(s.recording.size(), kSpeechQueueLimit);
}

// Fills the queue directly, past the commands, so turn and chunk numbers play no part in the
// format tests.
std::unique_ptr<OutputPlayer> player_with(std::uint32_t channels, std::uint32_t rate,
                                          std::vector<std::int16_t> samples) {
    auto p = std::make_unique<OutputPlayer>(channels, rate);
    p->state.playback.assign(samples.begin(), samples.end());
    return p;
}

TEST(SpeechPlayer, SampleAndHoldInEachFormat) {
    // At 48 kHz each 24 kHz sample lasts two frames, and with two channels that makes four equal
    // entries. Three samples fill 12 of the 16 entries.
    auto p = player_with(2, 48000, {10, 20, 30});
    // The -1 filling would show any entry left unwritten; after the last sample the callback has
    // to write silence itself.
    std::vector<std::int16_t> out(16, -1);
    pa::Block b{pa::SampleFormat::I16, out.data(), out.size()};
    write_speech_output(*p, b);
    EXPECT_EQ(out, (std::vector<std::int16_t>{10, 10, 10, 10, 20, 20, 20, 20, 30, 30, 30, 30, 0, 0, 0, 0}));

    // Unsigned output is shifted by 32768, so -32768 becomes 0, 32767 becomes 65535, and silence
    // is 32768 rather than 0.
    auto u = player_with(1, 24000, {-32768, 32767});
    std::vector<std::uint16_t> uo(3, 1);
    pa::Block ub{pa::SampleFormat::U16, uo.data(), uo.size()};
    write_speech_output(*u, ub);
    EXPECT_EQ(uo, (std::vector<std::uint16_t>{0, 65535, 32768}));

    auto f = player_with(1, 24000, {16384});
    float fo[2] = {9, 9};
    pa::Block fb{pa::SampleFormat::F32, fo, 2};
    write_speech_output(*f, fb);
    EXPECT_FLOAT_EQ(fo[0], 16384.0f / 32767.0f);
    EXPECT_EQ(fo[1], 0.0f);

    // 44.1 kHz holds each sample for one or two frames.
    auto h = player_with(1, 44100, {1, 2, 3, 4});
    // Each frame advances 24000/44100, about 0.544 of a sample. Frame 6 stands at about 3.27 and
    // so holds the fourth sample.
    std::vector<std::int16_t> ho(7);
    pa::Block hb{pa::SampleFormat::I16, ho.data(), ho.size()};
    write_speech_output(*h, hb);
    EXPECT_EQ(ho, (std::vector<std::int16_t>{1, 1, 2, 2, 3, 3, 4}));
}

// The game's microphone plays silence until an answer comes; however many
// frames of it went before, every sample of the answer fills two frames at
// 48 kHz, from its first one on.
TEST(SpeechPlayer, AnAnswerAfterSilenceHoldsEverySampleItsFullTime) {
    pa::FakeAudio audio;
    testing::standard_world(audio);
    pa::FakeStreams streams;
    auto opened = open_speech_output(audio, streams, {true, ""}, nullptr, nullptr);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(streams.snapshot(0).device.server_name, "send-in");
    // At half a sample per frame, an odd count of silent frames would leave a half step behind if
    // silence advanced the position, and the first sample would then fill one frame instead of
    // two. The count doubles as the turn number, so each pass is newer than the last on the same
    // player.
    for (std::size_t silent_frames : {1, 2, 3}) {
        SCOPED_TRACE(silent_frames);
        EXPECT_EQ(streams.render_f32(0, silent_frames), std::vector<float>(2 * silent_frames, 0.0f));
        const std::uint64_t turn = silent_frames;
        for (PlayerCommand c : {PlayerCommand{NewSeq{turn}}, PlayerCommand{TurnStart{"a", turn}},
                                PlayerCommand{chunk_of({16384, -16384, 8192}, turn, 0)}})
            send_player_command(*opened->player, c);
        const float a = 16384 / 32767.0f, b = -a, c = 8192 / 32767.0f;
        // Eight stereo frames are 16 entries: three samples take 12, and the last two frames are
        // silent again.
        EXPECT_EQ(streams.render_f32(0, 8), (std::vector<float>{a, a, a, a, b, b, b, b, c, c, c, c, 0, 0, 0, 0}));
    }
}

// Joins source and message with a space and leaves the turn number out, which is why the expected
// text below begins with the source.
struct RecordingEvents : ErrorEventSink {
    std::vector<std::string> messages;
    void emit_error_event(std::string_view source, std::string_view message, std::optional<std::uint64_t>) override {
        messages.push_back(std::string(source) + " " + std::string(message));
    }
};
struct RecordingEnd : SessionEnd {
    int ends = 0;
    void end_session_queue() override { ++ends; }
};

// Each case reports the same error twice, so a count of 2 shows that repeats are not merged. The
// end is requested only when the speech goes to the game.
TEST(SpeechPlayer, GlitchesPassAndLostDevicesAreReported) {
    struct Case {
        bool to_game;
        pa::StreamErrorKind kind;
        std::size_t events;
        int ends;
    };
    for (auto c : {Case{true, pa::StreamErrorKind::Discontinuity, 0, 0}, Case{true, pa::StreamErrorKind::Other, 2, 2},
                   Case{false, pa::StreamErrorKind::Other, 2, 0}}) {
        auto events = std::make_shared<RecordingEvents>();
        auto end = std::make_shared<RecordingEnd>();
        SpeechErrorState state{events, end, c.to_game};
        report_speech_output_error(state, {c.kind, "boom"});
        report_speech_output_error(state, {c.kind, "boom"});
        ASSERT_EQ(events->messages.size(), c.events);
        if (c.events) {
            // The event carries a fixed text; the stream's own "boom" does not appear in it.
            EXPECT_EQ(events->messages[0], "me TTS_OUTPUT_FAILED: 语音播放端点已断开，请重新检测设备。");
        }
        EXPECT_EQ(end->ends, c.ends);
    }
}

}  // namespace
}  // namespace tsr
