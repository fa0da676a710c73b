#include "client/app.hpp"

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "common/watch.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/app_commands.hpp"
#include "client/app_context.hpp"
#include "client/second_launch.hpp"
#include "client/shutdown.hpp"
#include "client/startup.hpp"
#include "client/settings/json_form.hpp"
#include "client/settings/reader.hpp"
#include "client/testing/local_data.hpp"

namespace tsr {
namespace {

using platform::TrayButton;
using platform::TrayButtonState;
using platform::TrayEvent;
using platform::TrayPointer;
using platform::WindowOp;
using platform::WindowOpKind;

// The application on the headless transport, started on this thread (which
// is then its window thread).
class AppTest : public testing_support::LocalDataTest {
  protected:
    void SetUp() override {
        LocalDataTest::SetUp();
        ::setenv("TESSARIN_LOOPBACK_INFO", (root_ / "info.json").c_str(), 1);
        // Nothing listens at the service address: the refresh finds no session anyway.
        manage_app_state(app_, test_app_state("tsr-app-test"));
    }
    void TearDown() override {
        // The application's own end: windows and tray, then the runtime,
        // whose shutdown stops the token refresh and returns.
        app_.tray.reset();
        app_.main_window.reset();
        app_.client = nullptr;
        client_.reset();
        ::unsetenv("TESSARIN_LOOPBACK_INFO");
        LocalDataTest::TearDown();
    }

    tsr::Result<void> start(bool with_main = true) {
        auto ctx = generate_app_context(nullptr);
        if (!ctx) return std::unexpected(ctx.error());
        if (!with_main) std::erase_if(ctx->windows, [](const auto& w) { return w.label == "main"; });
        // The program's own wiring: every handler the built client has.
        auto client = ClientShell::create(std::move(*ctx), app_shell_options(app_));
        if (!client) return std::unexpected(client.error());
        client_ = std::move(*client);
        app_.client = client_.get();
        return app_.client->start();
    }

    platform::WindowState main_state() { return *app_.shell().window_state("main"); }
    platform::RecordedTrayIcon& tray() { return dynamic_cast<platform::RecordedTrayIcon&>(*app_.tray); }

