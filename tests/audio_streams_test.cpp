// Streams of the audio layer against a private PulseAudio server: a tone
// rendered into a sink is heard on its monitor, a removed sink and a killed
// server report an error, a starved or late render stream lengthens its
// queue (and the rule that shortens it again), the callbacks run on a
// real-time thread (and an ordinary thread holding a lock they wait for runs
// at their priority meanwhile), and closing stops them.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/audio_streams.hpp"
#include "platform/pi_mutex.hpp"
#include "platform/render_queue.hpp"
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

// What a render stream says about its queue, in order: "under-run 30" for an
// under-run's report, "late 30" for a lengthening after a late refill.
struct QueueSteps {
    std::mutex mu;
    std::vector<std::pair<std::string, int>> seen;
    std::atomic<bool> stall{false};
    std::atomic<int> stall_ms{0};
    std::atomic<int> blocks{0};

    pa::StreamCallbacks callbacks() {
        pa::StreamCallbacks cb;
        cb.data = [this](pa::Block& b, const pa::StreamTiming&) {
            std::fill_n(static_cast<std::int16_t*>(b.data), b.samples, std::int16_t{0});
            ++blocks;
            if (stall.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms.load()));
        };
        cb.error = [this](const pa::StreamError& e) {
            const std::string prefix = "buffer under-run; play-out queue now ";
            std::lock_guard lock(mu);
            if (e.kind == pa::StreamErrorKind::Discontinuity && e.text.starts_with(prefix))
                seen.emplace_back("under-run", std::atoi(e.text.c_str() + prefix.size()));
            else
                seen.emplace_back("other: " + e.text, 0);
        };
        cb.lengthened = [this](std::chrono::milliseconds q, std::chrono::milliseconds) {
            std::lock_guard lock(mu);
            seen.emplace_back("late", int(q.count()));
        };
        return cb;
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return seen.size();
    }
    int queue() {
        std::lock_guard lock(mu);
        return seen.empty() ? 20 : seen.back().second;
    }
    // Every step is the last one again (one stall seen twice) or the next one.
    void expect_steps() {
        const std::vector<int> steps = {20, 30, 45, 67, 101, 151, 200};
        std::lock_guard lock(mu);
        std::size_t at = 0;
        for (const auto& [what, q] : seen) {
            EXPECT_TRUE(what == "under-run" || what == "late") << what;
            if (at + 1 < steps.size() && q == steps[at + 1]) ++at;
            EXPECT_EQ(q, steps[at]) << what << " after " << steps[at] << " ms";
        }
    }
};

// A render stream starts with a short queue and lengthens it by half after
// each under-run, to no more than 200 ms; every under-run says where it is.
TEST_F(AudioStreams, EachUnderRunLengthensTheRenderQueueUpToItsLongest) {
    auto sink = plain_sink("starved_out", "Starved Out", 2, 48000);
    QueueSteps q;
    // Longer than the longest queue: the server runs dry meanwhile.
    q.stall_ms = 400;
    auto out = pa::system_stream_host().open_stream({pa::Flow::Render, "starved_out", ""},
                                                    {48000, 2, pa::SampleFormat::I16}, q.callbacks());
    ASSERT_TRUE(out) << out.error().text;
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE(wait_until([&] { return q.blocks > 0; })) << "the stream never played";
    auto under_runs_at_longest = [&] {
        std::lock_guard lock(q.mu);
        return std::count(q.seen.begin(), q.seen.end(), std::pair<std::string, int>{"under-run", 200});
    };
    // A loaded machine may add under-runs and late refills of its own: each
    // takes the next step all the same.
    while (under_runs_at_longest() < 2) {
        const std::size_t seen = q.size();
        q.stall = true;
        ASSERT_TRUE(wait_until([&] { return q.size() > seen; })) << "no under-run after a stall";
    }
    (*out)->close();
    q.expect_steps();
}

