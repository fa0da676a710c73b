/*
 * Runs the whole session task on hooks that stand in for the service, devices, overlay and channel
 * tasks, and checks what it reports to the page and which threads it leaves. FakeSession fills a
 * SessionWorld, and start() copies the settings and devices into the task, so a test changes its
 * fakes before starting. The task runs on the runner thread while the test thread polls atomic
 * counters, the event log and lists guarded by mu. Reaching presents == 1 is the usual sign that a
 * pass got through its startup. A stop through the handle ends as "stopped", while a session that
 * ends by itself shows "idle".
 */
#include "client/translator/session_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "client/translator/testing_events.hpp"
#include "common/result.hpp"
#include "common/select.hpp"
#include "tests/support/run.hpp"

namespace tsr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Gives a probability of zero for whatever audio it gets, so the cable segmenter can be built and
// used without a speech model and hears no voice.
struct SilentVad final : LightVad {
    std::optional<float> probability(std::span<const std::int16_t>) override { return 0.0f; }
    void reset() override {}
};

// A reply the session accepts. Tests spoil a copy of it in one place, for example by setting
// me_min_voiced_ms to 19, just below the permitted 20 to 2000.
const json kAudioConfig = {{"revision", 1},
                           {"start_threshold", 0.5},
                           {"continuation_threshold", 0.35},
                           {"prefix_padding_ms", 300},
                           {"silence_duration_ms", 500},
                           {"cable_min_voiced_ms", 200},
                           {"cable_voiced_threshold", 0.5},
                           {"me_min_voiced_ms", 100}};

// The endpoint id is derived from the name, so "Headphones" becomes "wasapi:Headphones" and
// devices with different names get different ids.
AudioDevice device(std::string name, std::optional<std::string> role = std::nullopt, bool cable = false) {
    AudioDevice d;
    d.name = std::move(name);
    d.audio_role = std::move(role);
    d.is_vb_cable = cable;
    d.endpoint_id = "wasapi:" + d.name;
    return d;
}

// Compares the names Linux keeps in each thread's comm entry, which hold at most 15 characters;
// "history-poller" has 14 and fits. The search covers the whole process, so a poller left by
// another session would match too. A thread that exits between the listing and the read yields an
// empty name and matches nothing.
bool thread_named(const std::string& wanted) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == wanted) return true;
    }
    return false;
}

// A thread that was joined can stay listed for a moment: the join returns
// when the thread has let go of its stack, before the kernel drops its entry.
bool thread_gone(const std::string& name) {
    // Also true for a thread that never started, which is how tests show that a mode runs no
    // poller. The tests about joining on a stop first see the thread with thread_named.
    return testing::wait_until([&] { return !thread_named(name); });
}

// How the fake channels behave.
enum class Channels { Connect, Never, RecordStartupError };

