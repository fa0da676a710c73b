// The audio checks, the clip recorder, the speech player and a channel's
// capture on a private PulseAudio server. Output is read from pipe sinks
// that keep the clock's pace, their FIFOs read nonstop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "client/audio_checks.hpp"
#include "client/capture_input.hpp"
#include "client/settings/record.hpp"
#include "client/speech_player.hpp"
#include "client/voice_recorder.hpp"
#include "tests/support/fifo_reader.hpp"
#include "tests/support/pulse_fixture.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace {

namespace pa = platform::audio;
using testing::FifoReader;
using namespace std::chrono_literals;
using tsr::testing::wait_until;

// A tone written into a pipe source at the clock's pace, 10 ms at a time.
class ToneWriter {
  public:
    // The lambda copies the arguments and runs on its own thread, because opening a FIFO for
    // writing blocks until something has it open for reading. The open doesn't create the path, so
    // the module that makes the FIFO has to be loaded before a writer is constructed; if the open
    // fails, the loop is skipped and nothing is written.
    ToneWriter(std::string path, std::uint32_t rate, std::uint32_t channels, double hz, double amplitude) {
        thread_ = std::thread([=, this] {
            int fd = ::open(path.c_str(), O_WRONLY);
            // A block is a hundredth of a second: 441 frames at 44100 Hz, 480 at 48000 Hz. The
            // division is whole, so a rate that is not a multiple of 100 would run slightly slow.
            const std::uint32_t frames = rate / 100;
            std::vector<std::int16_t> block(std::size_t(frames) * channels);
            const auto start = std::chrono::steady_clock::now();
            // `n` counts frames over the whole run, which keeps the sine's phase continuous from
            // block to block; `b` counts blocks and only sets the next deadline.
            for (std::uint64_t n = 0, b = 0; !stop_ && fd >= 0; ++b) {
                for (std::uint32_t f = 0; f < frames; ++f, ++n)
                    for (std::uint32_t c = 0; c < channels; ++c)
                        block[f * channels + c] =
                            std::int16_t(32767 * amplitude * std::sin(2 * M_PI * hz * double(n) / rate));
                if (::write(fd, block.data(), block.size() * 2) < 0) break;
                written_ += frames;
                // The deadline is reckoned from the start and not from now, so time spent
                // computing or blocked in the write doesn't add up, and a late writer catches up.
                std::this_thread::sleep_until(start + (b + 1) * 10ms);
            }
            if (fd >= 0) ::close(fd);
        });
    }
    // The flag is looked at once per block, so the join waits for the current write and sleep to
    // finish. Joining here keeps the thread from using the members after they are gone.
    ~ToneWriter() {
        stop_ = true;
        thread_.join();
    }
    // Frames written into the pipe so far.
    std::uint64_t written() const { return written_; }

  private:
    // Both atomics are shared between the writer thread and the test's thread: one carries the
    // request to stop, the other the progress.
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> written_{0};
    std::thread thread_;
};

std::vector<float> s16_samples(const std::vector<std::uint8_t>& b) {
    std::vector<float> out(b.size() / 2);
    // The low byte comes first, and the cast through 16 bits restores the sign: bytes 00 80 make
    // 0x8000, which is -32768 and becomes -1.0. An odd byte at the end is left out by the halved
    // size.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = float(std::int16_t(std::uint16_t(b[2 * i] | (b[2 * i + 1] << 8)))) / 32768.0f;
    return out;
}

std::vector<float> s24_samples(const std::vector<std::uint8_t>& b) {
    std::vector<float> out(b.size() / 3);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int32_t v = b[3 * i] | (b[3 * i + 1] << 8) | (b[3 * i + 2] << 16);
        // Bit 23 is the sign of a 24-bit sample, which a 32-bit integer doesn't extend by itself:
        // 0xFFFFFF is 16777215, and taking away 16777216 gives -1.
        if (v & 0x800000) v -= 0x1000000;
        out[i] = float(v) / 8388608.0f;
    }
    return out;
}