// A refill that comes after half the queue has played out lengthens the
// queue before the server runs dry.
TEST_F(AudioStreams, ALateRefillLengthensTheRenderQueueBeforeAnUnderRun) {
    auto sink = plain_sink("late_out", "Late Out", 2, 48000);
    QueueSteps q;
    auto out = pa::system_stream_host().open_stream({pa::Flow::Render, "late_out", ""},
                                                    {48000, 2, pa::SampleFormat::I16}, q.callbacks());
    ASSERT_TRUE(out) << out.error().text;
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE(wait_until([&] { return q.blocks > 0; })) << "the stream never played";
    bool lengthened_in_time = false;
    // Late by eleven sixteenths of the queue: past the five eighths that
    // count as late, short of the three quarters still queued. A loaded
    // machine may make a stall an under-run; the next, longer queue is tried then.
    while (!lengthened_in_time && q.queue() < 200) {
        const int queue = q.queue();
        const std::size_t seen = q.size();
        q.stall_ms = queue * 11 / 16;
        q.stall = true;
        ASSERT_TRUE(wait_until([&] { return q.size() > seen; })) << "no lengthening after a stall";
        std::lock_guard lock(q.mu);
        lengthened_in_time = q.seen[seen].first == "late";
    }
    (*out)->close();
    EXPECT_TRUE(lengthened_in_time) << "every late refill ran dry first";
    q.expect_steps();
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

// The policy alone, on a made-up clock.
TEST(RenderQueue, LengthensOnTroubleShortensAfterASteadyStretchAndGivesUpALengthThatFailedTwice) {
    using pa::RenderQueue;
    using us = std::chrono::microseconds;
    RenderQueue q;
    const RenderQueue::Clock::time_point t0{};
    EXPECT_EQ(q.length(), us(20'000));
    EXPECT_FALSE(q.shorten_if_steady(t0 + 60s)) << "never below the shortest; the first call starts the clock";
    std::vector<long> steps;
    while (auto longer = q.lengthen(t0 + 60s)) steps.push_back(long(longer->count()));
    EXPECT_EQ(steps, (std::vector<long>{30'000, 45'000, 67'500, 101'250, 151'875, 200'000}));
    EXPECT_EQ(q.floor(), us(20'000)) << "trouble on the way up rules nothing out";

    // From 200 ms: steady for 10 s, then one step down, each step its own stretch.
    EXPECT_FALSE(q.shorten_if_steady(t0 + 60s + 9999ms));
    EXPECT_EQ(q.shorten_if_steady(t0 + 70s), us(133'333));
    EXPECT_FALSE(q.shorten_if_steady(t0 + 79s));
    EXPECT_EQ(q.shorten_if_steady(t0 + 80s), us(88'888));
    auto at = t0 + 80s;
    while (q.length() > us(20'000)) ASSERT_TRUE(q.shorten_if_steady(at += 10s));
    // Trouble right after coming back to 20 ms: 20 ms is not tried again.
    EXPECT_EQ(q.lengthen(at += 1s), us(30'000));
    EXPECT_EQ(q.floor(), us(30'000));
    EXPECT_FALSE(q.shorten_if_steady(at += 1h));
    // A longer length gets its own second chance: trouble at 30 ms on the
    // way up and once more after coming back to it.
    EXPECT_EQ(q.lengthen(at), us(45'000));
    EXPECT_EQ(q.shorten_if_steady(at += 10s), us(30'000));
    EXPECT_EQ(q.lengthen(at += 1s), us(45'000));
    EXPECT_FALSE(q.shorten_if_steady(at += 1h)) << "settled on 45 ms";
    EXPECT_EQ(q.floor(), us(45'000));
}

// The scheduling policy of each of this process's threads.
std::vector<int> thread_policies() {
    std::vector<int> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(f)), {});
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(paren + 2));
        std::string v;
        // Fields from the third on; the policy is the 41st.
        for (int i = 3; i <= 41 && fields >> v; ++i)
            if (i == 41) out.push_back(std::atoi(v.c_str()));
    }
    return out;
}

TEST_F(AudioStreams, TheCallbacksRunOnARealTimeThreadWhereTheSystemAllowsIt) {
    bool allowed = false;
    std::thread([&] {
        sched_param p{};
        p.sched_priority = 1;
        allowed = ::sched_setscheduler(0, SCHED_RR, &p) == 0;
    }).join();
    if (!allowed) GTEST_SKIP() << "this process may not run real-time threads";
    auto sink = plain_sink("rt_out", "Real-time Out", 2, 48000);
    std::atomic<int> blocks{0};
    std::atomic<int> policy{-1};
    pa::StreamCallbacks cb;
    cb.data = [&](pa::Block& b, const pa::StreamTiming&) {
        std::fill_n(static_cast<std::int16_t*>(b.data), b.samples, std::int16_t{0});
        policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        ++blocks;
    };
    const auto earlier = thread_policies();
    const auto before = std::count(earlier.begin(), earlier.end(), SCHED_RR);
    auto out = pa::system_stream_host().open_stream({pa::Flow::Render, "rt_out", ""}, {48000, 2, pa::SampleFormat::I16}, cb);
    ASSERT_TRUE(out) << out.error().text;
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE(wait_until([&] { return blocks > 0; })) << "the stream never played";
    EXPECT_EQ(policy.load(), SCHED_RR) << "the data callback's thread";
    const auto after = thread_policies();
    EXPECT_EQ(std::count(after.begin(), after.end(), SCHED_RR), before + 1) << "one real-time thread per stream";
    (*out)->close();
}

// The kernel's priority of the calling thread as /proc shows it: 0..39 for
// ordinary threads, below 0 for real-time ones.
int own_priority() {
    std::ifstream f("/proc/thread-self/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string v;
    for (int i = 3; i <= 18 && fields >> v; ++i) {
    }
    return std::atoi(v.c_str());
}

TEST(PiMutex, AnOrdinaryHolderRunsAtTheRealTimeWaitersPriority) {
    platform::PiMutex mu;
    std::atomic<bool> held{false}, boosted{false}, waiter_in{false};
    std::atomic<int> seen{0};
    std::thread holder([&] {
        std::lock_guard lock(mu);
        held = true;
        const int before = own_priority();
        seen = before;
        // Boosted once the real-time waiter blocks on the lock.
        for (int i = 0; i < 400 && !boosted; ++i) {
            if (waiter_in && own_priority() < 0) boosted = true;
            std::this_thread::sleep_for(5ms);
        }
    });
    ASSERT_TRUE(wait_until([&] { return held.load(); }));
    EXPECT_GE(seen.load(), 0) << "the holder starts as an ordinary thread";
    bool allowed = true;
    std::thread waiter([&] {
        sched_param p{};
        p.sched_priority = 1;
        if (::sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
            allowed = false;
            return;
        }
        waiter_in = true;
        std::lock_guard lock(mu);
    });
    waiter.join();  // the holder lets go within two seconds either way
    holder.join();
    if (!allowed) GTEST_SKIP() << "this process may not run real-time threads";
    EXPECT_TRUE(boosted.load()) << "the holder kept its ordinary priority while a real-time thread waited";
}

}  // namespace
}  // namespace tsr