    App app_;
    std::unique_ptr<ClientShell> client_;
};

// A command of the table without a handler would answer "not available in
// this build" to the pages.
TEST_F(AppTest, TheAssembledClientAnswersEveryCommandOfTheTable) {
    ASSERT_TRUE(start());
    EXPECT_EQ(client_->dispatcher().unavailable_commands(), std::vector<std::string_view>{});
}

TEST_F(AppTest, SetUpShowsThePreparedMainWindowAndMakesTheTray) {
    ASSERT_TRUE(start());
    EXPECT_TRUE(main_state().visible);
    auto* surface = dynamic_cast<platform::RecordedSurface*>(app_.shell().surface("main"));
    ASSERT_NE(surface, nullptr);
    EXPECT_TRUE(surface->transparent());
    EXPECT_EQ(surface->opaque(), false);
    EXPECT_EQ(surface->icon_png(), std::string(app_icon_png()));
    ASSERT_TRUE(surface->region());
    // The centred 400 × 580 start area of the 1180 × 760 window.
    EXPECT_EQ(surface->region()->front().top, 90);
    EXPECT_EQ(surface->region()->back().bottom, 670);
    EXPECT_FALSE(app_.main_window->settled());
    EXPECT_TRUE(app_icon_png().starts_with("\x89PNG\r\n\x1a\n"));

    const auto& o = tray().options();
    EXPECT_EQ(o.id, "main");
    EXPECT_EQ(o.tooltip, "岚音桥");
    ASSERT_EQ(o.menu.size(), 2u);
    EXPECT_EQ(o.menu[0].id, "show");
    EXPECT_EQ(o.menu[0].text, "打开岚音桥");
    EXPECT_EQ(o.menu[1].id, "quit");
    EXPECT_EQ(o.menu[1].text, "退出");
    EXPECT_FALSE(o.menu_on_left_click);
}

TEST_F(AppTest, WithoutAMainWindowTheTrayIsStillMade) {
    ASSERT_TRUE(start(false));
    EXPECT_FALSE(app_.main_window);
    ASSERT_TRUE(app_.tray);
    tray().choose("show");  // nothing to show: no failure either
    tray().choose("quit");
}

TEST_F(AppTest, OnlyALeftClickReleaseTheShowItemAndASecondLaunchShowTheWindow) {
    ASSERT_TRUE(start());
    auto hide = [&] {
        ASSERT_TRUE(app_.shell().apply("main", WindowOp{WindowOpKind::Hide}));
        ASSERT_TRUE(app_.shell().apply("main", WindowOp{WindowOpKind::Minimize}));
    };
    struct Case {
        TrayEvent event;
        bool shows;
    };
    const Case cases[] = {
        {{TrayPointer::Click, TrayButton::Left, TrayButtonState::Up}, true},
        {{TrayPointer::Click, TrayButton::Left, TrayButtonState::Down}, false},
        {{TrayPointer::DoubleClick, TrayButton::Left, TrayButtonState::Down}, false},
        {{TrayPointer::Click, TrayButton::Right, TrayButtonState::Up}, false},
        {{TrayPointer::Click, TrayButton::Middle, TrayButtonState::Up}, false},
        {{TrayPointer::Enter, TrayButton::Left, TrayButtonState::Up}, false},
        {{TrayPointer::Move, TrayButton::Left, TrayButtonState::Up}, false},
    };
    for (const auto& c : cases) {
        hide();
        tray().pointer(c.event);
        EXPECT_EQ(main_state().visible, c.shows) << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button);
        EXPECT_EQ(main_state().minimized, !c.shows);
    }
    hide();
    tray().choose("show");
    EXPECT_TRUE(main_state().visible);
    hide();
    tray().choose("other");
    EXPECT_FALSE(main_state().visible);
    on_second_instance(app_, {"tessarin-client", "--anything"}, "/somewhere");
    EXPECT_TRUE(main_state().visible);
    EXPECT_FALSE(main_state().minimized);
    EXPECT_TRUE(main_state().focused);
}

TEST_F(AppTest, TrayQuitStopsTheSessionAndEndsTheLoopWithZero) {
    ASSERT_TRUE(start());
    std::promise<void> session_ended;
    SessionHandle session;
    session.task.finished = session_ended.get_future().share();
    session.stop = std::make_shared<WatchSender<bool>>(false);
    auto stop = session.stop;
    std::thread session_task([stop, ended = std::move(session_ended)]() mutable {
        while (!stop->current()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended.set_value();
    });
    // The started app's shortcut watcher glances at the session under its
    // lock: the stand-in session goes in under it too.
    TranslationSlot& slot = *get_app_state(app_).translation;
    {
        auto held = lock_blocking(slot.lock);
        slot.session = session;
    }

    tray().choose("quit");
    std::promise<int> code;
    auto loop_code = code.get_future();
    code.set_value(app_.shell().run());
    session_task.join();
    EXPECT_EQ(loop_code.get(), 0);
    EXPECT_TRUE(stop->current());
    auto held = lock_blocking(slot.lock);
    EXPECT_FALSE(slot.session);
}

// Takes `lock` on the runtime and holds it across awaits until others wait
// for it, then a little longer; `released` turns true when it lets go.
void hold_across_awaits(TaskRuntime& runtime, AsyncMutex& lock, std::atomic<bool>& released) {
    std::promise<void> holding;
    boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> boost::asio::awaitable<void> {
            auto guard = co_await lock.scoped_lock();
            holding.set_value();
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            // Each wake-up needs a free worker to resume on.
            while (!lock.has_waiters()) {
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            timer.expires_after(std::chrono::milliseconds(50));
            co_await timer.async_wait(boost::asio::use_awaitable);
            released = true;
        },
        boost::asio::detached);
    holding.get_future().wait();
}

using PendingReplies = std::vector<std::pair<std::string, std::future<platform::CallResult>>>;

void queue_command(CommandDispatcher& dispatcher, PendingReplies& replies, std::string name, const json& args) {
    auto done = std::make_shared<std::promise<platform::CallResult>>();
    replies.emplace_back(name, done->get_future());
    ASSERT_TRUE(dispatcher.dispatch_command(
        Invocation{std::move(name), args, "main", platform::Reply([done](platform::CallResult r) { done->set_value(std::move(r)); })}));
}

// A session holds the translation lock across an await while more
// bootstraps and saves arrive than the runtime has workers: none of them may
// take a worker while it waits, or the holder could never resume.
TEST_F(AppTest, WaitersForTheSessionLockLeaveTheWorkersFree) {
    TaskRuntime runtime(2, 4);
    CommandDispatcher dispatcher(runtime, nullptr);
    register_app_commands(app_, dispatcher);
    const AppState& state = get_app_state(app_);
    std::atomic<bool> released{false};
    hold_across_awaits(runtime, state.translation->lock, released);

    // A change of the blocked words makes every save take the session lock.
    Settings changed = read_settings(*state.settings);
    changed.custom_blocked_words = {"x"};
    const json save_args = {{"settings", json::parse(serialize_settings(changed))}};

    PendingReplies replies;
    for (int i = 0; i < 12; ++i) {
        queue_command(dispatcher, replies, "bootstrap", json::object());
        queue_command(dispatcher, replies, "save_settings", save_args);
    }
    for (auto& [name, reply] : replies) {
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name << " never finished";
        auto r = reply.get();
        // Without an overlay in this build a save ends after storing, with the overlay's text.
        if (name == "bootstrap") {
            EXPECT_TRUE(r) << r.error();
        }
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(read_settings(*state.settings).custom_blocked_words, std::vector<std::string>{"x"});
    runtime.shutdown();
}

// The same for the account requests, which wait for the token refresh lock.
TEST_F(AppTest, SignInsWaitingForTheRefreshLockLeaveTheWorkersFree) {
    TaskRuntime runtime(2, 4);
    CommandDispatcher dispatcher(runtime, nullptr);
    register_app_commands(app_, dispatcher);
    std::atomic<bool> released{false};
    hold_across_awaits(runtime, get_app_state(app_).credentials->refresh_lock, released);

    const json login_args = {{"payload", {{"account", "player@example.com"}, {"password", "correct-horse-1"}}}};
    PendingReplies replies;
    for (int i = 0; i < 12; ++i) queue_command(dispatcher, replies, "login", login_args);
    for (auto& [name, reply] : replies) {
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name << " never finished";
        // Nothing listens at the service address: each sign-in fails, after the lock.
        auto r = reply.get();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("无法连接"), std::string::npos) << r.error();
    }
    EXPECT_TRUE(released);
    runtime.shutdown();
}

TEST(AppState, AskingBeforeHandOverStopsTheProcess) {
    App app;
    EXPECT_DEATH(get_app_state(app), "state not managed");
}

}  // namespace
}  // namespace tsr