// A session on fakes, run on its own io_context thread.
struct FakeSession {
    // The defaults describe a session with both channels, push-to-talk and speech output. The
    // hooks capture this, so the object has to stay in place until the runner thread is joined.
    // Hooks left unset, such as fetch_policy and open_game_audio, are empty std::function objects
    // and throw std::bad_function_call when called.
    FakeSession() {
        settings.cable_enabled = true;
        settings.me_enabled = true;
        settings.cable_device_name = "CABLE Output";
        settings.mic_device_name = "Desk Microphone";
        settings.headphone_device_name = "Headphones";
        settings.ptt_vk_code = 0x77;
        settings.tts_enabled = true;
        world->target = testing::recording_target(events);
        // Shorter than the standard 20 seconds, so a channel that never connects fails the test
        // sooner.
        world->durations.first_connection_limit = 5s;
        world->config.backend_ws_url = "wss://127.0.0.1:9";
        world->durations.key_poll_tick = 2ms;
        // Runs the job inline on the session's strand instead of on another thread, so blocking
        // hooks finish in the order the pass awaits them. A job that takes long holds up the whole
        // io_context.
        world->blocking = [](std::function<void()> job) -> asio::awaitable<tsr::Result<void>> {
            job();
            co_return tsr::Result<void>{};
        };
        world->fetch_audio_config = [this](std::string) -> asio::awaitable<tsr::Result<std::string>> {
            // The raw text wins when it is set, because some malformed replies cannot be expressed
            // as a json value.
            co_return audio_config_text ? *audio_config_text : audio_config.dump();
        };
        world->ensure_streamer = [this](std::string, bool requested) -> asio::awaitable<tsr::Result<void>> {
            // Adds one when the check was requested and zero otherwise, so this counts requested
            // checks, not calls.
            streamer_checks += requested;
            co_return tsr::Result<void>{};
        };
        world->validate_receive_endpoint = [](const AudioDevice&, std::string_view) -> tsr::Result<void> {
            return {};
        };
        world->open_capture = [this](CaptureInputOptions o) -> tsr::Result<platform::audio::StreamPtr> {
            // The hook runs on the runner thread while tests read these containers from their own.
            // After a restart captures grows, whereas opened keeps the latest options for the
            // channel.
            std::lock_guard lock(mu);
            captures.push_back(o.channel);
            opened[o.channel] = o;
            if (o.loss) o.loss->opened();  // as the real capture does once it runs
            return platform::audio::StreamPtr{};
        };
        world->open_speech_output = [this](const SpeechOutputSettings&, std::shared_ptr<ErrorEventSink>,
                                           std::shared_ptr<SessionEnd>) -> tsr::Result<SpeechOutput> {
            ++speech_outputs;
            return SpeechOutput{nullptr, std::make_shared<OutputPlayer>(1, 24000)};
        };
        // Goes through create_cable_segmenter with the fetched thresholds and replaces just the
        // voice detector.
        world->create_segmenter = [](const ClientAudioConfig& c) {
            return create_cable_segmenter(c, []() -> tsr::Result<std::unique_ptr<LightVad>> {
                return std::make_unique<SilentVad>();
            });
        };
        // A null analyzer inside a successful result, so the missing readings do not count as a
        // failure.
        world->create_readings = [](std::string_view, std::string_view)
            -> tsr::Result<std::shared_ptr<vuzudori::FuriganaAnalyzer>> { return nullptr; };
        world->hide_overlay = [this] { ++hides; };
        world->show_main_window = [this] { ++main_shown; };
        world->present_overlay = [this](const Settings&) -> tsr::Result<void> {
            ++presents;
            return {};
        };
        // Records its source and subprotocol, acts out the chosen behaviour, then stays alive
        // until the stop value is true. The value is tested before the first wait, so a stop sent
        // earlier ends the channel at once.
        world->run_channel = [this](ChannelInputs in) -> asio::awaitable<void> {
            {
                // The lock has its own scope so that it is released before the co_await below; a
                // mutex held across a suspension would block the test thread for as long as the
                // channel waits.
                std::lock_guard lock(mu);
                channels.push_back(in.source + " " + in.subprotocol);
            }
            if (behaviour == Channels::RecordStartupError) {
                std::lock_guard lock(in.startup_errors->mu);
                in.startup_errors->by_source[in.source] = "WS_CONNECT_FAILED: 拒绝连接";
            }
            // The channel map is keyed by "cable" and "me" while a source may be "me_anchor", so
            // the source is turned into its key first.
            if (behaviour == Channels::Connect) set_channel_connected(*in.channel_states, channel_key(in.source), true);
            while (!in.stop.borrow_and_update()) co_await in.stop.changed();
        };
        world->watch_status = [this](StatusWatchInputs in) -> asio::awaitable<std::optional<UplinkPolicy>> {
            // A returned policy makes the pass end as a restart. Starting from revision 1 on v2,
            // the first call returns revision 2 on v3 and lowers the count from 1 to 0; the
            // watcher of the next pass then waits as usual.
            if (restarts_left > 0) {
                --restarts_left;
                co_return UplinkPolicy{in.policy.revision + 1, "tessarin.audio.v3"};
            }
            // Waits on a timer without looking at the stop or the end queue, so within the hour
            // nothing but cancellation gets the task out: it aborts the wait, which throws through
            // the coroutine.
            if (ignore_stop) {
                asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
                co_await forever.async_wait(asio::use_awaitable);
            }
            // Ends as the real watcher does: on a stop or on the pass's end queue.
            while (!in.stop.borrow_and_update() && !in.end_session->queue().ready())
                (void)co_await first_of(in.stop.changed(), in.end_session->queue().wait_ready());
            co_return std::nullopt;
        };
        keyboard = std::make_shared<platform::ScriptedKeyboard>(platform::system_clock());
        world->keyboard = keyboard;
        // These names match the ones in the settings above, so the device lookups succeed unless a
        // test changes a name.
        devices = {device("Desk Microphone"), device("CABLE Output", std::nullopt, true), device("Headphones")};
    }

