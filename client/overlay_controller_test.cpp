/*
 * Drives the overlay controller against separate renderer processes and checks what it returns,
 * what it tells the application and what it sends. Overlay builds a controller on a fresh folder,
 * with host hooks that write into a shared Recorder; the fake renderer takes its behaviour from
 * environment variables and logs its requests to a file, which the tests read back. Two tests run
 * the real renderer instead, and two need no process because they check plain conversions. Hooks
 * can run on the link's threads, so events and logs are copied under the Recorder's mutex, and
 * results that arrive later are polled with wait_until.
 */
#include "client/overlay_controller.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "client/app_state.hpp"
#include "client/auth/credentials.hpp"
#include "client/settings/position.hpp"
#include "client/settings/store.hpp"
#include "client/testing/fake_renderer_log.hpp"
#include "client/testing/sample_design.hpp"
#include "client/testing/test_folder.hpp"
#include "platform/credential_vault.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace overlay_controller_test {

using namespace std::chrono_literals;
using tsr::testing::wait_until;

// Without TSR_BUILD_DIR the path is relative, so the tests then have to run from the folder that
// contains build.
std::filesystem::path build_dir() {
    const char* dir = std::getenv("TSR_BUILD_DIR");
    return dir ? dir : "build";
}
std::filesystem::path real_renderer() { return build_dir() / "subtitle" / "tessarin-subtitle"; }
std::filesystem::path fake_renderer() { return build_dir() / "client" / "fake_subtitle_renderer"; }

// Signal 0 delivers nothing and just probes the pid. An ended child that nobody has waited for
// still answers the probe, so this passes only once the process has also been reaped.
bool process_gone(pid_t pid) {
    return testing::wait_until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

// Runs one coroutine to its end on the calling thread: io.run() returns when no work is left, so
// the future is ready by then, and get() rethrows an exception the coroutine let out.
template <class T>
T run_awaitable(boost::asio::awaitable<T> a) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    io.run();
    return f.get();
}

// What the controller told the application. Shared with the host's hooks,
// which the link's threads may still call after a test's end.
struct Recorder {
    // Guards the events, the logs and the job fields; streamer_answer and during_check are set by
    // the test between calls, without it.
    std::mutex mu;
    std::vector<std::string> events, logs;
    // While true, blocking jobs are queued in held_jobs instead of getting a thread, which lets a
    // test look at the state before the stop task has run.
    bool hold_jobs = false;
    std::vector<std::function<void()>> held_jobs;
    // A default OverlayResult is a success, so the streamer check passes unless a test puts an
    // error here.
    OverlayResult streamer_answer;
    // Runs inside the streamer check before its answer is returned, so a test can change the login
    // while the check is under way.
    std::function<void()> during_check;
    // The host has a raw pointer to this store. Its hooks share ownership of the Recorder, so the
    // store lives at least as long as they do.
    std::unique_ptr<SettingsStore> store;
};

