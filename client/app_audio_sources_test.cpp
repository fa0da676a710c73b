/*
 * Runs the game audio code against a fake platform layer, so processes, windows, packets and
 * errors are set by the test. The listing and checking tests call the functions directly and
 * compare exact texts. The capture tests push packets into the fake and wait, with a time limit,
 * for callbacks or queue entries, because these arrive from the capture's own thread. A capture is
 * closed before the final counts are checked, so a late report cannot slip past them.
 */
#include "client/app_audio_sources.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "client/native/loopback_capture.h"
#include "common/json.hpp"
#include "platform/app_audio_fake.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
namespace app = platform::app_audio;

// The defaults put processes in the same session "s1" with creation time 1000; a test overrides
// only what it is about.
app::ProcessEntry proc(std::uint32_t pid, std::string name, app::FileTime created = 1000, std::string session = "s1") {
    app::ProcessEntry p;
    p.pid = pid;
    p.exe_name = std::move(name);
    p.exe_path = "/usr/bin/" + p.exe_name;
    p.created = created;
    p.session = std::move(session);
    return p;
}

// The fake is installed globally for each test and removed in TearDown, while the member still
// exists, so later code never sees a pointer to a destroyed fake.
class AppAudioSources : public ::testing::Test {
  protected:
    void SetUp() override { app::set_app_audio_for_tests(&fake_); }
    void TearDown() override { app::set_app_audio_for_tests(nullptr); }
    app::FakeAppAudio fake_;
};

// Of the nine processes five remain. Dropped are pid 1, which stands for the client itself, 50
// from another session, 60 whose window has an empty title, and 70 which no longer runs.
TEST_F(AppAudioSources, ListsWindowedProcessesOfThisSessionSortedByLowerCaseName) {
    fake_.set_processes({proc(1, "tessarin-client"), proc(30, "Game"), proc(20, "game"), proc(10, "GAME"),
                         proc(40, "arena"), proc(41, "arena-helper"), proc(50, "other-user", 1000, "s2"),
                         proc(60, "untitled"), [] {
                             auto p = proc(70, "zombie");
                             p.running = false;
                             return p;
                         }()},
                        1);
    // Pid 20 has a four-byte icon, which encodes to the eight characters "iVBORw=="; the icon of
    // pid 41 is one byte over the limit. Pid 40 has two windows, to show which title is kept.
    std::vector<app::WindowEntry> windows = {
        {30, "Game 30", {}}, {20, "Game 20", {0x89, 'P', 'N', 'G'}}, {10, "Game 10", {}}, {40, "Arena", {}},
        {40, "Arena second window", {}}, {41, "Helper", std::vector<std::uint8_t>(131073, 1)},
        {50, "Not ours", {}}, {60, "", {}}, {70, "Gone", {}}, {1, "Ourselves", {}}};
    fake_.set_windows(windows);

    auto c = get_application_audio_capability();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->windows_build, 19041u);
    EXPECT_TRUE(c->process_supported);
    std::vector<std::uint32_t> order;
    for (const auto& p : c->processes) order.push_back(p.pid);
    // Case-only differences sort by pid; a shorter name that prefixes another comes first.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{40, 41, 10, 20, 30}));
    EXPECT_EQ(c->processes[0].window_title, "Arena");  // the first window walked
    EXPECT_EQ(c->processes[0].started_at, "1000");
    EXPECT_EQ(c->processes[0].icon, std::nullopt);
    EXPECT_EQ(c->processes[1].icon, std::nullopt);  // over 131,072 bytes
    EXPECT_EQ(c->processes[3].icon, "data:image/png;base64,iVBORw==");
    // Comparing the dumped text also fixes the order of the keys, which a comparison of parsed
    // objects would not notice.
    EXPECT_EQ(to_json(c->processes[3]).dump(),
              R"({"pid":20,"name":"game","windowTitle":"Game 20","startedAt":"1000","icon":"data:image/png;base64,iVBORw=="})");
}

