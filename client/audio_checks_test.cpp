// The audio checks on the fake layers: tone and level arithmetic, the
// monitor's prefill and cut, stream errors, the event sequences of each
// route and the commands' refusals.
#include "client/audio_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "client/settings/record.hpp"
#include "client/test_audio_world.hpp"
#include "common/result.hpp"
#include "platform/audio_streams_fake.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace audio_checks_test {

using namespace testing;
using namespace std::chrono_literals;
using tsr::testing::wait_until;

// The cases pin both ends of the scale and its rounding. 0.01 is −40 dBFS, 15 dB above the −55
// dBFS floor, and 15 / 55 × 1000 = 272.7 gives 273. 0.001 is −60 dBFS, under the floor, so it
// reads 0, and 3.0 lies above full scale and is held at 1000.
TEST(AudioCheckLevels, AmplitudeToLevel) {
    const std::vector<std::pair<float, std::uint32_t>> cases = {
        {0.0f, 0}, {0.00001f, 0}, {NAN, 0}, {INFINITY, 0}, {0.01f, 273}, {1.0f, 1000}, {3.0f, 1000}, {0.001f, 0},
    };
    for (auto [a, level] : cases) EXPECT_EQ(level_from_amplitude(a), level) << a;
    std::atomic<std::uint32_t> cell{500};
    // A lower level must leave the cell alone, so a short peak survives the quieter blocks that
    // follow it until the cell is read.
    raise_level(cell, 400);
    EXPECT_EQ(cell.load(), 500u);
    raise_level(cell, 600);
    EXPECT_EQ(cell.load(), 600u);
}

// Drives the tone by hand through next_frame, with no stream or thread, so each block starts at a
// known point of the chime.
TEST(AudioCheckTone, ChimeSamplesAndFormats) {
    TestTone tone(48000);
    // 3.6 seconds at 48000 Hz are 172800 frames, three notes of 1.2 seconds each.
    EXPECT_EQ(tone.total, 172800u);
    // Mid-attack of the first note and inside the second note.
    const std::uint64_t f1 = 1200, f2 = 57600 + 9600 + 7;  // t ≈ 1.4 s: the second note
    // An independent copy of the chime's formula: a sine plus its octave at 0.18, shaped by an
    // envelope that rises over 0.05 s and falls to 0 between 0.80 s and 0.92 s of each 1.2 s note.
    // Frame 1200 is t = 0.025 s, where the envelope is 0.5; frame 67207 is about 0.2 s into the
    // second note, where it is 1.
    auto expected = [](std::uint64_t f, float freq) {
        float t = float(f) / 48000.0f, p = std::fmod(t, 1.2f), w = freq * 6.2831855f;
        float env = std::min(std::min(1.0f, p / 0.05f), std::clamp((0.92f - p) / 0.12f, 0.0f, 1.0f));
        return (std::sin(2 * w * t) * 0.18f + std::sin(w * t)) * env * 0.18f;
    };
    EXPECT_FLOAT_EQ(test_tone_sample(f1, 48000), expected(f1, 523.25f));
    EXPECT_FLOAT_EQ(test_tone_sample(f2, 48000), expected(f2, 659.25f));
    EXPECT_EQ(test_tone_sample(0, 48000), 0.0f);
    // Frame 44640 is t = 0.93 s, just after the release has reached 0 at 0.92 s.
    EXPECT_EQ(test_tone_sample(48000 * 93 / 100, 48000), 0.0f);  // the gap between notes
    EXPECT_EQ(test_tone_sample(172800, 48000), 0.0f);

    // Every channel of a frame carries the frame's sample in the format.
    tone.next_frame = f1;
    std::vector<std::int16_t> i16(4);
    pa::Block b{pa::SampleFormat::I16, i16.data(), i16.size()};
    write_test_tone(tone, b, 2);
    EXPECT_EQ(i16[0], std::int16_t(expected(f1, 523.25f) * 32767.0f));
    EXPECT_EQ(i16[1], i16[0]);
    // Progress counts frames, not samples: four samples on two channels move it from 1200 to 1202.
    EXPECT_EQ(tone.frames_played->load(), f1 + 2);
    EXPECT_GT(tone.level->load(), 0u);
    tone.next_frame = 0;
    std::vector<std::uint16_t> u16(2);
    pa::Block u{pa::SampleFormat::U16, u16.data(), u16.size()};
    write_test_tone(tone, u, 1);
    EXPECT_EQ(u16[0], 32767u);  // silence: (0 + 1) × 32767.5 truncated

    // Past the end: silence, and frames played stays at the total.
    tone.next_frame = tone.total - 1;
    std::vector<float> f32(6, 9.0f);
    pa::Block f{pa::SampleFormat::F32, f32.data(), f32.size()};
    write_test_tone(tone, f, 2);
    EXPECT_EQ(f32, std::vector<float>(6, 0.0f));
    EXPECT_EQ(tone.frames_played->load(), tone.total);
}