// A controller on a test folder with its recorder.
class Overlay {
  public:
    // The environment is set before the controller exists, so that a renderer started later
    // inherits it. It belongs to the whole process: a second Overlay alive at the same time would
    // change the mode and log path for both.
    explicit Overlay(std::filesystem::path program, std::string mode = "answer",
                     Settings settings = default_settings(false))
        : dir_(testing_support::fresh_test_folder("tsr-overlay")), rec_(std::make_shared<Recorder>()) {
        ::setenv("TSR_FAKE_RENDERER", mode.c_str(), 1);
        ::setenv("TSR_FAKE_RENDERER_LOG", (dir_ / "requests.log").c_str(), 1);
        rec_->store = std::make_unique<SettingsStore>(dir_ / "settings.json", settings, false);
        credentials_ = new_credential_store("overlay-test", std::make_shared<platform::MemoryVault>(), {});
        OverlayHost host;
        host.renderer_program = std::move(program);
        host.settings = rec_->store.get();
        host.credentials = credentials_;
        host.translation = std::make_shared<TranslationSlot>();
        // The payload is flattened to text, so a visibility change reads as "main
        // overlay-visibility-changed true" and a test can compare whole lines.
        host.emit = [rec = rec_](std::string window, std::string event, json payload) {
            std::lock_guard lock(rec->mu);
            rec->events.push_back(window + " " + event + " " + payload.dump());
        };
        host.log = [rec = rec_](std::string_view tag, std::string_view message) {
            std::lock_guard lock(rec->mu);
            rec->logs.push_back(std::string(tag) + " " + std::string(message));
        };
        host.emit_error_event = [rec = rec_](std::string_view source, std::string_view message) {
            std::lock_guard lock(rec->mu);
            rec->events.push_back("error " + std::string(source) + " " + std::string(message));
        };
        // A job gets its own detached thread, or waits in held_jobs. The thread may outlast the
        // test, which is why the hooks own the Recorder together and hold no pointer to Overlay.
        host.spawn_blocking = [rec = rec_](std::function<void()> job) {
            std::lock_guard lock(rec->mu);
            if (rec->hold_jobs) rec->held_jobs.push_back(std::move(job));
            else std::thread(std::move(job)).detach();
        };
        // A coroutine lambda reads its captures from the lambda object, not from its own frame, so
        // the hook stored in the host has to outlive the awaitable it returned.
        host.ensure_streamer_allowed = [rec = rec_]() -> boost::asio::awaitable<OverlayResult> {
            if (rec->during_check) rec->during_check();
            co_return rec->streamer_answer;
        };
        controller = std::make_unique<OverlayController>(std::move(host), settings);
    }
    // Shuts the renderer down while the credentials and the Recorder still exist; members are
    // destroyed after this body has run.
    ~Overlay() { controller->shutdown(); }

    std::vector<std::string> events() {
        std::lock_guard lock(rec_->mu);
        return rec_->events;
    }
    std::vector<std::string> logs() {
        std::lock_guard lock(rec_->mu);
        return rec_->logs;
    }
    bool saw(const std::string& line) {
        auto all = events();
        return std::ranges::find(all, line) != all.end();
    }
    void hold_jobs() {
        std::lock_guard lock(rec_->mu);
        rec_->hold_jobs = true;
    }
    bool has_held_job() {
        std::lock_guard lock(rec_->mu);
        return !rec_->held_jobs.empty();
    }
    // Swaps the jobs out and runs them after releasing the mutex, since a stop task reports
    // through the hooks, which take the same mutex and would deadlock. hold_jobs stays set, so
    // later jobs are held as well.
    void run_held_jobs() {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard lock(rec_->mu);
            jobs.swap(rec_->held_jobs);
        }
        for (auto& j : jobs) j();
    }
    std::vector<std::string> requests() { return testing_support::fake_renderer_requests(dir_ / "requests.log"); }
    // Takes the pid from the first line of the request log, a word followed by a number. A missing
    // or empty log gives 0, which callers must rule out before probing it.
    pid_t first_pid() {
        std::ifstream in(dir_ / "requests.log");
        std::string word;
        int pid = 0;
        in >> word >> pid;
        return pid;
    }
    // ASSERT_TRUE returns from this helper alone: a failed store marks the test as failed and
    // skips the new session, but the calling test continues.
    void log_in() {
        ASSERT_TRUE(store_tokens(*credentials_, Tokens{"a", "r", "user", 0}));
        begin_new_session(*credentials_);
    }
    SettingsStore& store() { return *rec_->store; }
    Recorder& rec() { return *rec_; }

    std::filesystem::path dir_;
    std::shared_ptr<Recorder> rec_;
    std::shared_ptr<CredentialStore> credentials_;
    // Declared last, so it is destroyed before the credentials and the Recorder that its host
    // refers to.
    std::unique_ptr<OverlayController> controller;
};