TEST_F(AppAudioSources, OutsideTextIsMadeValidAndTitlesAreCutLikeAFixedBuffer) {
    // In UTF-16 the title has 258 units of "a", then the two halves of the emoji. A cut after 259
    // units keeps only the first half, which becomes U+FFFD, and "tail" is lost.
    std::string long_title = std::string(258, 'a') + "\xF0\x9F\x8E\xAE" + "tail";  // the emoji straddles unit 259
    fake_.set_processes({proc(1, "self"), proc(5, "bad\xFFname")}, 1);
    fake_.set_windows(std::vector<app::WindowEntry>{{5, long_title, {}}});
    auto list = list_audio_source_processes(true);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    // The byte FF can never occur in UTF-8, so it arrives as U+FFFD, written here as EF BF BD.
    EXPECT_EQ((*list)[0].name, "bad\xEF\xBF\xBDname");
    EXPECT_EQ((*list)[0].window_title, std::string(258, 'a') + "\xEF\xBF\xBD");
}

TEST_F(AppAudioSources, CapabilityAndListFailures) {
    fake_.set_build(18363);
    auto old = get_application_audio_capability();
    // An unsupported build must give a successful result with an empty list, not an error.
    ASSERT_TRUE(old);
    EXPECT_EQ(to_json(*old).dump(), R"({"windowsBuild":18363,"processSupported":false,"processes":[]})");

    fake_.set_build(19041);
    fake_.fail_probe(app::Error{0x88890010, "no server"});
    EXPECT_EQ(get_application_audio_capability().error(), "应用音频检测失败，请刷新后重试。");
    // The probe runs before the listing, so its failure has to be cleared or it would hide the
    // window error set next.
    fake_.fail_probe(std::nullopt);
    fake_.set_windows(std::unexpected(app::Error{0x80004005, "no display"}));
    EXPECT_EQ(get_application_audio_capability().error(), "无法读取应用列表，请刷新后重试。");
    EXPECT_TRUE(list_audio_source_processes(false));  // no window walk without windows_only
    fake_.fail_processes(app::Error{0x80070005, "denied"});
    EXPECT_EQ(list_audio_source_processes(false).error(), "无法读取应用列表，请刷新后重试。");
}

// An empty `error` in a case means that the check must pass. The refused cases cover a signed
// start time, a changed start time and an unknown pid, and all three give the same text.
TEST_F(AppAudioSources, PreSessionCheck) {
    fake_.set_processes({proc(1, "self"), proc(7, "game", 5555)}, 1);
    fake_.set_windows(std::vector<app::WindowEntry>{});  // untitled games still pass
    struct Case {
        GameAudioSource source;
        std::string error;
    } cases[] = {
        {game_audio::System{}, ""},
        {game_audio::Process{7, "5555"}, ""},
        {game_audio::Process{7, "+5555"}, "所选进程已退出或重新启动，请重新选择音频来源。"},
        {game_audio::Process{7, "5556"}, "所选进程已退出或重新启动，请重新选择音频来源。"},
        {game_audio::Process{8, "5555"}, "所选进程已退出或重新启动，请重新选择音频来源。"},
    };
    for (const auto& c : cases) {
        auto r = check_game_audio_source(c.source);
        EXPECT_EQ(r ? "" : r.error(), c.error);
    }
    fake_.set_build(18363);
    EXPECT_EQ(check_game_audio_source(game_audio::Process{7, "5555"}).error(),
              "当前系统不支持应用音频捕捉，请选择电脑音频。");
    // Still passes on the old build, because the system source returns before the probe.
    EXPECT_TRUE(check_game_audio_source(game_audio::System{}));
}