TEST(AudioCheckMonitor, LevelMeterKeepsItsLimitAndMeasuresRms) {
    auto queue = std::make_shared<MonitorQueue>(12000);
    auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
    // The limit equals the queue's room here, so 12000 mono samples is the most the meter may
    // leave waiting.
    LevelMeter meter{queue, level, 2, 12000};
    std::vector<float> zeros(2 * 4800 + 1, 0.0f);  // a trailing half frame is ignored
    // Each block holds 9601 samples, which make 4800 whole stereo frames. Four blocks offer 19200
    // mono samples, more than the limit, so the oldest have to go.
    for (int i = 0; i < 4; ++i) measure_input_level(meter, {pa::SampleFormat::F32, zeros.data(), zeros.size()});
    EXPECT_EQ(queue->size(), 12000u);
    EXPECT_EQ(level->load(), 0u);
    // A square wave of ±0.01 has an RMS of 0.01; both channels are averaged.
    std::vector<float> quiet(2 * 480);
    // i / 2 is the frame index, so both channels of a frame share one sign and averaging them
    // keeps the amplitude. Opposite signs within a frame would cancel to 0.
    for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] = (i / 2) % 2 ? -0.01f : 0.01f;
    measure_input_level(meter, {pa::SampleFormat::F32, quiet.data(), quiet.size()});
    EXPECT_EQ(level->load(), 273u);
    // The queue does not lock itself: its mutex is public and the caller holds it around the
    // calls. std::mutex is not recursive, so a caller that already holds it must not lock it
    // again.
    std::lock_guard lock(queue->mu);
    EXPECT_EQ(queue->size(), 12000u);
    // Leaves only the newest sample. The last frame of the square wave has the odd index 479,
    // hence −0.01, which shows that the old zeros were dropped and not the new samples.
    queue->drop_oldest(12000 - 1);
    EXPECT_NEAR(queue->pop(), -0.01f, 1e-4);
}

TEST(AudioCheckMonitor, PrefillCapCutAndFallingSilent) {
    // 1000 Hz microphone: prefill 40, cap 200, cut to 60; output at 2000 Hz.
    auto queue = std::make_shared<MonitorQueue>(250);
    // The thresholds are times turned into samples at the microphone's rate: 40, 200 and 60
    // samples are 40, 200 and 60 ms at 1000 Hz. The step is input samples per output frame, 1000 /
    // 2000 = 0.5.
    MonitorOutput out(queue, 1000, 2000);
    EXPECT_EQ(out.prefill, 40u);
    EXPECT_EQ(out.cap, 200u);
    EXPECT_EQ(out.cut_target, 60u);
    auto render = [&](std::size_t frames) {
        std::vector<float> buf(frames, 7.0f);
        pa::Block b{pa::SampleFormat::F32, buf.data(), buf.size()};
        write_monitor_output(out, b, 1);
        return buf;
    };
    auto feed = [&](std::size_t n, float from) {
        std::lock_guard lock(queue->mu);
        for (std::size_t i = 0; i < n; ++i) queue->push(from + float(i));
    };
    // One sample short of the prefill, so the output stays silent. It must not consume anything
    // while waiting: the next render still begins with sample 1.
    feed(39, 1.0f);
    EXPECT_EQ(render(4), std::vector<float>(4, 0.0f));
    feed(1, 40.0f);
    // Primed on the oldest; each input sample fills two output frames.
    auto held = render(4);
    // The phase moves before a frame is written. Priming takes sample 1, then the phase goes 0.5
    // (still 1), 1.0 (step to 2), 0.5 (still 2), 1.0 (step to 3), so the first sample fills one
    // frame and the later ones two. 0.72 is the monitor's gain.
    EXPECT_EQ(held, (std::vector<float>{1 * 0.72f, 2 * 0.72f, 2 * 0.72f, 3 * 0.72f}));
    // A stalled output: more than 200 queued keeps the newest 60.
    feed(300, 1000.0f);
    // A block without frames still applies the cut. 37 samples were left and 300 came in, the ring
    // kept the newest 250, and as that is over the cap of 200 the backlog shrinks to 60.
    render(0);
    EXPECT_EQ(queue->size(), 60u);
    // Frame 0 still plays the sample held from before the cut, so frame 1 is checked. It carries
    // the oldest of the 60 kept samples, 1000 + 240 = 1240.
    EXPECT_EQ(render(2)[1], (1000.0f + 300 - 60) * 0.72f);
    // Run dry: the held value turns to 0 at the next input step.
    { std::lock_guard lock(queue->mu); queue->drop_oldest(1000); }
    auto dry = render(4);
    EXPECT_EQ(dry.back(), 0.0f);

    // Integer outputs are clamped.
    MonitorOutput loud(queue, 1000, 1000);
    // Set by hand to skip the prefill, which two samples could not satisfy. The first sample then
    // gives 2 × 0.72 = 1.44, which has to be clamped to 1 before the conversion, as 1.44 × 32767
    // does not fit in 16 bits.
    loud.primed = true;
    feed(2, 2.0f);
    std::vector<std::int16_t> i16(2);
    pa::Block b{pa::SampleFormat::I16, i16.data(), i16.size()};
    write_monitor_output(loud, b, 1);
    EXPECT_EQ(i16[0], 32767);
}