// The last five columns are the expected results. The dual case shows the effect of video: the
// same settings give streamer mode and dual captions without it, and with it neither, but teammate
// captions switched on although cable_enabled is false.
TEST(RenderSettingsFrom, FollowsTheSceneAndTheStreamerFlags) {
    struct Case {
        const char* name;
        Settings settings;
        bool video;
        bool me, cable, streamer, dual, video_flag;
    };
    Settings plain = default_settings(false);
    plain.me_enabled = true;
    plain.cable_enabled = false;
    Settings dual = plain;
    dual.streamer_dual_subtitle_enabled = true;
    Settings foreign = plain;
    foreign.foreign_streamer = true;
    Settings foreign_listening = foreign;
    foreign_listening.me_enabled = false;
    const Case cases[] = {
        {"plain", plain, false, true, false, false, false, false},
        {"dual captions mean streamer mode", dual, false, true, false, true, true, false},
        {"video forces teammate captions", plain, true, false, true, false, false, true},
        {"video ends streamer mode", dual, true, false, true, false, false, true},
        {"foreign streamer keeps its own captions", foreign, true, true, false, true, false, true},
        {"foreign streamer without microphone", foreign_listening, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RenderSettings r = render_settings_from(c.settings, c.video);
        EXPECT_EQ(r.me_enabled, c.me);
        EXPECT_EQ(r.cable_enabled, c.cable);
        EXPECT_EQ(r.streamer_mode, c.streamer);
        EXPECT_EQ(r.streamer_dual_subtitle_enabled, c.dual);
        EXPECT_EQ(r.video_subtitles, c.video_flag);
    }
    // A stored 300 comes out as 512, the fixed caption height, while settings with no fixed height
    // keep none.
    Settings fixed;
    fixed.overlay_fixed_height = 300;
    EXPECT_EQ(render_settings_from(fixed, false).overlay_fixed_height, std::optional<std::uint32_t>(512));
    EXPECT_EQ(render_settings_from(Settings{}, false).overlay_fixed_height, std::nullopt);
}

// The same filled event is converted under each kind, so the kind alone decides between a result
// and nullopt. An empty kind is refused like an unknown one.
TEST(OverlaySubtitleEvent, ForwardsOnlyTheKindsTheCaptionShows) {
    TranslationEvent e;
    e.source = "me";
    e.en = "hello";
    e.display_en = "hel-lo";
    e.turn_id = "t1";
    e.client_turn_seq = 4;
    for (const char* kind : {"subtitle", "subtitle_partial", "ptt", "status", "connection_restored"}) {
        e.kind = kind;
        auto s = overlay_subtitle_event(e);
        ASSERT_TRUE(s) << kind;
        EXPECT_EQ(s->kind, kind);
        EXPECT_EQ(s->display_en, std::optional<std::string>("hel-lo"));
        EXPECT_EQ(s->client_turn_seq, std::optional<std::uint64_t>(4));
    }
    for (const char* kind : {"summary", "tts", ""}) {
        e.kind = kind;
        EXPECT_FALSE(overlay_subtitle_event(e)) << kind;
    }
}

// Follows one real renderer from start to a wanted end, and needs a display. The link is kept in a
// local so that its state can still be read after the controller has dropped it.
TEST(RendererLinkOnX11Display, RealRendererStartsOnceShowsAndShutsDownQuietly) {
    Overlay o(real_renderer());
    ASSERT_TRUE(o.controller->show_overlay(true));
    auto link = o.controller->current_link();
    ASSERT_TRUE(link);
    EXPECT_TRUE(wait_until([&] { return o.controller->is_overlay_visible(); }));
    EXPECT_TRUE(o.saw("main overlay-visibility-changed true"));
    const pid_t pid = link->process_id();
    ASSERT_GT(pid, 0);
    // Settings reach the running renderer and replace the record.
    Settings wider = default_settings(false);
    wider.overlay_width = 640;
    ASSERT_TRUE(o.controller->apply_render_settings(wider));
    EXPECT_EQ(o.controller->render_settings().overlay_width, 640u);

    const auto before = std::chrono::steady_clock::now();
    o.controller->shutdown();
    // Its own wait for the renderer, and a margin for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, OverlayHost{}.shutdown_wait + 5s);
    EXPECT_FALSE(o.controller->current_link());
    EXPECT_TRUE(process_gone(pid));
    // The link's reader sees the renderer's end after the process has gone.
    EXPECT_TRUE(wait_until([&] { return link->stop_handled(); }));
    // Read after stop_handled(), so that a line logged while the end was being handled would be
    // found here. A shutdown the controller asked for must not be logged as a failure.
    EXPECT_TRUE(o.logs().empty());
}

// A refusal is an answer, not a broken link: the caller gets the renderer's text, the settings
// record stays at its former width and the link remains usable.
TEST(RendererLink, ReuseSendsNothingAndARefusedSettingsKeepsTheRecord) {
    Overlay o(fake_renderer(), "refuse");
    ASSERT_TRUE(o.controller->show_overlay(true));
    auto first = o.controller->current_link();
    const auto sent = o.requests();
    // Design goes out even though no design was applied, and it comes before Show, so the window
    // is set up before it appears.
    EXPECT_EQ(sent, (std::vector<std::string>{"Initialize", "Design", "Show"}));
    {
        // A second start reuses the link without a word to the renderer.
        ASSERT_TRUE(o.controller->show_overlay(true));
        EXPECT_EQ(o.controller->current_link(), first);
        EXPECT_EQ(o.requests().size(), sent.size() + 1);  // only the Show
    }
    Settings wider = default_settings(false);
    wider.overlay_width = 640;
    auto r = o.controller->apply_render_settings(wider);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "字幕设置无效。");
    EXPECT_EQ(o.controller->render_settings().overlay_width, default_settings(false).overlay_width);
    EXPECT_FALSE(first->failed());
}