TEST(GameAudioSourceText, StartedAtAndJson) {
    struct Case {
        std::string text;
        // The last two rows lie on either side of the 64-bit limit: UINT64_MAX is accepted, and
        // one more is refused instead of wrapping to 0.
        std::optional<std::uint64_t> value;
    } cases[] = {{"133500000000000000", 133500000000000000ULL},
                 {"+42", 42},
                 {"", std::nullopt},
                 {"+", std::nullopt},
                 {"-42", std::nullopt},
                 {" 42", std::nullopt},
                 {"18446744073709551615", UINT64_MAX},
                 {"18446744073709551616", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_started_at(c.text), c.value) << c.text;

    EXPECT_TRUE(std::holds_alternative<game_audio::System>(*game_audio_source_from_json(json::parse(R"({"kind":"system"})"))));
    auto p = game_audio_source_from_json(json::parse(R"({"kind":"process","pid":7,"startedAt":"+9"})"));
    ASSERT_TRUE(p);
    // The sign survives, since reading the JSON does not interpret the number.
    EXPECT_EQ(std::get<game_audio::Process>(*p).started_at, "+9");
    // In turn: an unknown kind, a missing start time, a negative pid, a start time that is a
    // number, a missing kind, and a value that is not an object.
    for (const char* bad : {R"({"kind":"window"})", R"({"kind":"process","pid":7})", R"({"kind":"process","pid":-1,"startedAt":"1"})",
                            R"({"kind":"process","pid":7,"startedAt":9})", R"({"pid":7})", "[]"})
        EXPECT_FALSE(game_audio_source_from_json(json::parse(bad))) << bad;
    // The page's name is quoted, but only its start.
    auto long_kind = game_audio_source_from_json(json{{"kind", std::string(1 << 20, 'w')}});
    ASSERT_FALSE(long_kind);
    // A kind of 1048576 characters yields an error quoting 200 of them and an ellipsis, so the
    // size of the input does not carry over into the message.
    EXPECT_EQ(long_kind.error(), "unknown variant `" + std::string(200, 'w') + "…`, expected `system` or `process`");
}

// What the callbacks of one capture received.
struct Received {
    // Guards the vectors below, which the capture's thread fills while the test reads them.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<float>> packets;
    std::vector<bool> gaps;
    std::vector<std::int32_t> failures;

    // `done` runs with the lock held, so it may read the vectors but must not lock `mu` itself.
    // After five seconds without success the result is false, so a missing callback fails the test
    // instead of hanging it.
    template <class P>
    bool wait(P done) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return done(*this); });
    }
};

// Both callbacks refer to `r`, so it must outlive the capture. The tests declare it before the
// handle, which is therefore destroyed first.
std::pair<LoopbackData, LoopbackFailure> record(Received& r) {
    return {[&r](const float* s, std::size_t n, std::uint32_t, std::uint16_t, bool gap, Instant) {
                std::lock_guard lock(r.mu);
                // Copies the samples, so the test keeps no pointer to the packet once the callback
                // has returned.
                r.packets.emplace_back(s, s + n);
                r.gaps.push_back(gap);
                r.cv.notify_all();
            },
            [&r](const float* s, std::uint32_t, std::uint32_t, std::uint16_t, std::int32_t hr) {
                std::lock_guard lock(r.mu);
                EXPECT_EQ(s, nullptr);
                r.failures.push_back(hr);
                r.cv.notify_all();
            }};
}

TEST_F(AppAudioSources, CaptureConvertsPacketsAndReportsTheTargetsEndOnce) {
    fake_.set_processes({proc(1, "self"), proc(7, "game", 5555)}, 1);
    Received got;
    auto [data, failure] = record(got);
    // The "+" is accepted here because opening compares the parsed number, unlike the check before
    // a session.
    auto handle = open_game_audio_capture(game_audio::Process{7, "+5555"}, data, failure);
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_TRUE(fake_.source_open(7));

    // 16-bit samples are divided by 32768, so 16384 becomes 0.5 and -32768 becomes -1. The second
    // packet is flagged silent and must arrive as zeros despite its values of 1000: two stereo
    // frames, hence four samples.
    fake_.push_packet(7, {.i16 = {16384, -32768}, .frames = 1, .flags = 0});
    fake_.push_packet(7, {.i16 = {1000, 1000, 1000, 1000}, .frames = 2, .flags = app::kPacketSilent});
    fake_.push_packet(7, {.i16 = {0, 0}, .frames = 1, .flags = app::kPacketDiscontinuity});
    ASSERT_TRUE(got.wait([](Received& r) { return r.packets.size() == 3; }));
    {
        std::lock_guard lock(got.mu);
        EXPECT_EQ(got.packets[0], (std::vector<float>{0.5f, -1.0f}));
        EXPECT_EQ(got.packets[1], (std::vector<float>{0, 0, 0, 0}));
        EXPECT_EQ(got.gaps, (std::vector<bool>{false, false, true}));
    }

    fake_.set_processes({proc(1, "self"), proc(7, "game", 6666)}, 1);  // ended, pid reused
    // Waits for the report before closing, since closing first could stop the capture before it
    // noticed the new creation time.
    ASSERT_TRUE(got.wait([](Received& r) { return !r.failures.empty(); }));
    // Closing joins the capture's thread: after it, nothing more can report.
    close_game_audio_capture(std::move(*handle));
    {
        std::lock_guard lock(got.mu);
        EXPECT_EQ(got.failures, (std::vector<std::int32_t>{TSR_E_PROCESS_ENDED}));
    }
    EXPECT_FALSE(fake_.source_open(7));
}

