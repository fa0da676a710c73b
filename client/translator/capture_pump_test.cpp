/*
 * Drives CapturePump in its three modes with synthetic square-wave audio and compares the
 * resulting items as short strings. Rig pairs a queue with a manual clock and stamps chunks back
 * to back; PttRig adds a pump with a gate. Most cases queue everything first and then drain the
 * pump with a zero wait, so the pump cases need no threads or real time. The wait test is the
 * exception and runs on the real clock through an io_context. Smaller tests cover the gate, the
 * span map and the session clock the pump relies on.
 */
#include "client/translator/capture_pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/translator/pump_source.hpp"

#include <deque>

#include "common/overloaded.hpp"
#include "common/result.hpp"

namespace tsr {
namespace capture_pump_test {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

const Instant kStart = Instant(100s);
// Session time reads 1,000,000 ms at kStart, so an expected value is that number plus the
// milliseconds since kStart.
const SessionClock kClock{1'000'000, kStart};

// Samples alternate between minus and plus the amplitude, so the RMS equals the amplitude and
// tests can aim directly at a gate threshold. The default 3,200 bytes are 100 ms.
std::vector<std::uint8_t> chunk_of(std::int16_t amplitude, std::size_t bytes = 3200) {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        std::int16_t s = (i / 2) % 2 ? amplitude : static_cast<std::int16_t>(-amplitude);
        out[i] = std::uint8_t(s & 0xff);
        out[i + 1] = std::uint8_t((s >> 8) & 0xff);
    }
    return out;
}

// Flattens an item to its kind and numbers so whole sequences compare in one assertion and print
// readably. The visitor has no catch-all, so a new item type must be named here before the test
// compiles.
std::string name(const UplinkItem& item) {
    return std::visit(Overloaded{
                          [](const uplink::VoiceDetectionFailed&) { return std::string("VoiceDetectionFailed"); },
                          [](const uplink::CaptureFailed&) { return std::string("CaptureFailed"); },
                          [](const uplink::Clear&) { return std::string("Clear"); },
                          [](const uplink::SpeechStarted& s) {
                              return "SpeechStarted " + std::to_string(s.client_turn_seq) + " " +
                                     std::to_string(s.audio_started_at_ms);
                          },
                          [](const uplink::TurnTiming& t) {
                              return "TurnTiming " + std::to_string(t.client_turn_seq) + " " +
                                     std::to_string(t.audio_started_at_ms) + ".." + std::to_string(t.audio_ended_at_ms);
                          },
                          [](const uplink::Audio& a) { return "Audio " + std::to_string(a.pcm.size()); },
                          [](const uplink::Commit& c) {
                              return "Commit " + std::to_string(c.client_turn_seq) + " " +
                                     std::to_string(c.audio_started_at_ms) + ".." + std::to_string(c.audio_ended_at_ms);
                          },
                          [](const uplink::PttCommit& p) { return "PttCommit " + std::to_string(p.client_turn_seq); },
                          [](const uplink::NoAudio& n) { return "NoAudio " + std::to_string(n.client_turn_seq); },
                      },
                      item);
}

using Names = std::vector<std::string>;

struct Rig {
    // Must stay declared before queue, which is constructed with it.
    platform::ManualClock now;
    std::shared_ptr<CaptureQueue> queue;
    Instant captured = kStart;  // capture instant of the next chunk

    // Moves the manual clock forward by kStart's offset, putting the pump's time on the same scale
    // as the capture instants.
    Rig() : queue(std::make_shared<CaptureQueue>(64, now)) { now.advance(kStart.time_since_epoch()); }