// The renderer reports a size the user saved live. Width 720 replaces the design's width and is
// announced to the main window; 5000 and 0 are logged as refused and the sample's width stays.
TEST(RendererLink, ALiveSavedDesignIsKeptOnlyWithinTheDesignsRanges) {
    struct Case {
        std::uint32_t width;
        bool kept;
    };
    for (const Case c : {Case{720, true}, Case{5000, false}, Case{0, false}}) {
        SCOPED_TRACE(c.width);
        ::setenv("TSR_FAKE_RENDERER_LIVE_SAVED_WIDTH", std::to_string(c.width).c_str(), 1);
        // A fresh controller and renderer for each width, created after the variable is set,
        // because a running process would not see the change.
        Overlay o(fake_renderer());
        auto before = testing_support::sample_subtitle_design();
        ASSERT_TRUE(o.controller->apply_subtitle_design(before));
        ASSERT_TRUE(o.controller->show_overlay(true));
        const std::string log_tag = "subtitle_live_saved_refused";
        auto refused = [&] {
            return std::ranges::any_of(o.logs(), [&](const std::string& l) { return l.starts_with(log_tag); });
        };
        auto emitted = [&] {
            return std::ranges::any_of(o.events(), [](const std::string& e) {
                return e.starts_with("main subtitle-live:saved");
            });
        };
        // The report comes in on its own after the start, so either outcome ends the wait; the two
        // checks below then require that exactly the expected one happened.
        ASSERT_TRUE(wait_until([&] { return refused() || emitted(); }));
        EXPECT_EQ(emitted(), c.kept);
        EXPECT_EQ(refused(), !c.kept);
        auto current = o.controller->current_subtitle_design();
        ASSERT_TRUE(current);
        // Read without a further wait, so the controller has to store the size before it emits the
        // saved event.
        EXPECT_EQ(current->width, c.kept ? c.width : before.width);
        // What we keep is what the next renderer is given; it must take it.
        EXPECT_TRUE(o.controller->apply_subtitle_design(*current));
    }
    ::unsetenv("TSR_FAKE_RENDERER_LIVE_SAVED_WIDTH");
}

