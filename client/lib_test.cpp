/*
 * Runs the application's start-up, tray handling, second launch and shutdown against recorded
 * windows and tray icons, so a test can read back what was set on them. The fixture hands the
 * state over in `SetUp`; `start()` then builds the shell with the same hooks for set-up, main
 * close and commands that the tests rely on. Tests act through the recorded tray or the shell and
 * check the resulting window state. The state must be managed before `start()`, because the hooks
 * read it from `app_`.
 */
#include "client/lib.hpp"

#include <gtest/gtest.h>

#include <future>

#include "client/app_context.hpp"
#include "client/test_app_state.hpp"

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
        // The base fixture goes first here and last in `TearDown`, so the environment variable is
        // set and cleared while the base set-up is in force.
        LocalDataTest::SetUp();
        ::setenv("TESSARIN_LOOPBACK_INFO", (root_ / "info.json").c_str(), 1);
        // Nothing listens at the service address: the refresh finds no session anyway.
        manage_app_state(app_, test_app_state("tsr-app-test"));
    }
    void TearDown() override {
        ::unsetenv("TESSARIN_LOOPBACK_INFO");
        LocalDataTest::TearDown();
    }

    // Deliberately leaked: the token refresh never ends, so the runtime's
    // orderly shutdown would wait for it, as the process's end does not.
    std::expected<void, std::string> start(bool with_main = true) {
        auto ctx = generate_app_context(nullptr);
        if (!ctx) return std::unexpected(ctx.error());
        // Dropping the entry before the shell is created gives a launch that has no "main" window
        // at all, rather than a hidden one.
        if (!with_main) std::erase_if(ctx->windows, [](const auto& w) { return w.label == "main"; });
        ClientShellOptions o;
        o.storage_id = "tsr-app-test";
        o.setup = [this](platform::Shell&) { return setup_app(app_); };
        o.on_main_close = [this](platform::Shell&) { shutdown_app(app_, get_app_state(app_)); };
        o.register_commands = [this](CommandDispatcher& d) { register_app_commands(app_, d); };
        auto client = ClientShell::create(std::move(*ctx), std::move(o));
        if (!client) return std::unexpected(client.error());
        // Set before the client starts, because the set-up hook reaches the shell through
        // `app_.client`.
        app_.client = client->release();
        return app_.client->start();
    }

    platform::WindowState main_state() { return *app_.shell().window_state("main"); }
    // The reference cast throws if the icon is not the recorded kind; `app_.tray` must already be
    // filled, so call this only after `start()`.
    platform::RecordedTrayIcon& tray() { return dynamic_cast<platform::RecordedTrayIcon&>(*app_.tray); }

    App app_;
};

TEST_F(AppTest, SetUpShowsThePreparedMainWindowAndMakesTheTray) {
    ASSERT_TRUE(start());
    EXPECT_TRUE(main_state().visible);
    auto* surface = dynamic_cast<platform::RecordedSurface*>(app_.shell().surface("main"));
    ASSERT_NE(surface, nullptr);
    EXPECT_TRUE(surface->transparent());
    EXPECT_EQ(surface->opaque(), false);
    EXPECT_EQ(surface->icon_png(), std::string(app_icon_png()));
    // A region must be present before its bands are read, as `region()` is dereferenced below.
    ASSERT_TRUE(surface->region());
    // The centred 400 × 580 start area of the 1180 × 760 window.
    EXPECT_EQ(surface->region()->front().top, 90);
    // Vertically (760 - 580) / 2 = 90 and 90 + 580 = 670, so the first band starts at 90 and the
    // last one ends at 670.
    EXPECT_EQ(surface->region()->back().bottom, 670);
    // The start area is smaller than the client area, so the window does not count as settled yet.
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
    // Hides and minimises, so every case begins from the same state and showing has to undo both.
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
    // An unknown item id leaves the window hidden.
    tray().choose("other");
    EXPECT_FALSE(main_state().visible);
    on_second_instance(app_, {"tessarin-client", "--anything"}, "/somewhere");
    EXPECT_TRUE(main_state().visible);
    EXPECT_FALSE(main_state().minimized);
    EXPECT_TRUE(main_state().focused);
}

TEST_F(AppTest, TrayQuitStopsTheSessionAndEndsTheLoopWithZero) {
    ASSERT_TRUE(start());
    // Stands in for a running session: the thread fulfils `finished` only once it sees the stop
    // flag, so shutdown has something real to wait for.
    std::promise<void> session_ended;
    TranslationSessionHandle session;
    session.finished = session_ended.get_future().share();
    auto stop = session.stop;
    std::thread session_task([stop, ended = std::move(session_ended)]() mutable {
        while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended.set_value();
    });
    // The stored copy shares its stop flag with the thread, which is how the quit item reaches it.
    get_app_state(app_).translation->session = session;

    tray().choose("quit");
    std::promise<int> code;
    auto loop_code = code.get_future();
    // The loop runs on this thread and returns once shutdown ends it; its return value is the exit
    // code checked below.
    code.set_value(app_.shell().run());
    session_task.join();
    EXPECT_EQ(loop_code.get(), 0);
    EXPECT_TRUE(stop->load());
    EXPECT_FALSE(get_app_state(app_).translation->session);
}

TEST(AppState, AskingBeforeHandOverStopsTheProcess) {
    // No state was handed over, so the lookup has to abort with the expected message; the death
    // test runs it in a child process.
    App app;
    EXPECT_DEATH(get_app_state(app), "state not managed");
}

}  // namespace
}  // namespace tsr