TEST(AudioCheckStreams, DiscontinuitiesAreOnlyLoggedAndTheFirstErrorWins) {
    auto slot = std::make_shared<StreamErrorSlot>();
    CheckStreamErrors mic{"麦克风采集", slot};
    report_check_stream_error(mic, {pa::StreamErrorKind::Discontinuity, "underrun"});
    report_check_stream_error(mic, {pa::StreamErrorKind::Discontinuity, "underrun"});
    EXPECT_TRUE(mic.discontinuity_reported);
    EXPECT_FALSE(take_stream_error(*slot));
    report_check_stream_error(mic, {pa::StreamErrorKind::Other, "device removed"});
    // The slot keeps the earlier error, and taking it empties the slot. The second take below
    // finds nothing, so the later error was not queued behind the first.
    report_check_stream_error(mic, {pa::StreamErrorKind::Other, "later"});
    // The text joins the stream's label to a general message; the device's own wording, "device
    // removed", does not reach the user.
    EXPECT_EQ(take_stream_error(*slot), "麦克风采集发生错误：设备出错");
    EXPECT_FALSE(take_stream_error(*slot));
}

// ---- checks on threads ---------------------------------------------------------

struct Events {
    // Events are added on the check's thread while the test reads them, so each access takes this
    // lock and the readers return copies that stay valid while the list grows.
    std::mutex mu;
    std::vector<ordered_json> seen;
    std::vector<std::string> states() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& e : seen) out.push_back(e["route"].get<std::string>() + ":" + e["state"].get<std::string>());
        return out;
    }
    std::optional<ordered_json> last(std::string_view state) {
        std::lock_guard lock(mu);
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if ((*it)["state"] == state) return *it;
        return std::nullopt;
    }
};

// A whole command set-up on fake devices and streams. The callbacks capture this and read the
// members at call time, so a test can change translating, settings or cable after construction and
// the next command sees it.
struct CheckRig {
    FakeAudio audio;
    pa::FakeStreams streams;
    Events events;
    std::optional<RunningAudioCheck> slot;
    bool translating = false;
    Settings settings;
    VbCableStatus cable = [] {
        VbCableStatus s;
        s.usable = s.listen_configured = true;
        s.install_state = "ready";
        return s;
    }();
    AudioCheckCommandDeps deps;
    CheckRig() {
        standard_world(audio);
        deps.check = {&audio, &streams, [this](const ordered_json& e) {
                          std::lock_guard lock(events.mu);
                          events.seen.push_back(e);
                      }};
        deps.translation_running = [this] { return translating; };
        deps.settings = [this] { return settings; };
        deps.cable_status = [this](std::span<const AudioDevice>) { return cable; };
    }
    // The check's thread uses the fakes and the event list, so it has to end before the members
    // are destroyed; a destructor's body runs ahead of that.
    ~CheckRig() { stop_running_audio_check(slot); }
    bool has_events(std::size_t n) {
        return wait_until([&] {
            std::lock_guard lock(events.mu);
            return events.seen.size() >= n;
        });
    }
};