    // The order matters: the session is stopped while the runner can still execute it, then the
    // guard is dropped so that io.run() can return, and then the thread is joined. Joining with
    // the guard in place would wait forever. Without start() there is no handle and no thread, and
    // the first and last steps are skipped.
    ~FakeSession() {
        if (handle) (void)stop_translation_session(handle);
        io_guard.reset();
        if (runner.joinable()) runner.join();
    }

    // Starts the session as start_translation would.
    void start() {
        SessionHandle h;
        h.stop = std::make_shared<WatchSender<bool>>(false);
        h.teammate_sink = std::make_shared<CaptureSink>(true);
        h.channel_states = new_channel_states(initial_channel_map(settings));
        h.running_since = std::make_shared<RunningSince>();
        h.stop_wait = 2s;
        h.cable_enabled = settings.cable_enabled;
        h.dual_subtitles = settings.streamer_dual_subtitle_enabled;
        // Made just for dual subtitles; in the other modes the pointer stays null and the pass
        // makes an inactive sink.
        if (h.dual_subtitles) h.microphone_sink = std::make_shared<CaptureSink>(true);
        // The cells are shared pointers also held by the handle, so the status built from the
        // handle reads what the task writes. The first pass uses revision 1 on v2.
        SessionShared shared{h.stop->subscribe(), h.channel_states, h.running_since, h.session_alive, h.readiness,
                             true, h.teammate_sink, h.microphone_sink, Policy{1, AudioUplinkProtocol::V2}};
        SessionInputs inputs{settings, "valorant", std::nullopt, std::nullopt, devices, Tokens{"access", "refresh"}};
        // The task and its cancellation share one strand, because a cancellation_signal must not
        // be emitted while the coroutine is using its slot on another thread.
        auto strand = asio::make_strand(io);
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto ended = std::make_shared<std::promise<void>>();
        h.task.finished = ended->get_future().share();
        // Called from the test thread, so it merely posts the emission. Terminal is the kind of
        // cancellation that a coroutine started by co_spawn heeds by default.
        h.task.cancel = [strand, signal] {
            asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        };
        // The completion handler holds the signal as well, which keeps the slot valid until the
        // task has ended.
        asio::co_spawn(strand, run_translation_session(world, std::move(shared), std::move(inputs)),
                       asio::bind_cancellation_slot(signal->slot(), [ended, signal](std::exception_ptr) {
                           // Set whether the task returned or threw. The exception is dropped, so
                           // the future tells that the task ended, not how.
                           ended->set_value();
                       }));
        // Stored before the runner exists; the spawned task is merely queued until io.run(), so no
        // part of the session runs before the handle is in place.
        handle = std::move(h);
        runner = std::thread([this] { io.run(); });
    }