// A renderer that never answers Initialize must fail the start, leave no current link and be
// ended, not left running.
TEST(RendererLink, SilentInitializeTimesOutAndTheProcessIsGone) {
    Overlay o(fake_renderer(), "silent");
    const auto before = std::chrono::steady_clock::now();
    auto r = o.controller->show_overlay(true);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRendererTimeout);
    // The lower bound shows that the start really waited for an answer; an immediate failure with
    // the same text would not pass.
    EXPECT_GE(took, 7900ms);
    EXPECT_FALSE(o.controller->current_link());
    // There is no link left to ask for the process id, so it comes from the fake renderer's own
    // log.
    ASSERT_GT(o.first_pid(), 0);
    EXPECT_TRUE(process_gone(o.first_pid()));
    EXPECT_TRUE(wait_until([&] { return o.saw(std::string("error system ") + std::string(kOverlayFailedEvent)); }));
    // The error event has already been seen here, so this relies on the log line being written
    // before that event is emitted.
    ASSERT_FALSE(o.logs().empty());
    EXPECT_EQ(o.logs().front(), "gpu_renderer_stopped " + std::string(kRendererTimeout));
}

// The fake answers the start normally and faults on the next request. The waiting caller must get
// the fault's own text, well before reply_wait runs out.
TEST(RendererLink, AFaultReachesTheWaiterAtOnce) {
    Overlay o(fake_renderer(), "fault");
    ASSERT_TRUE(o.controller->show_overlay(true));
    auto link = o.controller->current_link();
    const auto before = std::chrono::steady_clock::now();
    auto r = o.controller->apply_render_settings(default_settings(false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "字幕渲染失败。");
    EXPECT_LT(std::chrono::steady_clock::now() - before, OverlayHost{}.reply_wait) << "it waited for the reply's time-out";
    EXPECT_TRUE(link->failed());
    // The failure hid the overlay.
    EXPECT_FALSE(o.controller->is_overlay_visible());
    EXPECT_TRUE(o.saw("main overlay-visibility-changed false"));
}

TEST(RendererLink, AnEndWhileItsPipesStayOpenIsSeenOnItsProcess) {
    // Only the process's own end tells that this renderer has gone: what it
    // left behind still holds both pipes.
    Overlay o(fake_renderer(), "orphan");
    ASSERT_TRUE(o.controller->show_overlay(true));
    auto link = o.controller->current_link();
    auto r = o.controller->apply_render_settings(default_settings(false));
    ASSERT_FALSE(r);
    // The text tells the two causes apart: an exit noticed on the process gives kRendererExited,
    // while waiting for the pipes to close would end in a time-out.
    EXPECT_EQ(r.error(), kRendererExited);
    EXPECT_TRUE(link->failed());
    EXPECT_TRUE(wait_until([&] { return o.saw(std::string("error system ") + std::string(kOverlayFailedEvent)); }));
}

// Holding the jobs freezes the moment between a renderer's end and its stop task. In that gap a
// start is refused with kRendererStopping, and once the task has run the next start makes a new
// link.
TEST(RendererLink, AStartWaitsForTheStopTaskThenMakesANewProcess) {
    Overlay o(fake_renderer(), "exit");
    o.hold_jobs();
    ASSERT_TRUE(o.controller->show_overlay(true));
    auto old = o.controller->current_link();
    auto r = o.controller->apply_render_settings(default_settings(false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRendererExited);
    ASSERT_TRUE(old->failed());
    // A stop's hiding of the caption that went with the renderer is no failure.
    EXPECT_TRUE(o.controller->present_overlay(false));

    r = o.controller->show_overlay(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRendererStopping);

    // The error is returned to the caller before the stop task need have been handed over, so the
    // job's arrival is awaited first.
    ASSERT_TRUE(wait_until([&] { return o.has_held_job(); }));
    o.run_held_jobs();
    EXPECT_TRUE(old->stop_handled());
    EXPECT_TRUE(o.saw(std::string("error system ") + std::string(kOverlayFailedEvent)));
    ASSERT_TRUE(o.controller->show_overlay(true));
    auto fresh = o.controller->current_link();
    ASSERT_TRUE(fresh);
    // The test still owns the old link, so its address cannot be reused and different pointers do
    // mean different links. The serial has to grow as well.
    EXPECT_NE(fresh, old);
    EXPECT_GT(fresh->serial(), old->serial());
    EXPECT_GT(fresh->process_id(), 0);
}

TEST(RendererLink, AnUnansweredRequestTimesOutAndFailsTheLink) {
    Overlay o(fake_renderer(), "stall");
    // Initialize and Design are answered; the Show after them never is.
    auto shown = o.controller->show_overlay(true);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), kRendererTimeout);
    // Unlike a failed Initialize, a time-out on a later request leaves the failed link in place,
    // where its fault message can be read.
    auto link = o.controller->current_link();
    ASSERT_TRUE(link && link->failed());
    EXPECT_EQ(link->fault_message(), kRendererTimeout);
}