TEST(AudioChecks, HeadphoneToneRunsToItsEndWithCountdown) {
    CheckRig rig;
    ASSERT_TRUE(play_headphone_test_sound(rig.deps, rig.slot, "Headphones"));
    // The running event comes after the stream has started, so once it is seen the stream can be
    // inspected and driven without another wait.
    ASSERT_TRUE(rig.has_events(1));
    auto running = rig.events.last("running").value();
    EXPECT_EQ(running.dump(), R"({"route":"headphones","state":"running","level":0.0,)"
                              R"("message":"测试音正在通过 Headphones 播放","remainingMs":3600})");
    ASSERT_EQ(rig.streams.count(), 1u);
    EXPECT_EQ(rig.streams.snapshot(0).device.server_name, "headphones");
    // Half the tone, then the rest.
    rig.streams.render_f32(0, 86400);
    ASSERT_TRUE(wait_until([&] {
        auto l = rig.events.last("level");
        // 86400 of 172800 frames at 48000 Hz leave 1.8 s. An amplitude of 0.18, about −14.9 dBFS,
        // maps to roughly 0.73, well above the 0.5 asked for.
        return l && (*l)["remainingMs"] == 1800 && (*l)["level"].get<double>() > 0.5;
    }));
    rig.streams.render_f32(0, 86400);
    ASSERT_TRUE(wait_until([&] { return rig.events.last("completed").has_value(); }));
    EXPECT_EQ(rig.events.last("completed")->dump(),
              R"({"route":"headphones","state":"completed","level":0.0,)"
              R"("message":"测试音播放完成，请确认是否从所选设备听到","remainingMs":0})");
    // The stream is closed before the end event goes out, so this needs no wait of its own.
    EXPECT_TRUE(rig.streams.snapshot(0).closed);
    // Collecting a finished check is true and adds no event.
    auto n = rig.events.states().size();
    EXPECT_TRUE(stop_running_audio_check(rig.slot));
    EXPECT_FALSE(stop_running_audio_check(rig.slot));
    EXPECT_EQ(rig.events.states().size(), n);
}

TEST(AudioChecks, ANewCheckStopsTheRunningOneFirst) {
    CheckRig rig;
    ASSERT_TRUE(play_vb_cable_test_sound(rig.deps, rig.slot));
    ASSERT_TRUE(rig.has_events(1));
    EXPECT_EQ(rig.streams.snapshot(0).device.server_name, "cable-in");
    ASSERT_TRUE(play_headphone_test_sound(rig.deps, rig.slot, "Headphones"));
    ASSERT_TRUE(wait_until([&] { return rig.events.last("running") && rig.streams.count() == 2; }));
    auto states = rig.events.states();
    // How many level events arrive depends on timing, so they are removed before the order is
    // compared. What remains shows the old check's stopped event ahead of the new check's running
    // event.
    states.erase(std::remove_if(states.begin(), states.end(),
                                [](const std::string& s) { return s.ends_with(":level"); }),
                 states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"cable:running", "cable:stopped", "headphones:running"}));
    auto stopped = rig.events.last("stopped").value();
    EXPECT_EQ(stopped["message"], "测试音已停止");
    // Only the tone's running, level and completed events tested here carry a time; a stopped
    // check has none left to count and sends null.
    EXPECT_TRUE(stopped["remainingMs"].is_null());
}