    void audio(std::int16_t amplitude, std::size_t bytes = 3200) {
        queue->push_audio(chunk_of(amplitude, bytes), captured, true);
        // Advancing by the exact chunk length keeps the audio gapless; otherwise the segmenter
        // could take a late chunk for a gap. The manual clock itself does not move.
        captured += std::chrono::nanoseconds(std::int64_t(bytes / 2) * 62'500);
    }
    void start(std::uint64_t g) { queue->push_marker(chunk::PttStart{g, kClock.ms(captured)}); }
    void end(std::uint64_t g) { queue->push_marker(chunk::PttEnd{g}); }
    // A zero wait ends the loop only when the queue holds nothing more, because next skips past
    // entries that form no item.
    Names drain(CapturePump& pump) {
        Names out;
        while (auto item = pump.next(0ms)) out.push_back(name(*item));
        return out;
    }
};

struct PttRig : Rig {
    // The base Rig is built first, so queue and now are ready for the pump's initializer.
    CapturePump pump{queue, kClock, now};
    // 100 ms of voiced audio needed, anything at RMS 1000 or above is voiced.
    PttRig() { pump.configure_me_gate(300ms, 100 * 32, 1000); }
};

TEST(CapturePump, PushToTalkTurns) {
    {  // silence only: no start, no audio, no commit
        PttRig r;
        r.start(1);
        // Amplitude 10 is far below the threshold of 1000, so the gate stays closed and the held
        // start is dropped at the end marker.
        for (int i = 0; i < 5; ++i) r.audio(10);
        r.end(1);
        EXPECT_EQ(r.drain(r.pump), Names{"NoAudio 1"});
    }
    {  // 2 s of silence, then voice: the pre-roll's last three chunks lead
        PttRig r;
        r.start(1);
        for (int i = 0; i < 20; ++i) r.audio(10);
        // Voice begins 2 s after kStart. With 300 ms of pre-roll and 200 ms of speech, the timing
        // expected below is 1001700..1002200, and three quiet chunks plus two loud ones make five
        // Audio items.
        const Instant voiced_at = r.captured;
        r.audio(5000);
        r.audio(5000);
        r.end(1);
        auto names = r.drain(r.pump);
        const auto start_ms = kClock.ms(voiced_at - 300ms);
        const auto end_ms = kClock.ms(voiced_at + 200ms);
        // SpeechStarted carries the key press time, 1000000, while TurnTiming starts at the first
        // released chunk.
        EXPECT_EQ(names, (Names{"SpeechStarted 1 1000000", "Audio 3200", "Audio 3200", "Audio 3200", "Audio 3200",
                                "Audio 3200", "TurnTiming 1 " + std::to_string(start_ms) + ".." + std::to_string(end_ms),
                                "PttCommit 1"}));
    }
    {  // two starts: only the later one is held
        PttRig r;
        r.start(1);
        r.start(2);
        r.audio(5000);
        r.end(2);
        auto names = r.drain(r.pump);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front().rfind("SpeechStarted 2 ", 0), 0u);
        EXPECT_EQ(names.back(), "PttCommit 2");
    }
}

TEST(CapturePump, GapsInPushToTalkMode) {
    struct Case {
        const char* name;
        bool opus;
        bool inside_turn;
        Names want;
    };
    const Case cases[] = {
        {"opus, inside a turn", true, true, {"VoiceDetectionFailed"}},
        {"opus, between turns", true, false, {}},
        {"raw, inside a turn", false, true, {}},
    };
    for (const auto& c : cases) {
        PttRig r;
        r.pump.uses_opus_segments = c.opus;
        // A held start alone counts as being inside a turn, so no audio is needed for the first
        // case to fail.
        if (c.inside_turn) r.start(1);
        r.queue->push_discontinuity();
        auto names = r.drain(r.pump);
        EXPECT_EQ(names, c.want) << c.name;
    }
    // An idle over-run with Opus: the next turn goes on normally.
    PttRig r;
    r.pump.uses_opus_segments = true;
    r.queue->push_discontinuity();
    r.start(1);
    r.audio(5000);
    r.end(1);
    auto names = r.drain(r.pump);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "PttCommit 1");
}

TEST(CapturePump, QueueOverflowWithOpusInsideATurnFails) {
    platform::ManualClock now;
    // Room for just two entries, so the four chunks pushed below overflow it.
    auto queue = std::make_shared<CaptureQueue>(2, now);
    CapturePump pump(queue, kClock, now);
    pump.configure_me_gate(300ms, 3200, 1000);
    pump.uses_opus_segments = true;
    queue->push_marker(chunk::PttStart{1, 0});
    // Taking the start marker first leaves it held in the pump. That makes the overflow fall
    // inside a turn, and no item comes out yet.
    ASSERT_EQ(pump.next(0ms), std::nullopt);
    for (int i = 0; i < 4; ++i) queue->push_audio(chunk_of(10), Instant{}, true);
    auto item = pump.next(0ms);
    ASSERT_TRUE(item);
    EXPECT_EQ(name(*item), "VoiceDetectionFailed");
}