// Frequency from rising zero crossings over [from, from + count).
double frequency(const std::vector<float>& s, std::size_t from, std::size_t count, double rate) {
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = from + 1; i < from + count && i < s.size(); ++i)
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    // One crossing bounds no whole period, and `last - first` would be zero in the division below.
    // Silence therefore reads as 0 Hz.
    if (crossings < 2) return 0;
    // N crossings enclose N - 1 periods. Eleven crossings spread over 4800 samples at 48000 Hz
    // give 10 * 48000 / 4800 = 100 Hz.
    return double(crossings - 1) * rate / double(last - first);
}

double rms(const std::vector<float>& s, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count && i < s.size(); ++i) sum += double(s[i]) * s[i];
    // The divisor stays `count` even when the samples end sooner, so what is missing weighs as
    // silence. `count` must not be zero.
    return std::sqrt(sum / double(count));
}

// Start indices of the 0.1 s windows (half-overlapping) that hold a tone of
// `hz` at least `min_rms` loud. A loaded machine may stretch the output with
// silence, so tones are found where they are rather than at fixed offsets.
std::vector<std::size_t> tone_windows(const std::vector<float>& s, double rate, double hz, double min_rms) {
    // At 48000 Hz a window is 4800 samples and the next one starts 2400 later, so one second of
    // steady tone gives up to 19 windows.
    const auto len = std::size_t(rate / 10);
    std::vector<std::size_t> found;
    for (std::size_t at = 0; at + len <= s.size(); at += len / 2)
        if (rms(s, at, len) >= min_rms && std::fabs(frequency(s, at, len, rate) - hz) < 2.5) found.push_back(at);
    return found;
}

// Events arrive through a callback while the test polls, so the mutex guards `seen` on both sides.
// `last` searches from the newest event back and returns a copy, which stays valid after the lock
// is released and more events are appended.
struct Events {
    std::mutex mu;
    std::vector<ordered_json> seen;
    std::optional<ordered_json> last(std::string_view state) {
        std::lock_guard lock(mu);
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if ((*it)["state"] == state) return *it;
        return std::nullopt;
    }
};

class AudioOnPulse : public testing::PulseFixture {
  protected:
    std::string fifo(const std::string& name) { return (dir() / name).string(); }
    void load(const std::string& args) {
        auto out = pactl("load-module " + args);
        // On success pactl prints the index of the new module, so an answer without a digit means
        // the load failed. The assertion leaves only this helper; the test itself goes on.
        ASSERT_NE(out.find_first_of("0123456789"), std::string::npos) << out;
    }
    AudioCheckCommandDeps deps() {
        AudioCheckCommandDeps d;
        // The callback holds `this` and writes to `events`, so no check may outlive the fixture.
        d.check = {&pa::system_host(), &pa::system_stream_host(), [this](const ordered_json& e) {
                       std::lock_guard lock(events.mu);
                       events.seen.push_back(e);
                   }};
        // These answers are fixed: no translation running, default settings and a default cable
        // status. What a check does then doesn't depend on the user's own configuration.
        d.translation_running = [] { return false; };
        d.settings = [] { return Settings{}; };
        d.cable_status = [](std::span<const AudioDevice>) { return VbCableStatus{}; };
        return d;
    }
    Events events;
    std::optional<RunningAudioCheck> slot;
    void TearDown() override {
        // The check goes first, while the server it plays on and the events it reports to still
        // exist; only then is the server torn down.
        stop_running_audio_check(slot);
        PulseFixture::TearDown();
    }
};