    // False also when the session was never started. A test that expects the session to go on
    // passes a short limit, since the wait then lasts its full length.
    bool ended(std::chrono::milliseconds limit = testing::kPatience) {
        return handle && handle->task.finished.wait_for(limit) == std::future_status::ready;
    }
    // Looks for an exact entry anywhere in the log, so it also finds an event that came before the
    // call.
    bool saw(const std::string& brief, std::chrono::milliseconds limit = testing::kPatience) {
        return testing::wait_until(
            [&] {
                const auto all = events->brief();
                return std::find(all.begin(), all.end(), brief) != all.end();
            },
            limit);
    }
    // A snapshot that does not wait, in the order the errors were logged; tests first wait for a
    // later event, or cause the error on their own thread.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& b : events->brief())
            if (b.starts_with("error:")) out.push_back(b);
        return out;
    }
    // Searches from the newest page event backwards for a status and joins its state and message,
    // as in "idle:翻译已停止". Empty when no status was sent.
    std::string final_status() {
        auto page = events->page_events();
        for (auto it = page.rbegin(); it != page.rend(); ++it)
            if ((*it)["kind"] == "status") return (*it)["state"].get<std::string>() + ":" + (*it)["message"].get<std::string>();
        return "";
    }
    std::vector<std::string> channel_list() {
        std::lock_guard lock(mu);
        return channels;
    }

    // Copied by start(); changes made afterwards do not reach the running session.
    Settings settings;
    std::vector<AudioDevice> devices;
    std::shared_ptr<SessionWorld> world = std::make_shared<SessionWorld>();
    std::shared_ptr<testing::EventLog> events = std::make_shared<testing::EventLog>();
    std::shared_ptr<platform::ScriptedKeyboard> keyboard;
    json audio_config = kAudioConfig;
    std::optional<std::string> audio_config_text;  // the reply's text as sent, in place of audio_config
    Channels behaviour = Channels::Connect;
    // This count and ignore_stop are plain values read on the runner thread, so they are set
    // before start(), whose thread creation makes them visible there.
    int restarts_left = 0;
    bool ignore_stop = false;
    // Raised on the runner thread and polled by the test thread, hence atomic.
    std::atomic<int> streamer_checks{0}, speech_outputs{0}, hides{0}, presents{0}, main_shown{0};
    // Guards captures, channels and opened.
    std::mutex mu;
    std::vector<std::string> captures, channels;
    std::map<std::string, CaptureInputOptions> opened;
    asio::io_context io;
    // Keeps io.run() going after the session has ended, so that a cancellation posted late still
    // has a thread to run on. Declared after io because it is initialised from its executor.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_guard{io.get_executor()};
    std::thread runner;
    std::optional<SessionHandle> handle;
};

// Gives a test one session of its own. Tests that loop over cases create further FakeSession
// objects and leave this one unstarted.
class SessionTaskTest : public ::testing::Test, public FakeSession {};

TEST_F(SessionTaskTest, TeammatesOnlyRunsOneChannelAndStopsAsStopped) {
    settings.me_enabled = false;
    start();
    ASSERT_TRUE(saw("status:system:正在连接翻译服务…"));
    ASSERT_TRUE(testing::wait_until([&] { return presents.load() == 1; }));
    EXPECT_EQ(channel_list(), (std::vector<std::string>{"cable tessarin.audio.v2"}));
    EXPECT_EQ(handle->channel_states->current(), (ChannelMap{{"cable", true}}));
    // Read without mu: the captures are opened before the overlay is presented, and having seen
    // presents == 1 orders those writes before this read.
    EXPECT_EQ(captures, (std::vector<std::string>{"cable"}));
    // tts_enabled is still true here; without the microphone's channel there is no speech output
    // to open.
    EXPECT_EQ(speech_outputs.load(), 0);
    // The push-to-talk key is set as well, yet no poller runs for a channel that is off.
    EXPECT_TRUE(thread_gone("ptt-poll"));
    EXPECT_EQ(build_translation_status(handle).state, "running");
    EXPECT_EQ(stop_translation_session(handle).state, "idle");
    EXPECT_EQ(final_status(), "stopped:翻译已停止");
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(main_shown.load(), 0) << "a stop the player asked for leaves the windows as they are";
}