TEST(CapturePump, DiscardDropsQueuedAndPendingEntriesAndFinishesTheirTurn) {
    PttRig r;
    PttCommitTracker tracker;
    // The tracker must have issued generation 3 before its release is recorded and the turn is
    // finished below.
    for (int i = 0; i < 3; ++i) tracker.next_generation();
    tracker.record_release(3, kStart);
    r.start(3);
    r.audio(5000);
    r.audio(5000);
    // One chunk taken: the gate opens and the turn's items wait in the
    // pending list; the rest stays queued.
    auto first = r.pump.next(0ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(name(*first), "SpeechStarted 3 1000000");
    r.audio(5000);
    r.end(3);
    r.queue->push_discontinuity();
    // queued: Audio, Audio, PttEnd, Discontinuity; pending: one Audio
    EXPECT_EQ(r.pump.discard_queued_capture(&tracker), 5u);
    // Two queued chunks and the pending one; the end marker and the discontinuity count as dropped
    // entries but not as audio.
    EXPECT_EQ(r.queue->dropped_audio(), 3u);
    EXPECT_EQ(tracker.latest_finished_generation(), 3u);
    EXPECT_EQ(tracker.commit_queue_ms(3, kStart), std::nullopt) << "the release instant is gone";
    EXPECT_EQ(r.pump.last_captured_at(), std::nullopt);
    EXPECT_EQ(r.drain(r.pump), Names{});

    // The gate starts closed again: a silent next turn sends nothing.
    r.start(4);
    r.audio(10);
    r.end(4);
    EXPECT_EQ(r.drain(r.pump), Names{"NoAudio 4"});
    // Turn 4 has already been drained, so no marker is left to drop and the tracker stays at 3.
    EXPECT_EQ(r.pump.discard_queued_capture(&tracker), 0u);
    EXPECT_EQ(tracker.latest_finished_generation(), 3u) << "nothing dropped, nothing finished";
}

TEST(MeAudioGate, VoicedMinimumAndLimits) {
    // Once anything is voiced up to 20 s is held, oldest dropped first.
    MeAudioGate g(300ms, 700'000, 1000);
    EXPECT_TRUE(g.push({chunk_of(5000), {}}).empty());
    // 300 chunks are 30 s, well beyond the 20 s held. Only the first chunk was voiced, 3,200 bytes
    // against the 700,000 needed, so the gate never opens.
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(g.push({chunk_of(10), {}}).empty());
    EXPECT_FALSE(g.open());
    // A threshold of 0 voices everything; a minimum of 0 opens at once.
    MeAudioGate open_at_once(300ms, 0, 0);
    EXPECT_EQ(open_at_once.push({chunk_of(0), {}}).size(), 1u);
    EXPECT_TRUE(open_at_once.open());
    // Once open, the gate passes a chunk straight through, even one of 10 bytes.
    EXPECT_EQ(open_at_once.push({chunk_of(0, 10), {}}).size(), 1u);
    // RMS of a block: a square wave of amplitude a has RMS a.
    auto c = chunk_of(1234, 640);
    EXPECT_EQ(block_rms(c.data(), c.size()), 1234u);
    // One byte holds no whole sample, so the result is 0.
    EXPECT_EQ(block_rms(c.data(), 1), 0u);
}

// Scripted probabilities: voiced while the chunk is loud.
struct LoudVad : LightVad {
    // The first sample is enough because the magnitude is constant within a chunk. A frame that
    // straddles a loud and a quiet chunk is judged by the chunk it begins in.
    std::optional<float> probability(std::span<const std::int16_t> frame) override {
        return std::abs(frame[0]) > 1000 ? 0.9f : 0.0f;
    }
    void reset() override {}
};

CableSegmenter loud_segmenter() {
    // No pre-roll, 64 ms of voice to confirm (two frames) and 256 ms of silence to close (eight
    // frames). Both thresholds are 0.5, which LoudVad's 0.9 and 0.0 fall clearly on either side
    // of.
    ClientAudioConfig config{1, 0.5f, 0.5f, 0, 256, 64, 0.5f, 100};
    return *create_cable_segmenter(config, []() -> tsr::Result<std::unique_ptr<LightVad>> {
        return std::make_unique<LoudVad>();
    });
}

TEST(CapturePump, SegmentModes) {
    {  // teammate: audio then one commit per segment, fresh turn numbers
        Rig r;
        CapturePump pump(r.queue, kClock, loud_segmenter(), false, nullptr, r.now);
        for (int seg = 0; seg < 2; ++seg) {
            for (int i = 0; i < 4; ++i) r.audio(5000);
            // Four loud chunks are 6,400 samples, so the 13th frame, starting at 6,144, is the
            // last voiced one. Eight quiet frames later the segment closes at sample 10,752,
            // inside the 12,800 fed per round.
            for (int i = 0; i < 4; ++i) r.audio(10);
        }
        auto names = r.drain(pump);
        std::vector<std::string> commits;
        for (auto& n : names) {
            // The first eight characters keep the kind and a one-digit turn number and leave out
            // the times.
            if (n.rfind("Commit", 0) == 0) commits.push_back(n.substr(0, 8));
        }
        EXPECT_EQ(commits, (Names{"Commit 1", "Commit 2"}));
        EXPECT_EQ(names.front(), "Audio 3200");
    }
    {  // continuous microphone: each segment is a spoken turn with a span
        Rig r;
        auto spans = std::make_shared<SpeechSpanMap>();
        CapturePump pump(r.queue, kClock, loud_segmenter(), true, spans, r.now);
        for (int seg = 0; seg < 2; ++seg) {
            for (int i = 0; i < 4; ++i) r.audio(5000);
            for (int i = 0; i < 4; ++i) r.audio(10);
        }
        auto names = r.drain(pump);
        Names kinds;
        for (auto& n : names) {
            // Cuts at the second space, which drops the times but keeps the turn number. Runs of
            // equal kinds are then merged, so the check does not depend on how many audio pieces a
            // segment yields.
            auto k = n.substr(0, n.find(' ', n.find(' ') + 1));
            if (k.rfind("Audio", 0) == 0) k = "Audio";
            if (kinds.empty() || kinds.back() != k) kinds.push_back(k);
        }
        EXPECT_EQ(kinds, (Names{"SpeechStarted 1", "Audio", "TurnTiming 1", "PttCommit 1", "SpeechStarted 2", "Audio",
                                "TurnTiming 2", "PttCommit 2"}));
        ASSERT_TRUE(spans->find(2));
        // A start before the end shows that the zero-length span stored at the turn's opening was
        // replaced when the segment closed.
        EXPECT_LT(spans->find(1)->started_at_ms, spans->find(1)->ended_at_ms);
    }
    {  // a gap in a confirmed segment aborts it
        Rig r;
        CapturePump pump(r.queue, kClock, loud_segmenter(), true, nullptr, r.now);
        // 400 ms of voice confirms the segment but no silence closes it, so it is still open when
        // the gap arrives.
        for (int i = 0; i < 4; ++i) r.audio(5000);
        r.queue->push_discontinuity();
        auto names = r.drain(pump);
        EXPECT_EQ(names.back(), "Clear");
        EXPECT_EQ(names.front().rfind("SpeechStarted 1", 0), 0u);
    }
}

// The uplink's wait for an item: a chunk that forms none (the gate still
// closed) leaves it asleep until the next chunk, which here opens the gate.
TEST(PumpItemSource, AChunkThatFormsNoItemLeavesTheWaitAsleep) {
    auto queue = std::make_shared<CaptureQueue>(64);
    auto pump = std::make_shared<CapturePump>(queue, kClock);
    pump->configure_me_gate(300ms, 100 * 32, 1000);
    auto tracker = std::make_shared<PttCommitTracker>();
    PumpItemSource source(pump, tracker);
    boost::asio::io_context io;
    bool woke = false;
    // The coroutine captures locals by reference, so io must run only while they are in scope.
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> {
            co_await source.wait_item();
            woke = true;
        },
        boost::asio::detached);
    (void)io.poll();  // waiting now
    queue->push_marker(chunk::PttStart{tracker->next_generation(), 0});
    queue->push_audio(chunk_of(10), kStart, true);
    // The handler count tells a sleeping wait from a spinning one: a wait that kept waking would
    // run many handlers within the 100 ms.
    const std::size_t handlers = io.run_for(100ms);
    EXPECT_FALSE(woke) << "nothing to send yet";
    EXPECT_LT(handlers, 20u) << "the wait kept waking for a ring it had heard";
    queue->push_audio(chunk_of(5000), kStart + 100ms, true);
    // Runs in steps of up to 100 ms and stops once woken, so a broken wake-up fails after about 5
    // s at most instead of hanging.
    for (int i = 0; i < 50 && !woke; ++i) (void)io.run_for(100ms);
    EXPECT_TRUE(woke) << "the voiced chunk opened the gate";
}

TEST(SpeechSpanMap, KeepsTheLatest1024) {
    SpeechSpanMap spans;
    // One more than the map keeps, so storing turn 1025 pushes out turn 1 and leaves turn 2 as the
    // oldest.
    for (std::uint64_t t = 1; t <= 1025; ++t) spans.store(t, {1, 2, 0}, true);
    EXPECT_EQ(spans.size(), 1024u);
    EXPECT_FALSE(spans.find(1));
    EXPECT_TRUE(spans.find(2));
}

TEST(SessionClock, MillisecondsTruncateAndSaturate) {
    SessionClock c{1000, kStart};
    EXPECT_EQ(c.ms(kStart + 1500us), 1001);
    // Truncation is toward zero: -1.5 ms becomes -1, giving 999, where rounding down would give
    // 998.
    EXPECT_EQ(c.ms(kStart - 1500us), 999);
    SessionClock high{INT64_MAX - 1, kStart};
    // The sum would pass the largest 64-bit value by 4, so it is held at the limit; the low clock
    // mirrors this at the other end.
    EXPECT_EQ(high.ms(kStart + 5ms), INT64_MAX);
    SessionClock low{INT64_MIN + 1, kStart};
    EXPECT_EQ(low.ms(kStart - 5ms), INT64_MIN);
}

}  // namespace
}  // namespace tsr