TEST_F(AudioOnPulse, HeadphoneChimeOnA24BitSink) {
    load("module-pipe-sink sink_name=phones file=" + fifo("phones") +
         " format=s24le rate=48000 channels=1 use_system_clock_for_timing=yes sink_properties=device.description=Phones");
    // The reader is opened after the load because the sink module creates the FIFO.
    FifoReader out(fifo("phones"));
    ASSERT_TRUE(out.open());
    ASSERT_TRUE(play_headphone_test_sound(deps(), slot, "Phones"));
    // The call above returns while the sound is still playing. Waiting for either ending lets an
    // error fail the test at once, with its text, and not by running out of patience.
    ASSERT_TRUE(wait_until([&] { return events.last("completed") || events.last("error"); }));
    ASSERT_FALSE(events.last("error")) << events.last("error")->dump();
    {
        std::lock_guard lock(events.mu);
        EXPECT_EQ(events.seen.front()["state"], "running");
        EXPECT_EQ(events.seen.front()["remainingMs"], 3600);
        EXPECT_EQ(events.seen.back()["state"], "completed");
        EXPECT_EQ(events.seen.back()["remainingMs"], 0);
    }
    auto s = s24_samples(out.bytes());
    // The two notes lie 136 Hz apart, far beyond the 2.5 Hz tolerance, so a window can't count for
    // both. Comparing the first window of each proves their order without relying on fixed times.
    auto first = tone_windows(s, 48000, 523.25, 0.1), second = tone_windows(s, 48000, 659.25, 0.1);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_LT(first.front(), second.front());
    EXPECT_TRUE(tone_windows(s, 48000, 440, 0.01).empty());
}

