// Streams of the audio layer against a private PulseAudio server: a tone
// rendered into a sink is heard on its monitor, a removed sink and a killed
// server report an error, a starved render stream lengthens its queue, and
// closing stops the callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/audio_streams.hpp"
#include "tests/support/pulse_fixture.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace audio_streams_test {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using tsr::testing::wait_until;

class AudioStreams : public testing::PulseFixture {};

TEST_F(AudioStreams, ATonePlayedIntoASinkIsCapturedFromItsMonitor) {
    auto sink = plain_sink("tone_out", "Tone Out", 2, 48000);
    auto& host = pa::system_stream_host();

    std::atomic<std::uint64_t> rendered{0};
    std::uint64_t phase = 0;
    pa::StreamCallbacks play;
    play.data = [&](pa::Block& b, const pa::StreamTiming&) {
        auto* out = static_cast<float*>(b.data);
        for (std::size_t i = 0; i + 1 < b.samples; i += 2, ++phase)
            out[i] = out[i + 1] = 0.5f * std::sin(2 * 3.14159265 * 440.0 * phase / 48000.0);
        rendered += b.samples;
    };
    auto out = host.open_stream({pa::Flow::Render, "tone_out", ""}, {48000, 2, pa::SampleFormat::F32}, play);
    ASSERT_TRUE(out) << out.error().text;
    ASSERT_TRUE((*out)->start());

    std::mutex mu;
    double sum = 0;
    std::uint64_t captured = 0;
    bool instants_ok = true;
    pa::StreamCallbacks rec;
    rec.data = [&](pa::Block& b, const pa::StreamTiming& t) {
        std::lock_guard lock(mu);
        auto* in = static_cast<const std::int16_t*>(b.data);
        for (std::size_t i = 0; i < b.samples; ++i) sum += double(in[i]) * in[i];
        captured += b.samples;
        if (t.capture > t.callback) instants_ok = false;
    };
    auto in = host.open_stream({pa::Flow::Capture, "tone_out.monitor", ""}, {48000, 2, pa::SampleFormat::I16}, rec);
    ASSERT_TRUE(in) << in.error().text;
    ASSERT_TRUE((*in)->start());

    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mu);
        return captured >= 48000;
    }));
    std::uint64_t heard = 0;
    {
        std::lock_guard lock(mu);
        double rms = std::sqrt(sum / captured) / 32767.0;
        // A 0.5 sine has an RMS of 0.354; the start may be silent.
        EXPECT_GT(rms, 0.1);
        heard = captured;
    }
    (*out)->close();
    auto after_close = rendered.load();
    // The monitor goes on for 100 ms more of the server's time, in which a
    // playback stream still open would have been asked for data.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mu);
        return captured >= heard + 9600;
    }));
    (*in)->close();
    EXPECT_EQ(rendered.load(), after_close);
    EXPECT_TRUE(instants_ok);
}

TEST_F(AudioStreams, ARemovedSinkEndsItsStreamWithAnError) {
    auto sink = plain_sink("gone_out", "Gone Out", 2, 48000);
    std::mutex mu;
    std::vector<pa::StreamError> errors;
    std::atomic<int> blocks{0};
    pa::StreamCallbacks cb;
    cb.data = [&](pa::Block& b, const pa::StreamTiming&) {
        std::fill_n(static_cast<std::int16_t*>(b.data), b.samples, std::int16_t{0});
        ++blocks;
    };
    cb.error = [&](const pa::StreamError& e) {
        std::lock_guard lock(mu);
        errors.push_back(e);
    };
    auto out = pa::system_stream_host().open_stream({pa::Flow::Render, "gone_out", ""},
                                                    {48000, 2, pa::SampleFormat::I16}, cb);
    ASSERT_TRUE(out) << out.error().text;
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE(wait_until([&] { return blocks > 0; })) << "the stream never played";
    ASSERT_TRUE(pa::remove_virtual_pair(sink));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mu);
        return std::any_of(errors.begin(), errors.end(),
                           [](const auto& e) { return e.kind == pa::StreamErrorKind::Other; });
    }));
    (*out)->close();
    std::lock_guard lock(mu);
    auto other = std::find_if(errors.begin(), errors.end(),
                              [](const auto& e) { return e.kind == pa::StreamErrorKind::Other; });
    EXPECT_NE(other->text.find("(0x88890004)"), std::string::npos) << other->text;
}