TEST(AudioChecks, FailuresEndTheCheckWithOneErrorEvent) {
    struct Case {
        const char* name;
        std::function<void(CheckRig&)> setup;
        std::function<Fallible<void>(CheckRig&)> start;
        std::string message;
    };
    auto headphones = [](CheckRig& r) { return play_headphone_test_sound(r.deps, r.slot, "Headphones"); };
    // The returned command is called later, after this function's argument is gone, so it holds
    // its own copy of the name.
    auto monitor = [](std::string mic) {
        return [mic](CheckRig& r) { return start_microphone_monitor(r.deps, r.slot, mic, "Headphones"); };
    };
    const std::vector<Case> cases = {
        {"a 24-bit tone device", [](CheckRig& r) { r.audio.find("headphones")->format.sample = pa::SampleFormat::I24; },
         headphones, "暂不支持耳机测试音采样格式：I24"},
        {"a refused start", [](CheckRig& r) { r.streams.start_errors["headphones"] = pa::make_error(pa::kFail, "busy"); },
         headphones, "启动耳机测试音失败：设备出错"},
        {"the cable's output as microphone", nullptr, monitor("CABLE Output"),
         "麦克风不能选择虚拟音频端点，请选择你实际说话使用的麦克风。"},
        {"the own driver as microphone", nullptr, monitor("Tessarin Send Output"),
         "麦克风不能选择虚拟音频端点，请选择你实际说话使用的麦克风。"},
        {"an unknown microphone", nullptr, monitor("Nothing"), "找不到所选麦克风，请刷新设备后重新选择。"},
        {"a 24-bit microphone", [](CheckRig& r) { r.audio.find("mic")->format.sample = pa::SampleFormat::I24; },
         monitor("Microphone"), "暂不支持该麦克风采样格式：I24"},
        {"no cable render side", [](CheckRig& r) { r.audio.find("cable-in")->state = pa::kStateDisabled; },
         [](CheckRig& r) { return play_vb_cable_test_sound(r.deps, r.slot); },
         "找不到 CABLE Input。如果上一步已显示配置完成，请重新打开岚音桥后再试一次。"},
    };
    for (const auto& c : cases) {
        CheckRig rig;
        if (c.setup) c.setup(rig);
        // The command itself succeeds in these cases. Devices are looked up and opened on the
        // check's thread, so the failure arrives as an event and not as the return value.
        ASSERT_TRUE(c.start(rig)) << c.name;
        ASSERT_TRUE(rig.has_events(1)) << c.name;
        // Stopping waits for the check's thread, which makes the count below final: a check that
        // ended in an error must not add a stopped event.
        stop_running_audio_check(rig.slot);
        EXPECT_EQ(rig.events.states().size(), 1u) << c.name;
        auto e = rig.events.last("error");
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ((*e)["message"], c.message) << c.name;
    }
}

TEST(AudioChecks, MicrophoneMonitorPlaysTheCaptureBackUntilStopped) {
    CheckRig rig;
    // At 1000 Hz on both sides one captured sample feeds one output frame and the prefill is 40
    // samples. The 100 samples captured below pass it and stay under the cap of 200.
    rig.audio.find("mic")->format = {1000, 1, pa::SampleFormat::I16};
    rig.audio.find("headphones")->format = {1000, 2, pa::SampleFormat::F32};
    // The blanks around the name show that it is trimmed before the device is looked up.
    ASSERT_TRUE(start_microphone_monitor(rig.deps, rig.slot, " Microphone ", "Headphones"));
    ASSERT_TRUE(rig.has_events(1));
    EXPECT_EQ(rig.events.last("running").value()["message"], "正在通过 Headphones 回听");
    ASSERT_EQ(rig.streams.count(), 2u);
    std::vector<std::int16_t> loud(100, 32767);
    // Stream 0 is the capture and stream 1 the output, in the order in which the check opens them.
    ASSERT_TRUE(rig.streams.capture(0, {pa::SampleFormat::I16, loud.data(), loud.size()}, {}));
    ASSERT_TRUE(wait_until([&] {
        auto l = rig.events.last("level");
        return l && (*l)["level"] == 1.0;
    }));
    auto out = rig.streams.render_f32(1, 10);
    // Full-scale input times the monitor's gain of 0.72; the mono sample goes to both output
    // channels.
    EXPECT_NEAR(out[0], 0.72f, 1e-6);
    EXPECT_EQ(out[0], out[1]);
    // A lost device ends the check with its label.
    rig.streams.fail(1, {pa::StreamErrorKind::Discontinuity, "underrun"});
    // The output's discontinuity before this must not end the check. If it did, the error message
    // would carry the output's label instead of the microphone's.
    rig.streams.fail(0, {pa::StreamErrorKind::Other, "gone"});
    ASSERT_TRUE(wait_until([&] { return rig.events.last("error").has_value(); }));
    EXPECT_EQ(rig.events.last("error").value()["message"], "麦克风采集发生错误：设备出错");
    EXPECT_TRUE(rig.streams.snapshot(0).closed && rig.streams.snapshot(1).closed);

    CheckRig stopped;
    ASSERT_TRUE(start_microphone_monitor(stopped.deps, stopped.slot, "Microphone", "Headphones"));
    ASSERT_TRUE(stopped.has_events(1));
    EXPECT_TRUE(stop_running_audio_check(stopped.slot));
    // Read without waiting: the stopped event is already in the list when the stop call returns.
    EXPECT_EQ(stopped.events.last("stopped").value()["message"], "麦克风回听已停止");
}