TEST_F(SessionTaskTest, StreamerModeSpeaksAsTheAnchorWithoutSpeechOutput) {
    settings.me_enabled = false;
    settings.cable_enabled = false;
    // With both channel switches off, streamer mode alone is enough to run the microphone's
    // channel, under the source "me_anchor".
    settings.streamer_mode = true;
    start();
    ASSERT_TRUE(testing::wait_until([&] { return presents.load() == 1; }));
    EXPECT_EQ(channel_list(), (std::vector<std::string>{"me_anchor tessarin.audio.v2"}));
    EXPECT_EQ(speech_outputs.load(), 0);
    // Seen alive first, so that its absence after the stop shows it was joined.
    EXPECT_TRUE(thread_named("ptt-poll"));
    (void)stop_translation_session(handle);
    EXPECT_TRUE(thread_gone("ptt-poll"));
}

TEST_F(SessionTaskTest, DualSubtitlesListenToTheMicrophoneWithoutPushToTalk) {
    // As the start derives it: streamer mode on, the teammates' channel off.
    settings.streamer_dual_subtitle_enabled = true;
    settings.streamer_mode = true;
    settings.cable_enabled = false;
    // Zero means no push-to-talk key. The history key on the next line is set, and still no
    // history-poller thread is expected in this mode.
    settings.ptt_vk_code = 0;
    settings.history_toggle_vk_code = 0x48;
    start();
    ASSERT_TRUE(testing::wait_until([&] { return presents.load() == 1; }));
    EXPECT_EQ(channel_list(), (std::vector<std::string>{"me_anchor tessarin.audio.v2"}));
    EXPECT_EQ(streamer_checks.load(), 1);
    EXPECT_EQ(speech_outputs.load(), 0);
    EXPECT_TRUE(thread_gone("ptt-poll"));
    EXPECT_TRUE(thread_gone("history-poller"));
    {
        std::lock_guard lock(mu);
        // Checked before indexing, since operator[] would insert default options for a channel
        // that was never opened.
        ASSERT_EQ(opened.count("me"), 1u);
        EXPECT_EQ(opened["me"].sink, handle->microphone_sink) << "the start's own microphone sink is fed";
        EXPECT_TRUE(opened["me"].evict_oldest) << "continuous listening drops the oldest audio when behind";
    }
    const TranslationStatus status = build_translation_status(handle);
    EXPECT_EQ(status.state, "running");
    EXPECT_EQ(status.message, "正在监听麦克风");
    EXPECT_TRUE(errors().empty());
}

TEST_F(SessionTaskTest, AVanishedMicrophoneIsReportedAndTheTeammatesGoOn) {
    // Matches none of the listed devices, so the microphone fails at lookup, before its capture is
    // opened.
    settings.mic_device_name = "Unplugged Mic";
    start();
    ASSERT_TRUE(testing::wait_until([&] { return presents.load() == 1; }));
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "error:me:MIC_CAPTURE_FAILED: AUDIO_DEVICE_SETUP_REQUIRED:microphone:找不到麦克风:"
                            "设置里保存的麦克风当前不可用，请重新选择后再开始翻译。"}));
    // The "me" entry is gone rather than left false, so the map describes just the channels that
    // take part.
    EXPECT_EQ(handle->channel_states->current(), (ChannelMap{{"cable", true}}));
    EXPECT_EQ(channel_list(), (std::vector<std::string>{"cable tessarin.audio.v2"}));
}

