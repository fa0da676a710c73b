// The segmenter on the carried inference runtime and model, with speech made
// at run time.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>

#include "client/audio_runtime.hpp"
#include "client/carried/carried.hpp"
#include "client/testing/test_folder.hpp"
#include "client/translator/cable_segment.hpp"
#include "client/translator/onnx_vad.hpp"
#include "shared/audio-uplink/codec.hpp"
#include "tests/voice/speech_audio.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using Instant = CableSegmenter::Instant;
using testing_support::as_bytes;

class VoiceModel : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps test runs going on at the same time out of each other's folder. The
        // variable is set once, before the first test of the suite runs.
        folder_ = std::filesystem::temp_directory_path() / ("tsr-voice-" + std::to_string(::getpid()));
        ::setenv("TESSARIN_LOCALAPPDATA", folder_.c_str(), 1);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

    CableSegmenter segmenter() {
        ClientAudioConfig config{1, 0.5f, 0.35f, 300, 500, 200, 0.5f, 100};
        auto s = create_cable_segmenter(config, carried_vad_factory());
        EXPECT_TRUE(s) << s.error();
        return std::move(*s);
    }

    // Feeds 100 ms chunks from t0 on; collects every event.
    static std::vector<SegmentEvent> run(CableSegmenter& seg, const std::vector<std::int16_t>& samples, Instant t0) {
        // Events are gathered in the order the chunks produce them. A chunk that fails marks the
        // test as failed, but the rest is still fed.
        std::vector<SegmentEvent> all;
        auto bytes = as_bytes(samples);
        for (std::size_t at = 0; at < bytes.size(); at += 3200) {
            std::size_t len = std::min<std::size_t>(3200, bytes.size() - at);
            // `at` counts bytes, so at / 2 is the sample index, and a sample at 16 kHz lasts
            // 62,500 ns. The second chunk starts at byte 3200, which is sample 1600 and thus t0 +
            // 100 ms.
            auto events = seg.process(std::span(bytes).subspan(at, len), t0 + std::chrono::nanoseconds(std::int64_t(at / 2) * 62'500));
            EXPECT_TRUE(events);
            if (events) all.insert(all.end(), events->begin(), events->end());
        }
        return all;
    }

    // Static because the suite-level set-up and tear-down, which have no test object, use it.
    static inline std::filesystem::path folder_;
};

TEST_F(VoiceModel, RuntimeIsTheCarriedOne) {
    const auto& lib = audio_runtime_module(carried_audio_runtime());
    ASSERT_TRUE(lib) << lib.error();
    EXPECT_EQ(onnx_runtime_version(*lib), "1.30.0");
    EXPECT_EQ(carried_vad_model().size(), 2'327'524u);
}

TEST_F(VoiceModel, SpeechBetweenSilencesIsOneSegment) {
    auto speech = testing_support::spoken("The enemy team is pushing the middle lane, fall back to the tower now.");
    // Asks for more than one second of speech. If espeak-ng or sox is not installed the vector
    // comes back empty, and the test stops here instead of failing later as a segmenter error.
    ASSERT_GT(speech.size(), 16000u);
    // 32000 zero samples are 2 s of silence, put before and after the speech. The trailing part
    // must be long enough for the segment to close on its own.
    std::vector<std::int16_t> samples(32000, 0);
    samples.insert(samples.end(), speech.begin(), speech.end());
    samples.insert(samples.end(), 32000, 0);
    // Where the voice is audible (espeak adds its own quiet around it).
    auto loud = [](std::int16_t s) { return std::abs(int(s)) > 500; };
    const std::size_t speech_from = std::find_if(samples.begin(), samples.end(), loud) - samples.begin();
    // One past the last loud sample. With loud samples at 2 and 5 out of 8, speech_from is 2 and
    // speech_to is 6.
    const std::size_t speech_to = samples.rend() - std::find_if(samples.rbegin(), samples.rend(), loud);

    auto seg = segmenter();
    const Instant t0 = Instant(50s);
    auto events = run(seg, samples, t0);
    std::vector<segment::End> ends;
    std::vector<std::int16_t> audio;
    for (auto& e : events) {
        if (auto* end = std::get_if<segment::End>(&e)) ends.push_back(*end);
        if (auto* a = std::get_if<segment::Audio>(&e)) {
            for (std::size_t i = 0; i + 1 < a->bytes.size(); i += 2) {
                // Puts the low byte first, undoing as_bytes: 0x2c followed by 0x01 gives 300.
                audio.push_back(std::int16_t(a->bytes[i] | (a->bytes[i + 1] << 8)));
            }
        }
        EXPECT_FALSE(std::holds_alternative<segment::Abort>(e));
    }
    ASSERT_EQ(ends.size(), 1u);
    // Converts a sample index to the clock run() used, at 62.5 µs a sample: index 32000 is t0 + 2
    // s.
    auto at = [&](std::size_t sample) { return t0 + std::chrono::microseconds(std::int64_t(sample * 62.5)); };
    // The segment covers the speech, pre-roll ahead and the closing silence
    // after.
    EXPECT_LE(ends[0].origin, at(speech_from));
    // The slack of 100 ms is the length of one chunk fed by run().
    EXPECT_GE(ends[0].voiced_start, at(speech_from) - 100ms);
    EXPECT_GE(ends[0].voiced_end, at(speech_to) - 100ms);
    EXPECT_GE(ends[0].end, at(speech_to) + 400ms);
    EXPECT_LE(ends[0].end, at(speech_to) + 1s);
    // The length is counted in samples, and the audio events together must carry exactly that
    // many.
    EXPECT_EQ(audio.size(), ends[0].length);

    // The segment's audio through the encoder and back.
    auto enc = audio_uplink::UplinkEncoder::create(1);
    ASSERT_TRUE(enc);
    std::vector<audio_uplink::Packet> packets;
    auto bytes = as_bytes(audio);
    for (std::size_t i = 0; i < bytes.size(); i += 3200) {
        auto p = enc->push_pcm(std::span(bytes).subspan(i, std::min<std::size_t>(3200, bytes.size() - i)));
        ASSERT_TRUE(p);
        packets.insert(packets.end(), p->begin(), p->end());
    }
    // finish() hands out what the encoder still holds, so its packets must go after those of
    // push_pcm.
    auto last = enc->finish();
    ASSERT_TRUE(last);
    packets.insert(packets.end(), last->begin(), last->end());
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
    std::vector<std::int16_t> decoded;
    std::uint32_t final_position = 0;
    for (const auto& p : packets) {
        // Byte 18 holds the number of frames. They start at byte 20 and take 80 bytes apiece, so
        // the third (k = 2) begins at 180; each must decode to 320 samples, or 20 ms.
        for (int k = 0; k < p[18]; ++k) {
            std::int16_t frame[320];
            ASSERT_EQ(opus_decode(dec, p.data() + 20 + 80 * k, 80, frame, 320, 0), 320);
            decoded.insert(decoded.end(), frame, frame + 320);
        }
        // The flagged packet carries the total in bytes 12 to 15, lowest byte first. It must match
        // the samples fed in, with neither pre-skip nor padding counted.
        if (p[19] & audio_uplink::kFlagFinal) final_position = p[12] | p[13] << 8 | p[14] << 16 | p[15] << 24;
    }
    opus_decoder_destroy(dec);
    ASSERT_EQ(final_position, audio.size());
    // The pre-skip has to go before the resize. That lines decoded[i] up with audio[i], and the
    // resize then cuts the padding at the end; the other way round the tail would be short.
    decoded.erase(decoded.begin(), decoded.begin() + audio_uplink::kPreSkip);
    decoded.resize(final_position);
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        double d = double(audio[i]) - decoded[i];
        signal += double(audio[i]) * audio[i];
        noise += d * d;
    }
    double snr = 10 * std::log10(signal / noise);
    RecordProperty("round_trip_snr_db", std::to_string(snr));
    // 8 dB means the signal has a little over six times the energy of the error. A shift of the
    // decoded audio against the input would push the ratio far down.
    EXPECT_GT(snr, 8.0) << "round trip SNR " << snr << " dB";
}

TEST_F(VoiceModel, SilenceAndNoiseGiveNothing) {
    auto seg = segmenter();
    // Five seconds of silence from 10 s end at 15 s. The noise then starts at 20 s, so time keeps
    // moving forward for the one segmenter both runs share.
    EXPECT_TRUE(run(seg, std::vector<std::int16_t>(5 * 16000, 0), Instant(10s)).empty());
    auto hiss = testing_support::noise(5, 0.05);
    // Allows sox to come out a few samples short, yet catches an empty result, which would pass
    // the next check without testing anything.
    ASSERT_GE(hiss.size(), 5u * 16000 - 10);
    EXPECT_TRUE(run(seg, hiss, Instant(20s)).empty());
}

}  // namespace
}  // namespace tsr