// The commands here want no reply, so the queue's limit is the one thing that can stop them;
// reaching it must fail the link instead of blocking or dropping a caption silently.
TEST(RendererLink, QueueOverflowFailsTheLinkWithBacklog) {
    Overlay o(fake_renderer(), "answer");
    ASSERT_TRUE(o.controller->show_overlay(true));
    auto link = o.controller->current_link();
    // Stop the renderer so nothing drains the pipe, then flood the queue.
    const pid_t pid = link->process_id();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    SubtitleEvent big;
    big.kind = "subtitle";
    big.source = "cable";
    big.en = std::string(4000, 'x');
    OverlayResult r;
    int sent = 0;
    // The cap of 2000 ends the loop even if the queue never refuses. A refused command is not
    // counted, so sent is the number accepted.
    for (; sent < 2000; ++sent) {
        r = link->queue_command(Request{0, command::Translation{big}});
        if (!r) break;
    }
    ::kill(pid, SIGCONT);
    // The renderer is resumed before the first assertion, so a failed check does not leave a
    // stopped process behind.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRendererBacklog);
    // The pipe holds a few frames; the queue itself holds 256.
    EXPECT_GE(sent, 256);
    // With Linux's usual 64 KiB pipe about 16 texts of 4000 bytes fit, so the refusal is expected
    // near 272; the margin of 40 covers frames already taken from the queue.
    EXPECT_LT(sent, 256 + 40);
    EXPECT_TRUE(link->failed());
    EXPECT_TRUE(wait_until([&] { return o.saw(std::string("error system ") + std::string(kOverlayFailedEvent)); }));
}

// SIGKILL gives the client no chance to run cleanup code, so the renderer's end cannot depend on a
// destructor or on shutdown().
TEST(RendererLinkOnX11Display, AKilledClientTakesItsRendererAlong) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // The forked child plays the client. It must not return into the test runner, so after sending
    // the renderer's pid it pauses until it is killed.
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        ::close(pipefd[0]);
        OverlayHost host;
        host.renderer_program = real_renderer();
        OverlayController c(std::move(host), default_settings(false));
        int pid = 0;
        // A failed start sends 0, which the parent rejects before it probes a process.
        if (c.show_overlay(true)) pid = c.current_link()->process_id();
        (void)!::write(pipefd[1], &pid, sizeof pid);
        while (true) ::pause();
    }
    ::close(pipefd[1]);
    int renderer = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // the test fails instead of hanging.
    ASSERT_EQ(::read(pipefd[0], &renderer, sizeof renderer), static_cast<ssize_t>(sizeof renderer));
    ::close(pipefd[0]);
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    ASSERT_GT(renderer, 0);
    // The renderer is not the test's child and cannot be waited for here; after its parent's death
    // the system's reaper collects it, and then the probe reports it gone.
    EXPECT_TRUE(process_gone(renderer));
}