TEST_F(SessionTaskTest, ALostDeviceMidSessionIsReportedByItsChannelAndTheLastOneEndsTheSession) {
    start();
    ASSERT_TRUE(testing::wait_until([&] { return presents.load() == 1; }));
    // Each stream's error handler as the session set it up, given the error
    // a removed device gives.
    const platform::audio::StreamError removed{platform::audio::StreamErrorKind::Other, "Entity killed (0x88890004)",
                                               platform::audio::kDeviceInvalidated};
    // Calls the capture error handler on the test thread with the context, sink and loss tracker
    // the session handed to open_capture, so the errors can be checked right after without
    // waiting.
    auto lose = [&](const std::string& channel) {
        std::lock_guard lock(mu);
        const CaptureInputOptions& o = opened.at(channel);
        CaptureErrorState state{o.context, o.channel, "", o.sink, o.loss};
        on_capture_stream_error(state, removed);
        // A stream may report the same loss again. The lists below hold one error per channel, so
        // the repeat must stay silent and must not count as a second lost device.
        on_capture_stream_error(state, removed);
    };
    lose("cable");
    EXPECT_EQ(errors(), (std::vector<std::string>{"error:cable:CABLE_CAPTURE_FAILED: 队友声音已中断：设备已断开或被移除。"}))
        << "the teammates' device is not the microphone";
    // The microphone still delivers: the session goes on.
    EXPECT_FALSE(ended(200ms));
    lose("me");
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "error:cable:CABLE_CAPTURE_FAILED: 队友声音已中断：设备已断开或被移除。",
                            "error:me:MIC_CAPTURE_FAILED: 麦克风已中断：设备已断开或被移除。",
                            "error:system:AUDIO_DEVICES_LOST: 声音设备都已中断，翻译已停止。请检查声音设备和声音服务，"
                            "连接好后重新开始翻译。"}));
    // Nothing is left to translate: the session ends by itself and the main
    // window comes forward to say why.
    ASSERT_TRUE(ended());
    EXPECT_EQ(final_status(), "idle:翻译已停止");
    // Contrast with a requested stop, after which this count stays at zero.
    EXPECT_EQ(main_shown.load(), 1);
}

TEST_F(SessionTaskTest, FailuresBeforeAnyChannelEndTheSessionWithTheirText) {
    struct Case {
        const char* what;
        std::function<void(FakeSession&)> change;
        std::string error;
    };
    // One more than the limit of 100, and all different, word0 to word100, so removing duplicates
    // could not bring the list back under it.
    std::vector<std::string> words(101, "");
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = "word" + std::to_string(i);
    const Case cases[] = {
        {"no channel",
         [](FakeSession& t) {
             t.settings.cable_enabled = t.settings.me_enabled = false;
         },
         "error:system:NO_TRANSLATION_CHANNEL"},
        {"101 blocked words",
         [words](FakeSession& t) {
             t.settings.custom_blocked_words_enabled = true;
             t.settings.custom_blocked_words = words;
         },
         "error:cable:屏蔽词库最多保存 100 条"},
        {"a configuration out of range",
         [](FakeSession& t) { t.audio_config["me_min_voiced_ms"] = 19; },
         "error:cable:麦克风最短有效音频时长必须在 20–2000 毫秒之间"},
        {"an unreadable configuration", [](FakeSession& t) { t.audio_config.erase("revision"); },
         "error:cable:语音检测配置格式无效"},
        {"a field given twice",
         [](FakeSession& t) {
             std::string text = t.audio_config.dump();
             // Inserts right after the opening brace, giving {"me_min_voiced_ms":5000, followed by
             // the usual fields with the same key at 100. It has to be done on the text because a
             // json object holds a key once. The expected error is the one for an invalid format,
             // not the range error that 5000 alone would suggest.
             t.audio_config_text = text.insert(1, R"("me_min_voiced_ms":5000,)");
         },
         "error:cable:语音检测配置格式无效"},
    };
    for (const auto& c : cases) {
        // A fresh session for each case, so the errors and channels of one case cannot show up in
        // the next.
        FakeSession t;
        c.change(t);
        t.start();
        ASSERT_TRUE(t.ended()) << c.what;
        EXPECT_EQ(t.errors(), std::vector<std::string>{c.error}) << c.what;
        EXPECT_EQ(t.final_status(), "idle:翻译已停止") << c.what;
        EXPECT_FALSE(t.handle->session_alive->load()) << c.what;
        EXPECT_EQ(t.handle->readiness->load(), 2) << c.what;
        EXPECT_TRUE(t.channel_list().empty()) << c.what;
    }
}