// Unlike device failures, these refusals come back as the command's own error. They are decided
// before the slot is touched, so a refused command costs the user nothing that is already playing.
TEST(AudioChecks, CommandRefusalsLeaveTheRunningCheckAlone) {
    struct Case {
        const char* name;
        std::function<void(CheckRig&)> setup;
        std::function<Fallible<void>(CheckRig&)> command;
        std::string message;
    };
    auto cable = [](CheckRig& r) { return play_vb_cable_test_sound(r.deps, r.slot); };
    auto phones = [](std::string n) {
        return [n](CheckRig& r) { return play_headphone_test_sound(r.deps, r.slot, n); };
    };
    auto mic = [](std::string m, std::string o) {
        return [m, o](CheckRig& r) { return start_microphone_monitor(r.deps, r.slot, m, o); };
    };
    auto translating = [](CheckRig& r) { r.translating = true; };
    // The order of the tests matters as well: the microphone case with translation running passes
    // two blank names and still expects the message about translation, so that is checked first.
    const std::vector<Case> cases = {
        {"cable while translating", translating, cable, "请先停止翻译，再播放 VB-CABLE 测试音。"},
        {"cable not usable", [](CheckRig& r) { r.cable.usable = false; }, cable,
         "VB-CABLE 尚未完成安装和监听配置，请先完成上一步。"},
        {"cable not listening", [](CheckRig& r) { r.cable.listen_configured = false; }, cable,
         "VB-CABLE 尚未完成安装和监听配置，请先完成上一步。"},
        {"headphones while translating", translating, phones("Headphones"), "请先停止翻译，再播放耳机测试音。"},
        {"blank headphones", nullptr, phones(" \t"), "请先选择你正在使用的耳机或扬声器。"},
        {"microphone while translating", translating, mic("", ""), "请先停止翻译，再测试麦克风回听。"},
        {"blank microphone", nullptr, mic(" ", "Headphones"), "请先选择你正在使用的麦克风。"},
        {"blank monitor output", nullptr, mic("Microphone", ""), "请先完成耳机检查并选择回听设备。"},
    };
    for (const auto& c : cases) {
        CheckRig rig;
        ASSERT_TRUE(play_headphone_test_sound(rig.deps, rig.slot, "Headphones"));
        ASSERT_TRUE(rig.has_events(1));
        if (c.setup) c.setup(rig);
        auto r = c.command(rig);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
        EXPECT_FALSE(rig.events.last("stopped")) << c.name;
        EXPECT_FALSE(rig.streams.snapshot(0).closed) << c.name;
    }
}

TEST(AudioChecks, TheOwnDriverRouteTakesTheReceiveRenderEndpoint) {
    CheckRig rig;
    // This device name selects the branch for the own driver. The tone must then go to that
    // driver's receive render endpoint, "recv-in", and not to "cable-in".
    rig.settings.cable_device_name = "Tessarin Receive Output";
    rig.settings.headphone_device_name = "Headphones";
    rig.cable.usable = false;  // not consulted on this branch
    ASSERT_TRUE(play_vb_cable_test_sound(rig.deps, rig.slot));
    ASSERT_TRUE(rig.has_events(1));
    ASSERT_TRUE(rig.events.last("running")) << rig.events.seen[0].dump();
    EXPECT_EQ(rig.streams.snapshot(0).device.server_name, "recv-in");
}

TEST(SoundPanel, OpensTheControlPanelPageOrNamesTheFailure) {
    std::vector<std::string> opened;
    std::optional<std::string> failure;
    const ShellOpener open = [&](std::string_view target, std::string_view arguments) -> tsr::Result<void> {
        // Recorded before the failure is returned, so the final comparison also proves that the
        // failing call asked for the same page.
        opened.push_back(std::string(target) + " " + std::string(arguments));
        if (failure) return std::unexpected(*failure);
        return {};
    };
    EXPECT_TRUE(open_sound_panel(open));
    failure = "pavucontrol 失败：No such file or directory";
    auto missing = open_sound_panel(open);
    ASSERT_FALSE(missing);
    // The opener's text is kept whole behind a fixed prefix, so the user sees both what failed and
    // why.
    EXPECT_EQ(missing.error(), "打开声音控制面板失败：pavucontrol 失败：No such file or directory");
    EXPECT_EQ(opened, (std::vector<std::string>{"control.exe mmsys.cpl", "control.exe mmsys.cpl"}));
}

}  // namespace
}  // namespace tsr
