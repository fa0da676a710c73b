// Application audio for real: helper windows on the test display playing
// tones into a private PulseAudio server, listed, checked and captured.
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <thread>

#include "client/app_audio_sources.hpp"
#include "client/native/loopback_capture.h"
#include "platform/process.hpp"
#include "tests/support/fifo_reader.hpp"
#include "tests/support/pulse_fixture.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;

// Checks application audio capture by ear: helper processes each play one known tone, and the
// captured samples are searched for those frequencies. start_tone() launches a helper,
// find_listed() looks up its pid to get the start time that identifies it, and the opened capture
// fills a queue. drain_until() turns that queue into samples and a failure count, and tail_power()
// tells which tones were heard. The fixture must have its sink loaded, read and made the default
// before a helper starts.
std::string helper_path() {
    const char* dir = std::getenv("TSR_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/tests/tsr-tone-window";
}

// Starts a helper and returns once it has written something to its standard output, which serves
// as the ready signal; what it wrote is ignored. Waiting longer than 10 s counts as a test
// failure.
platform::Child start_tone(const std::string& title, int hz) {
    platform::SpawnOptions o;
    o.argv = {helper_path(), title, std::to_string(hz)};
    o.out = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    if (!child) ADD_FAILURE() << "helper did not start";
    pollfd p{child->stdout_pipe().get(), POLLIN, 0};
    char buf[16] = {};
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "helper never got ready";
    EXPECT_GT(::read(p.fd, buf, sizeof buf - 1), 0);
    return std::move(*child);
}

// Power of one frequency in 16 kHz mono samples (Goertzel), per sample.
double tone_power(const std::vector<std::int16_t>& s, double hz) {
    // Each step keeps just the last two filter values, so one frequency is measured without a full
    // transform. Dividing by the squared length makes the result independent of duration: a sine
    // of amplitude A gives about A * A / 4, so the 1e5 used as a threshold below is an amplitude
    // of about 632.
    double k = 2 * std::cos(2 * M_PI * hz / 16000.0), a = 0, b = 0;
    for (auto v : s) {
        double c = v + k * a - b;
        b = a;
        a = c;
    }
    return (a * a + b * b - k * a * b) / double(s.size() * s.size());
}

std::optional<AudioSourceProcess> find_listed(std::uint32_t pid) {
    std::optional<AudioSourceProcess> found;
    (void)testing::wait_until(
        [&] {
            auto c = get_application_audio_capability();
            EXPECT_TRUE(c) << c.error();
            // A failed query ends the polling at once and leaves the result empty. A process that
            // is merely not listed yet is looked for again 50 ms later.
            if (!c) return true;
            for (auto& p : c->processes)
                if (p.pid == pid) found = p;
            return found.has_value();
        },
        testing::kPatience, 50ms);
    return found;
}

// Drains a capture queue for `span`, keeping the audio and counting failures.
struct Drained {
    std::vector<std::int16_t> samples;
    int failures = 0;
};
// The tone's power in the last half second heard; none before that much came.
double tail_power(const Drained& d, double hz) {
    // 8000 samples are half a second at 16 kHz. That holds 220 whole cycles of 440 Hz and 500 of
    // 1000 Hz, so neither test tone leaks into the other's measurement.
    if (d.samples.size() < 8000) return 0;
    return tone_power(std::vector<std::int16_t>(d.samples.end() - 8000, d.samples.end()), hz);
}
// Drains until `enough` holds for what was heard so far, or the limit
// passes: the helper windows take a while to start playing on a busy machine.
template <class F>
Drained drain_until(CaptureQueue& q, F enough, std::chrono::milliseconds limit = testing::kPatience) {
    // Reaching the limit is not reported here: the caller gets whatever was heard and has to check
    // it. The short pop_wait() lets the deadline be noticed even when the queue stays empty.
    Drained d;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until && !enough(d);) {
        auto c = q.pop_wait(50ms);
        if (!c) continue;
        if (auto* a = std::get_if<chunk::Audio>(&*c)) {
            // Samples are 16-bit with the low byte first, so bytes 0x34 0x12 become 0x1234, or
            // 4660. An odd byte at the end of a chunk is dropped.
            for (std::size_t i = 0; i + 1 < a->bytes.size(); i += 2)
                d.samples.push_back(std::int16_t(a->bytes[i] | a->bytes[i + 1] << 8));
        } else if (std::holds_alternative<chunk::CaptureFailed>(*c)) {
            ++d.failures;
        }
    }
    return d;
}

// The speakers are a pipe sink on the system clock, its FIFO read nonstop:
// a null sink's monitor here runs well behind real time and delivers only
// part of what plays.
class AppAudioOnPulse : public testing::PulseFixture {
  protected:
    void SetUp() override {
        PulseFixture::SetUp();
        const std::string fifo = (dir() / "speakers").string();
        auto loaded = pactl("load-module module-pipe-sink sink_name=game_speakers file=" + fifo +
                            " format=s16le rate=48000 channels=2 use_system_clock_for_timing=yes"
                            " sink_properties=device.description=Speakers");
        // On success pactl prints the number of the loaded module, so a reply without a digit
        // means the sink is missing. The reader comes after this because the module creates the
        // FIFO.
        ASSERT_NE(loaded.find_first_of("0123456789"), std::string::npos) << loaded;
        speakers_ = std::make_unique<testing::FifoReader>(fifo);
        ASSERT_TRUE(speakers_->open());
        pactl("set-default-sink game_speakers");
    }
    void TearDown() override {
        PulseFixture::TearDown();
        // The reader goes last, so the FIFO is still being read during the base teardown.
        speakers_.reset();
    }