// A render stream starts with a short queue and lengthens it by half after
// each under-run, to no more than 200 ms; every under-run says where it is.
TEST_F(AudioStreams, EachUnderRunLengthensTheRenderQueueUpToItsLongest) {
    auto sink = plain_sink("starved_out", "Starved Out", 2, 48000);
    std::mutex mu;
    std::vector<std::string> reports;
    std::atomic<bool> stall{false};
    std::atomic<int> blocks{0};
    pa::StreamCallbacks cb;
    cb.data = [&](pa::Block& b, const pa::StreamTiming&) {
        std::fill_n(static_cast<std::int16_t*>(b.data), b.samples, std::int16_t{0});
        ++blocks;
        // Longer than the longest queue: the server runs dry meanwhile.
        if (stall.exchange(false)) std::this_thread::sleep_for(400ms);
    };
    cb.error = [&](const pa::StreamError& e) {
        std::lock_guard lock(mu);
        reports.push_back((e.kind == pa::StreamErrorKind::Discontinuity ? "" : "other: ") + e.text);
    };
    auto out = pa::system_stream_host().open_stream({pa::Flow::Render, "starved_out", ""},
                                                    {48000, 2, pa::SampleFormat::I16}, cb);
    ASSERT_TRUE(out) << out.error().text;
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE(wait_until([&] { return blocks > 0; })) << "the stream never played";
    const std::string longest = "buffer under-run; play-out queue now 200 ms";
    auto at_longest = [&] {
        std::lock_guard lock(mu);
        return std::count(reports.begin(), reports.end(), longest);
    };
    // A loaded machine may add under-runs of its own: each takes the next step all the same.
    while (at_longest() < 2) {
        std::size_t seen;
        {
            std::lock_guard lock(mu);
            seen = reports.size();
        }
        stall = true;
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(mu);
            return reports.size() > seen;
        })) << "no under-run after a stall";
    }
    (*out)->close();
    const std::vector<std::string> steps = {"30", "45", "67", "101", "151", "200"};
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < reports.size(); ++i)
        EXPECT_EQ(reports[i], "buffer under-run; play-out queue now " + steps[std::min(i, steps.size() - 1)] + " ms");
}

TEST_F(AudioStreams, AKilledServerEndsEveryStreamWithTheServersText) {
    auto sink = plain_sink("lost_out", "Lost Out", 2, 48000);
    std::mutex mu;
    std::vector<std::pair<std::string, pa::StreamError>> errors;
    std::atomic<int> blocks{0};
    auto callbacks = [&](std::string name) {
        pa::StreamCallbacks cb;
        cb.data = [&](pa::Block& b, const pa::StreamTiming&) {
            std::fill_n(static_cast<std::int16_t*>(b.data), b.samples, std::int16_t{0});
            ++blocks;
        };
        cb.error = [&, name](const pa::StreamError& e) {
            std::lock_guard lock(mu);
            errors.emplace_back(name, e);
        };
        return cb;
    };
    auto& host = pa::system_stream_host();
    auto out = host.open_stream({pa::Flow::Render, "lost_out", ""}, {48000, 2, pa::SampleFormat::I16}, callbacks("render"));
    ASSERT_TRUE(out) << out.error().text;
    auto in = host.open_stream({pa::Flow::Capture, "lost_out.monitor", ""}, {48000, 2, pa::SampleFormat::I16},
                               callbacks("capture"));
    ASSERT_TRUE(in) << in.error().text;
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE((*in)->start());
    ASSERT_TRUE(wait_until([&] { return blocks > 4; })) << "the streams never ran";

    kill_server();
    auto failed = [&](const std::string& name) {
        std::lock_guard lock(mu);
        return std::count_if(errors.begin(), errors.end(), [&](const auto& e) {
            return e.first == name && e.second.kind == pa::StreamErrorKind::Other;
        });
    };
    ASSERT_TRUE(wait_until([&] { return failed("render") && failed("capture"); }));
    (*out)->close();
    (*in)->close();
    // One report of the loss per stream, however many of its parts saw it.
    EXPECT_EQ(failed("render"), 1);
    EXPECT_EQ(failed("capture"), 1);
    std::lock_guard lock(mu);
    for (const auto& [name, e] : errors) {
        if (e.kind != pa::StreamErrorKind::Other) continue;
        EXPECT_EQ(e.text, "Connection terminated (0x88890010)") << name;
    }
}

TEST_F(AudioStreams, AMissingDeviceOrFormatIsRefused) {
    auto& host = pa::system_stream_host();
    EXPECT_FALSE(host.open_stream({pa::Flow::Render, "no_such_sink", ""}, {48000, 2, pa::SampleFormat::F32}, {}));
    auto sink = plain_sink("fmt_out", "Fmt Out");
    auto u16 = host.open_stream({pa::Flow::Render, "fmt_out", ""}, {48000, 2, pa::SampleFormat::U16}, {});
    ASSERT_FALSE(u16);
}

}  // namespace
}  // namespace tsr