TEST_F(AudioOnPulse, ASinkRemovedMidToneEndsTheCheckWithItsError) {
    auto sink = plain_sink("gone_phones", "Gone Phones");
    ASSERT_TRUE(play_headphone_test_sound(deps(), slot, "Gone Phones"));
    // The sink is removed only after the check has reported that it runs; otherwise the error
    // could come from looking the device up and not from losing it during playback.
    ASSERT_TRUE(wait_until([&] { return events.last("running").has_value(); }));
    ASSERT_TRUE(pa::remove_virtual_pair(sink));
    ASSERT_TRUE(wait_until([&] { return events.last("error").has_value(); }));
    auto message = events.last("error").value()["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("耳机测试音发生错误：")) << message;
    EXPECT_FALSE(events.last("completed"));
}

TEST_F(AudioOnPulse, MicrophoneMonitorHearsTheToneBack) {
    load("module-pipe-source source_name=tone_mic file=" + fifo("mic") +
         " format=s16le rate=44100 channels=1 source_properties=device.description=ToneMic");
    ToneWriter tone(fifo("mic"), 44100, 1, 440, 0.5);
    load("module-pipe-sink sink_name=monitor_out file=" + fifo("monitor") +
         " format=s16le rate=48000 channels=1 use_system_clock_for_timing=yes "
         "sink_properties=device.description=MonitorOut");
    FifoReader out(fifo("monitor"));
    ASSERT_TRUE(start_microphone_monitor(deps(), slot, "ToneMic", "MonitorOut"));
    // The level is not the plain amplitude: a tone with a peak of 0.5 is expected to read above
    // 0.85. An error that came instead is printed if the wait fails.
    ASSERT_TRUE(wait_until([&] {
        auto l = events.last("level");
        return l && (*l)["level"].get<double>() > 0.85;
    })) << (events.last("error") ? events.last("error")->dump() : "");
    // The level tells only of the microphone side. This wait makes sure the tone has also passed
    // through the output's buffers into the FIFO before the monitor is stopped.
    EXPECT_TRUE(wait_until([&] { return tone_windows(s16_samples(out.bytes()), 48000, 440, 0.2).size() >= 2; }));
    EXPECT_TRUE(stop_running_audio_check(slot));
    EXPECT_EQ(events.last("stopped").value()["message"], "麦克风回听已停止");
    // The tone at 0.5 × 0.72 peak (an RMS of 0.25) comes through; sample and
    // hold drops or repeats a sample now and then.
    auto s = s16_samples(out.bytes());
    EXPECT_GE(tone_windows(s, 48000, 440, 0.2).size(), 2u);
    // The upper bound proves that the gain was applied: at the full 0.5 peak the RMS would be
    // 0.35, above 0.3.
    EXPECT_TRUE(tone_windows(s, 48000, 440, 0.3).empty());
}

TEST_F(AudioOnPulse, ClipRecorderAt44kMakesAbout48000SamplesASecond) {
    load("module-pipe-source source_name=clip_mic file=" + fifo("clip") +
         " format=s16le rate=44100 channels=2 source_properties=device.description=ClipMic");
    ToneWriter tone(fifo("clip"), 44100, 2, 440, 0.5);
    auto clip = record_microphone_clip(pa::system_host(), pa::system_stream_host(), "ClipMic", 3);
    ASSERT_TRUE(clip) << clip.error();
    // Three seconds of the clock, plus what the FIFO held when the stream
    // began: up to 64 KiB, 0.37 s at 44.1 kHz stereo, on a loaded machine.
    EXPECT_GE(clip->seconds, 2.7f);
    EXPECT_LE(clip->seconds, 3.5f);
    // The first 44 bytes are the WAV header; read as samples they would put noise in front of the
    // clip.
    std::vector<std::uint8_t> pcm(clip->wav.begin() + 44, clip->wav.end());
    auto s = s16_samples(pcm);
    // Skips the first 0.1 s and measures one second. Had the 44.1 kHz samples been passed on
    // without resampling, the tone would read 440 * 48000 / 44100, about 479 Hz, far outside the
    // tolerance.
    EXPECT_NEAR(frequency(s, 4800, 48000, 48000), 440.0, 3.0);
}

TEST_F(AudioOnPulse, AStoppedRecordingEndsEarlyAndASecondOneMeanwhileIsBusy) {
    load("module-pipe-source source_name=clip_mic file=" + fifo("clip") +
         " format=s16le rate=48000 channels=1 source_properties=device.description=ClipMic");
    ToneWriter tone(fifo("clip"), 48000, 1, 440, 0.5);
    // With no recording under way there is nothing to stop, and the call says so; the same is
    // expected at the end, once the recording has finished.
    EXPECT_FALSE(stop_voice_recording());
    // The recording call blocks until the clip is done, so it runs on another thread while this
    // one probes and stops it.
    auto running = std::async(std::launch::async, [] {
        return record_microphone_clip(pa::system_host(), pa::system_stream_host(), "ClipMic", 20);
    });
    // Its stream on the microphone, and a second of it recorded.
    ASSERT_TRUE(wait_until([&] { return !pactl("list short source-outputs").empty(); }, testing::kPatience, 20ms));
    // Progress is counted in frames taken by the pipe, so 48000 more of them stand for a second of
    // sound, however slowly the machine runs.
    const std::uint64_t from = tone.written();
    ASSERT_TRUE(wait_until([&] { return tone.written() >= from + 48000; }));
    auto second = record_microphone_clip(pa::system_host(), pa::system_stream_host(), "ClipMic", 3);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "已有录音正在进行，请先结束当前录音。");
    EXPECT_TRUE(stop_voice_recording());
    ASSERT_EQ(running.wait_for(testing::kPatience), std::future_status::ready) << "the recording did not end when asked";
    auto clip = running.get();
    ASSERT_TRUE(clip) << clip.error();
    // The bounds are wide for the sake of timing, but 10 s is still only half of the 20 s asked
    // for, so the clip can't have run its full length.
    EXPECT_GT(clip->seconds, 0.5f);
    EXPECT_LT(clip->seconds, 10.0f);
    EXPECT_FALSE(stop_voice_recording());
}