  private:
    std::unique_ptr<testing::FifoReader> speakers_;
};

TEST_F(AppAudioOnPulse, ListsTheWindowAndChecksItsStartTime) {
    auto game = start_tone("竞技场 — 第 1 局 <b>", 440);
    auto listed = find_listed(std::uint32_t(game.pid()));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->name, "tsr-tone-window");
    EXPECT_EQ(listed->window_title, "竞技场 — 第 1 局 <b>");
    ASSERT_TRUE(listed->icon);
    EXPECT_EQ(listed->icon->rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
    EXPECT_GT(std::stoull(listed->started_at), 116444736000000000ULL);

    EXPECT_TRUE(check_game_audio_source(game_audio::Process{listed->pid, listed->started_at}));
    // The pid still belongs to a running process, but a start time off by one must count as a
    // different process, because the system can reuse a pid.
    auto later = std::to_string(std::stoull(listed->started_at) + 1);
    EXPECT_EQ(check_game_audio_source(game_audio::Process{listed->pid, later}).error(),
              "所选进程已退出或重新启动，请重新选择音频来源。");
}

TEST_F(AppAudioOnPulse, CapturesOnlyTheChosenApplicationAndFailsOnceWhenItIsKilled) {
    auto game = start_tone("Game", 440);
    auto other = start_tone("Music", 1000);
    auto listed = find_listed(std::uint32_t(game.pid()));
    ASSERT_TRUE(listed);
    auto queue = std::make_shared<CaptureQueue>(200);
    auto sink = std::make_shared<CaptureSink>(true);
    auto handle = open_teammate_application_capture(game_audio::Process{listed->pid, listed->started_at}, queue,
                                                    true, sink);
    ASSERT_TRUE(handle) << handle.error();
    auto heard = drain_until(*queue, [](const Drained& d) { return tail_power(d, 440) > 1e5; });
    ASSERT_GE(heard.samples.size(), 8000u);
    // Both helpers are playing, so the chosen tone has to be 100 times stronger than the other
    // one; hearing 440 Hz alone would not show that the capture is limited to one application.
    EXPECT_GT(tail_power(heard, 440), 100 * tail_power(heard, 1000));
    EXPECT_EQ(heard.failures, 0);

    ASSERT_TRUE(game.signal(SIGKILL));
    // Audio queued before the kill may still come out first, so this drains past it until a
    // failure shows up.
    auto after = drain_until(*queue, [](const Drained& d) { return d.failures > 0; });
    // Once: nothing more comes in a while after the first.
    after.failures += drain_until(*queue, [](const Drained&) { return false; }, 1000ms).failures;
    EXPECT_EQ(after.failures, 1);
    close_game_audio_capture(std::move(*handle));
}

TEST_F(AppAudioOnPulse, SystemCaptureHearsEveryApplication) {
    auto queue = std::make_shared<CaptureQueue>(200);
    auto sink = std::make_shared<CaptureSink>(true);
    auto handle = open_teammate_application_capture(game_audio::System{}, queue, true, sink);
    ASSERT_TRUE(handle) << handle.error();
    auto a = start_tone("A", 440);
    auto b = start_tone("B", 1000);
    // The capture was opened before the helpers started, so what has queued up since is thrown
    // away. The drain then needs both tones within the same last half second.
    queue->discard_all();
    auto heard = drain_until(*queue, [](const Drained& d) { return tail_power(d, 440) > 1e5 && tail_power(d, 1000) > 1e5; });
    EXPECT_GT(tail_power(heard, 440), 1e5);
    EXPECT_GT(tail_power(heard, 1000), 1e5);
    close_game_audio_capture(std::move(*handle));
}

TEST_F(AppAudioOnPulse, AKilledSoundServerFailsEachCaptureOnce) {
    auto game = start_tone("Game", 440);
    auto listed = find_listed(std::uint32_t(game.pid()));
    ASSERT_TRUE(listed);
    struct Capture {
        std::shared_ptr<CaptureQueue> queue = std::make_shared<CaptureQueue>(200);
        std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>(true);
    } of_game, of_system;
    auto game_capture = open_teammate_application_capture(game_audio::Process{listed->pid, listed->started_at},
                                                          of_game.queue, true, of_game.sink);
    ASSERT_TRUE(game_capture) << game_capture.error();
    auto system_capture = open_teammate_application_capture(game_audio::System{}, of_system.queue, true, of_system.sink);
    ASSERT_TRUE(system_capture) << system_capture.error();
    // Both captures must be hearing the tone before the server goes, so that a failure counted
    // later comes from losing the server and not from a capture that never worked.
    for (auto* c : {&of_game, &of_system}) {
        auto heard = drain_until(*c->queue, [](const Drained& d) { return tail_power(d, 440) > 1e5; });
        ASSERT_GT(tail_power(heard, 440), 1e5) << "the capture hears the game before the server goes";
    }

    kill_server();
    for (auto* c : {&of_game, &of_system}) {
        auto after = drain_until(*c->queue, [](const Drained& d) { return d.failures > 0; });
        // The condition is never true, so this listens for the full 500 ms, and a second failure
        // in that time would raise the count above one.
        after.failures += drain_until(*c->queue, [](const Drained&) { return false; }, 500ms).failures;
        EXPECT_EQ(after.failures, 1) << (c == &of_game ? "the game's capture" : "the system capture");
    }
    close_game_audio_capture(std::move(*game_capture));
    close_game_audio_capture(std::move(*system_capture));
}

}  // namespace
}  // namespace tsr