// Walks through the refusals in turn: no confirmation, no login, a refused right, and a login that
// changed during the check. Only a check that passes with the login unchanged allows the
// fixed-height window.
TEST(OverlayController, FixedHeightNeedsAConfirmedStreamerRightForThisLogin) {
    Settings fixed = default_settings(false);
    fixed.overlay_fixed_height = 512;
    Overlay o(fake_renderer(), "answer", fixed);
    auto r = o.controller->show_overlay(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kStreamerReverify);

    r = run_awaitable(o.controller->verify_streamer_for_overlay(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kLoginFirst);
    // Without a fixed height no streamer right is needed, so this succeeds even with nobody logged
    // in.
    EXPECT_TRUE(run_awaitable(o.controller->verify_streamer_for_overlay(false)));

    o.log_in();
    o.rec().streamer_answer = std::unexpected(std::string("主播资格未开通或已暂停。"));
    r = run_awaitable(o.controller->verify_streamer_for_overlay(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "主播资格未开通或已暂停。");

    o.rec().streamer_answer = {};
    // The host's answer is a success here, yet the result is refused, because the login that asked
    // is no longer the current one when the answer arrives.
    o.rec().during_check = [&] { begin_new_session(*o.credentials_); };
    r = run_awaitable(o.controller->verify_streamer_for_overlay(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kLoginChanged);

    o.rec().during_check = nullptr;
    ASSERT_TRUE(run_awaitable(o.controller->verify_streamer_for_overlay(true)));
    ASSERT_TRUE(o.controller->show_overlay(true));

    // A new login makes the confirmation stale, even for the running link.
    begin_new_session(*o.credentials_);
    r = o.controller->show_overlay(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kStreamerReverify);
}

// With no renderer running, settings and designs are just stored, and hiding or resetting the
// position must not start one. The first visible show then sends the stored state.
TEST(OverlayController, WorksWithoutARendererWhereItShould) {
    Overlay o(fake_renderer(), "answer");
    // Stored, and the next renderer starts with it.
    Settings wider = default_settings(false);
    wider.overlay_width = 700;
    ASSERT_TRUE(o.controller->apply_render_settings(wider));
    EXPECT_EQ(o.controller->render_settings().overlay_width, 700u);
    EXPECT_TRUE(o.requests().empty());
    // Hiding, previews and position resets start nothing.
    ASSERT_TRUE(o.controller->show_overlay(false));
    ASSERT_TRUE(save_subtitle_position(o.store(), OverlayPosition{5, 6}));
    ASSERT_TRUE(o.controller->reset_subtitle_position());
    EXPECT_EQ(load_subtitle_position(o.store()), std::nullopt);
    EXPECT_FALSE(o.controller->current_link());
    // An invalid design is refused before anything is stored.
    SubtitleDesign bad;
    bad.theme = "no-such-theme";
    // A refused design leaves the record empty, not half filled, so a later start cannot send an
    // invalid design.
    EXPECT_FALSE(o.controller->apply_subtitle_design(bad));
    EXPECT_EQ(o.controller->current_subtitle_design(), std::nullopt);
    // A saved position is restored when the renderer starts.
    ASSERT_TRUE(save_subtitle_position(o.store(), OverlayPosition{5, 6}));
    ASSERT_TRUE(o.controller->show_overlay(true));
    // RestorePosition comes before Show, so the window does not appear in one place and then jump
    // to the saved one.
    EXPECT_EQ(o.requests(), (std::vector<std::string>{"Initialize", "Design", "RestorePosition", "Show"}));
}

}  // namespace
}  // namespace tsr