TEST_F(AppAudioSources, CaptureOpenFailures) {
    fake_.set_processes({proc(1, "self"), proc(7, "game", 5555)}, 1);
    Received got;
    auto [data, failure] = record(got);
    // A restarted program is refused before anything is opened.
    auto restarted = open_game_audio_capture(game_audio::Process{7, "5554"}, data, failure);
    EXPECT_EQ(restarted.error(), "无法打开所选音频来源，请确认应用仍在运行、播放设备可用后重试。（0x80070490）");
    // Shows that the mismatch between 5554 and 5555 was found without opening an audio source.
    EXPECT_EQ(fake_.opened(), 0u);
    for (const char* bad : {"-5555", ""})
        EXPECT_EQ(open_game_audio_capture(game_audio::Process{7, bad}, data, failure).error(),
                  "进程标识无效，请重新选择音频来源。");

    // The 24-bit format makes the start fail; the format set after it is a usable one, so that the
    // next error can only come from fail_open.
    fake_.set_format({app::SampleFormat::I24, 48000, 2});
    EXPECT_EQ(open_game_audio_capture(game_audio::System{}, data, failure).error(),
              "无法打开所选音频来源，请确认应用仍在运行、播放设备可用后重试。（0x88890008）");
    fake_.set_format({app::SampleFormat::F32, 44100, 2});
    fake_.fail_open(app::Error{0x88890004, "killed"});
    EXPECT_EQ(open_game_audio_capture(game_audio::System{}, data, failure).error(),
              "无法打开所选音频来源，请确认应用仍在运行、播放设备可用后重试。（0x88890004）");
    std::lock_guard lock(got.mu);
    EXPECT_TRUE(got.failures.empty());  // a capture that never started calls nothing
}

TEST_F(AppAudioSources, TeammateCaptureFeedsChunksThenOneCaptureFailed) {
    fake_.set_format({app::SampleFormat::F32, 16000, 1});
    auto queue = std::make_shared<CaptureQueue>(64);
    auto sink = std::make_shared<CaptureSink>(true);
    auto handle = open_teammate_application_capture(game_audio::System{}, queue, true, sink);
    ASSERT_TRUE(handle) << handle.error();
    // Pid 0 addresses the system source in the fake. The 1600 mono frames at 16000 Hz last 100 ms
    // and are expected as one chunk of 3200 bytes, two per sample.
    fake_.push_packet(0, {.f32 = std::vector<float>(1600, 0.25f), .frames = 1600});
    fake_.fail_source(0, app::Error{0x88890004, "killed"});
    std::vector<std::string> kinds;
    // The deadline bounds the whole loop, while each pop waits at most 100 ms, so an empty queue
    // leads to another try and not to an early end. The failure entry ends the loop, as nothing
    // may follow it.
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        auto c = queue->pop_wait(100ms);
        if (!c) continue;
        if (auto* a = std::get_if<chunk::Audio>(&*c)) {
            EXPECT_EQ(a->bytes.size(), 3200u);
            kinds.push_back("audio");
        } else if (std::holds_alternative<chunk::CaptureFailed>(*c)) {
            kinds.push_back("failed");
            break;
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"audio", "failed"}));
    close_game_audio_capture(std::move(*handle));
    // Checked after the close, when the capture can add nothing more: an entry found here would be
    // a second failure report or stray audio.
    EXPECT_FALSE(queue->try_pop());
}

}  // namespace
}  // namespace tsr