TEST_F(SessionTaskTest, AHundredBlockedWordsAreAccepted) {
    settings.custom_blocked_words_enabled = true;
    // The accepted side of the limit: word0 to word99 are exactly 100 entries, one fewer than in
    // the refused case.
    for (int i = 0; i < 100; ++i) settings.custom_blocked_words.push_back("word" + std::to_string(i));
    start();
    ASSERT_TRUE(testing::wait_until([&] { return presents.load() == 1; }));
    EXPECT_TRUE(errors().empty());
}

TEST_F(SessionTaskTest, NoConnectionInTimeReportsWhatTheChannelsRecorded) {
    // With nothing recorded the session reports one general system error; when the channels left
    // their own errors, those are reported by source in its place.
    for (Channels b : {Channels::Never, Channels::RecordStartupError}) {
        FakeSession t;
        t.behaviour = b;
        t.world->durations.first_connection_limit = 100ms;
        t.start();
        ASSERT_TRUE(t.ended());
        if (b == Channels::Never)
            EXPECT_EQ(t.errors(), std::vector<std::string>{"error:system:STARTUP_CONNECT_FAILED"});
        else
            EXPECT_EQ(t.errors(), (std::vector<std::string>{"error:cable:WS_CONNECT_FAILED: 拒绝连接",
                                                            "error:me:WS_CONNECT_FAILED: 拒绝连接"}));
        EXPECT_EQ(t.final_status(), "idle:翻译已停止");
        EXPECT_EQ(t.presents.load(), 0);
        // The pollers start before the wait for the first connection, so this way out has to join
        // them too.
        EXPECT_TRUE(thread_gone("ptt-poll"));
    }
}

TEST_F(SessionTaskTest, AStopDuringTheFirstWaitPresentsNoOverlay) {
    behaviour = Channels::Never;
    start();
    // Both channels are running but unconnected at this point, which puts the stop inside the
    // first wait and well before its 5 second limit.
    ASSERT_TRUE(testing::wait_until([&] { return channel_list().size() == 2; }));
    EXPECT_EQ(stop_translation_session(handle).state, "idle");
    EXPECT_EQ(final_status(), "stopped:翻译已停止");
    EXPECT_EQ(presents.load(), 0);
}

TEST_F(SessionTaskTest, APolicyRestartReconnectsWithoutASecondConnecting) {
    restarts_left = 1;
    start();
    // Each pass presents the overlay once, so two presentations mean the second pass got through
    // its startup too.
    ASSERT_TRUE(testing::wait_until([&] { return presents.load() == 2; }));
    EXPECT_EQ(channel_list(), (std::vector<std::string>{"cable tessarin.audio.v2", "me tessarin.audio.v2",
                                                        "cable tessarin.audio.v3", "me tessarin.audio.v3"}));
    std::size_t connecting = 0;
    // Adds one for each status entry containing the connecting text. The total must stay 1 over
    // both passes, as the restart reconnects without announcing it again.
    for (const auto& b : events->brief()) connecting += b.starts_with("status:") && b.find("正在连接") != std::string::npos;
    EXPECT_EQ(connecting, 1u);
}

TEST_F(SessionTaskTest, ATaskIgnoringTheStopIsCancelledAndItsPollersJoined) {
    ignore_stop = true;
    start();
    ASSERT_TRUE(testing::wait_until([&] { return presents.load() == 1; }));
    ASSERT_TRUE(thread_named("ptt-poll"));
    // Cut from 2 seconds, so the stop soon gives up waiting for a watcher that does not react and
    // cancels the task.
    handle->stop_wait = 100ms;
    // Copied before the stop, so the wait below does not depend on what the stop leaves in the
    // handle.
    auto finished = handle->task.finished;
    EXPECT_EQ(stop_translation_session(handle).state, "idle");
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
    // Cancellation unwinds the pass by an exception instead of a return, and the poller it owns
    // must be joined on that road as well.
    EXPECT_TRUE(thread_gone("ptt-poll"));
    EXPECT_EQ(final_status(), "stopped:翻译已停止");
}

}  // namespace
}  // namespace tsr