TEST_F(AudioOnPulse, SpeechPlayerHoldsEachSampleForTwoFrames) {
    load("module-pipe-sink sink_name=speech file=" + fifo("speech") +
         " format=s16le rate=48000 channels=1 use_system_clock_for_timing=yes "
         "sink_properties=device.description=SpeechOut");
    FifoReader out(fifo("speech"));
    auto opened = open_speech_output(pa::system_host(), pa::system_stream_host(), {false, "SpeechOut"}, nullptr, nullptr);
    ASSERT_TRUE(opened) << opened.error();
    const std::vector<std::int16_t> speech{1200, -3400, 5600, 7800, -9000};
    {
        // The stream takes samples from this queue on its own, so it is filled under the player's
        // lock. The block ends before the waits below, which would otherwise hold the player up.
        std::lock_guard lock(opened->player->mu);
        opened->player->state.playback.assign(speech.begin(), speech.end());
    }
    auto heard = [&] {
        auto bytes = out.bytes();
        std::vector<std::int16_t> got;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            auto v = std::int16_t(std::uint16_t(bytes[i] | (bytes[i + 1] << 8)));
            // Silence is zeros, and dropping them leaves only the speech, wherever it starts. This
            // works because no sample of the test speech is zero.
            if (v != 0) got.push_back(v);
        }
        return got;
    };
    // The server keeps up to 100 ms queued: wait for the speech to come out,
    // then for 50 ms of the sink's output after it, where anything more the
    // player gave would have come out too.
    auto silence_after = [&] {
        auto bytes = out.bytes();
        std::size_t zeros = 0;
        // Counts whole zero samples back from the end; clearing the lowest bit keeps the pairs
        // aligned when the last read stopped in the middle of a sample.
        for (std::size_t i = bytes.size() & ~std::size_t(1); i >= 2 && (bytes[i - 2] | bytes[i - 1]) == 0; i -= 2) ++zeros;
        return zeros;
    };
    // The order of the two waits matters: the silence before the speech would satisfy the second
    // one by itself. Five samples held twice make the 10 frames expected, and 2400 zeros are 50 ms
    // at 48000 Hz.
    EXPECT_TRUE(wait_until([&] { return heard().size() >= 10; }));
    EXPECT_TRUE(wait_until([&] { return silence_after() >= 2400; }));
    opened->stream->close();
    EXPECT_EQ(heard(), (std::vector<std::int16_t>{1200, 1200, -3400, -3400, 5600, 5600, 7800, 7800, -9000, -9000}));
}

TEST_F(AudioOnPulse, APipeSourceToneBecomesChunksOfAHundredMilliseconds) {
    load("module-pipe-source source_name=pipe_mic file=" + fifo("mic") +
         " format=s16le rate=48000 channels=2 source_properties=device.description=PipeMic");
    // Times 32767 in the writer, this amplitude gives a peak of 8000, the figure the RMS check at
    // the end starts from.
    ToneWriter tone(fifo("mic"), 48000, 2, 1000, 8000.0 / 32767);
    auto inputs = list_input_devices(pa::system_host());
    ASSERT_TRUE(inputs) << inputs.error();
    auto at = find_audio_device_by_name(*inputs, "PipeMic");
    ASSERT_TRUE(at);
    auto queue = std::make_shared<CaptureQueue>(60);
    auto sink = std::make_shared<CaptureSink>(true);
    sink->attach(queue, true);
    auto stream = open_capture_input(pa::system_host(), pa::system_stream_host(),
                                     {(*inputs)[*at].endpoint_id, queue, true, sink, "cable", std::nullopt, "", nullptr});
    ASSERT_TRUE(stream) << stream.error();
    std::vector<chunk::Audio> chunks;
    ASSERT_TRUE(wait_until([&] {
        // Each poll empties the queue and keeps only the audio chunks; anything else in it is
        // passed over.
        while (auto c = queue->try_pop())
            if (auto* a = std::get_if<chunk::Audio>(&*c)) chunks.push_back(*a);
        return chunks.size() >= 5;
    }));
    (*stream)->close();
    // 3200 bytes are 1600 samples of 16 bits, which is 100 ms of one channel at 16000 Hz.
    for (const auto& c : chunks) EXPECT_EQ(c.bytes.size(), 3200u);
    auto s = s16_samples(chunks[3].bytes);
    EXPECT_NEAR(frequency(s, 0, s.size(), 16000), 1000.0, 15.0);
    // A sine's RMS is its peak over the square root of two: 8000 / 32768 is 0.244, which gives
    // about 0.173. A channel lost or added twice in the mix to mono would miss this.
    EXPECT_NEAR(rms(s, 0, s.size()), 8000.0 / 32768 / std::sqrt(2.0), 0.02);
}

}  // namespace
}  // namespace tsr
